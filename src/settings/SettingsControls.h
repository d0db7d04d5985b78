#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace qm::settings {

// A switch drawn as a track with a knob (not a check box); its accessible name is the setting's name.
class Switch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {38, 22}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// The Settings window's row for one on/off setting: the name, its explanation under it (wrapping), and
// the switch at the trailing edge, centred against the two texts. It stores nothing: `toggled` reports
// the user's flip, setOn shows a value changed elsewhere.
class SettingToggle : public QWidget {
    Q_OBJECT
  public:
    SettingToggle(const QString& title, const QString& detail, bool on, QWidget* parent = nullptr);

    bool isOn() const;
    void setOn(bool on);
    Switch* control() const { return switch_; }

  Q_SIGNALS:
    void toggled(bool on);

  private:
    Switch* switch_;
};

// A thin capsule bar filled to a fraction (clamped to 0…1) in one colour, over a faint track.
class UsageBar : public QWidget {
    Q_OBJECT
  public:
    explicit UsageBar(QColor colour, QWidget* parent = nullptr);
    void setFraction(double fraction);
    double fraction() const { return fraction_; }
    QSize sizeHint() const override { return {120, 6}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor colour_;
    double fraction_ = 0;
};

// One card of the Connection tab: its title in the headline style over a rounded box on the control
// background, stroked with the separator colour; the content goes into `body()`.
class Card : public QWidget {
    Q_OBJECT
  public:
    explicit Card(const QString& title, QWidget* parent = nullptr);
    QVBoxLayout* body() const { return body_; }

  private:
    QVBoxLayout* body_;
};

// A label with a symbol before its text, the text wrapping.
QWidget* symbolLabel(QWidget*& iconOut, QLabel*& textOut, QWidget* parent = nullptr);

} // namespace qm::settings
