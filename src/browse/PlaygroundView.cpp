#include "browse/PlaygroundView.h"

#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>

#include <cmath>
#include <vector>
#include <utility>

#include "core/LibraryStore.h"
#include "playground/PlaygroundStore.h"
#include "ui/Accessibility.h"
#include "ui/Animator.h"
#include "ui/FocusRingButton.h"
#include "ui/FrameTicker.h"
#include "ui/Theme.h"

namespace qm {

// The wall while the first films load: a slow wave of faint cells over the window background; one still
// frame with reduced motion. A repaint of this window composes the whole window with its GL views (in
// software where the GL is), so the wave is not redrawn at the display's rate: it moves 10 times a second
// (a step of a few percent of shade at most, on a faint wave), and each step repaints only the cells
// whose shade changed.
class PlaygroundLoadingWall : public QWidget {
  public:
    static constexpr int kStepMs = 100;
    static constexpr double kCellW = 150, kCellH = 225;

    explicit PlaygroundLoadingWall(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_OpaquePaintEvent);
        step_.setInterval(kStepMs);
        connect(&step_, &QTimer::timeout, this, &PlaygroundLoadingWall::advance);
    }
    // Whether it has been on screen: a wall whose films came before it ever was has nothing to fade from.
    bool wasPainted() const { return painted_; }
    void setRunning(bool running) {
        running = running && !ui::Accessibility::reduceMotion();
        if (running == step_.isActive()) return;
        if (running)
            step_.start();
        else
            step_.stop();
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        shades_.clear(); // the next paint is whole
    }
    void paintEvent(QPaintEvent* event) override {
        painted_ = true;
        const int columns = int(std::ceil(width() / (kCellW + 1)));
        const int rows = int(std::ceil(height() / (kCellH + 1)));
        if (shades_.size() != size_t(columns * rows)) {
            shades_.assign(size_t(columns * rows), 0);
            for (int i = 0; i < columns * rows; ++i)
                shades_[size_t(i)] = shadeAt(i % columns, i / columns, now());
        }
        QPainter p(this);
        const QColor base = ui::Theme::windowBackground();
        for (const QRect& r : event->region())
            p.fillRect(r, base);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        for (int i = 0; i < columns * rows; ++i) {
            const QRectF cell = cellRect(i % columns, i / columns);
            if (!event->region().intersects(cell.toAlignedRect())) continue;
            p.setBrush(base.lighter(100 + shades_[size_t(i)]));
            p.drawRoundedRect(cell, 4, 4);
        }
    }

  private:
    static QRectF cellRect(int column, int row) {
        return QRectF(column * (kCellW + 1), row * (kCellH + 1), kCellW, kCellH);
    }
    static double now() {
        return ui::Accessibility::reduceMotion()
                   ? 0
                   : std::fmod(double(ui::FrameTicker::shared().now().count()) / 1000.0, 600.0);
    }
    // How much lighter than the background a cell is at a time, in percent: 4 to 14.
    static int shadeAt(int column, int row, double t) {
        const double phase = (column * (kCellW + 1) + row * (kCellH + 1) * 0.6) / 420.0 - t * 0.9;
        const double glow = 0.5 + 0.5 * std::sin(phase * 2 * M_PI);
        return int(4 + glow * 10);
    }
    void advance() {
        if (shades_.empty()) return; // not painted yet: the first paint is whole
        const int columns = int(std::ceil(width() / (kCellW + 1)));
        const double t = now();
        QRegion changed;
        for (size_t i = 0; i < shades_.size(); ++i) {
            const int column = int(i) % columns, row = int(i) / columns;
            const int shade = shadeAt(column, row, t);
            if (shade == shades_[i]) continue;
            shades_[i] = shade;
            changed += cellRect(column, row).toAlignedRect();
        }
        if (!changed.isEmpty()) update(changed);
    }

    QTimer step_;
    std::vector<int> shades_; // per cell, row by row: the shade last drawn
    bool painted_ = false;
};

PlaygroundView::PlaygroundView(PlaygroundStore& store, BrowseServices services,
                               PlaygroundWallGPUView::Options options, QWidget* parent)
    : QWidget(parent), store_(store), services_(std::move(services)), options_(options),
      model_(new PlaygroundScreenModel(store, services_.library, services_.network, this)),
      loading_(new PlaygroundLoadingWall(this)),
      failed_(new QLabel(QStringLiteral("Couldn’t load the catalog."), this)), note_(new QLabel(this)),
      tryAgain_(new ui::FocusRingButton(QStringLiteral("Try Again"), this)) {
    // The wall and its GL view are made with the screen, before its window is first shown: a window
    // that gets its first GL view later is made again by Qt (its native window replaced).
    wall_ = new PlaygroundWallGPUView(store_, services_, options_, this);
    wall_->hide();
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, ui::Theme::windowBackground());
    setPalette(palette);
    failed_->setAlignment(Qt::AlignCenter);
    failed_->setFont(ui::Theme::font(ui::Theme::TextStyle::body));
    QPalette fp = failed_->palette();
    fp.setColor(QPalette::WindowText, ui::Theme::secondaryText());
    failed_->setPalette(fp);
    note_->setAlignment(Qt::AlignCenter);
    note_->setFont(ui::Theme::font(ui::Theme::TextStyle::callout));
    note_->setStyleSheet(ui::Theme::statusLineStyle());
    note_->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(tryAgain_, &QPushButton::clicked, model_, &PlaygroundScreenModel::tryAgain);
    connect(model_, &PlaygroundScreenModel::stateChanged, this, &PlaygroundView::follow);
    connect(model_, &PlaygroundScreenModel::noteChanged, this, &PlaygroundView::follow);
    connect(model_, &PlaygroundScreenModel::inPlexChanged, this, [this] { wall_->setInPlex(model_->inPlex()); });
    connect(model_, &PlaygroundScreenModel::wantsFocusChanged, this, [this] {
        if (model_->wantsFocus()) QTimer::singleShot(0, this, [this] { setFocus(Qt::OtherFocusReason); });
    });
    connect(model_, &PlaygroundScreenModel::keyFocusMoved, this, [this] {
        if (wall_) wall_->model().showKeyFocus();
    });
    connect(model_, &PlaygroundScreenModel::pageRequested, this, [this](MosaicPage page) {
        if (wall_) wall_->model().scrollPage(page);
    });
    follow();
}

void PlaygroundView::setServices(BrowseServices services) {
    services_ = std::move(services);
    model_->setNetwork(services_.network);
    model_->setLibrary(services_.library);
    wall_->setServices(services_);
}

QWidget* PlaygroundView::loadingWall() const {
    return loading_;
}

void PlaygroundView::setActive(bool active) {
    model_->setActive(active);
    wall_->setActive(active);
}

void PlaygroundView::follow() {
    const auto state = model_->state();
    // "Try Again" pressed by keys goes as the load starts: the keys come back to the screen (and so to
    // the wall, once it shows), not to whatever follows the button in the window.
    if (state != PlaygroundScreenModel::State::failed && tryAgain_->hasFocus())
        setFocus(Qt::OtherFocusReason);
    failed_->setVisible(state == PlaygroundScreenModel::State::failed);
    if (state == PlaygroundScreenModel::State::ready && !revealed_) {
        revealed_ = true;
        wall_->setInPlex(model_->inPlex());
        wall_->setActive(model_->isActive());
        wall_->setGeometry(rect());
        // The keyboard's focus is the wall's own surface, which a screen reader names and describes; its
        // keys come up here.
        const bool focused = hasFocus();
        if (QWidget* surface = wall_->bridge().surface()) {
            wall_->setFocusProxy(surface);
            setFocusProxy(wall_);
            if (focused) surface->setFocus(Qt::OtherFocusReason);
        }
        // The first films fade the wall in as the loading wall fades out, when that was on screen.
        if (loading_->wasPainted()) {
            auto* effect = new QGraphicsOpacityEffect(wall_);
            effect->setOpacity(0);
            wall_->setGraphicsEffect(effect);
            auto* fade = new ui::Animator(0, wall_);
            connect(fade, &ui::Animator::valueChanged, effect, [effect, this](double v) {
                effect->setOpacity(v);
                // The effect draws the GL view through an offscreen copy: drop it once faded in.
                if (v >= 0.999) wall_->setGraphicsEffect(nullptr);
            });
            fade->animateTo(1, ui::Timed{Millis(650)});
        }
    }
    wall_->setVisible(revealed_ && state != PlaygroundScreenModel::State::failed);
    loading_->setVisible(model_->showsLoadingWall());
    loading_->setRunning(model_->showsLoadingWall() && isVisible());
    const QString note = model_->note();
    note_->setText(note);
    note_->setVisible(!note.isEmpty());
    tryAgain_->setVisible(state == PlaygroundScreenModel::State::failed);
    placeTexts();
    loading_->raise();
    failed_->raise();
    note_->raise();
    tryAgain_->raise();
}

void PlaygroundView::placeTexts() {
    const QSize line = note_->sizeHint();
    const int lineHeight = line.height() + 4;
    if (model_->state() == PlaygroundScreenModel::State::failed) {
        // The message, its reason and the button, centred together.
        const int messageHeight = failed_->sizeHint().height();
        const QSize button = tryAgain_->sizeHint();
        const int total = messageHeight + (note_->isVisibleTo(this) ? lineHeight : 0) + 14 + button.height();
        int y = (height() - total) / 2;
        failed_->setGeometry(0, y, width(), messageHeight);
        y += messageHeight;
        if (note_->isVisibleTo(this)) {
            note_->setGeometry((width() - line.width()) / 2, y + 4, line.width(), line.height());
            y += lineHeight;
        }
        tryAgain_->setGeometry((width() - button.width()) / 2, y + 14, button.width(), button.height());
    } else {
        // One line at the foot of the loading wall.
        note_->setGeometry((width() - line.width()) / 2, height() - line.height() - 28, line.width(), line.height());
    }
}

void PlaygroundView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    loading_->setRunning(model_->showsLoadingWall());
}

void PlaygroundView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    loading_->setGeometry(rect());
    placeTexts();
    wall_->setGeometry(rect());
}

void PlaygroundView::keyPressEvent(QKeyEvent* event) {
    using Key = PlaygroundScreenModel::Key;
    static constexpr std::pair<int, Key> keys[] = {
        {Qt::Key_Up, Key::up},         {Qt::Key_Down, Key::down},         {Qt::Key_Left, Key::left},
        {Qt::Key_Right, Key::right},   {Qt::Key_Space, Key::space},       {Qt::Key_Escape, Key::escape},
        {Qt::Key_PageUp, Key::pageUp}, {Qt::Key_PageDown, Key::pageDown}, {Qt::Key_Home, Key::home},
        {Qt::Key_End, Key::end}};
    for (const auto& [qtKey, key] : keys)
        if (event->key() == qtKey && model_->handleKey(key)) {
            event->accept();
            return;
        }
    QWidget::keyPressEvent(event);
}

} // namespace qm
