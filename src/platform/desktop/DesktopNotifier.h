#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace qm {

// Desktop notices through the freedesktop notification service on the session bus. Silent where there
// is no bus or no service: a notice is a courtesy, never a failure.
class DesktopNotifier : public QObject {
    Q_OBJECT
  public:
    struct Notice {
        QString title;
        QString body;
        QUrl link;         // offered as the notice's default action
        bool sound = true; // the desktop's standard message sound
    };

    // The user's session bus when there is one.
    explicit DesktopNotifier(QObject* parent = nullptr);
    // A given bus (tests run a private one); nullopt: silent.
    explicit DesktopNotifier(std::optional<QDBusConnection> bus, QObject* parent = nullptr);

    bool isAvailable() const { return bus_.has_value(); }
    // Sends without waiting for the desktop's answer.
    void show(const Notice& notice);
    // Shown notices with a link that can still be clicked.
    int trackedNotices() const { return int(links_.size()); }

  Q_SIGNALS:
    // The user clicked a notice that carries a link; the caller opens it (through the UrlOpener).
    void linkActivated(const QUrl& link);

  private Q_SLOTS:
    void onActionInvoked(uint id, const QString& action);
    void onClosed(uint id, uint reason);

  private:
    void listen();

    std::optional<QDBusConnection> bus_;
    QHash<uint, QUrl> links_;
};

} // namespace qm
