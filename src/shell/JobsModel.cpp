/*
 * Turns the work under way into the rows, fraction and tooltip that the jobs button shows. Each
 * read copies the state of the live services, or of a fixed supplier, into an Inputs value and
 * hands it to the static rows(), so both ways of building the model follow the same rules. The
 * services' signals are passed on as a bare changed(), after which listeners read again. The
 * subtitle job comes in through two callbacks instead of a service.
 */
#include "shell/JobsModel.h"

#include <algorithm>
#include <initializer_list>

#include "session/PosterActions.h"
#include "catalog/CatalogStore.h"
#include "core/LibraryStore.h"
#include "engine/EngineSupervisor.h"
#include "playback/WatchNowService.h"
#include "platform/StoreHealth.h"

namespace qm::shell {

JobsModel::JobsModel(Sources sources, QObject* parent) : QObject(parent) {
    // The changed() emitted in here reaches nobody, as nothing can be connected to a model still
    // under construction; its user has to do the first read unprompted.
    setSources(sources);
}

void JobsModel::setSources(Sources sources) {
    // Must run before the members are overwritten: a replaced service would go on firing
    // changed(), and one passed in again would be connected twice. posterActions_ is not in the
    // list because none of its signals are used.
    for (QObject* old : std::initializer_list<QObject*>{watchNow_, engine_, catalogStore_, library_, storeHealth_})
        if (old) disconnect(old, nullptr, this, nullptr);
    watchNow_ = sources.watchNow;
    engine_ = sources.engine;
    catalogStore_ = sources.catalogStore;
    library_ = sources.library;
    posterActions_ = sources.posterActions;
    storeHealth_ = sources.storeHealth;
    if (watchNow_) connect(watchNow_, &WatchNowService::jobsChanged, this, &JobsModel::changed);
    if (engine_) connect(engine_, &EngineSupervisor::jobsChanged, this, &JobsModel::changed);
    if (catalogStore_) connect(catalogStore_, &CatalogStore::collectionsChanged, this, &JobsModel::changed);
    if (library_) connect(library_, &LibraryStore::titlesChanged, this, &JobsModel::changed);
    if (storeHealth_) {
        connect(storeHealth_, &StoreHealth::saveFailed, this, &JobsModel::changed);
        connect(storeHealth_, &StoreHealth::saveRecovered, this, &JobsModel::changed);
    }
    Q_EMIT changed();
}

// Once fixed_ is set, rows() and failingSaves() read from it alone, even if setSources() is called
// later.
JobsModel::JobsModel(std::function<Inputs()> inputs, QObject* parent)
    : QObject(parent), fixed_(std::move(inputs)) {}

// An empty `read` takes the subtitle row away; an empty `stop` leaves the row but without its
// "Stop".
void JobsModel::setSubtitleJob(std::function<SubtitleJobState()> read, std::function<void()> stop) {
    readSubtitleJob_ = std::move(read);
    stopSubtitleJob_ = std::move(stop);
    Q_EMIT changed();
}

int JobsModel::publishPercent(qsizetype done, qsizetype total) {
    if (total <= 0) return 2;
    // Division rounds down, so 1 of 3 gives 33. A full 40 of 40 gives 98, not 100, because a list
    // has a row only while the engine is still busy with it.
    return int(std::clamp<qint64>(qint64(done) * 100 / qint64(total), 2, 98));
}

QString JobsModel::tooltip(qsizetype count) {
    if (count == 0) return QStringLiteral("Nothing on the way to Plex");
    return QString::number(count) + QStringLiteral(" thing") +
           (count == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" on the way to Plex");
}

QString JobsModel::tooltip(qsizetype count, const QList<FailingSaves::File>& failing) {
    if (failing.isEmpty()) return tooltip(count);
    return tooltip(count) + u'\n' + FailingSaves::headline(failing);
}

QList<FailingSaves::File> JobsModel::failingSaves() const {
    if (fixed_) return FailingSaves::files(fixed_().failingSaves);
    return storeHealth_ ? FailingSaves::files(*storeHealth_) : QList<FailingSaves::File>();
}

double JobsModel::overallFraction(const QList<JobRow>& rows) {
    if (rows.isEmpty()) return 0;
    // Rows at 25 and 75 plus one without a percent give (25 + 75 + 100) / 300, about 0.67.
    double sum = 0;
    for (const JobRow& row : rows)
        sum += row.percent.value_or(100);
    return sum / (100.0 * double(rows.size()));
}

QList<JobRow> JobsModel::rows(const Inputs& in) {
    QList<JobRow> rows;
    for (const WatchNowService::Job& job : in.watchNow) {
        JobRow row;
        row.id = job.id;
        row.name = job.displayName;
        row.sortedBy = job.startedAt;
        // Watch-now percents are fixed steps per phase, not measured progress.
        switch (job.phase.kind) {
        case WatchNowService::Phase::Kind::failed:
            // Inside the switch, `continue` acts on the loop, so the row is dropped before the
            // append.
            continue; // a failed job has no row
        case WatchNowService::Phase::Kind::resolving:
            row.label = QStringLiteral("Finding sources");
            row.percent = 25;
            break;
        case WatchNowService::Phase::Kind::publishing:
            row.label = QStringLiteral("Adding to Plex");
            row.percent = 75;
            break;
        case WatchNowService::Phase::Kind::ready:
            row.label = QStringLiteral("Ready in Plex");
            row.percent = 100;
            row.openURL = job.openURL;
            row.dismissKey = job.id;
            break;
        }
        rows.append(std::move(row));
    }
    for (const CatalogCollection& collection : in.collections) {
        if (collection.source.kind == CollectionSource::Kind::library) continue;
        // A list can be busy and scanning at once; it still gets one row, and the scanning label
        // wins.
        const bool busy = in.resolving.contains(collection.id) || in.followUps.contains(collection.id);
        const bool scanning = in.applying.contains(collection.id);
        if (!busy && !scanning) continue;
        const qsizetype total = collection.itemImdbIds.size();
        // Calling an empty std::function throws, hence the test; without a counter the row stands
        // at 0 done, drawn as 2 percent.
        const qsizetype done = in.libraryCount ? in.libraryCount(collection) : 0;
        JobRow row;
        row.id = collection.id.toString(QUuid::WithoutBraces);
        row.name = collection.name;
        row.percent = publishPercent(done, total);
        row.label = scanning ? QStringLiteral("Plex is scanning\u2026")
                             : QString::number(done) + QStringLiteral(" of ") + QString::number(total) +
                                   QStringLiteral(" in Plex");
        // A list with neither date sorts at year 1, ahead of jobs with present-day times.
        row.sortedBy = collection.lastPublishedAt.value_or(
            collection.lastChangedAt.value_or(QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC)));
        rows.append(std::move(row));
    }
    if (in.subtitle && in.subtitle->running) {
        const SubtitleJobState& job = *in.subtitle;
        JobRow row;
        row.id = QStringLiteral("subtitle-run");
        row.name = job.titleName;
        row.percent = std::max(job.percent, 2);
        row.label = job.phase;
        row.sortedBy = job.startedAt;
        // While the job is stopping its row stays, but "Stop" cannot be asked for again.
        if (!job.stopping && in.stopSubtitle) row.stop = in.stopSubtitle;
        if (in.subtitleTitle && in.openSubtitle)
            row.open = [open = in.openSubtitle, title = *in.subtitleTitle] { open(title); };
        rows.append(std::move(row));
    }
    // The sort has to be stable, or rows with equal times could swap places between reads.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const JobRow& a, const JobRow& b) { return a.sortedBy < b.sortedBy; });
    return rows;
}

QList<JobRow> JobsModel::rows() const {
    if (fixed_) return rows(fixed_());
    Inputs in;
    if (watchNow_) in.watchNow = watchNow_->jobs().values();
    // Both are needed: the engine gives only ids, the catalogue the lists they belong to.
    if (engine_ && catalogStore_) {
        in.collections = catalogStore_->collections();
        in.resolving = engine_->resolvingIds;
        in.followUps = engine_->followUpScheduledIds;
        in.applying = engine_->applyingIds;
        // Raw pointers will do in this capture, since the function is called only within rows(in)
        // and no row keeps it.
        if (library_)
            in.libraryCount = [catalog = catalogStore_.data(),
                               library = library_.data()](const CatalogCollection& c) {
                return qsizetype(catalog->libraryCount(c, *library));
            };
    }
    if (readSubtitleJob_) {
        in.subtitle = readSubtitleJob_();
        in.stopSubtitle = stopSubtitleJob_;
        if (library_ && in.subtitle->running) {
            // The match is on titleId, not the displayed titleName; without a match the row has no
            // view to open.
            for (const LibraryTitle& title : library_->titles())
                if (title.name == in.subtitle->titleId) {
                    in.subtitleTitle = title;
                    break;
                }
        }
        // A row's `open` can be called long after this read, so it holds a QPointer and tests it
        // again at the click.
        QPointer<PosterActions> hub = posterActions_;
        const auto opened = onOpened;
        // The add-subtitles sheet of that title shows the run's progress; the popover closes.
        if (hub)
            in.openSubtitle = [hub, opened](const LibraryTitle& title) {
                if (hub) hub->setSubtitleTarget(title);
                if (opened) opened();
            };
    }
    return rows(in);
}

// Emits nothing itself: the row goes when the service reports jobsChanged and the rows are read
// again.
void JobsModel::dismiss(const QString& jobId) {
    if (watchNow_) watchNow_->cancel(jobId);
}

} // namespace qm::shell
