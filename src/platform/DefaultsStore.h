#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>

namespace qm {

// The user-defaults store: typed key-value pairs kept in one JSON file per named suite
// ($XDG_CONFIG_HOME/Quillmoor/<suite>.json, mode 0600). JSON keeps what an INI file loses: a boolean
// stays a boolean, a number a number. Every change is written through atomically, so a crash leaves
// either the old or the new file. Safe to use from any thread.
//
// A typed getter gives nullopt when the key is absent or holds another kind of value; integers accept
// a whole double (a stored 3.0 reads as 3) and doubles accept integers.
class DefaultsStore : public std::enable_shared_from_this<DefaultsStore> {
  public:
    // The program's own settings suite, and the folder every suite lives in.
    static inline const QString kStandardSuite = QStringLiteral("settings");
    static QString configFolder();
    static QString suitePath(const QString& suite);

    // The process-wide store of a suite, opened on first use. Suites are separate files.
    static std::shared_ptr<DefaultsStore> suite(const QString& name);
    static std::shared_ptr<DefaultsStore> standard() { return suite(kStandardSuite); }
    // Wipes a suite: its file and, when it is open, its values.
    static void removeSuite(const QString& name);

    // A store on a file of its own (tests, or a caller that names the path). A file that is not a JSON
    // object, or that is there but cannot be read (a folder in its place), is kept aside as
    // "<file>.corrupt-<UTC time>" (0600; an earlier copy is never replaced) and the store starts empty.
    // A failed save is reported to StoreHealth and, for a store held by a shared_ptr, tried again on its
    // back-off.
    explicit DefaultsStore(QString filePath);

    QString filePath() const { return filePath_; }

    bool contains(const QString& key) const;
    QStringList keys() const;
    void remove(const QString& key);
    void clear();

    std::optional<bool> boolValue(const QString& key) const;
    std::optional<qint64> intValue(const QString& key) const;
    std::optional<double> doubleValue(const QString& key) const;
    std::optional<QString> stringValue(const QString& key) const;
    std::optional<QByteArray> bytesValue(const QString& key) const;
    // The stored JSON as is; Undefined when absent.
    QJsonValue jsonValue(const QString& key) const;

    // A setter never fails: the value is set in memory at once, and a file that cannot be written (a full
    // disk) is reported to StoreHealth and written again on its back-off and by the next change, like
    // every other store's.
    void setBool(const QString& key, bool value);
    void setInt(const QString& key, qint64 value);
    void setDouble(const QString& key, double value);
    void setString(const QString& key, const QString& value);
    void setBytes(const QString& key, const QByteArray& value);
    void setJson(const QString& key, const QJsonValue& value);

  private:
    void load();
    // Writes the values; a failure is reported and retried, never thrown.
    void saveLocked();

    QString filePath_;
    mutable std::mutex mutex_;
    QJsonObject values_;
};

} // namespace qm
