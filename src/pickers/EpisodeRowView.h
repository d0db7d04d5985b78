#pragma once

#include <QAbstractButton>
#include <QMouseEvent>
#include <QWidget>

#include <functional>
#include <optional>

#include "pickers/EpisodePickerModel.h"
#include "ui/ClickableWidget.h"

class QLabel;
class QHBoxLayout;

namespace qm::ui {
class CachedImageView;
class PlexVerbPill;
class BusyIndicator;
} // namespace qm::ui

namespace qm::pickers {

// One episode in the episode picker: the thumbnail, the title and the numbers with the air date, and at
// the trailing edge the state of the episode's watch-now job. A released episode's row is one button
// (click: `onActivate`); hovering it shows the "Watch" pill, or the cancel control while its job runs.
// An upcoming episode's row is dimmed and does nothing. The picker hands a new phase when the job moves.
class EpisodeRowView : public ui::ClickableWidget {
    Q_OBJECT
  public:
    using Phase = WatchNowService::Phase;

    EpisodeRowView(EpisodeMeta episode, std::optional<Phase> phase, bool unreleased, std::function<void()> onActivate,
                   std::function<void()> onCancel, double thumbWidth, double thumbHeight, QWidget* parent = nullptr);

    const EpisodeMeta& episode() const { return episode_; }
    bool unreleased() const { return unreleased_; }
    void setPhase(std::optional<Phase> phase);
    std::optional<Phase> phase() const { return phase_; }
    void setSelectedRow(bool selected);
    EpisodeRow::Indicator indicator() const { return EpisodeRow::indicator(phase_, isHovered()); }
    QAbstractButton* cancelControl() const { return cancel_; }
    QString subtitleText() const;
    QString titleText() const;

  protected:
    void hoverChanged() override { refreshIndicator(); }
    void paintEvent(QPaintEvent* event) override;

  private:
    void refreshIndicator();

    EpisodeMeta episode_;
    std::optional<Phase> phase_;
    bool unreleased_;
    bool selected_ = false;
    std::function<void()> onCancel_;
    QLabel* title_;
    QLabel* subtitle_;
    QWidget* trailing_ = nullptr;
    ui::PlexVerbPill* pill_ = nullptr;
    QAbstractButton* cancel_ = nullptr;
    ui::BusyIndicator* spinner_ = nullptr;
    QLabel* mark_ = nullptr;
};

// A thumbnail of a title or an episode: the cached picture, or a rounded placeholder with the "tv" symbol.
ui::CachedImageView* thumbnail(const std::optional<QString>& link, QSize size, QWidget* parent);

} // namespace qm::pickers
