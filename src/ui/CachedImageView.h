#pragma once

#include <QImage>
#include <QSize>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

#include "platform/Tasks.h"

namespace qm::ui {

// A picture from the image loader at a fixed drawn size, filling its frame (proportions kept, edges
// cut) with rounded corners. A cached picture shows at once, on the first frame; otherwise the
// placeholder shows until the load brings one. A new address keeps the old picture until the new one
// has arrived (and keeps it when none comes). Main thread.
class CachedImageView : public QWidget {
    Q_OBJECT
  public:
    using Placeholder = std::function<void(QPainter&, const QRectF&)>;

    explicit CachedImageView(QSize targetSize, QWidget* parent = nullptr);
    ~CachedImageView() override;

    void setUrl(std::optional<QUrl> url);
    std::optional<QUrl> url() const { return url_; }
    void setPlaceholder(Placeholder placeholder);
    void setCornerRadius(double radius);
    // The picture shown (null while the placeholder shows).
    QImage image() const { return image_; }
    QString key() const;

    QSize sizeHint() const override { return targetSize_; }

  Q_SIGNALS:
    void imageChanged();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void takeFromCache();
    void startLoad();

    QSize targetSize_;
    std::optional<QUrl> url_;
    QImage image_;
    QString loadedKey_;
    Placeholder placeholder_;
    double cornerRadius_ = 0;
    TaskHandle loadTask_;
};

} // namespace qm::ui
