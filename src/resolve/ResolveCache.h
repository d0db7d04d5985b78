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
// Beside the streams, what Real-Debrid told of torrents (their files' real sizes, by info hash), which a
// later resolve judges a torrent's file by, in real-debrid-torrents.json in the same folder: read and
// written with the cache file.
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

    // A file of a torrent as Real-Debrid listed or served it.
    struct TorrentFile {
        qint64 id = 0; // its place in Real-Debrid's listing, from 1; 0 for a file known only by its name
        qint64 bytes = 0;
        QString path; // as listed ("/folder/name.mkv"), or the file's name as the addon gave it
        friend bool operator==(const TorrentFile&, const TorrentFile&) = default;
    };
    // What Real-Debrid told of one torrent: its whole listing, or the files it served one by one.
    struct KnownTorrent {
        std::vector<TorrentFile> files;
        bool whole = false; // Real-Debrid's whole listing, else only files known by their names
        double storedAt = 0;
        friend bool operator==(const KnownTorrent&, const KnownTorrent&) = default;
    };
    // A torrent's files never change, but the table is bounded: 30 days, 1000 torrents, 20000 files in all
    // (the oldest go first). A listing of more files, or of a path longer than 1024 characters, is not
    // kept whole.
    static constexpr int kTorrentSeconds = 30 * 86400;
    static constexpr int kMaxTorrents = 1000;
    static constexpr int kMaxTorrentFiles = 20000;
    static constexpr int kMaxListedFiles = 500;
    static constexpr int kMaxPathLength = 1024;
    using Torrents = QHash<QString, KnownTorrent>; // by info hash, 40 lower-case hexadecimal digits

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
    // Writes all entries now (in the background, atomically, owner-only), and what is known of torrents
    // when that changed.
    void flush();

    // What Real-Debrid told of the torrent of an info hash (any case), when it is younger than 30 days.
    std::optional<KnownTorrent> knownTorrent(const QString& infoHash);
    // Real-Debrid's whole listing of a torrent's files, in place of anything known of it before; false
    // (nothing kept) for a listing too long to keep or a hash that is none.
    bool rememberListing(const QString& infoHash, std::vector<TorrentFile> files);
    // The real size of one file of a torrent, under the name the addon gave it, unless its whole listing
    // is known already.
    void rememberFile(const QString& infoHash, const QString& name, qint64 bytes);
    int torrentCount();

    bool flushPending() const { return flushPending_; }
    int size();
    // Blocks until every write started so far has finished (tests, benchmarks).
    void waitForPendingWrites();

    // The file format, shared with the benchmark: the file's text in pieces, and joined.
    static FileContent encodeContent(const QHash<QString, Entry>& entries);
    static QByteArray encode(const QHash<QString, Entry>& entries);
    // Throws json::JsonError on any fault.
    static QHash<QString, Entry> decode(const QByteArray& bytes);
    // The torrents' file: a torrent that does not decode, or is no torrent's, is left out; throws
    // json::JsonError only for a text that is no JSON object. Nothing older than 30 days before `now`
    // (seconds since 2001) is kept, and no more than the bounds allow.
    static QByteArray encodeTorrents(const Torrents& torrents);
    static Torrents decodeTorrents(const QByteArray& bytes, double now);
    // The file of the torrents beside a cache file.
    static QString torrentsPath(const QString& cachePath);

  private:
    struct Tables {
        QHash<QString, Entry> entries;
        Torrents torrents;
    };
    // Reads and decodes both files, from any thread; a missing or undecodable file gives nothing.
    static Tables readFiles(const QString& path, Clock& clock);
    static QHash<QString, Entry> readFile(const QString& path, Clock& clock);
    void takeTables(Tables tables);
    void keepTorrentsBounded();
    void writeChanged();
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
    std::optional<QFuture<Tables>> loading_;
    Torrents torrents_;
    // Since the last write: a delayed write rewrites only the file whose table changed.
    bool entriesChanged_ = false;
    bool torrentsChanged_ = false;
    bool flushPending_ = false;
    CancelToken lifetime_;
    std::optional<QCoro::Task<void>> delayedFlush_; // kept, so the finished task is freed here
    std::unique_ptr<SerialFileWriter> writer_;
    std::unique_ptr<SerialFileWriter> torrentWriter_;
};

} // namespace qm
