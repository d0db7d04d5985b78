#pragma once

#include <QObject>

namespace qm {

// Tells when the computer has woken from sleep. The process-wide source stays silent until the desktop
// layer installs one that listens to the system (logind on the system bus); without a bus there are no
// wake events. Main thread only.
class SystemWake : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    // The process-wide source.
    static SystemWake& shared();
    static void setShared(SystemWake* source); // nullptr restores the silent one

  Q_SIGNALS:
    // The computer has just resumed from sleep.
    void woke();
};

} // namespace qm
