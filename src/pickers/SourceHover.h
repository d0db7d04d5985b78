#pragma once

#include <QObject>
#include <QPointF>
#include <QUuid>

#include <optional>

#include "platform/Clock.h"
#include "platform/Tasks.h"

namespace qm::pickers {

// When, and for which source, the stream picker's details card shows: the card appears once the
// pointer has rested on cells for `delay` (counted from the hover that found the card hidden), follows
// the pointer from cell to cell without waiting while shown, and goes `linger` after the pointer left the
// last cell. At most one show or hide wait is pending; each hover or leave that acts replaces it. Equal
// assignments notify nobody, so a pointer resting on a cell costs nothing. Main thread; the waits run on
// the injected clock.
class SourceHover : public QObject {
    Q_OBJECT
  public:
    explicit SourceHover(Clock* clock = nullptr, QObject* parent = nullptr);
    ~SourceHover() override;

    Millis delay{400};
    Millis linger{120};

    const std::optional<QUuid>& hovered() const { return hovered_; }
    bool shown() const { return shown_; }
    QPointF pointer() const { return pointer_; }

    void setPointer(QPointF point);
    // The pointer is on the cell of source `id`.
    void hover(const QUuid& id);
    // The pointer left the cell of source `id`; nothing unless it is the hovered one.
    void leave(const QUuid& id);

  Q_SIGNALS:
    void changed();

  private:
    void setHovered(std::optional<QUuid> id);
    void setShown(bool shown);

    Clock& clock_;
    std::optional<QUuid> hovered_;
    bool shown_ = false;
    QPointF pointer_;
    TaskHandle pending_;
};

} // namespace qm::pickers
