/*
 * Drives a run from its first pending list to its summary. Each pass sorts the workable ids into
 * films and shows, resolves both, then turns the verdicts into entries of the skip sets or changes
 * of the catalog store. refillPending subtracts those sets from the working ids, so a pass's
 * verdicts must be applied before it is called. The stores are held by QPointer and may vanish
 * during a wait; requireStores therefore stands between a wait and the next use of a store, and
 * ends the run by throwing Cancelled.
 */
#include "resolvepasses/CollectionResolve.h"

#include "catalog/CatalogStore.h"
#include "core/ActivityLog.h"
#include "core/LibraryStore.h"
#include "resolvepasses/SeriesResolve.h"

namespace qm {

// Members are initialised in their declared order: collection is copied from the parameter before
// setup_ takes it over by move, and the id lists are built from that copy. skip_ starts at the
// number of items already held, so with 40 items the first backfill page is asked for from offset
// 40.
CollectionResolve::CollectionResolve(Setup setup)
    : collection(setup.collection), pace(std::make_shared<StreamResolver::ResolvePace>()),
      setup_(std::move(setup)), store_(setup_.store), catalogStore_(setup_.catalogStore),
      workingIds_(collection.itemImdbIds), seenIds_(workingIds_.cbegin(), workingIds_.cend()),
      skip_(workingIds_.size()) {}

QCoro::Task<CollectionResolve::Result> CollectionResolve::run() {
    bool stopped = false;
    qsizetype pendingAtStart = 0;
    try {
        requireStores();
        refillPending();
        pendingAtStart = pendingIds_.size();
        write(QStringLiteral("[supervisor] resolve ") + quoted() + QStringLiteral(": ") +
              QString::number(pendingIds_.size()) + QStringLiteral(" pending"));
        while (!pendingIds_.isEmpty() && !stopRequested()) {
            const bool goOn = co_await runPass();
            if (!goOn) break;
        }
        // A stop request that comes after the last pending id was worked does not count as
        // stopped; the summary then gives the counts rather than an interruption.
        stopped = !pendingIds_.isEmpty() && stopRequested();
    } catch (const Cancelled&) {
        // Ended at a wait: what was done stands, and the summary follows.
        stopped = true;
    }

    if (const qsizetype held = deferredIds_.size() + noStreamSkip_.size(); held > 0)
        write(QStringLiteral("[supervisor] ") + quoted() + QStringLiteral(": ") + QString::number(held) +
              QStringLiteral(" title(s) held for a later pass (") + QString::number(deferredIds_.size()) +
              QStringLiteral(" service-busy, ") + QString::number(noStreamSkip_.size()) +
              QStringLiteral(" unconfirmed no-stream) \u2014 kept in collection"));
    QString end = QStringLiteral("[supervisor] ") + quoted() + QStringLiteral(" done \u2014 ") +
                  QString::number(allResolved_.size()) + QStringLiteral(" resolved, ") +
                  QString::number(extraPages_) + QStringLiteral(" extra pages");
    if (allResolved_.isEmpty())
        end += QStringLiteral(" (") + noneResolvedReason(stopped, pendingAtStart) + u')';
    write(end);
    if (!allResolved_.isEmpty()) recordActivity();
    co_return Result{allResolved_, totalFailed_, protectedFailed_};
}

QString CollectionResolve::noneResolvedReason(bool stopped, qsizetype pendingAtStart) const {
    // Tested before the stop, so a run that had no work is reported as such even when it was also
    // told to end.
    if (pendingAtStart == 0 && extraPages_ == 0) return QStringLiteral("nothing was pending");
    if (stopped) return QStringLiteral("stopped before a title resolved");
    QStringList parts;
    // Zero counts are left out: 3 failed and 2 deferred, with the rest at zero, give "3 without a
    // stream, 2 held for a later pass".
    const auto count = [&parts](qsizetype n, const QString& what) {
        if (n > 0) parts.append(QString::number(n) + u' ' + what);
    };
    count(totalFailed_, QStringLiteral("without a stream"));
    // The figures can overlap and need not add up: a protected title without a stream is in
    // noStreamSkip_ as well as in protectedFailed_, so it is counted here and again as protected.
    count(deferredIds_.size() + noStreamSkip_.size(), QStringLiteral("held for a later pass"));
    count(coolingSkip_.size(), QStringLiteral("cooling down"));
    count(unreleasedSkip_.size(), QStringLiteral("not yet released"));
    count(seriesNoProgressSkip_.size(), QStringLiteral("show(s) that made no progress"));
    count(protectedFailed_.size(), QStringLiteral("protected without a stream"));
    if (parts.isEmpty()) return QStringLiteral("nothing was pending");
    return parts.join(QStringLiteral(", "));
}

void CollectionResolve::refillPending() {
    requireStores();
    // Ids this run must not take up again, for whatever reason. A title with a transient failure
    // is in none of these sets until its third attempt puts it into deferredIds_, so it can come
    // back in the next pass.
    const QSet<QString> skipping = protectedFailed_ | deferredIds_ | noStreamSkip_ | coolingSkip_ |
                                   unreleasedSkip_ | seriesNoProgressSkip_;
    pendingIds_ = StreamResolver::pendingIds(workingIds_, skipping, *store_, *catalogStore_,
                                             setup_.env.providerRegistry());
}

QCoro::Task<bool> CollectionResolve::runPass() {
    const QStringList ids = workableIds();
    QStringList films, shows;
    for (const QString& id : ids) {
        // A title without cached metadata, or with a media type other than "series", is worked as
        // a film.
        const auto meta = catalogStore_->metaCache().constFind(id);
        const bool show =
            meta != catalogStore_->metaCache().cend() && meta->mediaType == QLatin1String("series");
        (show ? shows : films).append(id);
    }
    const FilmOutcome filmOutcome = co_await resolveFilms(films);
    requireStores();
    const ShowOutcome showOutcome = co_await resolveShows(shows);
    requireStores();

    bool confirmed = false;
    if (!filmOutcome.noStream.isEmpty() || !showOutcome.noListing.isEmpty()) {
        // One probe serves films and shows alike, and it is made only when there is a verdict to
        // confirm. While confirmed stays false, applyNoStream holds the titles for the rest of the
        // run instead of marking them failed.
        confirmed = co_await StreamResolver::catalogHealth(setup_.addon, setup_.allowTS, setup_.env);
        requireStores();
        if (!confirmed)
            write(QStringLiteral("[resolve] holding ") +
                  QString::number(filmOutcome.noStream.size() + showOutcome.noListing.size()) +
                  QStringLiteral(" no-source verdict(s) in ") + quoted() +
                  QStringLiteral(" \u2014 the source provider is not answering"));
    }
    QStringList noStreamIds;
    if (!filmOutcome.noStream.isEmpty()) {
        QStringList items;
        for (const auto& verdict : filmOutcome.noStream) {
            noStreamIds.append(verdict.id);
            items.append(verdict.id + QStringLiteral(":saw") + QString::number(verdict.streamsSeen));
        }
        write(QStringLiteral("[resolve] no-stream verdict(s) in ") + quoted() + QStringLiteral(" \u2014 ") +
              items.join(QLatin1Char(' ')));
    }
    applyNoStream(noStreamIds, confirmed, QStringLiteral("title(s)"), QStringLiteral("no source found"),
                  QStringLiteral("have no source \u2014 kept, shown as \"No playable source found\""));
    if (!showOutcome.noListing.isEmpty()) {
        write(QStringLiteral("[resolve] series no-listing verdict(s) in ") + quoted() + QStringLiteral(": ") +
              showOutcome.noListing.join(QStringLiteral(", ")));
        applyNoStream(showOutcome.noListing, confirmed, QStringLiteral("series title(s)"),
                      QStringLiteral("no Cinemeta record found"),
                      QStringLiteral("have no Cinemeta record \u2014 kept, shown as unavailable"));
    }

    const QStringList transientIds = filmOutcome.transient + showOutcome.transient;
    // The order matters: noteTransients defers ids at their third failure, refillPending leaves
    // those out, and backOffIfBusy pauses only if something is still pending. When the last title
    // left has just failed for the third time, the run goes on to the backfill without a pause.
    noteTransients(transientIds);
    refillPending();
    const bool goOn = co_await backOffIfBusy(transientIds);
    if (goOn && pendingIds_.isEmpty()) {
        const bool filled = co_await backfillPage();
        co_return filled;
    }
    co_return goOn;
}

QCoro::Task<CollectionResolve::FilmOutcome> CollectionResolve::resolveFilms(QStringList ids) {
    if (ids.isEmpty()) co_return FilmOutcome{};
    // Lets a resolved film be marked vetted and handed on without waiting for the rest of the
    // batch. With the store gone it returns quietly; requireStores after the batch then ends the
    // run.
    const auto onResult = [this](const QString& id, const StreamResolver::ResolveOutcome& outcome) {
        const auto* resolved = std::get_if<StreamResolver::Resolved>(&outcome);
        if (!resolved || !catalogStore_) return;
        catalogStore_->markVetted(id);
        if (setup_.onResolved) setup_.onResolved({resolved->title});
    };
    const StreamResolver::MovieBatchResult batch = co_await StreamResolver::resolveMovies(
        ids, setup_.addon, setup_.ranker, setup_.allowTS, pace, onResult, [this] { return stopRequested(); },
        setup_.env);
    requireStores();
    // Films join the result here and not in the callback above, or each would be counted twice.
    allResolved_ += batch.resolved;
    for (const auto& film : batch.unreleased) {
        // Neither a failure nor a transient: the film is left alone for the rest of the run, stays
        // in the collection and does not add to totalFailed_.
        unreleasedSkip_.insert(film.id);
        catalogStore_->recordRelease(film.id, film.released, film.year);
        // Its date has passed, yet only recordings exist: out only in cinemas for now.
        if (!catalogStore_->isUnreleased(film.id)) catalogStore_->markOnlyInCinemas(film.id);
    }
    co_return FilmOutcome{batch.noStream, batch.transient};
}

QCoro::Task<CollectionResolve::ShowOutcome> CollectionResolve::resolveShows(QStringList ids) {
    ShowOutcome outcome;
    QSet<QString> noProgress;
    // Unlike films, episodes are added to the result one by one, so those found before a cancel
    // still reach the summary and the caller.
    const auto onEpisode = [this](const LibraryTitle& title) {
        allResolved_.append(title);
        if (setup_.onResolved) setup_.onResolved({title});
    };
    for (qsizetype i = 0; i < ids.size(); ++i) {
        if (stopRequested()) break;
        requireStores();
        const QString& id = ids.at(i);
        // Looked up anew for each show and used only before the wait below, since an iterator into
        // the cache may not survive changes made meanwhile.
        const auto meta = catalogStore_->metaCache().constFind(id);
        const QString show = meta != catalogStore_->metaCache().cend() ? meta->name : id;
        write(QStringLiteral("[resolve] series ") + QString::number(i + 1) + QLatin1Char('/') +
              QString::number(ids.size()) + QStringLiteral(": ") + show);
        SeriesResolve series(
            id, setup_.addon, setup_.ranker, setup_.allowTS, *catalogStore_, *store_, pace,
            [this] { return stopRequested(); }, onEpisode, setup_.log, setup_.env);
        const SeriesResolve::Result result = co_await series.run();
        requireStores();
        switch (result.verdict) {
        case SeriesResolve::Verdict::progressed:
            catalogStore_->markVetted(id);
            break;
        case SeriesResolve::Verdict::noProgress:
            noProgress.insert(id);
            break;
        // No skip set is touched here; runPass counts the attempt through noteTransients.
        case SeriesResolve::Verdict::transient:
            outcome.transient.append(id);
            break;
        case SeriesResolve::Verdict::noListing:
            outcome.noListing.append(id);
            break;
        }
    }
    // Also after a stop: a show that gave nothing is not worked again in this run.
    seriesNoProgressSkip_ |= noProgress;
    co_return outcome;
}

bool CollectionResolve::stopRequested() const {
    return setup_.env.token.isCancelled() || (setup_.shouldStopHere && setup_.shouldStopHere());
}

// A QPointer turns null when its object is destroyed. Throwing the same type as a cancelled wait
// lets run() end both cases in one handler.
void CollectionResolve::requireStores() const {
    if (!store_ || !catalogStore_) throw Cancelled();
}

void CollectionResolve::write(const QString& line) const {
    if (setup_.log) setup_.log(line);
}

QString CollectionResolve::quoted() const {
    return QLatin1Char('"') + collection.name + QLatin1Char('"');
}

// run() calls this only with at least one title. Each episode is an entry of its own, so a show
// with 3 new episodes gives "3 titles added to Plex".
void CollectionResolve::recordActivity() const {
    ActivityLog& activity = setup_.activity ? *setup_.activity : ActivityLog::shared();
    const qsizetype n = allResolved_.size();
    activity.record(ActivityLog::Event::Kind::Added, collection.name,
                    n == 1 ? QStringLiteral("1 title added to Plex")
                           : QString::number(n) + QStringLiteral(" titles added to Plex"));
}

} // namespace qm
