#include "shell/JobsButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/Accessibility.h"
#include "ui/Icons.h"
#include "ui/PlainText.h"
#include "ui/ExternalUrl.h"
#include "ui/Popover.h"
#include "ui/ProgressBar.h"
#include "ui/SymbolButton.h"
#include "ui/Theme.h"

namespace qm::shell {

namespace {
const QColor kWarning(255, 159, 10);
} // namespace

// One job's row, kept while the job is there and brought up to date in place.
class JobRowView final : public QWidget {
  public:
    explicit JobRowView(JobsModel& model) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);

        auto* top = new QHBoxLayout;
        top->setSpacing(8);
        // The job's name: a flat button, clickable only when the job has a view of its own.
        name_ = new QPushButton;
        name_->setFlat(true);
        name_->setFont(ui::Theme::systemFont(12.5, QFont::DemiBold));
        name_->setStyleSheet(
            QStringLiteral("QPushButton { text-align: left; padding: 0; border: none; color: %1; }")
                .arg(ui::Theme::primaryText().name()));
        name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        connect(name_, &QPushButton::clicked, this, [this] {
            if (const auto open = open_) open();
        });
        top->addWidget(name_, 1);
        link_ = new QPushButton(QStringLiteral("Open"));
        link_->setFlat(true);
        link_->setCursor(Qt::PointingHandCursor);
        link_->setFont(ui::Theme::systemFont(11));
        link_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; }")
                                 .arg(ui::Theme::accentColor().name()));
        connect(link_, &QPushButton::clicked, this, [this] {
            if (url_) ui::openExternalURL(*url_);
        });
        top->addWidget(link_);
        clear_ = new ui::SymbolButton(ui::Symbol::xmark, 9, QSize(16, 16));
        clear_->setColour(ui::Theme::tertiaryText());
        clear_->setToolTip(QStringLiteral("Clear"));
        connect(clear_, &QAbstractButton::clicked, this, [this, &model] {
            if (const std::optional<QString> key = dismissKey_) model.dismiss(*key);
        });
        top->addWidget(clear_);
        column->addLayout(top);

        progress_ = new QWidget;
        auto* line = new QHBoxLayout(progress_);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        bar_ = new ui::ProgressBar(252, 6);
        line->addWidget(bar_);
        stop_ = new ui::SymbolButton(ui::Symbol::stopFill, 10, QSize(18, 18));
        stop_->setColour(ui::Theme::secondaryText());
        stop_->setToolTip(QStringLiteral("Stop"));
        stop_->setAccessibleName(QStringLiteral("Stop"));
        connect(stop_, &QAbstractButton::clicked, this, [this] {
            if (const auto stop = stopAction_) stop();
        });
        line->addWidget(stop_, 0, Qt::AlignTop);
        line->addStretch();
        column->addWidget(progress_);
    }

    void present(const JobRow& row) {
        setAccessibleName(row.name);
        name_->setText(ui::literalButtonText(row.name)); // a title's "&" is no shortcut mark
        open_ = row.open;
        name_->setEnabled(static_cast<bool>(row.open));
        name_->setToolTip(row.open ? QStringLiteral("Show progress") : QString());
        url_ = row.openURL;
        link_->setVisible(row.openURL.has_value());
        dismissKey_ = row.dismissKey;
        clear_->setAccessibleName(QStringLiteral("Clear ") + row.name);
        clear_->setVisible(row.dismissKey.has_value());
        stopAction_ = row.stop;
        stop_->setVisible(static_cast<bool>(row.stop));
        progress_->setVisible(row.percent && row.label);
        if (row.percent && row.label) {
            // The bar moves on from where it stands; a row that stays never starts again from empty.
            bar_->setBarWidth(row.stop ? 226 : 252);
            bar_->setPercent(*row.percent);
            bar_->setPhase(*row.label);
        }
    }

    ui::ProgressBar* bar() const { return bar_; }

  private:
    QPushButton* name_ = nullptr;
    QPushButton* link_ = nullptr;
    ui::SymbolButton* clear_ = nullptr;
    QWidget* progress_ = nullptr;
    ui::ProgressBar* bar_ = nullptr;
    ui::SymbolButton* stop_ = nullptr;
    std::function<void()> open_;
    std::function<void()> stopAction_;
    std::optional<QUrl> url_;
    std::optional<QString> dismissKey_;
};

// A store file that cannot be saved, above the jobs: the orange triangle, its name and the reason.
class FailingSaveView final : public QWidget {
  public:
    FailingSaveView() {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        icon_ = new QLabel;
        icon_->setFixedSize(14, 14);
        row->addWidget(icon_, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        name_ = ui::plainLabel({}, ui::Theme::systemFont(12.5, QFont::DemiBold), ui::Theme::primaryText(), false);
        texts->addWidget(name_);
        reason_ = ui::plainLabel({}, ui::Theme::systemFont(11), ui::Theme::secondaryText(), true);
        texts->addWidget(reason_);
        row->addLayout(texts, 1);
    }

    void present(const FailingSaves::File& file) {
        icon_->setPixmap(ui::Icons::tinted(ui::Symbol::exclamationmarkTriangleFill, QSize(14, 14), kWarning,
                                           devicePixelRatioF()));
        name_->setText(QStringLiteral("Can't save ") + file.name);
        setAccessibleName(name_->text());
        reason_->setText(file.reason);
    }

  private:
    QLabel* icon_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* reason_ = nullptr;
};

JobsList::JobsList(JobsModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    setFixedWidth(kWidth);
    connect(&model_, &JobsModel::changed, this, &JobsList::rebuild);
    rebuild();
}

JobsList::~JobsList() = default;

namespace {
// Lays out the views for `items` in their order, keeping each key's view (made by `make` when new) and
// letting go of the views whose keys are gone. A view may be going while its own button's click is
// still being handled, so it leaves the list at once and is deleted later.
template <typename View, typename Item, typename Key, typename Make>
QHash<QString, View*> place(QLayout& layout, QHash<QString, View*> kept, const QList<Item>& items, Key key,
                            Make make) {
    QHash<QString, View*> placed;
    for (const Item& item : items) {
        View* view = kept.take(key(item));
        if (!view) view = make();
        view->present(item);
        layout.addWidget(view);
        placed.insert(key(item), view);
    }
    for (View* gone : std::as_const(kept)) {
        gone->hide();
        gone->setParent(nullptr);
        gone->deleteLater();
    }
    return placed;
}
} // namespace

void JobsList::rebuild() {
    QLayout& layout = *this->layout();
    while (QLayoutItem* item = layout.takeAt(0))
        delete item; // the views stay; they are placed again in the new order
    saves_ = place(
        layout, std::move(saves_), model_.failingSaves(), [](const FailingSaves::File& f) { return f.path; },
        [] { return new FailingSaveView; });
    rows_ = place(
        layout, std::move(rows_), model_.rows(), [](const JobRow& r) { return r.id; },
        [this] { return new JobRowView(model_); });
    adjustSize();
}

ui::ProgressBar* JobsList::bar(const QString& rowId) const {
    JobRowView* view = rows_.value(rowId);
    return view ? view->bar() : nullptr;
}

JobsButton::JobsButton(JobsModel& model, QWidget* parent)
    : QAbstractButton(parent), model_(model), modelAlive_(&model), arc_(0, this), scale_(1, this) {
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    popover_ = new ui::Popover(this);
    list_ = new JobsList(model_);
    popover_->setContent(list_);
    model_.onOpened = [this] { setOpen(false); };
    connect(this, &QAbstractButton::clicked, this, [this] { setOpen(!isOpen()); });
    connect(&model_, &JobsModel::changed, this, &JobsButton::refresh);
    connect(&arc_, &ui::Animator::valueChanged, this, qOverload<>(&QWidget::update));
    connect(&scale_, &ui::Animator::valueChanged, this, qOverload<>(&QWidget::update));
    refresh();
}

JobsButton::~JobsButton() {
    // The model may have gone first (the shell keeps it as a member, and its child widgets outlive those).
    if (modelAlive_) modelAlive_->onOpened = nullptr;
}

bool JobsButton::isOpen() const {
    return popover_ && popover_->isVisible();
}

void JobsButton::setOpen(bool open) {
    if (!popover_ || open == isOpen()) return;
    if (open)
        popover_->showBelow(this);
    else
        popover_->close();
}

void JobsButton::refresh() {
    const QList<JobRow> rows = model_.rows();
    const QList<FailingSaves::File> failing = model_.failingSaves();
    const int count = int(rows.size());
    const int previous = std::exchange(count_, count);
    warning_ = !failing.isEmpty();
    setEnabled(count > 0 || warning_);
    setToolTip(JobsModel::tooltip(count, failing));
    setAccessibleDescription(warning_ ? FailingSaves::headline(failing) : QString());
    setAccessibleName(QString::number(count) + QStringLiteral(" in progress"));
    arc_.animateTo(JobsModel::overallFraction(rows), ui::Timed{Millis(500)});
    // Work arriving makes the icon swell and settle; a falling count does nothing.
    if (count > previous && !ui::Accessibility::reduceMotion()) {
        scale_.animateTo(1.35, ui::Spring{0.22, 0.4});
        scale_.animateTo(1.0, ui::Spring{0.55, 0.65}, Millis(140));
    }
    update();
}

void JobsButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(scale_.value(), scale_.value());
    const double inset = 1.0; // half the line width
    const QRectF ring(-kLabel / 2.0 + inset, -kLabel / 2.0 + inset, kLabel - 2 * inset, kLabel - 2 * inset);
    QPen track(ui::Theme::tertiaryText(), 2);
    track.setCapStyle(Qt::FlatCap);
    painter.setPen(track);
    painter.drawEllipse(ring);
    const double fraction = std::clamp(arc_.value(), 0.0, 1.0);
    if (fraction > 0) {
        QPen arc(ui::Theme::accentColor(), 2);
        arc.setCapStyle(Qt::RoundCap);
        painter.setPen(arc);
        // From twelve o'clock, clockwise (Qt counts sixteenths of a degree, counter-clockwise).
        painter.drawArc(ring, 90 * 16, -int(fraction * 360 * 16));
    }
    if (warning_) {
        // A save that fails marks the ring with an orange dot at its upper trailing edge.
        painter.setPen(Qt::NoPen);
        painter.setBrush(kWarning);
        painter.drawEllipse(QPointF(kLabel / 2.0 - 1.5, -kLabel / 2.0 + 1.5), 3.5, 3.5);
    }
    if (count_ > 0) {
        painter.setPen(ui::Theme::primaryText());
        painter.setFont(ui::Theme::systemFont(9, QFont::Bold));
        painter.drawText(QRectF(-kLabel / 2.0, -kLabel / 2.0, kLabel, kLabel), Qt::AlignCenter,
                         QString::number(count_));
    }
}

} // namespace qm::shell
