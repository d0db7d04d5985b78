#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

namespace qm {

// The desktop's notification centre as the services reach it: ask for leave to show notices with sound,
// hand a notice over, and hear which notice the user clicked. The process-wide centre stays
// silent (no leave, nothing shown) until the desktop layer installs one on the session's notification
// service. Main thread only.
class NotificationSystem : public QObject {
    Q_OBJECT
  public:
    // One notice, shown at once. A notice with a link can be clicked; the click hands the link back.
    struct Request {
        QString identifier; // new for every notice, so none replaces an earlier one
        QString title;
        QString body;
        bool sound = false; // the desktop's standard sound
        QUrl link;          // none (invalid): nothing to open
    };

    using QObject::QObject;

    // Whether notices with sound may be shown. May throw when the centre cannot be asked.
    virtual QCoro::Task<bool> requestAuthorization();
    // Hands the notice to the centre. May throw when it cannot be added.
    virtual QCoro::Task<void> add(Request request);

    // The process-wide centre.
    static NotificationSystem& shared();
    static void setShared(NotificationSystem* centre); // nullptr restores the silent one

  Q_SIGNALS:
    // The user clicked a notice that was added with this link.
    void activated(const QUrl& link);
};

} // namespace qm
