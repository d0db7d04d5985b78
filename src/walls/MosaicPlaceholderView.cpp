#include "walls/MosaicPlaceholderView.h"

namespace qm {

MosaicPlaceholderView::MosaicPlaceholderView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

qreal MosaicPlaceholderView::backingScale() const {
    return window() && window()->windowHandle() ? devicePixelRatioF() : 2.0;
}

} // namespace qm
