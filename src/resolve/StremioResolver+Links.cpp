#include "resolve/StremioResolver.h"

#include <algorithm>

#include "platform/Clock.h"
#include "platform/Http.h"
#include "platform/Json.h"
#include "release/FilmNameMatch.h"
#include "release/ReleaseParser.h"
#include "release/StreamRanker.h"
#include "resolve/RDClient.h"
#include "resolve/RequestLimits.h"
#include "resolve/ResolveEndpoints.h"

namespace qm {

namespace {

using ResolveError = StremioResolver::ResolveError;

constexpr double kCachedBudgetSeconds = 2;
constexpr double kUncachedBudgetSeconds = 45;

struct RDDownload {
    std::optional<QString> link;
    std::optional<QString> download;
    std::optional<QString> filename;
};

std::vector<RDDownload> decodeDownloads(const QByteArray& body) {
    const auto list = json::decodeObjects(json::parseArray(body), [](const QJsonObject& o) {
        return RDDownload{json::optionalString(o, QStringLiteral("link")),
                          json::optionalString(o, QStringLiteral("download")),
                          json::optionalString(o, QStringLiteral("filename"))};
    });
    return std::vector<RDDownload>(list.begin(), list.end());
}

QString lastPathPart(const QString& path) {
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

bool isVideo(const RDClient::TorrentFile& file) {
    return ReleaseParser::containerExtension(lastPathPart(file.path)).has_value();
}

// What comes with a film beside it: a sample, a trailer or featurette, anything in a folder of extras.
bool isExtra(const RDClient::TorrentFile& file) {
    static const QSet<QString> folders{
        QStringLiteral("sample"),        QStringLiteral("samples"),        QStringLiteral("extra"),
        QStringLiteral("extras"),        QStringLiteral("bonus"),          QStringLiteral("bonus features"),
        QStringLiteral("featurettes"),   QStringLiteral("trailers"),       QStringLiteral("interviews"),
        QStringLiteral("behind scenes"), QStringLiteral("deleted scenes"), QStringLiteral("special features"),
    };
    const QStringList parts = file.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i + 1 < parts.size(); ++i)
        if (folders.contains(titleWords(parts.at(i)).join(QLatin1Char(' ')))) return true;
    const QString name = lastPathPart(file.path);
    return ReleaseParser::parse(name).notTheFilm || titleWords(name).contains(QLatin1String("sample"));
}

// A film's video is feature-length beside the largest when it is at least this share of it: samples and
// extras run a few minutes, while the films of a collection differ in size by less.
constexpr double kFeatureShare = 1.0 / 3.0;

using Files = std::vector<const RDClient::TorrentFile*>;

const RDClient::TorrentFile* largestOf(const Files& among) {
    return *std::max_element(among.begin(), among.end(),
                             [](const auto* a, const auto* b) { return a->bytes < b->bytes; });
}

// A film's video among a torrent's: the one whose name carries the film's title and year (a torrent may
// be a collection), the best named, then the larger; else the one whose name is the film's whole title
// and no more, without a year, when no other carries the title (a collection's film may go without its
// year beside a sibling's with it, while a sequel goes without its own: "Frozen II"); else the one
// feature-length video of a torrent of one film, whatever its name. A torrent of several feature-length
// videos, none named for the film, holds other films: nothing of it plays this one.
std::optional<qint64> filmVideo(const StreamCandidate& candidate, const Files& videos) {
    Files films;
    for (const auto* f : videos)
        if (!isExtra(*f)) films.push_back(f);
    if (films.empty()) return largestOf(videos)->id;

    const RDClient::TorrentFile* named = nullptr;
    int namedScore = -1;
    for (const auto* f : films) {
        const auto match = filmNameMatch(lastPathPart(f->path), candidate.filmTitle, candidate.filmYear);
        if (!match) continue;
        const int score = int(match->exactTitle) + int(match->exactYear);
        if (score > namedScore || (score == namedScore && f->bytes > named->bytes)) {
            named = f;
            namedScore = score;
        }
    }
    if (named) return named->id;

    const RDClient::TorrentFile* unyeared = nullptr;
    int carrying = 0;
    for (const auto* f : films) {
        const WholeTitleMark mark = wholeTitleIn(lastPathPart(f->path), candidate.filmTitle);
        if (!mark.carried) continue;
        ++carrying;
        if (!mark.year && mark.exact) unyeared = f;
    }
    if (carrying == 1 && unyeared) return unyeared->id;

    const RDClient::TorrentFile* largest = largestOf(films);
    const double floor = double(largest->bytes) * kFeatureShare;
    const auto features =
        std::count_if(films.begin(), films.end(), [&](const auto* f) { return double(f->bytes) >= floor; });
    if (features > 1) return std::nullopt;
    return largest->id;
}

} // namespace

RDClient::FileChooser candidateFile(const StreamCandidate& candidate) {
    return [candidate](const std::vector<RDClient::TorrentFile>& files) -> std::optional<qint64> {
        // The file the addon named, by its name, else by its place (the service counts files from 1).
        for (const auto& f : files)
            if (lastPathPart(f.path) == candidate.filename) return f.id;
        if (candidate.fileIndex)
            for (const auto& f : files)
                if (f.id == qint64(*candidate.fileIndex) + 1 && isVideo(f)) return f.id;
        Files videos;
        for (const auto& f : files)
            if (isVideo(f)) videos.push_back(&f);
        if (candidate.season && candidate.episode) {
            // An episode: the video that names it; a torrent of one video is that episode. Never the
            // largest file of a pack, which is another episode as often as not.
            Files named;
            for (const auto* f : videos) {
                const ReleaseInfo info = ReleaseParser::parse(lastPathPart(f->path));
                if (info.season == candidate.season && info.episode == candidate.episode) named.push_back(f);
            }
            if (!named.empty()) return largestOf(named)->id;
            if (videos.size() == 1) return videos.front()->id;
            return std::nullopt;
        }
        if (!videos.empty()) return filmVideo(candidate, videos);
        return RDClient::largestFile()(files);
    };
}

namespace {

std::optional<QString> candidateHash(const StreamCandidate& candidate) {
    if (candidate.infoHash) return candidate.infoHash;
    return urlInfoHash(candidate.url);
}

// The rate a file of `bytes` plays the candidate at when that is over the cap; nothing otherwise. A file of
// several episodes (a double episode) plays them all.
std::optional<double> rateOver(const StremioResolver::RateCap& cap, const StreamCandidate& candidate,
                               double bytes) {
    if (!(bytes > 0)) return std::nullopt;
    const int episodes = candidate.packEpisodes && *candidate.packEpisodes > 1 ? *candidate.packEpisodes : 1;
    const double rate = StreamRanker::mbps(bytes / episodes, cap.runtimeMinutes);
    if (!(rate > cap.maxMbps)) return std::nullopt;
    return rate;
}

// The candidate's file, as Real-Debrid lists or serves it, is over the rate cap. `removed`: the torrent the
// resolve added for it was taken off the account again.
struct OverCap : std::exception {
    double mbps = 0;
    bool removed = false;
    const char* what() const noexcept override { return "the file is over the rate cap"; }
};

// The refusal of a file over the cap, once the torrent the resolve added for it is taken off again (a
// failure to delete it leaves it on the account).
QCoro::Task<OverCap> overCapRefusal(RDClient rd, QString id, double mbps, CancelToken token) {
    OverCap over;
    over.mbps = mbps;
    try {
        co_await rd.deleteTorrent(std::move(id), std::move(token));
        over.removed = true;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
    }
    co_return over;
}

// A torrent the resolve added (every add makes a new one, even of a hash the account holds: this id is
// the resolve's own) and the link of the candidate's file once Real-Debrid has it; no link (or an empty
// text) when the budget ran out first.
struct AddedTorrent {
    QString id;
    std::optional<QString> link;
};

// What Real-Debrid lists of a torrent's files, remembered for the torrent: its whole listing, else (a
// listing too long to keep) the size of the file chosen, under the candidate's name.
void rememberListed(ResolveCache& cache, const QString& hash, const StreamCandidate& candidate,
                    const std::vector<RDClient::TorrentFile>& files, std::optional<qint64> chosen) {
    std::vector<ResolveCache::TorrentFile> listing;
    listing.reserve(files.size());
    for (const auto& f : files)
        listing.push_back({f.id, f.bytes, f.path});
    if (cache.rememberListing(hash, std::move(listing)) || !chosen) return;
    for (const auto& f : files)
        if (f.id == *chosen) cache.rememberFile(hash, candidate.filename, f.bytes);
}

// Adds the candidate's torrent and waits for its file; what Real-Debrid lists of its files is
// remembered. With a cap, the file is judged by its listed size before it is selected: over it, the
// torrent is taken off again and OverCap thrown. Throws what the client throws.
QCoro::Task<AddedTorrent> torrentLink(RDClient rd, StreamCandidate candidate, QString hash,
                                      double budgetSeconds, std::optional<StremioResolver::RateCap> cap,
                                      ResolveEnvironment env) {
    AddedTorrent added;
    added.id = co_await rd.addMagnet(hash, env.token);
    ResolveCache* cache = &env.resolveCache();
    RDClient::FileChooser choose =
        [choose = candidateFile(candidate), cap, candidate, cache,
         hash](const std::vector<RDClient::TorrentFile>& files) -> std::optional<qint64> {
        const std::optional<qint64> chosen = choose(files);
        rememberListed(*cache, hash, candidate, files, chosen);
        if (!cap || !chosen) return chosen;
        for (const auto& f : files) {
            if (f.id != *chosen) continue;
            const auto rate = rateOver(*cap, candidate, double(f.bytes));
            if (!rate) break;
            OverCap over;
            over.mbps = *rate;
            throw over;
        }
        return chosen;
    };
    std::optional<double> over;
    try {
        added.link = co_await rd.waitForLinks(added.id, choose, budgetSeconds, env.token);
        co_return added;
    } catch (const OverCap& e) {
        over = e.mbps;
    }
    throw co_await overCapRefusal(rd, added.id, *over, env.token);
}

} // namespace

std::optional<StremioResolver::RateCap> StremioResolver::RateCap::of(const StreamPreference& preference,
                                                                     std::optional<int> runtimeMinutes) {
    if (!preference.maxMbps) return std::nullopt;
    RateCap cap;
    cap.maxMbps = *preference.maxMbps;
    cap.runtimeMinutes = runtimeMinutes;
    for (const QualityLevel level : QualityLevel::allCases)
        if (level.maxMbps() == preference.maxMbps) cap.level = level.name();
    return cap;
}

QString StremioResolver::RateCap::name() const {
    if (!level.isEmpty()) return QStringLiteral("the ") + level + QStringLiteral(" cap");
    return QStringLiteral("the %1 Mbit/s cap").arg(maxMbps, 0, 'f', 1);
}

std::optional<double> StremioResolver::rateOverCap(const StreamCandidate& candidate, double bytes) const {
    if (!candidate.fileSizeUnsure || !rateCap) return std::nullopt;
    return rateOver(*rateCap, candidate, bytes);
}

std::optional<double> StremioResolver::servedOverCap(const StreamCandidate& candidate, qint64 bytes) const {
    if (!candidate.fileSizeUnsure) return std::nullopt;
    if (const auto hash = candidateHash(candidate))
        env.resolveCache().rememberFile(*hash, candidate.filename, bytes);
    return rateOverCap(candidate, double(bytes));
}

bool StremioResolver::mayRunOverCap(const StreamCandidate& candidate) const {
    return rateOverCap(candidate, sizeBytesFromText(candidate.size)).has_value();
}

StremioResolver::Judged StremioResolver::judgedByKnownFile(const StreamCandidate& candidate) const {
    Judged judged{candidate, std::nullopt};
    const auto hash = candidateHash(candidate);
    const auto known = hash ? env.resolveCache().knownTorrent(*hash) : std::nullopt;
    if (!known) return judged;
    const ResolveCache::TorrentFile* file = nullptr;
    if (known->whole) {
        std::vector<RDClient::TorrentFile> files;
        for (const auto& f : known->files)
            files.push_back({f.id, f.bytes, f.path, false});
        if (const auto chosen = candidateFile(candidate)(files))
            for (const auto& f : known->files)
                if (f.id == *chosen) file = &f;
    } else {
        for (const auto& f : known->files)
            if (lastPathPart(f.path) == candidate.filename) file = &f;
    }
    if (!file || file->bytes < 1) return judged;
    // A file of several episodes (a double episode) plays them all.
    const QString name = lastPathPart(file->path);
    const std::optional<int> episodes =
        name == candidate.filename ? candidate.packEpisodes : rangeEpisodeCount(name);
    StreamCandidate& c = judged.candidate;
    c.size = QString::asprintf("%.9f GB", double(file->bytes) / 1e9); // to the byte
    c.packEpisodes = episodes && *episodes > 1 ? episodes : std::nullopt;
    c.packSize = c.packEpisodes.has_value();
    c.fileSizeUnsure = false;
    if (rateCap) judged.overMbps = rateOver(*rateCap, c, double(file->bytes));
    return judged;
}

void StremioResolver::holdTo(const StreamPreference& preference, Resolution& resolution) {
    rateCap = RateCap::of(preference, resolution.runtimeMinutes);
    for (StreamCandidate& candidate : resolution.streams)
        candidate = judgedByKnownFile(candidate).candidate;
}

namespace {

// The verdict on a file over the cap, said in the log: the next candidate is tried.
StremioResolver::ResolveError refusedOverCap(const ResolveEnvironment& env, const StreamCandidate& candidate,
                                             const StremioResolver::RateCap& cap, double mbps, bool removed) {
    env.write(QStringLiteral("[resolve] refused %1: over %2: %3 Mbit/s")
                  .arg(candidate.filename, cap.name())
                  .arg(mbps, 0, 'f', 1));
    if (removed)
        env.write(
            QStringLiteral("[resolve] took the torrent of %1 off Real-Debrid again: this resolve added it")
                .arg(candidate.filename));
    return StremioResolver::ResolveError::overCap();
}

} // namespace

LibraryTitle StremioResolver::newTitle(const QString& name, const StreamLink& link,
                                       const StreamCandidate& candidate, const QDateTime& now) {
    LibraryTitle t;
    t.name = name;
    t.url = link.url;
    t.size = link.size;
    t.sizeVerified = link.size > 0;
    t.rdLink = link.rdLink;
    t.resolveURL = candidate.url;
    t.source = QStringLiteral("stremio");
    t.rdFilename = candidate.filename;
    t.resolvedAt = now;
    return t;
}

QCoro::Task<std::optional<StremioResolver::StreamLink>>
StremioResolver::linkFromRealDebrid(StreamCandidate candidate, QString hash, QString key,
                                    double budgetSeconds) const {
    RDClient rd(key, &env.timeSource());
    const AddedTorrent added = co_await torrentLink(rd, candidate, hash, budgetSeconds,
                                                    candidate.fileSizeUnsure ? rateCap : std::nullopt, env);
    if (!added.link || added.link->isEmpty()) co_return std::nullopt;
    const auto direct = co_await rd.unrestrict(*added.link, env.token);
    if (const auto rate = servedOverCap(candidate, direct.size))
        throw co_await overCapRefusal(rd, added.id, *rate, env.token);
    co_return StreamLink{direct.url, direct.size, *added.link};
}

QCoro::Task<std::optional<LibraryTitle>> StremioResolver::debridDirect(StreamCandidate candidate,
                                                                       QString name) const {
    const auto hash = candidateHash(candidate);
    if (!hash) co_return std::nullopt;
    // A cached release whose row could not tell its file's size from its pack's, a size over the cap as
    // one file, goes this way too: Real-Debrid lists the file's real size before it is taken.
    if (candidate.provider != StreamProviderKind::comet && candidate.isCached && !mayRunOverCap(candidate))
        co_return std::nullopt;
    const auto key = realDebridKey(addonURL_);
    if (!key) co_return std::nullopt;

    const bool cached = candidate.isCached;
    RDClient rd(*key, &env.timeSource());
    std::optional<AddedTorrent> added;
    std::optional<QString> refusal;
    std::optional<OverCap> over;
    try {
        added =
            co_await torrentLink(rd, candidate, *hash, cached ? kCachedBudgetSeconds : kUncachedBudgetSeconds,
                                 candidate.fileSizeUnsure ? rateCap : std::nullopt, env);
    } catch (const OverCap& e) {
        over = e;
    } catch (const RDClient::RDError& e) {
        if (e.refusesRelease()) refusal = e.description();
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        // trouble, not a verdict: a miss below
    }
    if (over) throw refusedOverCap(env, candidate, *rateCap, over->mbps, over->removed);
    if (refusal) {
        env.write(QStringLiteral("[resolve] RD refused ") + candidate.filename + QStringLiteral(": ") +
                  *refusal);
        if (!cached) throw ResolveError(ResolveError::Case::noPlayableStream);
        co_return std::nullopt;
    }

    if (added && added->link && !added->link->isEmpty()) {
        const QString& link = *added->link;
        std::optional<RDClient::Unrestricted> direct;
        try {
            direct = co_await rd.unrestrict(link, env.token);
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception&) {
        }
        if (direct) {
            // A torrent the service gives downloaded at once, its files chosen already, gives its link
            // without its file being judged: the file's size comes with the link.
            if (const auto rate = servedOverCap(candidate, direct->size)) {
                const OverCap refused = co_await overCapRefusal(rd, added->id, *rate, env.token);
                throw refusedOverCap(env, candidate, *rateCap, refused.mbps, refused.removed);
            }
            env.write(QStringLiteral("[resolve] debrid-direct resolved %1 (%2 bytes)")
                          .arg(candidate.filename)
                          .arg(direct->size));
            co_return newTitle(name, StreamLink{direct->url, direct->size, link}, candidate,
                               env.timeSource().now());
        }
    }

    if (!cached) {
        env.write(QStringLiteral("[resolve] RD still fetching %1 after %2s")
                      .arg(candidate.filename)
                      .arg(int(kUncachedBudgetSeconds)));
        throw ResolveError(ResolveError::Case::stillDownloading);
    }
    env.write(QStringLiteral("[resolve] debrid-direct miss for ") + candidate.filename +
              QStringLiteral(" — falling back to addon url"));
    co_return std::nullopt;
}

QCoro::Task<StremioResolver::StreamLink> StremioResolver::addonLink(StreamCandidate candidate) const {
    std::optional<ResolveError> probeError;
    std::optional<ProbeResult> probed;
    try {
        probed = co_await probe(candidate.url);
    } catch (const ResolveError& e) {
        switch (e.errorCase()) {
        case ResolveError::Case::noPlayableStream:
        case ResolveError::Case::metaNetworkError:
        case ResolveError::Case::catalogUnavailable:
        case ResolveError::Case::cdnUnavailable:
        case ResolveError::Case::stillDownloading:
            probeError = e;
            break;
        default:
            throw;
        }
    }
    if (probed) {
        // The link serves the file itself: its size is the file's, whatever the row said.
        if (const auto rate = servedOverCap(candidate, probed->size))
            throw refusedOverCap(env, candidate, *rateCap, *rate, false);
        const auto page = co_await rdLink(probed->finalUrl, candidate.filename);
        co_return StreamLink{probed->finalUrl, probed->size, page};
    }

    const auto hash = candidateHash(candidate);
    const auto key = realDebridKey(addonURL_);
    if (!hash || !key) throw *probeError;
    std::optional<StreamLink> direct;
    std::optional<QString> noFile;
    std::optional<OverCap> over;
    try {
        direct = co_await linkFromRealDebrid(candidate, *hash, *key, kCachedBudgetSeconds);
    } catch (const Cancelled&) {
        throw;
    } catch (const OverCap& e) {
        over = e;
    } catch (const RDClient::RDError& e) {
        if (e.errorCase() == RDClient::RDError::Case::noFile) noFile = e.description();
    } catch (const std::exception&) {
        // the probe's verdict stands
    }
    if (over) throw refusedOverCap(env, candidate, *rateCap, over->mbps, over->removed);
    // A torrent that holds nothing of the title (a collection of other films) is no release of it,
    // whatever became of its addon link: the next candidate is tried.
    if (noFile) {
        env.write(QStringLiteral("[resolve] RD refused ") + candidate.filename + QStringLiteral(": ") +
                  *noFile);
        throw ResolveError(ResolveError::Case::noPlayableStream);
    }
    if (!direct) throw *probeError;
    const bool placeholder = probeError->errorCase() == ResolveError::Case::noPlayableStream;
    env.write(QStringLiteral("[resolve] addon link ") +
              (placeholder ? QStringLiteral("was a placeholder") : QStringLiteral("unreachable")) +
              QStringLiteral(" — took ") + candidate.filename + QStringLiteral(" straight from RD"));
    co_return *direct;
}

QCoro::Task<std::optional<QString>> StremioResolver::rdLink(QString download, QString filename) const {
    const auto key = realDebridKey(addonURL_);
    if (!key) co_return std::nullopt;

    // Not through RDClient: any failure of this lookup only leaves the download-page link out.
    HttpRequest request(QUrl(resolveEndpoints::realDebridBase() + QStringLiteral("downloads?limit=50")),
                        requestLimits::realDebridRequest);
    request.header("Authorization", "Bearer " + key->toUtf8());
    HttpClient http(nullptr, &env.timeSource());
    std::vector<RDDownload> downloads;
    try {
        const HttpResponse response = co_await http.send(std::move(request), env.token);
        if (response.status != 200) co_return std::nullopt;
        downloads = decodeDownloads(response.body);
    } catch (const HttpError&) {
        co_return std::nullopt;
    } catch (const json::JsonError&) {
        co_return std::nullopt;
    }

    for (const auto& d : downloads) {
        if (d.download != download) continue;
        if (d.link) co_return d.link;
        break;
    }
    for (const auto& d : downloads)
        if (d.filename == filename) co_return d.link;
    co_return std::nullopt;
}

} // namespace qm
