#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>
#include <stdexcept>

#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "platform/Http.h"

#include "subtitles/sources/Cues.h"

// The subtitle providers: OpenSubtitles (search by movie hash and by IMDb id, download), the Stremio
// subtitles addon and the Cinemeta title search; the ranking of their candidates and the shape gate of a
// downloaded file. OpenSubtitles calls go through the shared subtitle cache while relay use is on (with
// no key of their own), else straight to the service with the key in OPENSUBTITLES_KEY.
namespace qm::Providers {

// One subtitle file a source offers.
struct Candidate {
    QString provider; // "osrest" or "stremio"
    QString fileId;   // "os:<file id>" or "st:<entry id>"
    QString release;
    QString lang; // three-letter code for OpenSubtitles, the addon's own text (lower-cased) otherwise
    qint64 downloads = 0;
    bool hashMatch = false;
    double relScore = 0; // likeness of the release name to the video's name, 0…1
    bool isPart = false; // a second or later part of a split release
    bool hearingImpaired = false;
    std::optional<QString> url; // addon entries only
    qint64 rank = 0;            // 1-based place after ranked()

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

class Err : public std::runtime_error {
  public:
    enum class Case { http, noKey, noLink, notItsReply };
    static Err http(int code, QString body);
    static Err noKey();
    static Err noLink();
    // A success whose body is not the service's own reply (a captive portal's page, a proxy's, a changed
    // reply): the service did not answer.
    static Err notItsReply();

    Case errorCase() const { return case_; }
    int code() const { return code_; }
    QString body() const { return body_; }
    // "http 500: …", "no OPENSUBTITLES_KEY set", "no download link (quota?)", "the reply was not its
    // subtitle list"
    QString description() const;

  private:
    Err(Case c, int code, QString body);
    Case case_;
    int code_;
    QString body_;
};

// ---- replies, read leniently: every field optional but the file an entry stands for, list elements that
// do not decode dropped. A search reply must be the service's own: a JSON object whose list is there and
// is a list, of which at least one element decodes when it holds any.

struct OSItem {
    qint64 fileId = 0; // of the first file that decodes
    std::optional<QString> release;
    std::optional<QString> language;
    std::optional<qint64> downloadCount;
    std::optional<bool> moviehashMatch;
    std::optional<bool> hearingImpaired;
};
struct OSPage {
    QList<OSItem> data; // items with attributes and a file
    std::optional<qint64> totalCount;
    // None when the reply does not decode, has no "data" list, or none of that list's items decodes.
    static std::optional<OSPage> decode(const QByteArray& body);
};

struct StremioSub {
    std::optional<QString> lang;
    QString url;
    std::optional<QString> id; // a number is read as its decimal text
};
// The entries of a subtitles addon list (those with their file's "url"); none when the body does not
// decode, has no "subtitles" list, or none of that list's entries decodes.
std::optional<QList<StremioSub>> decodeStremioSubs(const QByteArray& body);

struct CinemetaMeta {
    std::optional<QString> id;
    std::optional<QString> imdbId;
    std::optional<QString> year;
    std::optional<QString> name;
};
std::optional<QList<CinemetaMeta>> decodeCinemetaResults(const QByteArray& body);

struct CinemetaMatch {
    QString id;
    QString name;
    QString year;
    friend bool operator==(const CinemetaMatch&, const CinemetaMatch&) = default;
};

// ---- requests

// A plain GET with User-Agent "cuemill/0.2" within the limits (SubtitleLimits.h). Only http and https
// addresses are fetched (anything else: http(0, "bad url")). Throws Err::http for a status outside
// 200…299, HttpError for transport failures and a reply past its cap.
QCoro::Task<QByteArray> fetch(QString url, HttpLimits limits, CancelToken token = CancelToken());

// One OpenSubtitles REST call ("/subtitles" with GET and a query, or "/download" with POST and a body of
// integers), spaced by the request meter; one retry after a 429 (waiting its Retry-After, at most 10 s,
// 2 s without one). Throws Err, Relay::Err (through the relay), HttpError or Cancelled.
QCoro::Task<QByteArray> openSubtitlesRequest(QString path, QByteArray method,
                                             std::optional<QMap<QString, qint64>> body,
                                             QMap<QString, QString> query, CancelToken token = CancelToken());

struct SearchResult {
    QList<Candidate> candidates;
    std::optional<QString> note; // "opensubtitles: " and the error, when a request failed
};

// Candidates of a film on OpenSubtitles: by movie hash first (when given), then by the IMDb id's digits
// (page 2 as well when the first reports more than 50). Never throws but for Cancelled; the first failed
// request, or reply that is not the service's own, ends the search with what was found before it and a
// note.
QCoro::Task<SearchResult> searchOpenSubtitles(QString imdb, QString videoName, QStringList languages,
                                              std::optional<QString> movieHash,
                                              CancelToken token = CancelToken());

// New candidates from one search reply, skipping file ids already in `seen` (which it extends).
QList<Candidate> osCandidates(const QList<OSItem>& items, const QString& videoName, const QString& mode,
                              QSet<qint64>& seen);

// Candidates from the subtitles addon's entries whose language (lower-cased, "und" when absent) is
// wanted, under any of its codes (ASR::sameLanguageAmong): each candidate's language is the wanted code
// ("fre" wanted as "fra" is "fra").
QList<Candidate> stremioCandidates(const QList<StremioSub>& entries, const QString& videoName,
                                   const QStringList& wanted);

// The subtitles addon's list address of a title ("{base}/subtitles/{kind}/{imdb}.json"); none for an
// IMDb id that is not "tt" and digits.
std::optional<QUrl> stremioSubtitlesURL(const QString& kind, const QString& imdb);

// The first acceptable Cinemeta match of a title search; none for an empty query or any failure.
QCoro::Task<std::optional<CinemetaMatch>> cinemetaSearch(QString query, std::optional<QString> year,
                                                         QString kind, CancelToken token = CancelToken());
// The first entry with an IMDb id whose year (when both are known) is within one of the wanted year.
std::optional<CinemetaMatch> pickCinemetaMatch(const QList<CinemetaMeta>& metas,
                                               const std::optional<QString>& year);

struct Download {
    QString text;
    bool wasCached = false; // read from the folder, nothing sent
};
// The candidate's file as clean text, stored in `folder` as "sub_<file id>.srt" (UTF-8). A file already
// there is read back instead. Throws Err, Relay::Err, HttpError, FileError or Cancelled.
QCoro::Task<Download> download(Candidate candidate, QString folder, CancelToken token = CancelToken());
// "sub_" + the file id with every character but letters, digits, "_", "." and "-" made "_" + ".srt".
QString downloadFileName(const QString& fileId);

// Spaces OpenSubtitles requests 250 ms apart across the process, in arrival order, on Clock::shared().
class Meter {
  public:
    static Meter& shared();
    // Returns when the caller's slot has come; a cancelled token ends the wait early without an error.
    QCoro::Task<void> wait(CancelToken token = CancelToken());
    // Forgets the reserved slots (tests start from a fresh meter).
    void reset() { next_.reset(); }

  private:
    std::optional<Millis> next_;
};

// ---- ranking and the shape gate

// The words of a name: lower-cased, split on everything but a-z and 0-9.
QStringList releaseWords(const QString& name);
// Likeness of two release names, 0…1, four decimals: 0.7 × shared release-vocabulary words plus 0.3 ×
// shared words (each as a share of the union).
double releaseScore(const QString& a, const QString& b);
// "part 2", "CD3", "part 12" (not a first part), case-insensitive, anywhere in a release name.
const QRegularExpression& partPattern();
// Hash match first, whole files before parts, not hearing-impaired first, higher relScore, more
// downloads, then input order; `rank` set to the 1-based place.
QList<Candidate> ranked(QList<Candidate> candidates);
// How many of the top candidates to download first: n, or n + 2 (at most all) when nothing tells the
// candidates apart.
qsizetype freeRankCount(const QList<Candidate>& candidates, qsizetype n);
// The least share of the film a full dialogue track reaches: the end of its last cue over the film's length.
inline constexpr double kLowestCoverage = 0.8;
// A downloaded file's shape: why it cannot be the film's full dialogue track, or none when it passes.
// `endsEarly` sets apart the one reason a film can explain as well as a partial file: every check passes
// but the coverage, which is below kLowestCoverage. A film that closes on minutes of music ends its
// speech early too; only what is heard of the film tells the two apart.
struct Shape {
    std::optional<QString> why;
    bool endsEarly = false;
};
Shape shape(const QList<EngineCue>& cues, double durationS);
// shape(cues, durationS).why
std::optional<QString> shapeGate(const QList<EngineCue>& cues, double durationS);
// "coverage 0.6233": the share, to four decimals, in the gate's words.
QString coverageText(double coverage);

} // namespace qm::Providers
