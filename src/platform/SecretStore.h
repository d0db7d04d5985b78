#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qm {

// Where the Plex token and the Real-Debrid key live: the desktop keyring where one answers, else a
// 0600 JSON file ($XDG_CONFIG_HOME/Quillmoor/secrets.json). Never in the settings file, never in a log.
// The API is synchronous because the settings are read at start, before anything awaits; values are
// cached after the first read, so only the first get of a name may wait on the keyring. The keyring is
// asked on the main thread; from another thread a change is cached at once and handed to the main
// thread, and a secret not read yet comes from the file.
class SecretStore {
  public:
    static inline const QString kPlexToken = QStringLiteral("plexToken");
    static inline const QString kRealDebridKey = QStringLiteral("realDebridKey");

    // A keyring. Each call answers Ok, NotFound (read only) or Unavailable (no keyring here, locked,
    // refused): Unavailable sends this and every later call of the process to the file.
    class Backend {
      public:
        enum class Status { Ok, NotFound, Unavailable };
        virtual ~Backend() = default;
        virtual Status read(const QString& name, QString* value) = 0;
        virtual Status write(const QString& name, const QString& value) = 0;
        virtual Status remove(const QString& name) = 0;
    };

    // The desktop keyring through QtKeychain (Secret Service over D-Bus). With no session bus it answers
    // Unavailable at once, without starting a D-Bus daemon.
    static std::unique_ptr<Backend> makeKeyringBackend();

    static QString defaultFilePath();

    // The process-wide store: keyring plus file, or the file alone when QM_NO_KEYRING is set or
    // QM_UITEST_HOME names a UI-test home (tests never touch a real keyring). Replaceable in tests.
    static SecretStore& shared();
    static void setShared(SecretStore* store); // nullptr restores the default

    // `keyring` may be null: the file alone.
    SecretStore(std::unique_ptr<Backend> keyring, QString filePath);
    ~SecretStore();
    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;

    // Empty values are not stored: setting one removes the secret. Throws FileError when the file
    // fallback cannot be written.
    std::optional<QString> get(const QString& name);
    void set(const QString& name, const QString& value);
    void remove(const QString& name);

    // True while the keyring answers; false once it failed (or when there is none).
    bool usesKeyring() const;

  private:
    static bool onKeyringThread();
    // Runs a keyring operation on the main thread, unless this store is gone by then.
    void onKeyringThreadLater(std::function<void()> operation);
    // The file's secrets; a file that is there but cannot be read or decoded is set aside (logged), and
    // reads as empty.
    QJsonObject readAllFromFile() const;
    std::optional<QString> readFile(const QString& name) const;
    // True when the file names the secret, with a value or with the null a removal left there.
    bool fileMentions(const QString& name) const;
    // A string stores the secret, null records its removal, undefined drops the entry.
    void writeFile(const QString& name, const QJsonValue& value);
    void dropKeyring();

    std::unique_ptr<Backend> keyring_;
    std::unique_ptr<Backend> droppedKeyring_;
    QString filePath_;
    // Recursive: a keyring call waits on a nested event loop, which may run another call of this store
    // on the same thread (a queued change from a worker, a coroutine reading another secret).
    mutable std::recursive_mutex mutex_;
    std::map<QString, std::optional<QString>> cache_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace qm
