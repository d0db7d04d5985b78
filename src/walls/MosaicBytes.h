#pragma once

#include <QByteArray>
#include <QImage>

#include <memory>

namespace qm {

// An immutable, shared buffer of poster pixels that travels from the bake queue to the engine without
// being copied: it keeps its owner (a byte array or a decoded image) alive for as long as it is held.
class MosaicBytes {
  public:
    MosaicBytes() = default;
    explicit MosaicBytes(QByteArray bytes) {
        auto owner = std::make_shared<const QByteArray>(std::move(bytes));
        data_ = reinterpret_cast<const uchar*>(owner->constData());
        size_ = owner->size();
        owner_ = std::move(owner);
    }
    // The image's own pixel memory, all its rows.
    explicit MosaicBytes(QImage image) {
        auto owner = std::make_shared<const QImage>(std::move(image));
        data_ = owner->constBits();
        size_ = owner->sizeInBytes();
        owner_ = std::move(owner);
    }

    const uchar* data() const { return data_; }
    qsizetype size() const { return size_; }
    bool isEmpty() const { return size_ == 0; }

  private:
    std::shared_ptr<const void> owner_;
    const uchar* data_ = nullptr;
    qsizetype size_ = 0;
};

} // namespace qm
