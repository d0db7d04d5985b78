#pragma once

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QObject>

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "platform/Cancel.h"

namespace qm {

class Clock;
class SerialFileWriter;

// One remembered addon stream.
struct CachedStream {
    std::optional<QString> name;
    std::optional<QString> title;
    std::optional<QString> url;
    std::optional<QString> filename;
    std::optional<qint64> bytes;
    std::optional<QString> infoHash;
    std::optional<QString> provider; // raw value of the provider kind that offered it

    friend bool operator==(const CachedStream&, const CachedStream&) = default;
};

// Per title, the streams the addons offered the last time they were asked, kept in
// resolve-cache.json. Streams younger than six hours (current format) are used instead of asking the
// addons again; streams of any age stand in when no addon answers. At most 2000 titles, oldest dropped;
// stores are written out at most once per two-second burst. Main thread only: every caller is a
// coroutine on the main thread, so the operations never interleave. The file (up to ~100 MB) is read
// and decoded on a worker: callers `co_await ready()` before their first use; an operation made before
// the read has finished waits for it.
class ResolveCache : public QObject {
    Q_OBJECT
  public:
    struct Entry {
        std::vector<CachedStream> streams; // never empty in memory
        double storedAt = 0;               // store date: seconds since 2001-01-01 UTC
        std::optional<int> schema;
    };

    static constexpr int kFreshSeconds = 21600;
    static constexpr int kSchema = 2;
    static constexpr int kMaxEntries = 2000;
    static constexpr int kFlushDelayMs = 2000;

    // `path` of the cache file; `clock` nullptr reads Clock::shared() on every use.
    explicit ResolveCache(QString path, Clock* clock = nullptr, QObject* parent = nullptr);
    ~ResolveCache() override;

    // The process-wide cache over resolve-cache.json in the data folder; its read starts at once.
    static ResolveCache& shared();

    // Returns once the file is read, reading it on a worker thread if nobody has started that yet.
    QCoro::Task<void> ready();

    // The streams when the entry is of the current format and younger than six hours.
    std::optional<std::vector<CachedStream>> freshStreams(const QString& key);
    // The streams whatever their age and format.
    std::optional<std::vector<CachedStream>> anyStreams(const QString& key);
    // Remembers the list under the key (an empty list forgets the key) and schedules a write.
    void store(std::vector<CachedStream> streams, const QString& key);
    // Writes all entries now (in the background, atomically, owner-only).
    void flush();

    bool flushPending() const { return flushPending_; }
    int size();
    // Blocks until every write started so far has finished (tests, benchmarks).
    void waitForPendingWrites();

    // The file format, shared with the benchmark.
    static QByteArray encode(const QHash<QString, Entry>& entries);
    // Throws json::JsonError on any fault.
    static QHash<QString, Entry> decode(const QByteArray& bytes);

  private:
    // Reads and decodes the file, from any thread; a missing or undecodable file gives no entries.
    static QHash<QString, Entry> readFile(const QString& path, Clock& clock);
    void startLoading();
    void load();
    const Entry* entry(const QString& key);
    void scheduleFlush();
    QDateTime now() const;

    QString path_;
    Clock* clock_;
    QHash<QString, Entry> entries_;
    bool loaded_ = false;
    std::optional<QFuture<QHash<QString, Entry>>> loading_;
    bool flushPending_ = false;
    CancelToken lifetime_;
    std::optional<QCoro::Task<void>> delayedFlush_; // kept, so the finished task is freed here
    std::unique_ptr<SerialFileWriter> writer_;
};

} // namespace qm
