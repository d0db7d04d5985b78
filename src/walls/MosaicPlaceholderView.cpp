#include "walls/MosaicPlaceholderView.h"

namespace qm {

MosaicPlaceholderView::MosaicPlaceholderView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // It holds the wall's keys as the GL view would.
    setFocusPolicy(Qt::StrongFocus);
}

qreal MosaicPlaceholderView::backingScale() const {
    return window() && window()->windowHandle() ? devicePixelRatioF() : 2.0;
}

} // namespace qm
