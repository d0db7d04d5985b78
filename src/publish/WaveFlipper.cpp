/*
 * Decides, tick by tick, which hidden files of a staged collection may be shown to Plex. Each tick
 * lists the files not yet revealed, asks the engines to warm them, asks which are ready, and
 * reveals either a full wave or, past the deadline, everything left. The resolve runs beside it
 * and is seen only through the shared batch and controller state. Every wait may outlive the
 * supervisor or the catalog store, so the weak pointers are tested again after waiting.
 */
#include "publish/WaveFlipper.h"

#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "core/ImdbIds.h"
#include "core/LibraryStore.h"
#include "engine/EngineLog.h"
#include "engine/EngineStatusClient.h"
#include "engine/PlayIntentWatching.h"

namespace qm {

// Dereferences the supervisor's HTTP client, which must therefore exist at this point.
WaveFlipper::WaveFlipper(CatalogCollection collection, CatalogStore& catalogStore,
                         std::shared_ptr<BatchState> batch, std::shared_ptr<Controller> controller,
                         EngineSupervisor& supervisor)
    : collection_(std::move(collection)), catalogStore_(&catalogStore), batch_(std::move(batch)),
      controller_(std::move(controller)), supervisor_(&supervisor), clock_(&supervisor.clock()),
      http_(*supervisor.http()) {
    // A later pass over the same staged collection goes on where an earlier one stopped.
    firstWave = catalogStore.stagedRevealedIds().value(collection_.id).isEmpty();
}

QCoro::Task<void> WaveFlipper::run(CatalogCollection collection, QPointer<CatalogStore> catalogStore,
                                   std::shared_ptr<BatchState> batch, std::shared_ptr<Controller> controller,
                                   QPointer<EngineSupervisor> supervisor, CancelToken token) {
    // The task may start after either object is gone, and the constructor needs both.
    if (!catalogStore || !supervisor) co_return;
    WaveFlipper flipper(std::move(collection), *catalogStore, std::move(batch), std::move(controller),
                        *supervisor);
    // Fetched once up front: after a tick the weak supervisor pointer may be null.
    Clock* clock = &supervisor->clock();
    for (;;) {
        const bool goOn = co_await flipper.tick(token);
        if (!goOn) co_return;
        try {
            co_await clock->sleep(kTickPause, token);
        } catch (const Cancelled&) {
            // The next tick sees the cancellation.
        }
    }
}

bool WaveFlipper::stopped() const {
    // Covers a destroyed supervisor or store as well as a collection cancelled within the batch.
    return !supervisor_ || !catalogStore_ || batch_->cancelled.contains(collection_.id);
}

QCoro::Task<bool> WaveFlipper::tick(CancelToken token) {
    if (token.isCancelled() || stopped()) co_return false;
    // Un-staged meanwhile (finished elsewhere, or unsubscribed): nothing is held back any more.
    if (!catalogStore_->stagingIds().contains(collection_.id)) co_return false;
    // The deadline counts from the first tick that sees the resolve finished, and later ticks do
    // not set it anew.
    if (controller_->resolveDone && !resolveDoneAt) resolveDoneAt = clock_->now();
    // While Plex plays something the warm deadline never comes closer.
    if (playbackActive() && resolveDoneAt) resolveDoneAt = clock_->now();

    const QList<Unrevealed> entries = unrevealed();
    // While the collection resolves, new titles may still come.
    if (entries.isEmpty()) co_return !controller_->resolveDone;

    // Both calls wait on the network, so the state tested at the top may have changed by the time
    // they return; hence the second test below.
    co_await kickWarmPending(entries, token);
    const QSet<QString> ready = co_await readyIds(entries, token);
    if (token.isCancelled() || stopped()) co_return false;

    // Example: resolve seen done at 12:00:00 with nothing playing, and one file never ready. The
    // first tick after 12:10:00 reveals it with whatever else is left, and the flipper ends.
    if (resolveDoneAt && resolveDoneAt->msecsTo(clock_->now()) > kWarmDeadline.count()) {
        log(QStringLiteral("[supervisor] warm deadline — publishing ") + QString::number(entries.size()) +
            QStringLiteral(" file(s) with incomplete probe cache"));
        QSet<QString> all;
        for (const Unrevealed& entry : entries)
            all.insert(entry.id);
        reveal(all);
        co_return false;
    }
    // Goes on even after a last wave: the next tick finds nothing unrevealed and ends there if the
    // resolve is done.
    reveal(nextWave(ready, int(entries.size())));
    co_return true;
}

QList<WaveFlipper::Unrevealed> WaveFlipper::unrevealed() const {
    QList<Unrevealed> entries;
    if (stopped()) return entries;
    // The store's current record is preferred, since its members may have changed since the
    // flipper was made; the copy serves when the store no longer has one.
    const CatalogCollection* current = catalogStore_->collection(collection_.id);
    const CatalogCollection& record = current ? *current : collection_;
    const QSet<QString> revealed = catalogStore_->stagedRevealedIds().value(collection_.id);
    for (const QString& id : record.itemImdbIds)
        entries.append(unrevealedEntries(id, revealed));
    return entries;
}

QList<WaveFlipper::Unrevealed> WaveFlipper::unrevealedEntries(const QString& memberId,
                                                              const QSet<QString>& revealed) const {
    // A member with library episodes counts as a series and gives one entry per episode; otherwise
    // it is looked up as a film. A member without a resolved file gives nothing and so does not
    // hold up a wave.
    QList<Unrevealed> entries;
    if (!supervisor_) return entries;
    const LibraryStore& store = supervisor_->store();
    const auto episodes = store.titlesBySeries().constFind(memberId);
    if (episodes != store.titlesBySeries().cend() && !episodes->isEmpty()) {
        // The series' own id reveals every episode.
        if (revealed.contains(memberId)) return entries;
        for (const LibraryTitle& episode : *episodes) {
            if (episode.url.isEmpty()) continue; // not resolved yet
            const std::optional<QString> key =
                episode.seriesImdbId && episode.season && episode.episode
                    ? std::optional<QString>(
                          episodeKey(*episode.seriesImdbId, *episode.season, *episode.episode))
                    : episodeKey(episode.name);
            // Without a key a file could not be marked revealed, so listing it would keep the
            // collection unfinished.
            if (!key || revealed.contains(*key)) continue;
            entries.append({*key, {}, {episode.name}});
        }
        return entries;
    }
    // The film's key is the member id itself, so the revealed set is tested with it directly.
    const auto film = store.titlesByImdb().constFind(memberId);
    if (film != store.titlesByImdb().cend() && !film->url.isEmpty() && !revealed.contains(memberId))
        entries.append({memberId, {film->name}, {}});
    return entries;
}

QCoro::Task<void> WaveFlipper::kickWarmPending(QList<Unrevealed> entries, CancelToken token) {
    // lastKick starts in the distant past, so the first tick always asks.
    if (lastKick.msecsTo(clock_->now()) < kWarmInterval.count() || !supervisor_) co_return;
    QSet<QString> films;
    QSet<QString> episodes;
    for (const Unrevealed& entry : entries) {
        for (const QString& name : entry.movieNames)
            films.insert(name);
        for (const QString& name : entry.tvNames)
            episodes.insert(name);
    }
    // Both addresses are taken before the first wait, after which the supervisor may be gone.
    const std::optional<QUrl> filmEngine = supervisor_->config().movieControlURL();
    const std::optional<QUrl> seriesEngine = supervisor_->config().tvControlURL();
    if (!films.isEmpty()) co_await EngineStatusClient::warmPending(filmEngine, films, &http_, token);
    if (!episodes.isEmpty()) co_await EngineStatusClient::warmPending(seriesEngine, episodes, &http_, token);
    // Set after the requests return, so the 10 s pause runs from their end rather than their
    // start.
    lastKick = clock_->now();
}

QCoro::Task<QSet<QString>> WaveFlipper::readyIds(QList<Unrevealed> entries, CancelToken token) {
    QSet<QString> ids;
    if (!supervisor_) co_return ids;
    const std::optional<QUrl> filmEngine = supervisor_->config().movieControlURL();
    const std::optional<QUrl> seriesEngine = supervisor_->config().tvControlURL();
    // One status request per engine covers all entries, however many there are.
    const QSet<QString> films = co_await probeReadyNames(filmEngine, token);
    const QSet<QString> episodes = co_await probeReadyNames(seriesEngine, token);
    for (const Unrevealed& entry : entries) {
        // all_of is true for an empty list, so a film depends on the film engine alone and an
        // episode on the series engine alone.
        const bool ready = std::all_of(entry.movieNames.cbegin(), entry.movieNames.cend(),
                                       [&](const QString& name) { return films.contains(name); }) &&
                           std::all_of(entry.tvNames.cbegin(), entry.tvNames.cend(),
                                       [&](const QString& name) { return episodes.contains(name); });
        if (ready) ids.insert(entry.id);
    }
    co_return ids;
}

QCoro::Task<QSet<QString>> WaveFlipper::probeReadyNames(std::optional<QUrl> controlURL, CancelToken token) {
    QSet<QString> names;
    const auto status = co_await EngineStatusClient::status(std::move(controlURL), &http_, token);
    // An engine that does not answer has nothing ready for this tick; the next one asks again.
    if (!status) co_return names;
    // An entry that leaves probeReady unset does not count as ready.
    for (const EngineStatusPayload::Entry& entry : status->entries)
        if (entry.probeReady == std::optional<bool>(true)) names.insert(entry.name);
    co_return names;
}

QSet<QString> WaveFlipper::nextWave(const QSet<QString>& ready, int unrevealed) const {
    // In the first wave 23 ready files of 40 wait, while 30 ready ones all go at once. After the
    // resolve, 10 ready of 10 go as the last wave, but 10 of 11 keep waiting for the eleventh or
    // the deadline.
    const int count = int(ready.size());
    const int threshold = firstWave ? kFirstWaveReady : kLaterWaveReady;
    const bool lastWave = controller_->resolveDone && count > 0 && count == unrevealed;
    return count >= threshold || lastWave ? ready : QSet<QString>();
}

void WaveFlipper::reveal(const QSet<QString>& ids) {
    // An empty wave is the usual result of a tick; it must not use up the first wave or ask for a
    // sync.
    if (ids.isEmpty() || stopped()) return;
    // The ids are marked before the sync is requested, so that the request follows the change it
    // is meant to pick up.
    catalogStore_->markRevealed(ids, collection_.id);
    if (firstWave) {
        // Done once per flipper, with the first wave; a pass that continues an earlier one starts
        // with firstWave false and leaves this out.
        catalogStore_->markPlexPlayable(collection_.id);
        firstWave = false;
    }
    log(QStringLiteral("[supervisor] \"") + collection_.name + QStringLiteral("\": wave of ") +
        QString::number(ids.size()) + QStringLiteral(" file(s) → Plex"));
    supervisor_->requestPlexSync();
}

void WaveFlipper::log(const QString& line) const {
    // Lines are dropped once the supervisor is gone, as the log is reached through it.
    if (supervisor_) supervisor_->log()->append(line);
}

} // namespace qm
