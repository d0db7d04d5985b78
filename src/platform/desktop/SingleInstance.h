#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace qm {

// Keeps one running copy per user. The first copy listens on a local socket; a later copy finds it,
// asks it to come to the front, and is told to quit.
class SingleInstance : public QObject {
    Q_OBJECT
  public:
    // `name` identifies the program (tests pass a unique one); the user id is added to it.
    explicit SingleInstance(const QString& name = QStringLiteral("Quillmoor"), QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this is the first copy (it now listens); false when another copy answered and was asked
    // to activate. A socket left by a crashed copy is cleared and taken over.
    bool claim();
    bool isPrimary() const { return server_.isListening(); }
    QString socketName() const { return name_; }

  Q_SIGNALS:
    // Another copy started and asked this one to come to the front.
    void activationRequested();

  private:
    void acceptConnections();

    QString name_;
    QLocalServer server_;
};

} // namespace qm
