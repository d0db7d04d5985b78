/*
 * Holds the state of one browse wall, tells listeners when it changes, and decides when its
 * snapshot on disk is out of date. Edits of the title list raise an epoch for the derived wall
 * data, while a separate version number, raised on its own, feeds the unsaved check. Saving copies
 * titles, offsets and sweep time on the calling thread, hands them to the writer and notes them as
 * saved; later comparisons run against that note. Reading the title corpus is static and touches
 * no store state, so it can run away from the main thread.
 */
#include "playground/PlaygroundStore.h"

#include <QCoreApplication>
#include <QFileInfo>

#include "core/DataFolder.h"
#include "core/LogFile.h"
#include "core/QuarantineUnreadable.h"
#include "platform/Clock.h"
#include "platform/Observable.h"
#include "playground/Corpus.h"
#include "playground/PlaygroundEndpoints.h"
#include "resolve/ResolveEndpoints.h"

namespace qm {

PlaygroundStore::PlaygroundStore(QString catalogType, Setup setup, QObject* parent)
    : QObject(parent), catalogType_(std::move(catalogType)), setup_(std::move(setup)) {}

PlaygroundStore::~PlaygroundStore() {
    // Ends the remote search, the re-sweep loop, a heads sweep and the fill passes under way.
    lifetime_.cancel();
}

// The clock in the setup is borrowed, not owned: it has to outlive the store and any catalog
// source made from it, since catalogSource() passes on its address.
Clock& PlaygroundStore::clock() const {
    return setup_.clock ? *setup_.clock : Clock::shared();
}

playground::CatalogSource PlaygroundStore::catalogSource() const {
    return {setup_.cinemetaBase.value_or(resolveEndpoints::cinemetaBase()), &clock()};
}

// The epoch goes up before the signal, so a slot that rebuilds the wall at once already sees the
// older data as stale. The rewritten flag is sticky: an append after a replacement leaves it true,
// because the earlier titles still differ from what was derived from them.
void PlaygroundStore::filmsEdited(bool appended) {
    ++filmsEpoch_;
    filmsRewritten_ = filmsRewritten_ || !appended;
    Q_EMIT filmsChanged();
}

void PlaygroundStore::setFilms(std::vector<PlaygroundFilm> films) {
    // Compared before the move below, which empties the incoming list. The size test comes first
    // because this form of std::equal reads as many elements from films_ as the new list has.
    const bool same = films.size() == films_.size() &&
                      std::equal(films.begin(), films.end(), films_.begin(),
                                 [](const PlaygroundFilm& a, const PlaygroundFilm& b) { return a == b; });
    // filmsVersion_ is not raised here, so snapshotUnsaved() does not notice a new list until
    // bumpFilmsVersion() is called.
    films_ = std::move(films);
    ++filmsEpoch_; // the records may differ even when the ids do not
    filmsRewritten_ = true;
    if (!same) Q_EMIT filmsChanged();
}

// In this setter and those below, the member is assigned before the signal goes out, so a directly
// connected slot that calls the getter reads the new value. Setting an equal value stays silent,
// which also stops two-way bindings from looping.
void PlaygroundStore::setIsLoading(bool loading) {
    if (qm::assignIfChanged(isLoading_, loading)) Q_EMIT isLoadingChanged();
}
void PlaygroundStore::setFailed(bool failed) {
    if (qm::assignIfChanged(failed_, failed)) Q_EMIT failedChanged();
}
void PlaygroundStore::setSweepTrouble(const std::optional<CatalogTrouble>& trouble) {
    if (qm::assignIfChanged(sweepTrouble_, trouble)) Q_EMIT sweepTroubleChanged();
}
void PlaygroundStore::setFocusedFilmID(const std::optional<QString>& id) {
    if (qm::assignIfChanged(focusedFilmID_, id)) Q_EMIT focusedFilmIDChanged();
}
void PlaygroundStore::setStillsOpen(bool open) {
    if (qm::assignIfChanged(stillsOpen_, open)) Q_EMIT stillsOpenChanged();
}
void PlaygroundStore::setSearchFieldOpen(bool open) {
    if (qm::assignIfChanged(searchFieldOpen_, open)) Q_EMIT searchFieldOpenChanged();
}
void PlaygroundStore::setEscapes(int escapes) {
    if (qm::assignIfChanged(escapes_, escapes)) Q_EMIT escapesChanged();
}
void PlaygroundStore::setMosaicFilling(bool filling) {
    if (qm::assignIfChanged(mosaicFilling_, filling)) Q_EMIT mosaicFillingChanged();
}
void PlaygroundStore::setVisibleDates(const QString& label) {
    if (qm::assignIfChanged(visibleDates_, label)) Q_EMIT visibleDatesChanged();
}
void PlaygroundStore::setIsScrolling(bool scrolling) {
    if (qm::assignIfChanged(isScrolling_, scrolling)) Q_EMIT isScrollingChanged();
}
void PlaygroundStore::setWallFilter(WallFilter filter) {
    if (qm::assignIfChanged(wallFilter_, filter)) Q_EMIT wallFilterChanged();
}
void PlaygroundStore::setWatchlistIds(const QSet<QString>& ids) {
    if (qm::assignIfChanged(watchlistIds_, ids)) Q_EMIT watchlistIdsChanged();
}
void PlaygroundStore::setSearchQuery(const std::optional<QString>& query) {
    if (qm::assignIfChanged(searchQuery_, query)) Q_EMIT searchQueryChanged();
}
void PlaygroundStore::setIsRemoteSearching(bool searching) {
    if (qm::assignIfChanged(isRemoteSearching_, searching)) Q_EMIT isRemoteSearchingChanged();
}
void PlaygroundStore::setRemoteSearchTask(std::optional<TaskHandle> task) {
    if (qm::assignIfChanged(remoteSearchTask_, std::move(task))) Q_EMIT remoteSearchTaskChanged();
}
void PlaygroundStore::setRemoteSearchQuery(const std::optional<QString>& query) {
    if (qm::assignIfChanged(remoteSearchQuery_, query)) Q_EMIT remoteSearchQueryChanged();
}
void PlaygroundStore::setHeadsSweptAt(double at) {
    if (qm::assignIfChanged(headsSweptAt_, at)) Q_EMIT headsSweptAtChanged();
}

// Notifies on every call, as the number always changes. The raised version no longer equals
// savedVersion_, which makes the snapshot count as unsaved.
void PlaygroundStore::bumpFilmsVersion() {
    ++filmsVersion_;
    Q_EMIT filmsVersionChanged();
}

// Returns a copy, found by a linear scan. The focused id may name a title that is no longer in the
// list; the result is then empty, as it is without a focus.
std::optional<PlaygroundFilm> PlaygroundStore::focusedFilm() const {
    if (!focusedFilmID_) return std::nullopt;
    for (const PlaygroundFilm& film : films_)
        if (film.hasId(*focusedFilmID_)) return film;
    return std::nullopt;
}

void PlaygroundStore::addExhausted(const QString& key) {
    if (exhaustedKeys_.contains(key)) return;
    exhaustedKeys_.insert(key);
    Q_EMIT exhaustedKeysChanged();
}

// Offsets only move forward here: with 100 known, an incoming 50 is ignored and 150 replaces it. A
// lane not yet known is added even at 0. The signal goes out once per call, whether or not an
// offset moved.
void PlaygroundStore::mergeNextSkip(const QHash<QString, qint64>& skip) {
    for (auto it = skip.cbegin(); it != skip.cend(); ++it) {
        const auto known = nextSkip_.constFind(it.key());
        if (known == nextSkip_.cend() || *known < it.value()) nextSkip_.insert(it.key(), it.value());
    }
    Q_EMIT nextSkipChanged();
}

// --- Files ---

QString PlaygroundStore::snapshotPath() const {
    const QString name = wallSnapshot::fileName(catalogType_);
    return setup_.dataFolder.isEmpty() ? supportFileURL(name) : supportFilePath(setup_.dataFolder, name);
}

QString PlaygroundStore::jsonSnapshotPath() const {
    const QString name = wallSnapshot::legacyFileName(catalogType_);
    return setup_.dataFolder.isEmpty() ? supportFileURL(name) : supportFilePath(setup_.dataFolder, name);
}

void PlaygroundStore::saveSnapshot() {
    if (snapshotHeld_) return;
    // A copy taken now, so edits made while the writer is still encoding cannot reach the file
    // half done. The lambda owns it and uses nothing of the store.
    WallSnapshot snapshot{films_, nextSkip_, headsSweptAt_};
    writer_.writeEncoded(snapshotPath(),
                         [snapshot = std::move(snapshot)] { return wallSnapshot::encode(snapshot); });
    // Noted on handing over, not once the bytes are on disk, so the note matches the copy just
    // taken.
    noteSnapshotSaved();
}

void PlaygroundStore::noteSnapshotSaved() {
    savedVersion_ = filmsVersion_;
    savedSkip_ = nextSkip_;
    savedSweptAt_ = headsSweptAt_;
}

bool PlaygroundStore::snapshotUnsaved() const {
    // A lane without an offset reads from 0: a claim taken back leaves the same offsets.
    const auto sameOffsets = [](const QHash<QString, qint64>& a, const QHash<QString, qint64>& b) {
        // Both directions are needed, since each loop sees only the keys of its own map. Saved {}
        // against {x: 0} counts as equal; saved {x: 50} against {} is caught by the first loop, {}
        // against {x: 50} by the second.
        for (auto it = a.cbegin(); it != a.cend(); ++it)
            if (b.value(it.key(), 0) != it.value()) return false;
        for (auto it = b.cbegin(); it != b.cend(); ++it)
            if (a.value(it.key(), 0) != it.value()) return false;
        return true;
    };
    // savedVersion_ is empty until something is noted, and an empty optional differs from every
    // number, so a store that has noted nothing counts as unsaved. The sweep times can be compared
    // exactly because the saved one is a plain copy.
    return savedVersion_ != filmsVersion_ || !sameOffsets(savedSkip_, nextSkip_) ||
           savedSweptAt_ != headsSweptAt_;
}

// Since a snapshot counts as saved while its write may still be queued, code that reads the file
// back has to wait here first.
void PlaygroundStore::waitForSnapshotWrites() {
    writer_.waitForPendingWrites();
}

std::optional<std::vector<PlaygroundFilm>> PlaygroundStore::seedFromCorpus(const QString& catalogType,
                                                                           const std::optional<QString>& path,
                                                                           const QString& posterBase,
                                                                           Clock& clock) {
    // No path or no file is an ordinary case and ends quietly, without a log line.
    if (!path || !QFileInfo::exists(*path)) return std::nullopt;
    Corpus::Failure failure;
    auto films = corpus::seed(*path, catalogType, posterBase, &failure);
    // The file can vanish between the check above and the read; that counts as missing too and is
    // not logged. The failure is looked at only when no titles came back.
    if (films || failure.kind == Corpus::Failure::Kind::missing) return films;
    // A corpus whose bytes are wrong would fail every start the same way: it is set aside, unless it is
    // one of the program's installed files. One that could not be opened now (no descriptor or memory
    // left) is left where it is for the next start.
    const bool malformed = failure.kind == Corpus::Failure::Kind::malformed;
    const bool installed = playground::isInstalledFile(*path);
    LogFile::shared().log(QStringLiteral("[playground] the %1 title corpus could not be read (%2)%3")
                              .arg(catalogType, failure.reason,
                                   malformed && !installed ? QStringLiteral("; set aside") : QString()));
    if (malformed && !installed) quarantineUnreadable(*path, clock);
    // Empty at this point: both kinds of failure leave the caller without titles, whether or not
    // the file was set aside.
    return films;
}

} // namespace qm
