#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/LibraryTitle.h"
#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "pickers/SourceHover.h"
#include "release/StreamPickerProcessor.h"
#include "resolve/ResolveEnvironment.h"
#include "resolve/StremioResolver.h"

namespace qm {
class AppConfig;
class CatalogStore;
class DefaultsStore;
class EngineSupervisor;
class LibraryStore;
class PickHistory;
} // namespace qm

namespace qm::pickers {

// The "Choose a source" sheet of one film, without widgets: it loads the film's candidate streams from
// the addons, reads the resolution of cached sources whose names state none (remembered across
// launches), lays the candidates out through the picker's processor, holds the selection and the grid's
// view state, and finalizes a pick into the library, the Plex sync and the pick history. One per
// presented sheet, main thread. The load belongs to the model and ends with it; a pick's task outlives it.
class StreamPickerModel : public QObject {
    Q_OBJECT
  public:
    using Choice = StreamPickerProcessor::Choice;
    using Result = StreamPickerProcessor::Result;
    using Row = StreamPickerProcessor::Row;
    using Resolution = StremioResolver::Resolution;

    static inline const QString kRememberedKey = QStringLiteral("resolutionReadFromFile");
    static constexpr int kRememberedLimit = 2000;
    static constexpr int kReadLimit = 12;
    static constexpr int kCometReadsAtOnce = 4;
    static constexpr double kRealDebridLinkBudget = 2.0;
    static constexpr double kSubtitleReimportDelay = 4.0;

    struct Inputs {
        QString imdbId;
        QString movieTitle;
        QString movieYear;
        std::function<void(const LibraryTitle&)> onPick;
        int cellLimit = 4;
        double cellWidth = 158;
        double labelWidth = 22;
    };

    // What the sheet uses of the program. `config` is required; every other member may be left out:
    // what needs it is skipped (a null library stores nothing), or the process-wide default is used.
    struct Services {
        AppConfig* config = nullptr;
        CatalogStore* catalogStore = nullptr;
        LibraryStore* library = nullptr; // the engine's library store
        std::function<std::optional<double>()> linkMbps;
        std::function<void()> requestPlexSync;
        std::function<void(const LibraryTitle&, double)> requestSubtitleReimport;
        std::shared_ptr<DefaultsStore> defaults; // null: settingsDefaults()
        PickHistory* history = nullptr;          // null: PickHistory::shared()
        std::function<void(const QString&)> log; // null: LogFile::shared()
        ResolveEnvironment resolve;              // the resolver's clock, cache, health and registry
        // The catalog health check and the resolution probe; null: the program's own.
        std::function<QCoro::Task<bool>(QUrl addon, bool allowTS)> catalogHealth;
        std::function<QCoro::Task<std::optional<QString>>(QString url, CancelToken token)> probeResolution;

        // The program's wiring: the engine's library, Plex sync, subtitle re-import and link speed.
        static Services program(AppConfig& config, EngineSupervisor& engine, CatalogStore* catalogStore);
    };

    StreamPickerModel(Inputs inputs, Services services, QObject* parent = nullptr);
    ~StreamPickerModel() override;

    // Starts the load, once.
    void start();
    const TaskHandle& loadTask() const { return loadTask_; }

    const Inputs& inputs() const { return inputs_; }
    bool resolving() const { return resolving_; }
    const std::optional<Resolution>& resolution() const { return resolution_; }
    const std::optional<QString>& sheetError() const { return sheetError_; }
    const QSet<QUuid>& failed() const { return failed_; }
    const std::optional<QString>& pickError() const { return pickError_; }
    const std::optional<QUuid>& pickingId() const { return pickingId_; }
    const Result& result() const { return result_; }
    const std::optional<QUuid>& selection() const { return selection_; }
    bool showInfo() const { return showInfo_; }
    bool showAll() const { return showAll_; }
    const QSet<QString>& expanded() const { return expanded_; }
    bool reading() const { return reading_; }
    SourceHover& hover() { return hover_; }

    // ---- derived
    std::optional<Choice> choice(const std::optional<QUuid>& id) const;
    std::optional<Choice> selectedChoice() const { return choice(selection_); }
    bool isPick(const QUuid& id) const { return result_.pick && result_.pick->id() == id; }
    QString subtitleText() const;
    std::optional<QString> runtimeText() const;
    enum class Notice { none, notOutOnDigital, mostlyRecordings, downloadsFirst };
    Notice notice() const;

    // ---- the grid
    struct CellChoices {
        QList<Choice> listed;
        int total = 0;
    };
    static QString cellKey(const Row& row, int band);
    CellChoices cellChoices(const Row& row, int band) const;
    // Moves the selection one step along the listed sources; always handled.
    bool moveSelection(int dx, int dy);
    void expand(const QString& cellKey);
    // A click: the source is selected and the pick's message goes.
    void clickSource(const QUuid& id);
    // A double click: selected, then confirmed.
    void doubleClickSource(const QUuid& id);

    // ---- the list around the grid
    QList<Choice> otherChoices() const;
    int hiddenCount() const;
    void toggleShowAll();

    // ---- header and footer
    void setShowInfo(bool show);
    // Starts a pick of the source, unless one runs, nothing is loaded or the id matches no choice.
    void confirm(const std::optional<QUuid>& id);
    // The sheet's Cancel: asks the presenter to close it.
    void dismiss();
    const TaskHandle& pickTask() const { return pickTask_; }

    // Shows a layout worked out elsewhere as a finished load would (the screens, tests of the grid).
    void present(Resolution resolution, Result result, std::optional<QUuid> selection);

    // ---- the load's steps
    QCoro::Task<void> loadCandidates(CancelToken token);
    struct Partition {
        QHash<QUuid, QString> known;
        std::vector<StreamCandidate> toRead;
    };
    Partition partitionNameless(const std::vector<StreamCandidate>& streams) const;
    void applyCandidates(const Resolution& resolution, const QHash<QUuid, QString>& known,
                         const QSet<QUuid>& withheld);
    QCoro::Task<void> readNamelessResolutions(std::vector<StreamCandidate> toRead, Resolution resolution,
                                              QHash<QUuid, QString> known, CancelToken token);

    // The remembered resolutions' key of a candidate: its file name, "|" and its size text.
    static QString rememberedKey(const StreamCandidate& candidate);
    // A source is "nameless" when Real-Debrid has it cached and its name says no resolution, and it is
    // neither a recording, an upscale, something other than the film nor 3D.
    static bool isNameless(const StreamCandidate& candidate);

    // One reading through Real-Debrid: the torrent is added, its link unrestricted and probed, and the
    // torrent deleted again whatever happened after it was added, also when the reading is cancelled.
    static QCoro::Task<std::optional<QString>> readThroughRealDebrid(
        StreamCandidate candidate, QString key, Clock* clock,
        std::function<QCoro::Task<std::optional<QString>>(QString, CancelToken)> probe, CancelToken token);

  Q_SIGNALS:
    // Any field of the sheet changed.
    void changed();
    // The sheet asks to be closed (Cancel, or a pick that went through).
    void dismissRequested();

  private:
    struct PickContext;
    static QCoro::Task<void> runPick(std::shared_ptr<PickContext> context);
    void finalizeFailed(const Choice& chosen, const QString& description, bool noPlayableStream);

    void log(const QString& line) const;
    std::shared_ptr<DefaultsStore> defaults() const;
    PickHistory& history() const;
    QHash<QString, QString> remembered() const;
    void setSelection(std::optional<QUuid> id);

    Inputs inputs_;
    Services services_;
    bool resolving_ = true;
    std::optional<Resolution> resolution_;
    std::optional<QString> sheetError_;
    QSet<QUuid> failed_;
    std::optional<QString> pickError_;
    std::optional<QUuid> pickingId_;
    Result result_;
    std::optional<QUuid> selection_;
    bool showInfo_ = false;
    bool showAll_ = false;
    QSet<QString> expanded_;
    bool reading_ = false;
    SourceHover hover_;
    TaskHandle loadTask_;
    TaskHandle pickTask_;
    bool started_ = false;
};

} // namespace qm::pickers
