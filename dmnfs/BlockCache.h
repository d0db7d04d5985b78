#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace qm::dmnfs {

// The disk cache in `probe-cache`: one file per block of a served file, under a byte budget, evicted
// least recently used first. Blocks that a media server's first analysis reads (a file's head and
// tail) are evicted only after every other block. A few recent blocks also stay in memory, so that
// small reads of one block and a budget smaller than what is being read still work.
class BlockCache {
  public:
    BlockCache(QString root, qint64 blockSize);
    ~BlockCache(); // finishes the writes still queued
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    // Registers the blocks an earlier run left, oldest first by modification time.
    void scan();

    qint64 blockSize() const { return blockSize_; }
    qint64 used() const { return used_; }
    qint64 budget() const { return budget_; }
    void setBudget(qint64 bytes) { budget_ = bytes; }

    bool has(const QByteArray& key, qint64 index) const;
    // The block's bytes (and a use for the LRU order); nothing when it is not cached or unreadable.
    std::optional<QByteArray> read(const QByteArray& key, qint64 index);
    void store(const QByteArray& key, qint64 index, const QByteArray& data, bool probe);
    // Marks every block of a file as just used.
    void touchFile(const QByteArray& key);
    // Drops every block of a file (its content changed).
    void dropFile(const QByteArray& key);

    // Evicts until the budget holds, never a block of a pinned file. Returns the bytes freed.
    qint64 evict(const std::function<bool(const QByteArray& key)>& pinned);

  private:
    struct Block {
        qint64 bytes = 0;
        quint64 seq = 0;
        bool probe = false;
    };
    using Ref = std::pair<QByteArray, qint64>;
    QString pathOf(const QByteArray& key, qint64 index) const;
    void use(const QByteArray& key, qint64 index, Block& b);
    void remove(const QByteArray& key, qint64 index);
    void remember(const QByteArray& key, qint64 index, const QByteArray& data);
    qint64 evictFrom(std::map<quint64, Ref>& order, const std::function<bool(const QByteArray&)>& pinned);

    QString root_;
    qint64 blockSize_;
    qint64 budget_ = 32LL * 1000 * 1000 * 1000;
    qint64 used_ = 0;
    quint64 seq_ = 0;
    QHash<QByteArray, QHash<qint64, Block>> files_;
    std::map<quint64, Ref> plainOrder_;
    std::map<quint64, Ref> probeOrder_;

    // In-memory copies of the most recent blocks.
    static constexpr int kMemoryBlocks = 24;
    std::list<std::pair<Ref, QByteArray>> memory_;

    // Files are written and removed on a thread of their own, in order, so a slow disk never holds up
    // the engine's loop; a block stays readable from `pending_` until its file is written.
    struct DiskJob {
        QString path;
        QByteArray data; // empty: remove the file (and its folder when that is left empty)
        quint64 ticket = 0;
    };
    void diskLoop();
    void enqueue(DiskJob job);
    static constexpr qint64 kMaxPendingBytes = 96LL << 20;
    std::mutex diskMutex_;
    std::condition_variable diskWake_;
    std::condition_variable diskDrained_;
    std::deque<DiskJob> diskJobs_;
    std::map<QString, std::pair<quint64, QByteArray>> pending_; // by path: ticket and bytes
    qint64 pendingBytes_ = 0;
    quint64 nextTicket_ = 0;
    bool stopping_ = false;
    std::thread diskThread_;
};

} // namespace qm::dmnfs
