/*
 * Holds the hovered source, the pointer and the shown flag, each written through a setter that
 * signals only a real change. hover() and leave() share one pending wait: each replaces it, and
 * its end turns the flag on, or clears the source and turns it off.
 */
#include "pickers/SourceHover.h"

#include <QPointer>

namespace qm::pickers {

SourceHover::SourceHover(Clock* clock, QObject* parent)
    : QObject(parent), clock_(clock ? *clock : Clock::shared()) {}

// A wait still pending has nothing left to update; ending it here also keeps it off a test clock that
// may go first.
SourceHover::~SourceHover() {
    pending_.cancel();
}

void SourceHover::setPointer(QPointF point) {
    if (point == pointer_) return;
    pointer_ = point;
    Q_EMIT changed();
}

void SourceHover::setHovered(std::optional<QUuid> id) {
    if (id == hovered_) return;
    hovered_ = id;
    Q_EMIT changed();
}

void SourceHover::setShown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    Q_EMIT changed();
}

void SourceHover::hover(const QUuid& id) {
    pending_.cancel();
    // With the card already shown, the cancel above has dropped any hide, and the new id is all it
    // needs.
    setHovered(id);
    if (shown_) return;
    QPointer<SourceHover> self(this);
    Clock* clock = &clock_;
    const Millis wait = delay;
    pending_ = TaskHandle::start([self, clock, wait](CancelToken token) -> QCoro::Task<void> {
        try {
            co_await clock->sleep(wait, token);
        } catch (const Cancelled&) {
        }
        // A cancelled sleep is swallowed above, so the token tells a finished wait from a replaced
        // one.
        if (token.isCancelled() || !self) co_return;
        self->setShown(true);
    });
}

void SourceHover::leave(const QUuid& id) {
    // A late leave of the former cell must not hide the next one's card.
    if (hovered_ != id) return;
    pending_.cancel();
    QPointer<SourceHover> self(this);
    Clock* clock = &clock_;
    const Millis wait = linger;
    pending_ = TaskHandle::start([self, clock, wait](CancelToken token) -> QCoro::Task<void> {
        try {
            co_await clock->sleep(wait, token);
        } catch (const Cancelled&) {
        }
        if (token.isCancelled() || !self) co_return;
        self->setHovered(std::nullopt);
        // Slots of the signal just sent may have deleted the object.
        if (self) self->setShown(false);
    });
}

} // namespace qm::pickers
