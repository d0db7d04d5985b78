#pragma once

#include <QAbstractButton>
#include <QString>

#include "ui/Animator.h"

namespace qm::ui {

// The walls' verb pill ("Add to Plex", "In Plex"…): the verb on glass in a capsule 32 px high, 14 px
// of padding each side, as wide as its text. A new verb cross-fades into the old one while the
// capsule's width follows, on one critically damped spring. The whole capsule is the button; for
// assistive technology the pill is one element named by its verb.
class PlexVerbPill : public QAbstractButton {
    Q_OBJECT
  public:
    static constexpr int kHeight = 32;
    static constexpr int kPadding = 14;
    static constexpr Spring kSpring{0.26, 1.0};

    explicit PlexVerbPill(const QString& text = QString(), QWidget* parent = nullptr);

    // Replaces the verb (animated).
    void setVerb(const QString& text);
    QString verb() const { return text(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  Q_SIGNALS:
    // The width follows a new verb over the spring: whoever places the pill by hand places it again.
    void sizeHintChanged();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int widthFor(const QString& text) const;

    QString previous_;
    Animator change_; // 0 = the previous verb, 1 = the current one
};

} // namespace qm::ui
