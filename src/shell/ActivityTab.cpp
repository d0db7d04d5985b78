#include "shell/ActivityTab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/ActivityLog.h"
#include "engine/EngineSupervisor.h"
#include "platform/Clock.h"
#include "platform/StoreHealth.h"
#include "shell/ActivityPage.h"
#include "ui/CachedImageView.h"
#include "ui/ImageCache.h"
#include "ui/Theme.h"

namespace qm::shell {

namespace {
using ui::Theme::TextStyle;

// Every text of the page is plain: titles, players and details come from outside.
QLabel* text(const QString& content, const QFont& font, const QColor& colour, bool wrap = false) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(content);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    label->setWordWrap(wrap);
    return label;
}

// A rounded box drawn behind its content: a fill, and an outline.
class RoundedPanel final : public QWidget {
  public:
    RoundedPanel(QColor fill, QColor outline, double radius) : fill_(fill), outline_(outline), radius_(radius) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
        painter.fillPath(path, fill_);
        painter.setPen(QPen(outline_, 1));
        painter.drawPath(path);
    }

  private:
    QColor fill_, outline_;
    double radius_;
};

QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(float(alpha));
    return colour;
}

const QColor kOrange(255, 159, 10);

// The kind's symbol, white, on a circle of the kind's colour as a soft gradient.
class KindBadge final : public QWidget {
  public:
    explicit KindBadge(ActivityPage::KindLook look) : look_(look) { setFixedSize(30, 30); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, look_.colour.lighter(118));
        gradient.setColorAt(1, look_.colour.darker(112));
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawEllipse(rect());
        const QSize size(15, 15);
        painter.drawPixmap(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2),
                           ui::Icons::tinted(look_.symbol, size, Qt::white, devicePixelRatioF()));
    }

  private:
    ActivityPage::KindLook look_;
};

// The now-playing bar: a capsule track with the played part in the accent colour.
class PlayedBar final : public QWidget {
  public:
    explicit PlayedBar(double fraction) : fraction_(fraction) { setFixedHeight(6); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath track;
        track.addRoundedRect(QRectF(rect()), 3, 3);
        painter.fillPath(track, ui::Theme::quaternaryFill());
        QPainterPath played;
        played.addRoundedRect(QRectF(0, 0, width() * fraction_, height()), 3, 3);
        painter.fillPath(played, ui::Theme::accentColor());
    }

  private:
    double fraction_;
};

QLabel* badge(const QString& mode) {
    QLabel* label =
        text(mode, ui::Theme::font(TextStyle::caption, QFont::Medium), ui::Theme::secondaryText());
    label->setContentsMargins(8, 3, 8, 3);
    label->setStyleSheet(QStringLiteral("QLabel { background: rgba(255,255,255,26); border-radius: 8px; }"));
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

QWidget* poster(const ActivityLog::Playing& session) {
    const QSize size(54, 81);
    auto* view = new ui::CachedImageView(size);
    view->setCornerRadius(6);
    view->setPlaceholder([](QPainter& painter, const QRectF& frame) {
        QPainterPath shape;
        shape.addRoundedRect(frame, 6, 6);
        painter.fillPath(shape, ui::Theme::quaternaryFill());
        const QSize symbol(20, 20);
        painter.drawPixmap(QPointF(frame.center().x() - 10, frame.center().y() - 10),
                           ui::Icons::tinted(ui::Symbol::film, symbol, ui::Theme::secondaryText(), 1));
    });
    // Made with the picture already there when it is cached, so a poster seen before shows at once.
    view->setUrl(session.imdb ? posterThumbnailURL(*session.imdb) : std::nullopt);
    return view;
}
} // namespace

ActivityTab::ActivityTab(ActivityLog& activity, std::function<void()> onExportDiagnostics, QWidget* parent)
    : QScrollArea(parent), activity_(activity), onExportDiagnostics_(std::move(onExportDiagnostics)) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(&activity_, &ActivityLog::eventsChanged, this, &ActivityTab::rebuild);
    connect(&activity_, &ActivityLog::nowPlayingChanged, this, &ActivityTab::rebuild);
    rebuild();
}

ActivityTab* ActivityTab::forEngine(ActivityLog& activity, EngineSupervisor* engine,
                                    std::function<void()> onExportDiagnostics, QWidget* parent) {
    auto* tab = new ActivityTab(activity, std::move(onExportDiagnostics), parent);
    if (!engine) return tab;
    QPointer<EngineSupervisor> watched(engine);
    const auto follow = [tab, watched] { tab->setEngineStuck(watched && !watched->stuck().isEmpty()); };
    connect(engine, &EngineSupervisor::stuckChanged, tab, follow);
    follow();
    return tab;
}

void ActivityTab::setEngineStuck(bool stuck) {
    if (stuck == engineStuck_) return;
    engineStuck_ = stuck;
    rebuild();
}

void ActivityTab::setFailingSaves(const QList<FailingSaves::File>& files) {
    if (files == failingSaves_) return;
    failingSaves_ = files;
    rebuild();
}

void ActivityTab::followStoreHealth(StoreHealth& health) {
    QPointer<StoreHealth> watched(&health);
    const auto follow = [this, watched] {
        if (watched) setFailingSaves(FailingSaves::files(*watched));
    };
    connect(&health, &StoreHealth::saveFailed, this, follow);
    connect(&health, &StoreHealth::saveRecovered, this, follow);
    follow();
}

void ActivityTab::rebuild() {
    auto* page = new QWidget;
    page->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(24);
    if (engineStuck_) column->addWidget(banner());
    if (!failingSaves_.isEmpty()) column->addWidget(savesBanner());
    if (!activity_.nowPlaying().isEmpty()) column->addWidget(nowPlaying());
    column->addWidget(eventLog());
    column->addStretch();
    setWidget(page); // the old page goes
}

namespace {
// An orange warning box: the triangle, a headline and its detail; the column under them takes more.
QVBoxLayout* warningBox(QWidget*& box, const QString& headline, const QString& detail, qreal ratio) {
    box = new RoundedPanel(withAlpha(kOrange, 0.12), withAlpha(kOrange, 0.35), 10);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);
    auto* icon = new QLabel;
    icon->setPixmap(ui::Icons::tinted(ui::Symbol::exclamationmarkTriangleFill, QSize(20, 20), kOrange, ratio));
    icon->setFixedSize(20, 20);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(text(headline, ui::Theme::font(TextStyle::headline), ui::Theme::primaryText(), true));
    texts->addWidget(text(detail, ui::Theme::font(TextStyle::body), ui::Theme::secondaryText(), /*wrap*/ true));
    column->addLayout(texts);
    row->addLayout(column, 1);
    return column;
}
} // namespace

QWidget* ActivityTab::banner() {
    QWidget* box = nullptr;
    QVBoxLayout* column = warningBox(box, QStringLiteral("Quillmoor ran into a problem it can't fix on its own"),
                                     ActivityPage::bannerDetail(), devicePixelRatioF());
    auto* exportButton = new QPushButton(QStringLiteral("Export Diagnostics\u2026"));
    exportButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    exportButton->setCursor(Qt::PointingHandCursor);
    exportButton->setStyleSheet(ui::Theme::borderedButtonStyle());
    connect(exportButton, &QPushButton::clicked, this, [this] {
        if (onExportDiagnostics_) onExportDiagnostics_();
    });
    column->addWidget(exportButton, 0, Qt::AlignLeft);
    return box;
}

// The files that cannot be saved, each with the system's reason, which the user can select and copy.
QWidget* ActivityTab::savesBanner() {
    QWidget* box = nullptr;
    QVBoxLayout* column = warningBox(box, FailingSaves::headline(failingSaves_), FailingSaves::detail(),
                                     devicePixelRatioF());
    for (const FailingSaves::File& file : failingSaves_) {
        auto* lines = new QVBoxLayout;
        lines->setSpacing(2);
        lines->addWidget(text(file.name, ui::Theme::font(TextStyle::body, QFont::Medium), ui::Theme::primaryText()));
        QLabel* reason = text(file.reason, ui::Theme::font(TextStyle::callout), ui::Theme::secondaryText(), true);
        reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lines->addWidget(reason);
        column->addLayout(lines);
    }
    return box;
}

QWidget* ActivityTab::nowPlaying() {
    auto* section = new QWidget;
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(
        text(QStringLiteral("Now playing"), ui::Theme::font(TextStyle::headline), ui::Theme::primaryText()));
    for (const ActivityLog::Playing& session : activity_.nowPlaying()) {
        auto* card = new RoundedPanel(ui::Theme::controlBackground(), ui::Theme::separator(), 10);
        card->setAccessibleName(session.title);
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(14, 14, 14, 14);
        row->setSpacing(14);
        row->addWidget(poster(session), 0, Qt::AlignTop);
        auto* details = new QVBoxLayout;
        details->setSpacing(6);
        QLabel* title =
            text(session.title, ui::Theme::font(TextStyle::title3, QFont::DemiBold), ui::Theme::primaryText(),
                 /*wrap*/ true);
        title->setMaximumHeight(title->fontMetrics().lineSpacing() * 2 + 2);
        details->addWidget(title);
        auto* player = new QHBoxLayout;
        player->setSpacing(5);
        auto* tv = new QLabel;
        tv->setPixmap(ui::Icons::tinted(ui::Symbol::tv, QSize(13, 13), ui::Theme::secondaryText(),
                                        devicePixelRatioF()));
        player->addWidget(tv);
        player->addWidget(text(session.player, ui::Theme::font(TextStyle::body), ui::Theme::secondaryText()));
        player->addStretch();
        details->addLayout(player);
        const ActivityPage::Playback line = ActivityPage::playback(session);
        if (line.hasBar) {
            details->addSpacing(4);
            details->addWidget(new PlayedBar(line.fraction));
            auto* under = new QHBoxLayout;
            under->addWidget(
                text(line.position, ui::Theme::font(TextStyle::callout), ui::Theme::secondaryText()));
            under->addStretch();
            under->addWidget(badge(line.mode));
            details->addLayout(under);
        } else {
            details->addWidget(badge(line.mode), 0, Qt::AlignLeft);
        }
        details->addStretch();
        row->addLayout(details, 1);
        column->addWidget(card);
    }
    return section;
}

QWidget* ActivityTab::eventLog() {
    auto* section = new QWidget;
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(24);
    const QList<ActivityPage::Group> groups = ActivityPage::groups(activity_.events(), Clock::shared().now());
    if (groups.isEmpty()) {
        // "Nothing yet" would say all is well while saves fail; their banner speaks instead.
        if (!failingSaves_.isEmpty()) return section;
        auto* empty = new QVBoxLayout;
        empty->setSpacing(10);
        empty->addWidget(text(QStringLiteral("Last 24 hours"), ui::Theme::font(TextStyle::headline),
                              ui::Theme::primaryText()));
        empty->addWidget(text(
            QStringLiteral("Nothing yet. What you play and the titles Quillmoor adds to Plex show up here."),
            ui::Theme::font(TextStyle::body), ui::Theme::secondaryText(), /*wrap*/ true));
        column->addLayout(empty);
        return section;
    }
    const QLocale locale;
    for (const ActivityPage::Group& group : groups) {
        auto* block = new QVBoxLayout;
        block->setSpacing(10);
        block->addWidget(text(group.name, ui::Theme::font(TextStyle::headline), ui::Theme::primaryText()));
        auto* box = new RoundedPanel(ui::Theme::controlBackground(), ui::Theme::separator(), 10);
        auto* rows = new QVBoxLayout(box);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        bool first = true;
        for (const ActivityLog::Event& event : group.events) {
            if (!std::exchange(first, false)) {
                // Indented to where the row texts start.
                auto* divider = new QFrame;
                divider->setFixedHeight(1);
                divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,33);"));
                auto* indent = new QHBoxLayout;
                indent->setContentsMargins(56, 0, 0, 0);
                indent->addWidget(divider);
                rows->addLayout(indent);
            }
            auto* row = new QWidget;
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(14, 10, 14, 10);
            line->setSpacing(12);
            line->addWidget(new KindBadge(ActivityPage::look(event.kind)));
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            QLabel* title = text(event.title, ui::Theme::font(TextStyle::body, QFont::Medium),
                                 ui::Theme::primaryText(), true);
            title->setTextInteractionFlags(Qt::TextSelectableByMouse);
            texts->addWidget(title);
            if (event.detail) {
                QLabel* detail = text(*event.detail, ui::Theme::font(TextStyle::callout),
                                      ui::Theme::secondaryText(), true);
                detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
                texts->addWidget(detail);
            }
            line->addLayout(texts, 1);
            line->addSpacing(8);
            line->addWidget(text(ActivityPage::shortTime(event.at.toLocalTime().time(), locale),
                                 ui::Theme::font(TextStyle::callout), ui::Theme::tertiaryText()));
            rows->addWidget(row);
        }
        block->addWidget(box);
        column->addLayout(block);
    }
    return section;
}

} // namespace qm::shell
