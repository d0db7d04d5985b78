/*
 * Lays out the stills panel from two sources: StillsModel supplies the pictures and the geometry,
 * the store supplies the focused film. A model change or a resize runs rebuild(), which refills
 * the shelf, places the note and the title row and ends in refreshTitle(); a change of focus alone
 * runs only refreshTitle(). Mouse handling relies on Qt passing unaccepted events to the parent:
 * trailer cells accept theirs, other cells and the labels let them through, and what reaches the
 * panel closes it. Closing only sets the store's flag; the panel does not hide itself.
 */
#include "browse/PlaygroundStillsView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>

#include "browse/PlaygroundPlexPill.h"
#include "browse/StillShelf.h"
#include "playground/PlaygroundStore.h"
#include "ui/CachedImageView.h"
#include "ui/ClickableWidget.h"
#include "ui/ExternalUrl.h"
#include "ui/PlexVerbPill.h"
#include "ui/Theme.h"

namespace qm {

namespace {

constexpr double kCorner = 5;
constexpr int kPlaceholders = 9;

QColor white(double alpha) {
    // The product is cut to a whole number: 0.06 becomes 15 of 255, 0.025 becomes 6.
    return QColor(255, 255, 255, int(alpha * 255));
}

// A grey rounded cell: the placeholder while a gallery loads, dimmer once it is known to be empty.
class PlaceholderCell : public QWidget {
  public:
    PlaceholderCell(QSizeF size, double alpha, QWidget* parent) : QWidget(parent), alpha_(alpha) {
        resize(size.toSize());
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), kCorner, kCorner);
        p.fillPath(path, white(alpha_));
    }

  private:
    double alpha_;
};

// One picture of the gallery; a trailer thumbnail opens its trailer on a click and keeps the panel
// open, a picture without a trailer lets the click through to the panel, which closes.
class StillCell : public ui::ClickableWidget {
  public:
    StillCell(const FilmStill& still, QSizeF size, QWidget* parent) : ui::ClickableWidget(parent) {
        // This runs before picture_ is set. Qt holds back the resize event of a widget that is not
        // shown yet, so resizeEvent() meets a valid picture.
        resize(size.toSize());
        picture_ = new ui::CachedImageView(size.toSize(), this);
        ui::CachedImageView* picture = picture_;
        picture->resize(size.toSize());
        // The picture covers the whole cell; without this it would be the target of the mouse
        // instead of the cell.
        picture->setAttribute(Qt::WA_TransparentForMouseEvents);
        picture->setCornerRadius(kCorner);
        picture->setPlaceholder([](QPainter& p, const QRectF& r) {
            QPainterPath path;
            path.addRoundedRect(r, kCorner, kCorner);
            p.fillPath(path, white(0.06));
        });
        picture->setUrl(still.url);
        // Copied out of the still and then into the click handler, so the link outlives the
        // FilmStill passed in.
        if (const std::optional<QUrl> trailer = still.trailer) {
            setCursor(Qt::PointingHandCursor);
            setToolTip(QStringLiteral("Watch the trailer"));
            setAccessibleName(QStringLiteral("Watch the trailer"));
            connect(this, &ui::ClickableWidget::clicked, this, [trailer] { ui::openExternalURL(*trailer); });
        } else {
            setInert(true);
            setAttribute(Qt::WA_TransparentForMouseEvents);
        }
    }

  protected:
    void resizeEvent(QResizeEvent*) override { picture_->resize(this->size()); }
    // The press is the cell's, so the panel behind does not take it for a click that closes it.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The base class handles the click first; accepting afterwards overrides whatever it left
        // on the event, so the release does not travel up to the panel and close it.
        ui::ClickableWidget::mouseReleaseEvent(event);
        event->accept();
    }

  private:
    ui::CachedImageView* picture_;
};

// Plain text: the film's name comes from the catalog.
QLabel* textLabel(QWidget* parent, double px, QFont::Weight weight, double alpha) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(ui::Theme::systemFont(px, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, white(alpha));
    label->setPalette(palette);
    // Clicks on the text fall through to what lies behind, so a tap on the name or the note closes
    // the panel like one on the backdrop.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

} // namespace

// Members are initialised in the order the class declares them: titleRow_ has to stay declared
// before name_, year_ and verb_, which take it as their parent.
PlaygroundStillsView::PlaygroundStillsView(PlaygroundStore& store, BrowseServices services, FilmStills* stills,
                                           QWidget* parent)
    : QWidget(parent), store_(store), model_(new StillsModel(store, stills, this)), scroll_(new QScrollArea(this)),
      shelf_(new StillShelf()), note_(textLabel(this, 13, QFont::Normal, 0.40)), titleRow_(new QWidget(this)),
      name_(textLabel(titleRow_, 15, QFont::DemiBold, 0.94)), year_(textLabel(titleRow_, 15, QFont::Normal, 0.42)),
      verb_(new PlaygroundPlexVerb(services, titleRow_)) {
    setAttribute(Qt::WA_StyledBackground, false);
    // The screen keeps the keys: its arrows step to the next film, never scroll the gallery.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setFrameShape(QFrame::NoFrame);
    // Hidden bars take no width from the rows, and the wheel still scrolls the gallery.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    // The shelf was made without a parent; the scroll area takes ownership of it here. It does not
    // resize the shelf to its viewport by default, which is why rebuild() sets the height itself.
    scroll_->setWidget(shelf_);
    scroll_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    note_->setText(QStringLiteral("No trailer for this one."));
    note_->setAlignment(Qt::AlignCenter);

    auto* row = new QHBoxLayout(titleRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(9);
    row->addWidget(name_);
    row->addWidget(year_);
    row->addSpacing(6);
    QLabel* hint = textLabel(titleRow_, 11.5, QFont::Normal, 0.30);
    hint->setText(QStringLiteral("← →  next film"));
    row->addWidget(hint);
    // The stretch pushes the verb to the right edge, and the spacing after it keeps a gap of at
    // least 20 when a long name uses up the stretch.
    row->addStretch(1);
    row->addSpacing(20);
    row->addWidget(verb_);

    connect(model_, &StillsModel::changed, this, &PlaygroundStillsView::rebuild);
    connect(&store, &PlaygroundStore::focusedFilmIDChanged, this, &PlaygroundStillsView::refreshTitle);
    refreshTitle();
    rebuild();
}

void PlaygroundStillsView::setServices(const BrowseServices& services) {
    verb_->setServices(services);
}

void PlaygroundStillsView::refreshTitle() {
    const auto film = store_.focusedFilm();
    // Without a focused film the whole row goes, verb included, and the old texts stay in the
    // hidden labels until the next film replaces them.
    titleRow_->setVisible(film.has_value());
    if (!film) return;
    name_->setText(film->name());
    year_->setText(QString::number(film->year()));
    verb_->setFilm(*film);
}

void PlaygroundStillsView::rebuild() {
    const auto area = StillsModel::contentSize(QSizeF(size()));
    scroll_->setVisible(area.has_value());
    // No content area for this size: everything but the backdrop is hidden, and a later rebuild
    // with an area brings it back.
    if (!area) {
        note_->hide();
        titleRow_->hide();
        return;
    }
    const double w = area->width(), h = area->height();
    const double target = StillsModel::targetRowHeight(h);
    const double x = StillsModel::kMargin, y = StillsModel::kTitlebar;
    scroll_->setGeometry(QRectF(x, y, w, h).toRect());
    const auto& stills = model_->stills();
    if (stills.empty()) {
        // Brighter while the answer is awaited, dimmer once the model has settled on no stills.
        const double alpha = model_->settled() ? 0.025 : 0.06;
        shelf_->setItems(std::vector<double>(kPlaceholders, 16.0 / 9.0), w, target, StillsModel::kGap,
                         [alpha](qsizetype, QSizeF s, QWidget* parent) -> QWidget* {
                             return new PlaceholderCell(s, alpha, parent);
                         });
    } else {
        std::vector<double> aspects;
        for (const FilmStill& s : stills)
            aspects.push_back(s.aspect);
        shelf_->setItems(aspects, w, target, StillsModel::kGap,
                         [stills](qsizetype i, QSizeF s, QWidget* parent) -> QWidget* {
                             return new StillCell(stills[size_t(i)], s, parent);
                         });
    }
    // A short gallery sits in the middle of the area; a long one scrolls from the top.
    const int shelfH = int(shelf_->contentHeight());
    shelf_->setMinimumHeight(std::max(shelfH, int(h)));
    // The shelf fills at least the area, which leaves room to centre in. With an area 700 high, a
    // 300 high gallery gets a 700 high shelf and an offset of 200; a 1500 high one keeps 1500,
    // gets offset 0 and scrolls. Placeholders stay at the top.
    shelf_->setFixedHeight(std::max(shelfH, int(h)));
    const int offset = shelfH < int(h) && !stills.empty() ? (int(h) - shelfH) / 2 : 0;
    for (QWidget* cell : shelf_->cells())
        cell->move(cell->x(), cell->y() + offset);
    note_->setVisible(stills.empty() && model_->settled());
    note_->setGeometry(QRectF(x, y, w, h).toRect());
    // The note shares the gallery's rectangle and would otherwise depend on the stacking order to
    // be seen over the placeholders.
    note_->raise();
    // The row's band is 28 points; the verb's pill is 32 high, so the row stands centred on the band
    // rather than cutting the pill's foot.
    titleRow_->setGeometry(QRectF(x, y + h + 14, w, ui::PlexVerbPill::kHeight).toRect());
    // Needed for more than the texts: an earlier pass without an area may have hidden the row, and
    // this shows it again if a film is focused.
    refreshTitle();
}

void PlaygroundStillsView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // An alpha of 237 out of 255, so the wall behind stays faintly visible.
    p.fillRect(rect(), QColor(0, 0, 0, int(0.93 * 255)));
}

void PlaygroundStillsView::resizeEvent(QResizeEvent*) {
    rebuild();
}

void PlaygroundStillsView::mousePressEvent(QMouseEvent* event) {
    // QWidget ignores a press by default, which would hand it to the parent; accepting it keeps
    // the press, and so the release that closes the panel, here.
    event->accept();
}

void PlaygroundStillsView::mouseReleaseEvent(QMouseEvent* event) {
    // A click that no control inside took closes the panel.
    event->accept();
    store_.setStillsOpen(false);
}

} // namespace qm
