#include "shell/JobsButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/Accessibility.h"
#include "ui/Icons.h"
#include "ui/ExternalUrl.h"
#include "ui/Popover.h"
#include "ui/ProgressBar.h"
#include "ui/SymbolButton.h"
#include "ui/Theme.h"

namespace qm::shell {

namespace {
const QColor kWarning(255, 159, 10);

// The job's name: a flat button, clickable only when the job has a view of its own.
QPushButton* nameButton(const JobRow& row) {
    auto* button = new QPushButton(row.name);
    button->setFlat(true);
    button->setFont(ui::Theme::systemFont(12.5, QFont::DemiBold));
    button->setStyleSheet(
        QStringLiteral("QPushButton { text-align: left; padding: 0; border: none; color: %1; }")
            .arg(ui::Theme::primaryText().name()));
    button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    button->setEnabled(static_cast<bool>(row.open));
    button->setToolTip(row.open ? QStringLiteral("Show progress") : QString());
    if (row.open) QObject::connect(button, &QPushButton::clicked, button, row.open);
    return button;
}
} // namespace

JobsList::JobsList(JobsModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    setFixedWidth(kWidth);
    connect(&model_, &JobsModel::changed, this, &JobsList::rebuild);
    rebuild();
}

void JobsList::rebuild() {
    QLayout* layout = this->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    for (const FailingSaves::File& file : model_.failingSaves())
        layout->addWidget(saveView(file));
    for (const JobRow& row : model_.rows())
        layout->addWidget(rowView(row));
    adjustSize();
}

// A store file that cannot be saved, above the jobs: the orange triangle, its name and the reason.
QWidget* JobsList::saveView(const FailingSaves::File& file) {
    auto* view = new QWidget;
    view->setAccessibleName(QStringLiteral("Can't save ") + file.name);
    auto* row = new QHBoxLayout(view);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* icon = new QLabel;
    icon->setPixmap(ui::Icons::tinted(ui::Symbol::exclamationmarkTriangleFill, QSize(14, 14), kWarning,
                                      devicePixelRatioF()));
    icon->setFixedSize(14, 14);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new QLabel;
    name->setTextFormat(Qt::PlainText);
    name->setText(QStringLiteral("Can't save ") + file.name);
    name->setFont(ui::Theme::systemFont(12.5, QFont::DemiBold));
    texts->addWidget(name);
    auto* reason = new QLabel;
    reason->setTextFormat(Qt::PlainText);
    reason->setText(file.reason);
    reason->setWordWrap(true);
    reason->setFont(ui::Theme::systemFont(11));
    QPalette palette = reason->palette();
    palette.setColor(QPalette::WindowText, ui::Theme::secondaryText());
    reason->setPalette(palette);
    texts->addWidget(reason);
    row->addLayout(texts, 1);
    return view;
}

QWidget* JobsList::rowView(const JobRow& row) {
    auto* view = new QWidget;
    view->setAccessibleName(row.name);
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    top->addWidget(nameButton(row), 1);
    if (row.openURL) {
        auto* open = new QPushButton(QStringLiteral("Open"));
        open->setFlat(true);
        open->setCursor(Qt::PointingHandCursor);
        open->setFont(ui::Theme::systemFont(11));
        open->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; }")
                                .arg(ui::Theme::accentColor().name()));
        const QUrl url = *row.openURL;
        connect(open, &QPushButton::clicked, open, [url] { ui::openExternalURL(url); });
        top->addWidget(open);
    }
    if (row.dismissKey) {
        auto* clear = new ui::SymbolButton(ui::Symbol::xmark, 9, QSize(16, 16));
        clear->setColour(ui::Theme::tertiaryText());
        clear->setToolTip(QStringLiteral("Clear"));
        clear->setAccessibleName(QStringLiteral("Clear ") + row.name);
        const QString key = *row.dismissKey;
        QPointer<JobsList> self(this);
        connect(clear, &QAbstractButton::clicked, this, [self, key] {
            if (self) self->model_.dismiss(key);
        });
        top->addWidget(clear);
    }
    column->addLayout(top);

    if (row.percent && row.label) {
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        auto* bar = new ui::ProgressBar(row.stop ? 226 : 252, 6);
        bar->setPercent(*row.percent);
        bar->setPhase(*row.label);
        line->addWidget(bar);
        if (row.stop) {
            auto* stop = new ui::SymbolButton(ui::Symbol::stopFill, 10, QSize(18, 18));
            stop->setColour(ui::Theme::secondaryText());
            stop->setToolTip(QStringLiteral("Stop"));
            stop->setAccessibleName(QStringLiteral("Stop"));
            connect(stop, &QAbstractButton::clicked, stop, row.stop);
            line->addWidget(stop, 0, Qt::AlignTop);
        }
        line->addStretch();
        column->addLayout(line);
    }
    return view;
}

JobsButton::JobsButton(JobsModel& model, QWidget* parent)
    : QAbstractButton(parent), model_(model), arc_(0, this), scale_(1, this) {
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
    model_.onOpened = nullptr;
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
