#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <vector>

#include "core/KeyedAddress.h" // realDebridKey
#include "core/LibraryTitle.h"
#include "platform/Cancel.h"
#include "release/QualityLevel.h"
#include "release/ReleaseInfo.h"
#include "release/StreamCandidate.h"
#include "resolve/RDClient.h"
#include "resolve/ResolveCache.h"
#include "resolve/ResolveEnvironment.h"
#include "resolve/SeriesSkeleton.h"
#include "resolve/StreamProvider.h"

namespace qm {

class Clock;

// The one road from a film or an episode to stream candidates, and from a chosen candidate to a library
// title. A plain value, built for one piece of work and copied freely; concurrent resolves may share it.
// Its coroutines use the value they were called on: await them while it lives.
class StremioResolver {
  public:
    StremioResolver(QUrl addon, bool allowRecordings, ResolveEnvironment environment = {})
        : allowTS(allowRecordings), env(std::move(environment)), addonURL_(std::move(addon)) {}

    // The primary stream addon: asked first, and the source of the Real-Debrid key for direct links.
    const QUrl& addonURL() const { return addonURL_; }
    bool allowTS = false; // keep camera recordings as candidates
    ResolveEnvironment env;

    // The bit-rate cap of the level a resolve ranks by, with the title's runtime. A file whose size its
    // row could not tell (StreamCandidate::fileSizeUnsure) is held to it once its real size is known:
    // Real-Debrid's listing of its torrent, else the size its link serves. A pick the user makes
    // has none.
    struct RateCap {
        double maxMbps = 0;
        QString level; // the level's name ("Fast"), empty for a cap no level has
        std::optional<int> runtimeMinutes;

        // The cap of a preference, none when it has no cap.
        static std::optional<RateCap> of(const StreamPreference& preference,
                                         std::optional<int> runtimeMinutes);
        // "the Fast cap", or "the 12.0 Mbit/s cap".
        QString name() const;
    };
    std::optional<RateCap> rateCap;

    // Cinemeta facts of a title.
    struct MetaInfo {
        QString title;
        QString year; // may be empty
        std::optional<QString> released;
        std::optional<int> runtimeMinutes;
        std::optional<QString> country;
        friend bool operator==(const MetaInfo&, const MetaInfo&) = default;
    };

    // The result of a resolve.
    struct Resolution {
        QString title;
        QString year;
        QString id;
        std::vector<StreamCandidate> streams;
        int rawStreamCount = 0; // rows the gathering returned, before any filtering
        std::optional<int> runtimeMinutes;
        int recordings = 0;
        bool earlyRelease = false;
        QSet<QString> recordingGroups;
        std::vector<ReleaseInfo> droppedRecordings; // cached recordings left out
        int fakes = 0;
        std::optional<QString> originalLanguage;

        // The candidates ranking may see: outside an early-release window all of them; inside it only
        // releases of groups that put out no recording. Then, when most cached releases share one
        // foreign-audio tag (no foreign audio counts as a tag), only candidates with that tag.
        QList<StreamCandidate> rankableStreams() const;
    };

    // What the candidate builder makes of a title's rows.
    struct CandidateSet {
        std::vector<StreamCandidate> streams;
        int recordings = 0; // debrid-playable camera recordings
        bool earlyRelease = false;
        QSet<QString> recordingGroups; // upper case
        std::vector<ReleaseInfo> droppedRecordings;
        int fakes = 0; // debrid-playable rows of a file type that is never a video
    };

    struct ParsedLink {
        QString type;
        QString id;
        friend bool operator==(const ParsedLink&, const ParsedLink&) = default;
    };

    // A link the engine can stream: its address, its size (-1 when the probe learnt none, 0 when
    // Real-Debrid gave none) and the Real-Debrid download-page link when known.
    struct StreamLink {
        QString url;
        qint64 size = 0;
        std::optional<QString> rdLink;
        friend bool operator==(const StreamLink&, const StreamLink&) = default;
    };

    struct ProbeResult {
        QString finalUrl;
        qint64 size = -1;
        friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
    };

    // The one error type of the resolution steps.
    class ResolveError : public std::exception {
      public:
        enum class Case {
            notReleasedYet,
            badLink,
            episodeRequired,
            noMeta,
            noPlayableStream,
            metaNetworkError,
            catalogUnavailable,
            cdnUnavailable,
            stillDownloading,
            onlyRecordings,
        };

        explicit ResolveError(Case c) : case_(c), text_(description(c).toUtf8()) {}
        static ResolveError notReleasedYet(std::optional<QString> released, QString year) {
            ResolveError e(Case::notReleasedYet);
            e.released_ = std::move(released);
            e.year_ = std::move(year);
            return e;
        }
        // No addon answered with streams, and one said why in a notice the user must act on: the
        // catalog is not busy, so the text the user sees is that notice, after the addon's name
        // ("Torrentio: Invalid RealDebrid ApiKey/Token!").
        static ResolveError addonNotice(QString text) {
            ResolveError e(Case::catalogUnavailable);
            e.text_ = text.toUtf8();
            e.notice_ = std::move(text);
            return e;
        }

        // No playable stream: the candidate's file, once its real size was known, is over the rate cap. A
        // resolve tries its next candidate without counting this one among its tries.
        static ResolveError overCap() {
            ResolveError e(Case::noPlayableStream);
            e.overCap_ = true;
            return e;
        }

        Case errorCase() const { return case_; }
        bool isOverCap() const { return overCap_; }
        // Payload of notReleasedYet.
        const std::optional<QString>& released() const { return released_; }
        const QString& year() const { return year_; }
        // The addon's notice behind a catalogUnavailable, when one was sent.
        const std::optional<QString>& notice() const { return notice_; }

        // The text the user sees.
        QString description() const { return notice_ ? *notice_ : description(case_); }
        static QString description(Case c);
        const char* what() const noexcept override { return text_.constData(); }

      private:
        Case case_;
        QByteArray text_;
        std::optional<QString> released_;
        QString year_;
        std::optional<QString> notice_;
        bool overCap_ = false;
    };

    // GET of a Cinemeta meta URL (15 s time-out): the body on 200; noMeta on 404; any other failure is
    // retried once after 1.5 s, then metaNetworkError. Cancellation ends it with Cancelled.
    static QCoro::Task<QByteArray> fetchCinemeta(QUrl url, CancelToken token = CancelToken());
    static QCoro::Task<QByteArray> fetchCinemeta(QUrl url, Clock& clock, CancelToken token = CancelToken());

    // Runtime minutes from Cinemeta's free text ("148 min", "2h 28min"): nothing when absent or below 1.
    static std::optional<int> runtimeMinutes(const std::optional<QString>& text);
    // The number written directly before the first occurrence of `marker` (white space allowed between),
    // 0 when there is none.
    static int numberBefore(QChar marker, const QString& text);

    // ---- Entry points (Cinemeta facts, release gate, rows, candidates)

    // A Stremio web or app link, "detail/movie/<id>", a bare IMDb film id or an episode id
    // "tt…:season:episode". Throws ResolveError (badLink, episodeRequired, noMeta, metaNetworkError,
    // notReleasedYet, catalogUnavailable) or Cancelled.
    QCoro::Task<Resolution> resolve(QString link) const;
    // One episode of a show, by its numbers; the release gate applies only when the episode is known.
    QCoro::Task<Resolution> resolveEpisode(SeriesSkeleton series, std::optional<EpisodeMeta> meta, int season,
                                           int episode) const;
    static std::optional<ParsedLink> parseLink(const QString& link);
    QCoro::Task<MetaInfo> fetchMeta(QString type, QString id) const;
    // The release language of a single production country; nothing for a co-production or an unknown one.
    static std::optional<QString> originalLanguage(const std::optional<QString>& country);
    static const QHash<QString, QString>& countryLanguages();

    // ---- Stream gathering

    // The rows of one title: a fresh cache entry, else the first addon answer with a debrid-playable
    // row, else (every addon answered) the barren answer, else remembered rows of any age. Throws only
    // ResolveError catalogUnavailable (and Cancelled), carrying the first addon's notice that asks the
    // user to put something right when one came in place of streams.
    QCoro::Task<std::vector<CachedStream>> fetchStreams(QString type, QString id) const;
    // The primary addon and the registry's extra providers of other kinds, less the tripped kinds (the
    // primary alone when every kind is tripped).
    std::vector<StreamProvider> providers() const;
    // One stream request; nothing when the addon did not answer usefully. `key` only names the title in
    // log lines.
    QCoro::Task<std::optional<std::vector<CachedStream>>> queryProvider(StreamProvider provider, QString type,
                                                                        QString id, QString key) const;
    // Whether the addons list a debrid-playable row for the episode.
    QCoro::Task<bool> hasPlayableStream(QString seriesId, int season, EpisodeMeta episode) const;

    // ---- Candidates

    // `runtimeMinutes`, the title's, tells a torrent's size that is the file's own from a pack's; for an
    // episode, `seasonEpisodes` (how many its season has, when known) tells a size that could be either.
    CandidateSet buildCandidates(const std::vector<CachedStream>& rows, const std::optional<QString>& year,
                                 const QString& title, std::optional<int> runtimeMinutes = std::nullopt,
                                 std::optional<int> seasonEpisodes = std::nullopt) const;
    // Rows whose file name says H.264 first, each part in the order given.
    static std::vector<CachedStream> h264First(const std::vector<CachedStream>& rows);
    static std::optional<int> seeders(const std::optional<QString>& title);
    // Whether a file names a year other than the title's (one year either way still matches).
    static bool namesOtherYear(const QString& fileName, const QString& year, const QString& title);
    // The episodes a name counts as a range ("S02E01-E12", "E01~12", "Show - 01-12"): a batch of them, one
    // file of several episodes included, whatever its size. Nothing for a name without a range.
    static std::optional<int> rangeEpisodeCount(const QString& fileName);

    // ---- Direct links and probes

    // Whether the candidate's file must show its real size before it is taken: its row could not tell it
    // from its pack's, and that size as the file's is over the rate cap.
    bool mayRunOverCap(const StreamCandidate& candidate) const;

    // A candidate as what Real-Debrid told of its torrent before judges it: when the real size of its
    // file is known (listed with its torrent's files, or served), that size in place of whatever its row
    // said (a pack's, the whole torrent's), no longer unsure; `overMbps`, the file's rate when that is over
    // the rate cap. Unchanged when nothing is known of its file.
    struct Judged {
        StreamCandidate candidate;
        std::optional<double> overMbps;
    };
    Judged judgedByKnownFile(const StreamCandidate& candidate) const;
    // Sets the rate cap of `preference` for the resolution's runtime, and judges the resolution's
    // candidates by what Real-Debrid told of their torrents before, so that ranking drops those known
    // to be over the cap and no add is spent on them.
    void holdTo(const StreamPreference& preference, Resolution& resolution);

    // The candidate's torrent through Real-Debrid (Comet rows and uncached rows only). Nothing when not
    // tried or missed; throws ResolveError stillDownloading or noPlayableStream for an uncached release.
    QCoro::Task<std::optional<LibraryTitle>> debridDirect(StreamCandidate candidate, QString name) const;
    // The addon's link once a probe accepts it (with its download-page link), else straight from
    // Real-Debrid when that can help; throws the probe's ResolveError otherwise.
    QCoro::Task<StreamLink> addonLink(StreamCandidate candidate) const;
    // Where a link lands and how large the file is. Throws ResolveError noPlayableStream (not a web
    // link, a placeholder, too small) or cdnUnavailable (no answer, 429, 5xx, other statuses).
    QCoro::Task<ProbeResult> probe(QString url) const;
    // The Real-Debrid download-page link of a probed download address, or of the same file name.
    QCoro::Task<std::optional<QString>> rdLink(QString download, QString filename) const;

    // ---- Finalization

    // A new film title for the candidate, named from the resolution.
    QCoro::Task<LibraryTitle> finalize(StreamCandidate candidate, Resolution resolution) const;
    // The existing title (one without a link yet) with its link fields filled in; everything else kept.
    QCoro::Task<LibraryTitle> finalize(StreamCandidate candidate, LibraryTitle existing) const;
    // A new title under `name` for the candidate's link: the link fields, the candidate's address and
    // release name, "stremio" as its source, resolved now; nothing else set.
    static LibraryTitle newTitle(const QString& name, const StreamLink& link,
                                 const StreamCandidate& candidate, const QDateTime& now);

  private:
    // One stream request's rows (nothing when the addon did not answer usefully) and, when it answered
    // with notices alone, the first that asks the user to put something right, after the addon's name.
    struct ProviderAnswer {
        std::optional<std::vector<CachedStream>> rows;
        std::optional<QString> notice;
    };
    QCoro::Task<ProviderAnswer> askProvider(StreamProvider provider, QString type, QString id,
                                            QString key) const;
    // The Real-Debrid key put back into remembered rows, as the library's addresses get theirs: the one
    // in the main addon's address, else the user's, which the registry holds (a Comet address keeps its
    // key inside its configuration, with no "realdebrid=" piece).
    QString rowKey() const;
    QCoro::Task<std::optional<StreamLink>> linkFromRealDebrid(StreamCandidate candidate, QString hash,
                                                              QString key, double budgetSeconds) const;
    // The rate of a candidate's file of `bytes` (one episode's share of a file of several) when it is over
    // the rate cap and the row could not tell its size; nothing otherwise.
    std::optional<double> rateOverCap(const StreamCandidate& candidate, double bytes) const;
    // The same for the real size a link served, which is remembered for the candidate's torrent.
    std::optional<double> servedOverCap(const StreamCandidate& candidate, qint64 bytes) const;

    QUrl addonURL_;
};

// Whether a row can be played through Real-Debrid at once, by the kind of addon that delivered it. A
// row whose link is missing or not a web address, or an addon's notice, never can.
bool isDebridPlayable(const CachedStream& row, StreamProviderKind kind);
// A row an addon sends in place of streams, never a release: an explanatory video (MediaFusion's
// /static/exceptions/<reason>.mp4, "Invalid MediaFusion configuration."; Torrentio's
// /videos/<reason>.mp4, "Invalid RealDebrid ApiKey/Token!"), or a link to an addon's bare host, which
// holds no file (Comet's notices, "[❌] realdebrid", at its own host or its old placeholder host).
bool isAddonNotice(const CachedStream& row);
// Whether a notice asks the user to put something right (a key, a configuration), as every error notice
// does; Comet's "[🔄]" row only says that its search goes on.
bool noticeNeedsTheUser(const CachedStream& notice);
// The kind a row records as its provider; torrentio for a missing or unknown one.
StreamProviderKind rowKind(const CachedStream& row);

// Which file of the candidate's torrent to download: the one the addon named (by name, else by place);
// for an episode the video that names its season and number, or the torrent's only video, and none
// otherwise; for a film the video whose name carries its title and year, else the torrent's one
// feature-length video beside samples and extras, and none of a torrent of several films.
RDClient::FileChooser candidateFile(const StreamCandidate& candidate);

// A link that lands on the addons' explanatory videos rather than a release.
bool isPlaceholderLink(const QString& url);
// The first path component of 40 hexadecimal digits, lower-cased.
std::optional<QString> urlInfoHash(const QString& url);

// GET of bytes 0-0 (45 s): the answer's final address and the Content-Range total, else its announced
// length (-1 when unknown); no final address when nothing answered.
struct RangeProbe {
    std::optional<QString> finalUrl;
    qint64 size = 0;
};
QCoro::Task<RangeProbe> rangeProbe(QUrl url, ResolveEnvironment env);
// GET of bytes 0-0 (25 s): the Content-Range total when the answer has a usable one.
QCoro::Task<std::optional<qint64>> rangeTotal(QUrl url, ResolveEnvironment env);
// The total of a Content-Range header ("bytes 0-0/123"): the text after the last "/", read as a
// decimal integer, when greater than 0.
std::optional<qint64> contentRangeTotal(const QByteArray& header);

} // namespace qm
