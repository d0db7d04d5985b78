#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include "pickers/StreamPickerModel.h"

class QGraphicsOpacityEffect;

namespace qm::pickers {

// The details card of one source: its name and badge, resolution, size and bit rate, a coloured verdict
// on how it will play, the picture, sound and sharing facts, and its file name. 264 points wide.
class SourceHoverCard : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 264;
    SourceHoverCard(const StreamPickerProcessor::Choice& choice, bool failed, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// Laid over the source grid, covering it and taking no pointer events: shows the card of the hovered
// source beside the pointer once the sheet's hover state says so, kept inside the grid's area, fading in
// and out.
class SourceHoverLayer : public QWidget {
    Q_OBJECT
  public:
    SourceHoverLayer(StreamPickerModel& model, QWidget* parent);
    QWidget* card() const { return card_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void refresh();
    void place();

    StreamPickerModel& model_;
    QPointer<SourceHoverCard> card_;
    std::optional<QUuid> cardFor_;
    bool cardFailed_ = false;
    QGraphicsOpacityEffect* fade_ = nullptr;
    QVariantAnimation fadeAnimation_;
};

} // namespace qm::pickers
