// The quality re-pick: the published titles resolved again with the ranking in force now, each moved to
// its new best release, unless someone started it or gave it subtitles and the new release runs another
// length, or Plex is playing it right now.
#include "engine/EngineSupervisor.h"

#include <algorithm>
#include <cmath>

#include "core/ActivityLog.h"
#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "engine/EngineLog.h"
#include "plex/LibraryKind.h"
#include "plex/PMSClient.h"
#include "publish/MediaProbe.h"
#include "publish/RecordingDetection.h"
#include "release/QualitySettings.h"
#include "release/ReleaseParser.h"
#include "resolve/ResolveEnvironment.h"
#include "resolve/SeriesSkeleton.h"
#include "resolve/StreamResolver.h"

namespace qm {

namespace {

using namespace std::chrono_literals;

constexpr Millis kStartDelay = 3s;  // starts in quick succession cancel each other within it
constexpr Millis kPause = 900ms;    // after every title resolved, whatever the outcome
constexpr int kSyncEvery = 10;      // moves between two Plex syncs
constexpr double kSameLength = 1.0; // seconds

// One run: what it took with it at its start, and what it counts.
struct Repick {
    QPointer<EngineSupervisor> self;
    int generation = 0;
    bool recordingsOnly = false;
    QList<std::pair<QString, LibraryTitle>> films; // by IMDb id, in the library table's own order
    QList<LibraryTitle> episodes;
    QUrl addon;
    ResolveEnvironment env;
    StreamRanker ranker;
    bool allowTS = false;
    std::optional<PMSClient::FileIndex> plexIndex;
    int moved = 0;
    int kept = 0;

    // An older run never clears the handle of a newer one.
    ~Repick() {
        if (self && self->rerankGeneration == generation) self->rerankTask = TaskHandle();
    }
};

QString countText(int moved) {
    return QString::number(moved) + (moved == 1 ? QStringLiteral(" title") : QStringLiteral(" titles"));
}

// Both library sections' file indexes, the films' entry winning a name in both; none when Plex cannot
// be asked or either request fails.
QCoro::Task<std::optional<PMSClient::FileIndex>> plexFileIndex(std::optional<PMSClient> client,
                                                               QString dataFolder, CancelToken token) {
    if (!client) co_return std::nullopt;
    PMSClient::FileIndex index;
    try {
        index = co_await client->fileIndex(libraryFolderPath(LibraryKind::movie, dataFolder), token);
        const PMSClient::FileIndex series =
            co_await client->fileIndex(libraryFolderPath(LibraryKind::tv, dataFolder), token);
        for (auto it = series.cbegin(); it != series.cend(); ++it)
            if (!index.contains(it.key())) index.insert(it.key(), it.value());
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    co_return index;
}

// Whether the library still holds the title (by its name or by its key), or it was taken off meanwhile.
bool stillInLibrary(const LibraryStore& store, const LibraryTitle& title) {
    if (const auto key = LibraryStore::keyOf(title))
        if (store.titlesByEpisodeKey().contains(*key) || store.titlesByImdb().contains(*key)) return true;
    return std::any_of(store.titles().cbegin(), store.titles().cend(),
                       [&](const LibraryTitle& stored) { return stored.name == title.name; });
}

void move(Repick& run, const LibraryTitle& current, const LibraryTitle& next) {
    if (run.env.token.isCancelled() || !run.self) return;
    EngineSupervisor& supervisor = *run.self;
    // The selection is taken at the start: a title removed since then is not stored again.
    if (!stillInLibrary(supervisor.store(), current)) return;
    // A file Plex is playing keeps its release; a later run tries again.
    if (PlayIntentWatching* watcher = supervisor.intentWatcher();
        watcher && watcher->inSession.contains(current.name))
        return;
    supervisor.store().upsert(next);
    if (++run.moved % kSyncEvery == 0) supervisor.requestPlexSync();
}

// The length of the current release: Plex's when it measured the file, else the probe's.
QCoro::Task<std::optional<double>> currentLength(std::optional<SectionItemsResponse::Item> item, QString url,
                                                 Clock* clock, CancelToken token) {
    // A duration of 0 or less is Plex's "not measured yet", not a length.
    if (item && item->duration && *item->duration > 0) co_return double(*item->duration) / 1000.0;
    const std::optional<double> probed = co_await probeMedia(std::move(url), clock, std::move(token));
    co_return probed;
}

QCoro::Task<void> handleOutcome(std::shared_ptr<Repick> run, LibraryTitle current,
                                StreamResolver::ResolveOutcome outcome) {
    const auto* resolved = std::get_if<StreamResolver::Resolved>(&outcome);
    if (!resolved) co_return;
    LibraryTitle next = resolved->title;
    if (next.rdFilename == current.rdFilename) co_return;
    // Looking for the film's own release: another recording is no better. A dub is taken.
    if (run->recordingsOnly && ReleaseParser::parse(next.rdFilename.value_or(QString())).isRecording())
        co_return;

    std::optional<SectionItemsResponse::Item> item;
    if (run->plexIndex) {
        const auto it = run->plexIndex->constFind(PMSClient::lastPathComponent(current.name));
        if (it != run->plexIndex->cend()) item = *it;
    }
    const bool started = item && item->viewOffset && *item->viewOffset > 0;
    const bool subtitled = current.subtitlePath.has_value();
    if (started || subtitled) {
        // Watched positions and subtitle timings hold only for a release of the same length. Only a
        // finite, positive length counts: a NaN would pass the comparison below.
        if (!run->self) co_return;
        const QString key = run->self->config().rdKey();
        Clock* clock = &run->env.timeSource();
        const QString currentUrl = current.withKey(key).url;
        const auto before = co_await currentLength(item, currentUrl, clock, run->env.token);
        if (!before) {
            ++run->kept;
            co_return;
        }
        const auto after = co_await probeMedia(next.url, clock, run->env.token);
        if (!after || std::abs(*after - *before) > kSameLength) {
            ++run->kept;
            co_return;
        }
        next.subtitlePath = current.subtitlePath;
        next.subtitleLang = current.subtitleLang;
        next.subtitleLang2 = current.subtitleLang2;
        next.subtitleState = current.subtitleState;
    }
    move(*run, current, next);
}

QCoro::Task<void> pause(std::shared_ptr<Repick> run) {
    try {
        co_await run->env.timeSource().sleep(kPause, run->env.token);
    } catch (const Cancelled&) {
        // Seen before the next title.
    }
}

QCoro::Task<void> repickRun(std::shared_ptr<Repick> run) {
    Clock& clock = run->env.timeSource();
    const CancelToken token = run->env.token;
    try {
        co_await clock.sleep(kStartDelay, token);
    } catch (const Cancelled&) {
    }
    if (!run->self || token.isCancelled()) co_return;

    AppConfig& config = run->self->config();
    run->ranker = currentRanker(config);
    run->allowTS = config.allowTS();
    std::optional<PMSClient> plex = pmsClient(config, &clock);
    const QString dataFolder = run->self->dataFolder();
    run->plexIndex = co_await plexFileIndex(std::move(plex), dataFolder, token);
    if (!run->self) co_return;
    if (run->recordingsOnly)
        run->self->log()->append(QStringLiteral("[quality] looking for better releases of %1 title(s) picked "
                                                "as a recording or a dub")
                                     .arg(run->films.size() + run->episodes.size()));
    else
        run->self->log()->append(QStringLiteral("[quality] re-picking %1 movie(s) and %2 episode(s) at %3")
                                     .arg(run->films.size())
                                     .arg(run->episodes.size())
                                     .arg(qualityLevel(run->self->config()).name()));

    for (const auto& film : std::as_const(run->films)) {
        if (!run->self || token.isCancelled()) co_return;
        StreamResolver::ResolveOutcome outcome = co_await StreamResolver::resolveMovie(
            film.first, run->addon, run->ranker, run->allowTS, false, run->env);
        co_await handleOutcome(run, film.second, std::move(outcome));
        co_await pause(run);
    }
    for (const LibraryTitle& current : std::as_const(run->episodes)) {
        if (!run->self || token.isCancelled()) co_return;
        const QString seriesId = current.seriesImdbId.value_or(QString());
        std::optional<SeriesSkeleton> skeleton;
        try {
            skeleton = co_await SeriesSkeletonCache::shared().skeleton(seriesId, clock, token);
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception&) {
            continue; // no episode list: the title keeps its release, without a pause
        }
        const auto episode =
            std::find_if(skeleton->episodes.cbegin(), skeleton->episodes.cend(), [&](const EpisodeMeta& e) {
                return current.season && current.episode && e.season == *current.season &&
                       e.episode == *current.episode;
            });
        if (episode == skeleton->episodes.cend()) continue;
        const std::optional<LibraryTitle> existing = current;
        StreamResolver::ResolveOutcome outcome = co_await StreamResolver::resolveEpisode(
            *skeleton, *episode, existing, run->addon, run->ranker, run->allowTS, run->env);
        co_await handleOutcome(run, current, std::move(outcome));
        co_await pause(run);
    }
    if (!run->self || token.isCancelled()) co_return;

    EngineSupervisor& supervisor = *run->self;
    const QString level = qualityLevel(supervisor.config()).name();
    supervisor.log()->append(
        QStringLiteral("[quality] re-pick done \u2014 %1 title(s) moved to a different release, "
                       "%2 kept (started or subtitled, and the new release runs a different "
                       "length)")
            .arg(run->moved)
            .arg(run->kept));
    if (run->moved == 0) co_return;
    supervisor.requestPlexSync();
    if (run->recordingsOnly)
        ActivityLog::shared().record(
            ActivityLog::Event::Kind::Quality, QStringLiteral("Better releases found"),
            countText(run->moved) + QStringLiteral(" moved off a cinema recording or a dub to the film's "
                                                   "own release"));
    else
        ActivityLog::shared().record(ActivityLog::Event::Kind::Quality,
                                     QStringLiteral("Quality set to ") + level,
                                     countText(run->moved) + QStringLiteral(" moved to a release that fits"));
}

} // namespace

void EngineSupervisor::repickReleases(bool recordingsOnly) {
    rerankTask.cancel();
    const std::optional<QUrl> addon = config_.streamAddonURL();
    if (!addon) return;

    auto run = std::make_shared<Repick>();
    run->recordingsOnly = recordingsOnly;
    run->addon = *addon;
    const auto selected = [recordingsOnly](const LibraryTitle& title) {
        return !title.url.isEmpty() && (!recordingsOnly || isRecordingOrDub(title));
    };
    const auto& films = store_.titlesByImdb();
    for (auto it = films.cbegin(); it != films.cend(); ++it)
        if (selected(it.value())) run->films.append({it.key(), it.value()});
    for (const LibraryTitle& title : store_.titles())
        if (title.seriesImdbId && selected(title)) run->episodes.append(title);
    if (recordingsOnly && run->films.isEmpty() && run->episodes.isEmpty()) return;

    run->generation = ++rerankGeneration;
    run->self = this;
    if (resolveEnvironment) run->env = *resolveEnvironment;
    if (!run->env.clock) run->env.clock = clock_;
    rerankTask = TaskHandle::start(
        [run](CancelToken token) {
            run->env.token = token;
            return repickRun(run);
        },
        life_);
}

} // namespace qm
