#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace qm {

class FileLock;

// Keeps one running copy per user. The first copy takes a lock file in the user's runtime folder and
// holds it for its life, then listens on a local socket; a later copy finds the lock taken, asks the
// holder over the socket to come to the front, and is told to quit. The lock decides, so two copies
// started at the same moment never both win; a copy that crashed leaves neither lock nor owner behind.
class SingleInstance : public QObject {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds kWaitForFirstCopy{5000};

    // `name` identifies the program (tests pass a unique one); the user id is added to it.
    explicit SingleInstance(const QString& name = QStringLiteral("Quillmoor"), QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this is the first copy (it now holds the lock and listens). False when another copy holds
    // the lock; that copy is asked to activate as soon as it listens, waiting at most `waitForFirst` for it
    // (it may have taken the lock a moment ago). A socket left by a crashed copy is cleared and taken over.
    bool claim(std::chrono::milliseconds waitForFirst = kWaitForFirstCopy);
    bool isPrimary() const { return lock_ != nullptr; }
    // Both in the user's runtime folder.
    QString socketName() const;
    QString lockPath() const;

  Q_SIGNALS:
    // Another copy started and asked this one to come to the front.
    void activationRequested();

  private:
    QString runtimePath(const char* suffix) const;
    void acceptConnections();
    bool askFirstCopyToActivate(std::chrono::milliseconds wait);

    QString name_;
    QLocalServer server_;
    std::unique_ptr<FileLock> lock_;
};

} // namespace qm
