#pragma once

#include <QObject>

namespace qm::ui {

// Tells the poster walls that prefetched posters have arrived: any number of arrivals before the main
// thread's next turn make one step of `generation`, so each wall redraws once. Main thread.
class PosterArrivals : public QObject {
    Q_OBJECT
  public:
    static PosterArrivals& shared();

    int generation() const { return generation_; }
    void arrived();

  Q_SIGNALS:
    void generationChanged(int generation);

  private:
    int generation_ = 0;
    bool scheduled_ = false;
};

} // namespace qm::ui
