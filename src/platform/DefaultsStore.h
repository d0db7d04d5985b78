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
// stays a boolean, a number a number. Every change is written through atomically (before the call
// returns, or soon on a writer thread: see Write), so a crash leaves either the old or the new file. Safe
// to use from any thread.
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

    // How a change reaches the file. Now: it is written before the call returns. Soon: it is written on
    // the settings' writer thread, so a caller on the main thread never waits on the disk. Either way the
    // value is set in memory at once, the file is replaced whole (it holds every change made before the
    // one written, never an older state after a newer one), and a failed write is reported and retried
    // as below. A store not held by a shared_ptr, or with no application running (whose end waits for
    // the writes queued), writes every change Now.
    enum class Write { Now, Soon };

    bool contains(const QString& key) const;
    QStringList keys() const;
    void remove(const QString& key, Write write = Write::Now);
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
    void setBool(const QString& key, bool value, Write write = Write::Now);
    void setInt(const QString& key, qint64 value, Write write = Write::Now);
    void setDouble(const QString& key, double value, Write write = Write::Now);
    void setString(const QString& key, const QString& value, Write write = Write::Now);
    void setBytes(const QString& key, const QByteArray& value, Write write = Write::Now);
    void setJson(const QString& key, const QJsonValue& value, Write write = Write::Now);

    // Blocks until every change written Soon so far has been written, or its failure reported. Runs by
    // itself as the application ends, so a change made just before a quit is not lost.
    static void waitForWrites();

  private:
    void load();
    // After a change (mutex_ held): writes the values now, or has the writer thread write them soon.
    void changedLocked(Write write);
    // Writes the values as they were at `generation`, unless a newer state is on disk already; a failure
    // is reported and retried, never thrown. writeMutex_ held.
    void writeLocked(const QJsonObject& values, quint64 generation);
    void writeQueued();

    QString filePath_;
    mutable std::mutex mutex_; // the values; when both are held, taken before writeMutex_
    QJsonObject values_;
    quint64 generation_ = 0; // one more at every change
    bool writeQueued_ = false;
    std::mutex writeMutex_; // the file
    quint64 written_ = 0;   // the generation the file holds
};

} // namespace qm
