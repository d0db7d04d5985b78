#pragma once

#include <QObject>
#include <QPointer>
#include <QSizeF>

#include <optional>
#include <vector>

#include "browse/FilmStills.h"
#include "platform/Tasks.h"
#include "playground/PlaygroundStore.h"

namespace qm {


// The stills panel's state apart from its widgets: while the panel is open it follows the store's focused
// film and loads its gallery; a load for a film that is no longer focused, or one the closing of the panel
// cut short, is dropped, so stepping quickly across films shows only the last one's pictures. Closed, it
// loads nothing; opened again, it starts from loading. Main thread.
class StillsModel : public QObject {
    Q_OBJECT
  public:
    static constexpr double kTitlebar = 64;
    static constexpr double kGap = 8;
    static constexpr double kMargin = 44;

    // stills null: FilmStills::shared().
    StillsModel(PlaygroundStore& store, FilmStills* stills = nullptr, QObject* parent = nullptr);
    ~StillsModel() override;

    const std::vector<FilmStill>& stills() const { return stills_; }
    bool settled() const { return settled_; }
    // Starts the load of the focused film while the panel is open (called on creation, on every change of
    // the focus and when the panel opens); stops any load when it is closed.
    void load();

    // The gallery's area in an offered size (none when it leaves 1 point or less either way), and the
    // row height aimed at: three rows in the area, held between 130 and 165 points.
    static std::optional<QSizeF> contentSize(QSizeF offered);
    static double targetRowHeight(double contentHeight);

  Q_SIGNALS:
    void changed();

  private:
    static QCoro::Task<void> loadBody(QPointer<StillsModel> self, FilmStills* stills, QString id, QString type,
                                      quint64 generation, CancelToken token);

    QPointer<PlaygroundStore> store_;
    FilmStills* source_;
    std::vector<FilmStill> stills_;
    bool settled_ = false;
    quint64 generation_ = 0;
    TaskHandle task_;
};

} // namespace qm
