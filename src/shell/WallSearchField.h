#pragma once

#include <QWidget>

#include "shell/SearchFieldModel.h"

class QLineEdit;

namespace qm::ui {
class SymbolButton;
}

namespace qm::shell {

// The toolbar's poster search: a magnifier (in the accent colour while the wall is filtered) that opens
// into a text field of 170 px; typing filters the wall at once. A click anywhere else in the program's
// windows, the field losing the keyboard, or another section closes it (the search stays); the
// magnifier of the open field and Escape close it and end the search. Thin over SearchFieldModel.
class WallSearchField : public QWidget {
    Q_OBJECT
  public:
    explicit WallSearchField(QWidget* parent = nullptr);
    ~WallSearchField() override;

    SearchFieldModel& model() { return model_; }
    QLineEdit* edit() const { return edit_; }
    ui::SymbolButton* magnifier() const { return magnifier_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void refresh();
    void watchClicks(bool watch);

    SearchFieldModel model_;
    ui::SymbolButton* magnifier_;
    QLineEdit* edit_;
    bool watching_ = false;
};

// The capsule in the wall's bottom-trailing corner naming the release dates of the posters in view;
// invisible until the wall reports them. Read by assistive technology as "Showing …".
class WallDateLabel : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kTextWidth = 132;

    explicit WallDateLabel(QWidget* parent = nullptr);

    void setDates(const QString& dates);
    const QString& dates() const { return dates_; }

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString dates_;
};

} // namespace qm::shell
