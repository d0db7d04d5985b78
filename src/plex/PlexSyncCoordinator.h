#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/CatalogCollection.h"
#include "plex/PMSClient.h"
#include "plex/PlexSyncLoop.h"
#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"

namespace qm {

class AppConfig;
class CatalogStore;
class LibraryStore;
struct LibraryTitle;

// What the sync coordinator runs on. The defaults are the program's own; tests replace them.
struct PlexSyncSetup {
    Clock* clock = nullptr; // Clock::shared()
    QString dataFolder;     // empty: the program's data folder
};

// Keeps the user's Plex server in step with the two library folders the engines serve: the films folder
// ("Library") and the series folder ("Library TV") of the data folder. It works in passes, one at a time:
// a pass applies the engine configuration, finds (or re-creates) each folder's Plex section, asks Plex to
// scan and waits for the index, purges stale items, asks Plex to measure items without a duration,
// removes show shells that hold no wanted episode, keeps the published collections as labels and smart
// collections in the films section, and saves the sizes the engines verified. A pass that leaves work
// undone is followed by another 15 s later; a safety tick asks for a pass every 120 s.
//
// The engine supervisor owns it, asks for passes (requestPass(), see PlexSyncLoop) and opens the warm-up
// window. Any number of requests made during a pass collapse into one further pass. Main thread only; every
// line goes through the `log` hook, tagged "[sync]". Nothing here throws to its caller: a failure is a
// line and a retry.
//
// Facets: PlexSyncCoordinator.cpp (scheduling, the pass, sections, verified sizes), +Section (one
// section's reconcile), +Collections (labels and smart collections of the films section).
class PlexSyncCoordinator final : public QObject, public PlexSyncLoop {
    Q_OBJECT
  public:
    using Hooks = PlexSyncLoop::Callbacks;
    using Setup = PlexSyncSetup;

    static constexpr Millis kIndexDeadline{90'000};
    static constexpr Millis kIndexPoll{2'000};
    static constexpr Millis kRetryBackoff{15'000};
    static constexpr Millis kSafetyTick{120'000};
    // A folder is searched for items without a duration at most this often, an item asked to be
    // analysed again at most this often, and at most this many items per section and pass.
    static constexpr Millis kReanalyzeThrottle{600'000};
    static constexpr Millis kAnalyzeAgainAfter{21'600'000};
    static constexpr int kAnalyzePerPass = 4;

    // One section's reconcile: what it learns of the section, shared with the collections step.
    struct SectionPass {
        SectionPass(PMSClient c, QString m, QString key)
            : client(std::move(c)), mount(std::move(m)), sectionKey(std::move(key)) {}

        PMSClient client;
        QString mount;      // the library folder (the section's location)
        QString sectionKey; // the section's key
        QSet<QString> desiredFiles;
        QHash<QString, QString> fileByImdb; // IMDb id → file name
        QHash<QString, QString> index;      // file name → rating key, as Plex has indexed the section
        QSet<QString> wantedRks;            // rating keys of the desired files in the index
        bool indexRead = false;             // some read of the index succeeded in this pass
        bool scanRequested = false;
        bool needsRetry = false;
    };
    using Pass = std::shared_ptr<SectionPass>;

    PlexSyncCoordinator(AppConfig& config, LibraryStore& store, Hooks hooks, Setup setup = Setup(),
                        QObject* parent = nullptr);
    ~PlexSyncCoordinator() override;

    AppConfig& config() const { return config_; }
    LibraryStore& store() const { return store_; }
    Clock& clock() const { return *clock_; }
    QString filmsFolder() const;
    QString seriesFolder() const;

    // ---- scheduling

    // The pass loop (started by requestPass()) and the safety tick.
    QCoro::Task<void> run() override;
    QCoro::Task<void> runSafetyTicks(Millis every, CancelToken token) override;
    // A retry is waiting to ask for a pass.
    bool hasPendingRetry() const { return !retryTask_.isFinished(); }
    // Inside the warm-up window after an engine became ready: destructive steps hold back until it closes.
    bool inWarmup() const;

    // ---- one pass (public so that its steps can be driven one at a time)

    // True when the pass needs a retry.
    QCoro::Task<bool> reconcile();
    // The folder's section key, and whether the pass must retry; creates the section when the folder has
    // titles and Plex lists none for it.
    QCoro::Task<std::pair<std::optional<QString>, bool>> findSection(PMSClient client, QString mount,
                                                                     bool hasTitles, bool isSeries);
    QCoro::Task<bool> reconcileSection(PMSClient client, QString mount, QList<LibraryTitle> titles,
                                       bool visibleChanged, bool collections, bool isSeries);
    QCoro::Task<void> persistVerifiedSizes();

    // A stale purge waits while fewer than half of the wanted files are indexed (90 % in warm-up).
    bool shouldDeferPurge(int indexed, int wanted) const;

  private:
    void scheduleRetry();
    static QCoro::Task<void> kick(QPointer<PlexSyncCoordinator> self, Clock* clock, Millis delay,
                                  CancelToken token);
    void log(const QString& line) const;

    // ---- +Section
    QCoro::Task<std::optional<QHash<QString, QString>>> readIndex(Pass pass);
    QCoro::Task<void> indexSection(Pass pass, bool visibleChanged);
    QCoro::Task<void> purgeStale(Pass pass);
    QCoro::Task<void> emptyTrashFallback(Pass pass, int refused);
    QCoro::Task<void> requestScan(Pass pass);
    QCoro::Task<void> analyzeMissingDurations(Pass pass);
    QCoro::Task<bool> purgeOrphanShows(PMSClient client, QString mount, QSet<QString> keep);

    // ---- +Collections
    QCoro::Task<void> reconcileCollections(Pass pass);
    std::optional<QStringList> visibleMemberIds(const CatalogCollection& collection) const;
    QCoro::Task<bool> reconcileCollection(QString name, QStringList members, std::optional<QString> labelId,
                                          Pass pass);
    QCoro::Task<std::optional<QSet<QString>>> labelledRatingKeys(QString name, std::optional<QString> labelId,
                                                                 Pass pass);
    QCoro::Task<bool> labelTitles(QString name, QSet<QString> ratingKeys, Pass pass);
    QCoro::Task<void> unlabelTitles(QString name, QSet<QString> ratingKeys, Pass pass);
    QCoro::Task<bool> reconcileSmartCollections(PMSClient client, QString sectionKey,
                                                QList<CatalogCollection> collections,
                                                QHash<QString, QString> labels, bool inWarmup);
    QCoro::Task<bool> retireOrphanCollections(PMSClient client, QString sectionKey,
                                              QList<PMSClient::CollectionEntry> plexCollections,
                                              QList<CatalogCollection> collections,
                                              QHash<QString, QString> labels, bool inWarmup);

    AppConfig& config_;
    LibraryStore& store_;
    Hooks hooks_;
    Clock* clock_;
    QString dataFolder_;
    // Cancelled when the coordinator goes: every task and request of it ends with Cancelled.
    CancelToken life_;

    TaskHandle retryTask_;
    QHash<QString, QDateTime> analyzeAskedAt_;     // rating key → last analysis request
    QHash<QString, QDateTime> reanalyzeCheckedAt_; // folder → last search for unmeasured items
    bool saidNoMachineIdentifier_ = false;         // a server without one is said once, not every pass
};

} // namespace qm
