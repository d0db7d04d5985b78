#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <memory>
#include <type_traits>

#include "core/LogFile.h"
#include "platform/Clock.h"
#include "platform/Observable.h"
#include "playground/PlaygroundEndpoints.h"
#include "playground/PlaygroundStore.h"
#include "playground/PlaygroundSweep.h"

namespace qm {

namespace {

double secondsSince1970(const Clock& clock) {
    return double(clock.now().toMSecsSinceEpoch()) / 1000.0;
}

// Runs `work` on a worker and hands its value to the awaiting thread moved, not copied: awaiting a future
// gives a copy of its value, and a wall of tens of thousands of titles is too large a one to copy at start.
template <typename Work> QCoro::Task<std::invoke_result_t<Work>> onWorker(Work work) {
    using Value = std::invoke_result_t<Work>;
    QFuture<std::shared_ptr<Value>> running =
        QtConcurrent::run([work = std::move(work)] { return std::make_shared<Value>(work()); });
    const std::shared_ptr<Value> value = co_await running;
    co_return std::move(*value);
}

} // namespace

void PlaygroundStore::placeFilms(std::vector<PlaygroundFilm> films) {
    setFilms(std::move(films));
    rebuildFilmIndex();
    bumpFilmsVersion();
}

void PlaygroundStore::placeSeed(Seed seed) {
    const bool changed = !films_.empty() || !seed.films.empty();
    films_ = std::move(seed.films);
    ++filmsEpoch_;
    // In place before anyone hears of the titles: a view that builds the wall at once finds them made.
    filmsRewritten_ = false;
    seed.columns->epoch = filmsEpoch_;
    columns_ = std::move(seed.columns);
    filmIndex_ = std::move(seed.index);
    // The version goes with the titles: a wall built on hearing of them is not the one of before.
    ++filmsVersion_;
    if (changed) Q_EMIT filmsChanged();
    Q_EMIT filmIndexChanged();
    Q_EMIT filmsVersionChanged();
}

QCoro::Task<void> PlaygroundStore::start() {
    return startBody(QPointer<PlaygroundStore>(this));
}

QCoro::Task<void> PlaygroundStore::startBody(QPointer<PlaygroundStore> self) {
    if (!self || self->started_) co_return;
    self->started_ = true;
    Q_EMIT self->startedChanged();
    self->setIsLoading(true);
    self->setFailed(false);
    Clock* clock = &self->clock();
    const QString type = self->catalogType_;

    // The snapshot and the corpus are read on a worker, which also makes what the wall and its search are
    // built from.
    const QString snapshotPath = self->snapshotPath();
    const QString jsonPath = self->jsonSnapshotPath();
    struct Read {
        std::optional<Seed> seed;
        wallSnapshot::Mended mended;
        std::optional<QString> held;
    };
    QCoro::Task<Read> reading = onWorker([snapshotPath, jsonPath, clock]() -> Read {
        wallSnapshot::Loaded loaded = wallSnapshot::load(snapshotPath, jsonPath, *clock);
        Read read{std::nullopt, loaded.mended, std::move(loaded.held)};
        if (!loaded.snapshot || loaded.snapshot->films.empty()) return read;
        read.seed.emplace(std::move(loaded.snapshot->films));
        read.seed->nextSkip = std::move(loaded.snapshot->nextSkip);
        read.seed->sweptAt = loaded.snapshot->sweptAt;
        read.seed->fromJson = loaded.fromJson;
        return read;
    });
    Read loaded = co_await std::move(reading);
    std::optional<Seed>& snapshot = loaded.seed;
    if (!self) co_return;
    if (loaded.held) {
        self->snapshotHeld_ = true;
        LogFile::shared().log(
            QStringLiteral("[playground] the %1 wall snapshot could not be read now (%2); left in "
                           "place and not saved over until the next start")
                .arg(type, *loaded.held));
    }
    const bool mended = loaded.mended.mended > 0 || loaded.mended.dropped > 0;
    if (mended)
        LogFile::shared().log(QStringLiteral("[playground] the %1 wall snapshot held titles whose release is "
                                             "no date: %2 mended, %3 left out")
                                  .arg(type)
                                  .arg(loaded.mended.mended)
                                  .arg(loaded.mended.dropped));
    if (snapshot) {
        const QHash<QString, qint64> nextSkip = std::move(snapshot->nextSkip);
        const double sweptAt = snapshot->sweptAt;
        const bool fromJson = snapshot->fromJson;
        self->placeSeed(std::move(*snapshot));
        self->mergeNextSkip(nextSkip);
        self->setIsLoading(false);
        if (!self->focusedFilmID_) self->setFocusedFilmID(self->newestWallFilmID());
        self->setHeadsSweptAt(sweptAt);
        // The JSON of an older build is written again in the binary form, once, and so is a file whose
        // rows were mended; otherwise the file holds just this.
        if (fromJson || mended)
            self->saveSnapshot();
        else
            self->noteSnapshotSaved();
        // A stale snapshot is swept again by the loop's first pass, an hour on.
        self->startSweepTimer();
        co_return;
    }

    const std::optional<QString> corpusPath =
        self->setup_.corpusPath ? self->setup_.corpusPath(type) : playground::installedCorpusPath(type);
    const QString posterBase =
        self->setup_.posterBase.isEmpty() ? playground::defaultPosterBase() : self->setup_.posterBase;
    QCoro::Task<std::optional<Seed>> seeding =
        onWorker([type, corpusPath, posterBase, clock]() -> std::optional<Seed> {
            std::optional<std::vector<PlaygroundFilm>> films =
                seedFromCorpus(type, corpusPath, posterBase, *clock);
            if (!films || films->empty()) return std::nullopt;
            return Seed(std::move(*films));
        });
    std::optional<Seed> seeded = co_await std::move(seeding);
    if (!self) co_return;
    if (seeded) {
        self->placeSeed(std::move(*seeded));
        self->setIsLoading(false);
        if (!self->focusedFilmID_) self->setFocusedFilmID(self->newestWallFilmID());
        self->saveSnapshot();
        // The corpus is older than the catalogs: their heads are swept at once.
        self->headsTask_ = TaskHandle::start(
            [self](CancelToken token) { return sweepHeadsBody(self, true, token); }, self->lifetime_);
        self->startSweepTimer();
        co_return;
    }

    co_await firstSweep(self);
}

QCoro::Task<void> PlaygroundStore::tryAgain() {
    const QPointer<PlaygroundStore> self(this);
    if (!failed_ || isLoading_) co_return;
    setIsLoading(true);
    setFailed(false);
    co_await firstSweep(self);
}

QCoro::Task<void> PlaygroundStore::firstSweep(QPointer<PlaygroundStore> self) {
    self->setSweepTrouble(std::nullopt);
    playground::CatalogSource source = self->catalogSource();
    // A page that finds the catalog's host unknown or refusing ends the sweep: every other page would meet
    // the same (one after another, as they wait for the host's connections), and the wall says so now.
    // So does a page that got no answer in time before any page was answered: a host that takes
    // connections and never answers holds each of them for a whole deadline, and the pages queued behind
    // them would wait minutes to meet the same. The retry when the network comes back is the screen's.
    CancelToken sweeping = self->lifetime_.child();
    const auto answered = std::make_shared<bool>(false);
    source.answered = [answered] { *answered = true; };
    // What goes wrong meanwhile is shown under the loading wall; once the sweep ends for that, the pages
    // still on their way say nothing over its cause.
    source.troubled = [self, sweeping, answered](const CatalogTrouble& trouble) mutable {
        if (!self || sweeping.isCancelled()) return;
        self->setSweepTrouble(trouble);
        if (trouble.kind == CatalogTrouble::Kind::unreachable ||
            (trouble.kind == CatalogTrouble::Kind::timedOut && !*answered))
            sweeping.cancel();
    };
    const QString type = self->catalogType_;
    playground::SweepResult swept = co_await playground::sweep(type, std::move(source), sweeping);
    if (!self) co_return;
    // A sweep that brought nothing takes nothing away: titles the store was given meanwhile stay.
    if (!swept.films.empty()) {
        self->placeFilms(std::move(swept.films));
        self->boundWall(swept.heads);
    }
    self->mergeNextSkip(swept.nextSkip);
    self->setIsLoading(false);
    const bool empty = self->films_.empty();
    self->setFailed(empty);
    if (empty) {
        const std::optional<CatalogTrouble>& trouble = self->sweepTrouble_;
        LogFile::shared().log(
            QStringLiteral("[playground] couldn't load the %1 catalog: %2")
                .arg(type, trouble ? trouble->reason : QStringLiteral("it sent no titles")));
    } else {
        self->setSweepTrouble(std::nullopt);
    }
    if (!self->focusedFilmID_) self->setFocusedFilmID(self->newestWallFilmID());
    Q_EMIT self->firstSweepEnded();
}

void PlaygroundStore::startSweepTimer() {
    if (sweepTimer_) return;
    const QPointer<PlaygroundStore> self(this);
    Clock* clockPtr = &clock();
    sweepTimer_ = TaskHandle::start(
        [self, clockPtr](CancelToken token) { return sweepLoop(self, clockPtr, token); }, lifetime_);
    Q_EMIT sweepTimerChanged();
}

QCoro::Task<void> PlaygroundStore::sweepLoop(QPointer<PlaygroundStore> self, Clock* clock,
                                             CancelToken token) {
    for (;;) {
        if (token.isCancelled()) co_return;
        try {
            co_await clock->sleep(kResweepEvery, token);
        } catch (const Cancelled&) {
        }
        if (token.isCancelled()) co_return;
        if (self) co_await sweepHeadsBody(self, false, token);
    }
}

QCoro::Task<void> PlaygroundStore::sweepHeads(bool force, CancelToken token) {
    return sweepHeadsBody(QPointer<PlaygroundStore>(this), force, token);
}

QCoro::Task<void> PlaygroundStore::sweepHeadsBody(QPointer<PlaygroundStore> self, bool force,
                                                  CancelToken token) {
    if (!self) co_return;
    if (!force && secondsSince1970(self->clock()) - self->headsSweptAt_ <= kHeadsMaxAge) co_return;
    const playground::CatalogSource source = self->catalogSource();
    const QString type = self->catalogType_;
    playground::SweepResult swept = co_await playground::sweep(type, source, token);
    if (!self || token.isCancelled() || swept.films.empty()) co_return;
    self->setHeadsSweptAt(secondsSince1970(self->clock()));
    // Only titles the wall does not know yet are added; known ones keep their data and rank. The sweep's
    // offsets are not used: the fill has read further.
    bool appended = false;
    for (PlaygroundFilm& film : swept.films) {
        if (self->filmIndex_.contains(film.id(), self->films_)) continue;
        self->films_.push_back(std::move(film));
        self->filmIndex_.insert(qint64(self->films_.size()) - 1, self->films_);
        appended = true;
    }
    if (appended) {
        Q_EMIT self->filmIndexChanged();
        self->filmsEdited(true);
        self->bumpFilmsVersion();
    }
    // The day's past years are read to their end every day: without a bound the wall would grow by
    // thousands of titles a day.
    self->boundWall(swept.heads);
    self->saveSnapshot();
}

bool PlaygroundStore::boundWall(const QSet<QString>& heads) {
    const qint64 excess = qint64(films_.size()) - kWallCap;
    if (excess <= 0) return false;
    const qint64 thisYear = todayStamp() / 10000;
    std::vector<qint64> candidates;
    for (qint64 p = 0; p < qint64(films_.size()); ++p) {
        const PlaygroundFilm& film = films_[size_t(p)];
        if (film.year() >= thisYear) continue;
        const QString id = film.id();
        if (heads.contains(id) || watchlistIds_.contains(id) || id == focusedFilmID_ ||
            (inPlexLookup_ && inPlexLookup_(id)))
            continue;
        candidates.push_back(p);
    }
    const qint64 dropping = std::min<qint64>(excess, qint64(candidates.size()));
    if (dropping <= 0) return false;
    std::partial_sort(candidates.begin(), candidates.begin() + dropping, candidates.end(),
                      [&](qint64 a, qint64 b) {
                          const PlaygroundFilm& fa = films_[size_t(a)];
                          const PlaygroundFilm& fb = films_[size_t(b)];
                          if (fa.stamp() != fb.stamp()) return fa.stamp() < fb.stamp();
                          if (fa.rank() != fb.rank()) return fa.rank() > fb.rank();
                          return a > b;
                      });
    std::vector<bool> drop(films_.size(), false);
    for (qint64 i = 0; i < dropping; ++i)
        drop[size_t(candidates[size_t(i)])] = true;
    std::vector<PlaygroundFilm> kept;
    kept.reserve(films_.size() - size_t(dropping));
    for (size_t p = 0; p < films_.size(); ++p)
        if (!drop[p]) kept.push_back(std::move(films_[p]));
    films_ = std::move(kept);
    filmsEdited();
    rebuildFilmIndex();
    bumpFilmsVersion();
    return true;
}

} // namespace qm
