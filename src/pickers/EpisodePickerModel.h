#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <vector>

#include "core/CatalogMeta.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "pickers/EpisodeJobs.h"
#include "resolve/SeriesSkeleton.h"

namespace qm {
class AppConfig;
class CatalogStore;
class EngineSupervisor;
class LibraryStore;
} // namespace qm

namespace qm::pickers {

// The texts and states of one episode row, worked out from the episode and its job's phase.
namespace EpisodeRow {
using Phase = WatchNowService::Phase;
// "S1:E2": season and episode without leading zeros.
QString number(const EpisodeMeta& episode);
// The title, or "Episode " and the number when it has none.
QString title(const EpisodeMeta& episode);
// The number with the air date (`releasedLabel`), or "Not released yet" / "airs <date>" for an upcoming one.
QString subtitle(const EpisodeMeta& episode, bool unreleased, const std::optional<QString>& releasedLabel);
// Released rows only: by the job's phase.
QString tooltip(const EpisodeMeta& episode, const std::optional<Phase>& phase);
// What stands at the trailing edge of a released row.
enum class Indicator { none, watchPill, progress, progressWithCancel, ready, failed };
Indicator indicator(const std::optional<Phase>& phase, bool hovered);
} // namespace EpisodeRow

// The episode picker of one series, without widgets: the loaded episode list, the season shown, the
// aired and upcoming episodes, the continue target, the header's subtitle, the "More" menu and what the
// user's actions do. It keeps no job state: every job belongs to the watch-now service, which it reads
// while drawing, and `changed` follows the service's job table. Main thread.
class EpisodePickerModel : public QObject {
    Q_OBJECT
  public:
    using Phase = WatchNowService::Phase;
    using Job = WatchNowService::Job;
    using LoadSkeleton = std::function<QCoro::Task<SeriesSkeleton>(QString seriesId, CancelToken token)>;

    struct Services {
        EpisodeJobs* jobs = nullptr; // the watch-now jobs (WatchNowJobs over the service)
        CatalogStore* catalogStore = nullptr;
        LibraryStore* store = nullptr;
        AppConfig* config = nullptr;
        EngineSupervisor* engine = nullptr; // none: "Remove from Plex" only ends the series' jobs
    };
    struct Setup {
        Clock* clock = nullptr; // null: Clock::shared()
        // Null: the shared series skeleton cache with the Cinemeta fetch.
        LoadSkeleton load;
        // Opens a title in the Plex web app (through the library); null: nothing opens.
        std::function<void(const QUrl&)> openURL;
    };

    EpisodePickerModel(CatalogMeta meta, Services services, Setup setup, QObject* parent = nullptr);
    EpisodePickerModel(CatalogMeta meta, Services services);
    ~EpisodePickerModel() override;

    const CatalogMeta& meta() const { return meta_; }

    // ---- loading
    const std::optional<SeriesSkeleton>& skeleton() const { return skeleton_; }
    bool loadFailed() const { return loadFailed_; }
    bool loading() const { return !skeleton_ && !loadFailed_; }
    // The spinner's task: started when the spinner shows, ended when it goes.
    void startLoading();
    void stopLoading();
    void tryAgain();
    const TaskHandle& loadTask() const { return loadTask_; }

    // ---- seasons and the list
    QString episodeKey(const EpisodeMeta& episode) const;
    std::vector<int> seasons() const;
    int currentSeason() const;
    std::optional<int> selectedSeason() const { return selectedSeason_; }
    struct Chip {
        int season = 0;
        QString label;      // "Season 2"
        QString countLabel; // "· 10"
        QString tooltip;    // "Season 2 — 10 episodes"
        bool current = false;
    };
    // Empty with fewer than two seasons (no strip).
    QList<Chip> chips() const;
    void pressChip(int season);
    std::vector<EpisodeMeta> airedEpisodes() const;
    std::vector<EpisodeMeta> upcomingEpisodes() const;
    bool isUnreleased(const EpisodeMeta& episode) const;
    // "3 upcoming episodes"; empty without upcoming episodes.
    QString upcomingLabel() const;
    bool showFuture() const { return showFuture_; }
    void toggleFuture();
    std::optional<Phase> phase(const EpisodeMeta& episode) const;

    // ---- selection and activation
    std::optional<QString> selection() const { return selection_; }
    void setSelection(std::optional<QString> id);
    // Starts, follows or opens the episode's job; true when the picker is to close.
    void activate(const EpisodeMeta& episode);
    void cancel(const EpisodeMeta& episode);
    // Return on the list: true when it was handled (a selected episode that is out).
    bool returnPressed();

    // ---- header and the continue row
    std::optional<Job> readyJob() const;
    QString subtitle() const;
    std::optional<WatchNowService::ContinueTarget> continueTarget() const;
    struct ContinueTexts {
        QString action;  // "Continue", "Ready to watch", …
        QString episode; // "S1:E2 · “Title”"
        QString tooltip;
        bool failed = false;   // the retry symbol in place of play
        bool progress = false; // a spinner at the trailing end
        bool ready = false;    // the green check at the trailing end
    };
    static ContinueTexts continueTexts(const WatchNowService::ContinueTarget& target);
    void activateContinue();

    // ---- the "More" menu
    bool moreShown() const;
    bool openInPlexShown() const;
    bool removeShown() const;
    void openInPlex();
    void removeFromPlex();

  Q_SIGNALS:
    void changed();
    // The picker closes itself (after opening Plex).
    void dismissRequested();

  private:
    static QCoro::Task<void> loadSkeleton(QPointer<EpisodePickerModel> self, LoadSkeleton load, QString seriesId,
                                          CancelToken token);
    bool inLibrary() const;
    QDateTime now() const;

    CatalogMeta meta_;
    Services services_;
    Setup setup_;
    Clock* clock_;
    std::optional<SeriesSkeleton> skeleton_;
    bool loadFailed_ = false;
    std::optional<int> selectedSeason_;
    bool showFuture_ = false;
    std::optional<QString> selection_;
    TaskHandle loadTask_;
};

} // namespace qm::pickers
