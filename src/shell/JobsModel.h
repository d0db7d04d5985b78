#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

#include "core/CatalogCollection.h"
#include "core/LibraryTitle.h"
#include "playback/WatchNowService.h"
#include "shell/FailingSaves.h"

namespace qm {
class CatalogStore;
class EngineSupervisor;
class LibraryStore;
class PosterActions;
class StoreHealth;
} // namespace qm

namespace qm::shell {

// One line of the jobs popover.
struct JobRow {
    QString id;
    QString name;
    std::optional<int> percent;
    std::optional<QString> label;
    std::optional<QUrl> openURL;       // "Open": the title's Plex page
    std::optional<QString> dismissKey; // "Clear": the watch-now job it drops
    QDateTime sortedBy;
    std::function<void()> stop; // "Stop"
    std::function<void()> open; // the name, when the job has a view of its own
};

// What the jobs button shows of the one running subtitle job; the subtitle runs fill it in.
struct SubtitleJobState {
    bool running = false;
    bool stopping = false;
    QString titleName;
    QString titleId; // the library title's name
    int percent = 0;
    QString phase;
    QDateTime startedAt;
};

// What is on its way to Plex, for the toolbar's jobs button and its popover: the watch-now jobs, the
// lists the engine is resolving, retrying or having Plex scan, and the running subtitle job; and, apart
// from the jobs, the store files that cannot be saved. Rows are
// gathered afresh at every read, never kept; `changed` says when any of what they come from changed.
// Services that are not there (null) give no rows. Main thread.
class JobsModel : public QObject {
    Q_OBJECT
  public:
    struct Sources {
        WatchNowService* watchNow = nullptr;
        EngineSupervisor* engine = nullptr;
        CatalogStore* catalogStore = nullptr;
        LibraryStore* library = nullptr;
        PosterActions* posterActions = nullptr;
        StoreHealth* storeHealth = nullptr;
    };

    explicit JobsModel(Sources sources, QObject* parent = nullptr);
    // The services, once they are open (a model made before them has no rows until then).
    void setSources(Sources sources);

    // The subtitle job: how to read it and stop it; call subtitleJobChanged() when it changes.
    void setSubtitleJob(std::function<SubtitleJobState()> read, std::function<void()> stop);
    void subtitleJobChanged() { Q_EMIT changed(); }
    // Run after a row's own view was opened (the popover closes).
    std::function<void()> onOpened;

    // What the rows are made of, as values (the live services give theirs; tests give their own).
    struct Inputs {
        QList<WatchNowService::Job> watchNow;
        QList<CatalogCollection> collections;
        std::function<qsizetype(const CatalogCollection&)> libraryCount; // members already in the library
        QSet<QUuid> resolving;
        QSet<QUuid> followUps;
        QSet<QUuid> applying;
        std::optional<SubtitleJobState> subtitle;
        std::function<void()> stopSubtitle;
        std::optional<LibraryTitle> subtitleTitle; // the running job's library title, while it is there
        std::function<void(const LibraryTitle&)> openSubtitle;
        QHash<QString, QString> failingSaves; // path → reason
    };
    // Watch-now rows (not the failed), then the lists being published or scanned (never the library
    // collection), then the subtitle job; sorted by `sortedBy`, earliest first, equal keys in that order.
    static QList<JobRow> rows(const Inputs& inputs);
    QList<JobRow> rows() const;
    // Rows from `inputs` alone (a fixture, a preview); refresh() when they change.
    explicit JobsModel(std::function<Inputs()> inputs, QObject* parent = nullptr);
    void refresh() { Q_EMIT changed(); }
    // Store files whose last save failed: not jobs, but the button is enabled and marked while there are.
    QList<FailingSaves::File> failingSaves() const;
    // The "Clear" of a ready watch-now job.
    void dismiss(const QString& jobId);
    // 0 without rows; else the mean of the rows' percents (100 for a row without one) as a fraction.
    static double overallFraction(const QList<JobRow>& rows);
    double overallFraction() const { return overallFraction(rows()); }
    // "Nothing on the way to Plex", "1 thing on the way to Plex", "3 things on the way to Plex".
    static QString tooltip(qsizetype count);
    // The same, and under it the failing saves' headline while there are any.
    static QString tooltip(qsizetype count, const QList<FailingSaves::File>& failing);
    // A publishing list's percent: 2 for an empty list, else done/total clamped to 2..98.
    static int publishPercent(qsizetype done, qsizetype total);

  Q_SIGNALS:
    void changed();

  private:
    QPointer<WatchNowService> watchNow_;
    QPointer<EngineSupervisor> engine_;
    QPointer<CatalogStore> catalogStore_;
    QPointer<LibraryStore> library_;
    QPointer<PosterActions> posterActions_;
    QPointer<StoreHealth> storeHealth_;
    std::function<SubtitleJobState()> readSubtitleJob_;
    std::function<void()> stopSubtitleJob_;
    std::function<Inputs()> fixed_;
};

} // namespace qm::shell
