#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qm::dmnfs {

// The disk cache in `probe-cache`: one file per block of a served file, under a byte budget that holds
// at every write: room is made before a block is written, and a block that cannot have room (a budget
// smaller than it, or none at all) is kept in memory only. Blocks go least recently used first, those
// the caller protects (around its readers, the heads and tails of files in use) only after the rest,
// and of each kind blocks that a media server's first analysis reads (a file's head and tail) last.
// The most recent blocks (up to kMemoryBytes) also stay in memory, so that reads of what was just
// fetched never touch the disk, and a budget smaller than what is being read still works.
// Beside a file's blocks on disk lies what its source said of their bytes (`source` in its folder), so
// that a later run can tell whether the source still has them.
class BlockCache {
  public:
    // How an address held to a validator that named a file's bytes: named once so far (or not told, in
    // an older build's record); named again in a later answer; or at an address that names each answer
    // anew, where only the bytes can tell.
    enum class Hold { Noted, Steady, Moving };
    // Another validator that named the same bytes (a server of its own behind the address, a mirror).
    struct Name {
        QByteArray validator;
        bool etag = false;
        QByteArray address;
        Hold hold = Hold::Noted;
        bool operator==(const Name&) const = default;
    };
    // What the source of a file said of the bytes its blocks hold: its latest validator (a strong ETag,
    // else the Last-Modified; empty when it gave neither), the address that gave it, as a digest (no link
    // or key reaches the disk), its whole length (-1 when not given), how that address held to it, and
    // the other validators that named the same bytes, the latest first.
    struct Source {
        QByteArray validator;
        bool etag = false;
        QByteArray address;
        qint64 length = -1;
        Hold hold = Hold::Noted;
        std::vector<Name> also = {};
        bool operator==(const Source&) const = default;
    };

    // `roomAgain` runs on the disk thread when the disk has caught up after diskFull();
    // `sourceUnwritten` there too, with the file's key, when its source could not be written (the
    // record it had stays, or it has none).
    BlockCache(QString root, qint64 blockSize, std::function<void()> roomAgain = {},
               std::function<void(const QByteArray& key)> sourceUnwritten = {});
    ~BlockCache(); // finishes the writes still queued
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    // Registers the blocks an earlier run left, oldest first by modification time, with the source each
    // file's blocks are of; blocks with none (an older build's, or an unreadable record) are removed.
    void scan();

    qint64 blockSize() const { return blockSize_; }
    qint64 used() const { return used_; }
    qint64 budget() const { return budget_; }
    void setBudget(qint64 bytes) { budget_ = bytes; }

    // Whether the block is held, on disk or in memory.
    bool has(const QByteArray& key, qint64 index) const;
    // Whether the block is in the disk cache.
    bool onDisk(const QByteArray& key, qint64 index) const;
    // The block's bytes (and a use for the LRU order); nothing when it is not cached or unreadable.
    std::optional<QByteArray> read(const QByteArray& key, qint64 index);
    // Whether a block is protected, for the order of eviction.
    using Protected = std::function<bool(const QByteArray& key, qint64 index, bool probe)>;
    // Keeps a block: in memory at once, on disk once the disk thread has written it (it is read from
    // memory until then), after older blocks made room for it under the budget. Never waits for the
    // disk: while the disk is behind (diskBehind) a block other than a head or tail block is kept in
    // memory only, and the caller holds back what it fetches once the disk is further behind still
    // (diskFull). Returns the bytes evicted for it.
    qint64 store(const QByteArray& key, qint64 index, const QByteArray& data, bool probe,
                 const Protected& isProtected);
    // Whether the disk is kMaxPendingBytes behind (blocks are kept in memory only), or twice that (fetch
    // nothing more until `roomAgain`).
    bool diskBehind() const { return pendingBytes_.load() >= kMaxPendingBytes; }
    bool diskFull() const { return pendingBytes_.load() >= 2 * kMaxPendingBytes; }
    // Whether any block of a file is held, on disk or in memory.
    bool holdsFile(const QByteArray& key) const;
    // The blocks of a file held, on disk or in memory, in order.
    std::vector<qint64> blocksOf(const QByteArray& key) const;
    // Marks every block of a file as just used.
    void touchFile(const QByteArray& key);
    // Drops every block of a file (its content changed), and the source they were of.
    void dropFile(const QByteArray& key);

    // The source a file's blocks are of, as this run or an earlier one noted it.
    std::optional<Source> source(const QByteArray& key) const;
    // Notes the source of the file's blocks held now and stored from here on. While any of them is on
    // disk it is written beside them, whole or not at all, before any block stored after it.
    void noteSource(const QByteArray& key, const Source& source);

    // Evicts until the budget holds (after a budget was lowered). Returns the bytes freed.
    qint64 evict(const Protected& isProtected);

  private:
    struct Block {
        qint64 bytes = 0;
        quint64 seq = 0;
        bool probe = false;
    };
    using Ref = std::pair<QByteArray, qint64>;
    QString pathOf(const QByteArray& key, qint64 index) const;
    QString sourcePathOf(const QByteArray& key) const;
    // A file's source as noted, and whether the disk has it (a record, or none for one too long to keep).
    struct Noted {
        Source source;
        bool written = false;
    };
    void writeSource(const QByteArray& key, Noted& noted);
    void use(const QByteArray& key, qint64 index, Block& b);
    void remove(const QByteArray& key, qint64 index);
    void remember(const QByteArray& key, qint64 index, const QByteArray& data);
    // Evicts until `room` more bytes fit the budget: unprotected blocks, then protected ones, each
    // ordinary before head and tail, oldest first.
    qint64 makeRoom(qint64 room, const Protected& isProtected);
    qint64 evictFrom(std::map<quint64, Ref>& order, qint64 room, bool probe, const Protected& isProtected);

    QString root_;
    qint64 blockSize_;
    qint64 budget_ = 32LL * 1000 * 1000 * 1000;
    qint64 used_ = 0;
    quint64 seq_ = 0;
    QHash<QByteArray, QHash<qint64, Block>> files_;
    std::map<quint64, Ref> plainOrder_;
    std::map<quint64, Ref> probeOrder_;
    QHash<QByteArray, Noted> sources_;

    // In-memory copies of the most recent blocks, newest first.
    static constexpr qint64 kMemoryBytes = 64LL << 20;
    std::list<std::pair<Ref, QByteArray>> memory_;
    QHash<Ref, std::list<std::pair<Ref, QByteArray>>::iterator> memoryIndex_;
    qint64 memoryBytes_ = 0;

    // Files are written and removed on a thread of their own, in order, so a slow disk never holds up
    // the engine's loop; a block stays readable from `pending_` until its file is written.
    struct DiskJob {
        QString path;
        QByteArray data; // empty: remove the file (and its folder when that is left empty)
        quint64 ticket = 0;
        QByteArray sourceOf; // the key whose source this writes
    };
    void diskLoop();
    // Whether the file a queued write is of was removed after it (and not written anew). Under
    // diskMutex_.
    bool removedSince(const DiskJob& job) const;
    void enqueue(DiskJob job);
    static constexpr qint64 kMaxPendingBytes = 96LL << 20;
    std::function<void()> roomAgain_;
    std::function<void(const QByteArray&)> sourceUnwritten_;
    std::mutex diskMutex_;
    std::condition_variable diskWake_;
    std::deque<DiskJob> diskJobs_;
    std::map<QString, std::pair<quint64, QByteArray>> pending_; // by path: ticket and bytes
    std::atomic<qint64> pendingBytes_{0};                       // changed under diskMutex_
    quint64 nextTicket_ = 0;
    bool stopping_ = false;
    std::thread diskThread_;
};

} // namespace qm::dmnfs
