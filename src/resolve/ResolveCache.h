#pragma once

#include <QByteArray>
#include <QByteArrayView>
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
#include "platform/Files.h"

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
    std::optional<qint64> fileIdx;   // the file's place in its torrent, when the addon gives it apart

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
    // The streams are kept as the JSON text of their array (never an empty one): a slice of the file
    // they were read from, which stays in memory whole while an entry of it is left, or their own
    // encoding once stored. A full table is close to 100 MB of text and 2.4 times that as records; it is
    // read back whole at every start and written whole at every save, and only a few titles are asked
    // for in between.
    struct Entry {
        QByteArray text;
        qsizetype from = 0, length = 0; // the array within `text`
        double storedAt = 0;            // store date: seconds since 2001-01-01 UTC
        std::optional<int> schema;

        QByteArrayView streamsText() const { return QByteArrayView(text).sliced(from, length); }
        // The streams decoded; throws json::JsonError when the text does not hold them (the load checked
        // it, so this does not happen).
        std::vector<CachedStream> streams() const;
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

    // The file format, shared with the benchmark: the file's text in pieces, and joined.
    static FileContent encodeContent(const QHash<QString, Entry>& entries);
    static QByteArray encode(const QHash<QString, Entry>& entries);
    // Throws json::JsonError on any fault.
    static QHash<QString, Entry> decode(const QByteArray& bytes);

  private:
    // Reads and decodes the file, from any thread; a missing or undecodable file gives no entries.
    static QHash<QString, Entry> readFile(const QString& path, Clock& clock);
    void startLoading();
    void load();
    const Entry* entry(const QString& key);
    std::optional<std::vector<CachedStream>> streamsOf(const QString& key, bool freshOnly);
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
