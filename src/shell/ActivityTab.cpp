#include "shell/ActivityTab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QEnterEvent>
#include <QResizeEvent>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

#include "core/ActivityLog.h"
#include "engine/EngineSupervisor.h"
#include "platform/Clock.h"
#include "platform/StoreHealth.h"
#include "shell/ActivityPage.h"
#include "ui/CachedImageView.h"
#include "ui/ImageCache.h"
#include "ui/PlainText.h"
#include "ui/Theme.h"

namespace qm::shell {

namespace {
using ui::Theme::TextStyle;

// Every text of the page is plain: titles, players and details come from outside.
QLabel* text(const QString& content, const QFont& font, const QColor& colour, bool wrap = false) {
    return ui::plainLabel(content, font, colour, wrap);
}

// A column flush with its widget's edges, its parts `spacing` apart.
QVBoxLayout* flushColumn(QWidget* widget, int spacing) {
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

// A block of the page: its headline over what follows.
QVBoxLayout* headedBlock(QWidget* block, const QString& headline) {
    QVBoxLayout* column = flushColumn(block, 10);
    column->addWidget(text(headline, ui::Theme::font(TextStyle::headline), ui::Theme::primaryText()));
    return column;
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

// One event of the log: its kind's badge, its title and detail, its time; under a divider indented to
// where the texts start, unless it is the first of its box. An event never changes, so neither does its
// row. It lays its texts out itself and keeps their heights for the last few widths it was asked about: a
// day of a thousand rows is laid out again whenever anything above them changes, and a wrapped text's
// height is dear to work out. The texts can be selected and copied; they become selectable when the
// pointer first comes over the row, as a selectable label lays its text out at twice the cost.
class ActivityTab::EventRow final : public QWidget {
  public:
    explicit EventRow(const ActivityLog::Event& event) : look_(ActivityPage::look(event.kind)) {
        title_ = text(event.title, ui::Theme::font(TextStyle::body, QFont::Medium), ui::Theme::primaryText(), true);
        title_->setParent(this);
        if (event.detail) {
            detail_ =
                text(*event.detail, ui::Theme::font(TextStyle::callout), ui::Theme::secondaryText(), true);
            detail_->setParent(this);
        }
        time_ = text(ActivityPage::shortTime(event.at.toLocalTime().time(), QLocale()),
                     ui::Theme::font(TextStyle::callout), ui::Theme::tertiaryText());
        time_->setParent(this);
        time_->resize(time_->sizeHint());
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    void setFirst(bool first) {
        if (first == first_) return;
        first_ = first;
        updateGeometry();
        place();
        update();
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        return top() + std::max(kBadge, heights(textsWidth(width)).total()) + kPad;
    }
    QSize sizeHint() const override { return {480, heightForWidth(480)}; }
    QSize minimumSizeHint() const override { return {kTexts + time_->width() + 60, heightForWidth(480)}; }

  protected:
    void resizeEvent(QResizeEvent*) override { place(); }
    void enterEvent(QEnterEvent* event) override {
        QWidget::enterEvent(event);
        for (QLabel* label : {title_, detail_})
            if (label) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Indented to where the row texts start.
        if (!first_) painter.fillRect(QRect(kTexts, 0, width() - kTexts, 1), QColor(255, 255, 255, 33));
        // The kind's symbol, white, on a circle of the kind's colour as a soft gradient.
        const QRectF circle(kSide, top() + (height() - top() - kPad - kBadge) / 2.0, kBadge, kBadge);
        QLinearGradient gradient(circle.topLeft(), circle.bottomLeft());
        gradient.setColorAt(0, look_.colour.lighter(118));
        gradient.setColorAt(1, look_.colour.darker(112));
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawEllipse(circle);
        const QSize symbol(15, 15);
        painter.drawPixmap(
            QPointF(circle.center().x() - symbol.width() / 2.0, circle.center().y() - symbol.height() / 2.0),
            ui::Icons::tinted(look_.symbol, symbol, Qt::white, devicePixelRatioF()));
    }

  private:
    static constexpr int kSide = 14, kPad = 10, kBadge = 30, kGap = 12, kSpacer = 8, kTextGap = 2;
    static constexpr int kTexts = kSide + kBadge + kGap; // 56: where the texts start
    struct Heights {
        int width = -1;
        int title = 0;
        int detail = -1; // none without a detail
        int total() const { return detail < 0 ? title : title + kTextGap + detail; }
    };
    // The divider takes a line of its own above the row's padding.
    int top() const { return first_ ? kPad : kPad + 1; }
    int textsWidth(int width) const { return std::max(width - kTexts - kSpacer - time_->width() - kSide, 40); }
    // The texts' heights at that width; a layout pass asks about more than one (the page's least and its own).
    const Heights& heights(int width) const {
        for (const Heights& h : heights_)
            if (h.width == width) return h;
        std::rotate(heights_.rbegin(), heights_.rbegin() + 1, heights_.rend());
        Heights& h = heights_.front();
        h.width = width;
        h.title = title_->heightForWidth(width);
        h.detail = detail_ ? detail_->heightForWidth(width) : -1;
        return h;
    }
    void place() {
        const Heights& h = heights(textsWidth(width()));
        const int inner = height() - top() - kPad;
        const int y = top() + (inner - h.total()) / 2;
        title_->setGeometry(kTexts, y, h.width, h.title);
        if (detail_) detail_->setGeometry(kTexts, y + h.title + kTextGap, h.width, h.detail);
        time_->move(width() - kSide - time_->width(), top() + (inner - time_->height()) / 2);
    }

    ActivityPage::KindLook look_;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QLabel* time_ = nullptr;
    bool first_ = true;
    mutable std::array<Heights, 4> heights_;
};

ActivityTab::ActivityTab(ActivityLog& activity, std::function<void()> onExportDiagnostics, QWidget* parent)
    : QScrollArea(parent), activity_(activity), onExportDiagnostics_(std::move(onExportDiagnostics)) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    page->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(24);
    const auto place = [column] {
        auto* part = new QWidget;
        flushColumn(part, 24);
        column->addWidget(part);
        return part;
    };
    banners_ = place();
    playing_ = place();
    log_ = place();
    column->addStretch();
    setWidget(page);
    connect(&activity_, &ActivityLog::eventsChanged, this, &ActivityTab::updateEventLog);
    connect(&activity_, &ActivityLog::nowPlayingChanged, this, &ActivityTab::rebuildNowPlaying);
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
    rebuildBanners();
}

void ActivityTab::setFailingSaves(const QList<FailingSaves::File>& files) {
    if (files == failingSaves_) return;
    failingSaves_ = files;
    rebuildBanners();
    updateEventLog(); // the empty log's text gives way to the banner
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
    rebuildBanners();
    rebuildNowPlaying();
    updateEventLog();
}

namespace {
// Removes a part's content (at once: a reader of the tab never finds it again).
void clear(QWidget* part) {
    for (QWidget* child : part->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        delete child;
}
} // namespace

void ActivityTab::rebuildBanners() {
    clear(banners_);
    if (engineStuck_) banners_->layout()->addWidget(banner());
    if (!failingSaves_.isEmpty()) banners_->layout()->addWidget(savesBanner());
    banners_->setVisible(engineStuck_ || !failingSaves_.isEmpty());
}

void ActivityTab::rebuildNowPlaying() {
    clear(playing_);
    if (!activity_.nowPlaying().isEmpty()) playing_->layout()->addWidget(nowPlaying());
    playing_->setVisible(!activity_.nowPlaying().isEmpty());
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
    QVBoxLayout* column = headedBlock(section, QStringLiteral("Now playing"));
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

QWidget* ActivityTab::emptyLog() {
    auto* block = new QWidget;
    headedBlock(block, QStringLiteral("Last 24 hours"))->addWidget(
        text(QStringLiteral("Nothing yet. What you play and the titles Quillmoor adds to Plex show up here."),
             ui::Theme::font(TextStyle::body), ui::Theme::secondaryText(), /*wrap*/ true));
    return block;
}

ActivityTab::Group& ActivityTab::group(const QString& name, int position) {
    for (Group& g : groups_)
        if (g.name == name) return g;
    Group g;
    g.name = name;
    g.block = new QWidget;
    auto* box = new RoundedPanel(ui::Theme::controlBackground(), ui::Theme::separator(), 10);
    g.runs = flushColumn(box, 0);
    headedBlock(g.block, name)->addWidget(box);
    static_cast<QVBoxLayout*>(log_->layout())->insertWidget(position, g.block);
    groups_.push_back(std::move(g));
    return groups_.back();
}

namespace {
QVBoxLayout* newRun(QVBoxLayout* runs, int at) {
    auto* run = new QWidget;
    QVBoxLayout* column = flushColumn(run, 0);
    runs->insertWidget(at, run);
    return column;
}
} // namespace

void ActivityTab::place(Group& g, QList<EventRow*> order) {
    if (order == g.order) return;
    const qsizetype added = order.size() - g.order.size();
    QWidget* front = g.runs->count() > 0 ? g.runs->itemAt(0)->widget() : nullptr;
    if (front && added > 0 && order.mid(added) == g.order) {
        // New events on top of the rows there: they alone go in, into the first run.
        auto* column = static_cast<QVBoxLayout*>(front->layout());
        for (qsizetype k = added - 1; k >= 0; --k)
            column->insertWidget(0, order[k]);
        if (column->count() >= 2 * kRunRows) {
            QVBoxLayout* split = newRun(g.runs, 0);
            for (int k = 0; k < kRunRows; ++k)
                split->addWidget(order[k]);
        }
    } else {
        // All the rows again, run by run; the rows move over, the old runs go.
        QList<QWidget*> old;
        for (int i = 0; i < g.runs->count(); ++i)
            old.append(g.runs->itemAt(i)->widget());
        QVBoxLayout* column = nullptr;
        for (qsizetype k = 0; k < order.size(); ++k) {
            if (k % kRunRows == 0) column = newRun(g.runs, g.runs->count());
            column->addWidget(order[k]);
        }
        qDeleteAll(old);
    }
    g.order = std::move(order);
    for (qsizetype k = 0; k < g.order.size(); ++k)
        g.order[k]->setFirst(k == 0);
}

void ActivityTab::updateEventLog() {
    const QList<ActivityPage::Group> wanted = ActivityPage::groups(activity_.events(), activity_.clock().now());
    // "Nothing yet" would say all is well while saves fail; their banner speaks instead.
    const bool showEmpty = wanted.isEmpty() && failingSaves_.isEmpty();
    if (showEmpty && !empty_) {
        empty_ = emptyLog();
        log_->layout()->addWidget(empty_);
    } else if (!showEmpty && empty_) {
        delete empty_;
        empty_ = nullptr;
    }

    // Which group each event now belongs to; the rows of events gone go.
    QHash<QUuid, QString> groupOf;
    for (const ActivityPage::Group& w : wanted)
        for (const ActivityLog::Event& event : w.events)
            groupOf.insert(event.id, w.name);
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (groupOf.contains(it.key())) {
            ++it;
            continue;
        }
        delete it.value();
        it = rows_.erase(it);
    }
    for (Group& g : groups_) {
        QSet<EventRow*> kept;
        for (auto it = groupOf.cbegin(); it != groupOf.cend(); ++it)
            if (it.value() == g.name) kept.insert(rows_.value(it.key()));
        g.order.removeIf([&](EventRow* row) { return !kept.contains(row); });
    }

    // Each group takes its rows in order, new ones made.
    QSet<QString> names;
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        const ActivityPage::Group& w = wanted[i];
        names.insert(w.name);
        QList<EventRow*> order;
        order.reserve(w.events.size());
        for (const ActivityLog::Event& event : w.events) {
            EventRow*& row = rows_[event.id];
            if (!row) row = new EventRow(event);
            order.append(row);
        }
        place(group(w.name, int(i)), std::move(order));
    }
    for (auto it = groups_.begin(); it != groups_.end();) {
        if (!names.contains(it->name)) {
            delete it->block; // its rows went to another group, or went
            it = groups_.erase(it);
            continue;
        }
        // Runs left empty by rows that went.
        for (int i = it->runs->count() - 1; i >= 0; --i)
            if (it->runs->itemAt(i)->widget()->layout()->count() == 0) delete it->runs->itemAt(i)->widget();
        ++it;
    }
    log_->setVisible(empty_ || !groups_.empty());
}

} // namespace qm::shell
