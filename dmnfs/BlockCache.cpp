#include "BlockCache.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qm::dmnfs {

BlockCache::BlockCache(QString root, qint64 blockSize, std::function<void()> roomAgain,
                       std::function<void(const QByteArray& key)> sourceUnwritten)
    : root_(std::move(root)), blockSize_(blockSize), roomAgain_(std::move(roomAgain)),
      sourceUnwritten_(std::move(sourceUnwritten)) {
    QDir().mkpath(root_);
    diskThread_ = std::thread([this] { diskLoop(); });
}

BlockCache::~BlockCache() {
    {
        std::lock_guard lock(diskMutex_);
        stopping_ = true;
    }
    diskWake_.notify_all();
    diskThread_.join();
}

void BlockCache::enqueue(DiskJob job) {
    bool room = false;
    {
        std::lock_guard lock(diskMutex_);
        if (!job.data.isEmpty()) {
            job.ticket = ++nextTicket_;
            auto& slot = pending_[job.path];
            pendingBytes_ += job.data.size() - slot.second.size();
            slot = {job.ticket, job.data};
        } else if (auto it = pending_.find(job.path); it != pending_.end()) {
            const bool wasFull = diskFull();
            pendingBytes_ -= it->second.second.size();
            pending_.erase(it);
            room = wasFull && !diskFull();
        }
        diskJobs_.push_back(std::move(job));
    }
    diskWake_.notify_one();
    if (room && roomAgain_) roomAgain_();
}

namespace {

QByteArray folderOf(const QByteArray& path) {
    return path.left(path.lastIndexOf('/'));
}

QByteArray tempPathOf(const QByteArray& path) {
    return path + ".part";
}

// Writes a block's file whole or not at all: into a temporary file beside it, which the caller renames
// over it once written. Plain system calls: the disk thread must keep up with a fast source, block after
// block.
bool writeTempFile(const QByteArray& path, const QByteArray& data) {
    const QByteArray temp = tempPathOf(path);
    int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT && ::mkdir(folderOf(path).constData(), 0700) == 0)
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return ::close(fd) == 0 && done == data.size();
}

// A file's source record: the name in its folder (no block's, which are numbers), and its bounds. A
// validator longer than any a server sends is not kept: the blocks it tags are then dropped by a later
// run as blocks with no source.
const QString kSourceFile = QStringLiteral("source");
constexpr qsizetype kMaxValidatorBytes = 1024;
constexpr qint64 kMaxSourceFileBytes = 4096;

QString holdText(BlockCache::Hold hold) {
    return hold == BlockCache::Hold::Steady ? QStringLiteral("steady") : QStringLiteral("moving");
}

// The fields a validator is kept by, in the record's top level or in an entry of its "also".
void putName(QJsonObject& o, const QByteArray& validator, bool etag, const QByteArray& address,
             BlockCache::Hold hold) {
    o.insert(QStringLiteral("validator"), QString::fromLatin1(validator));
    o.insert(QStringLiteral("etag"), etag);
    o.insert(QStringLiteral("address"), QString::fromLatin1(address));
    if (hold != BlockCache::Hold::Noted) o.insert(QStringLiteral("held"), holdText(hold));
}

// The record's text, or nothing for a source that cannot be kept. Other validators of the same bytes are
// kept as far as the record stays within its bound, the latest first.
QByteArray encodeSource(const BlockCache::Source& s) {
    if (s.validator.size() > kMaxValidatorBytes) return {};
    QJsonObject o;
    putName(o, s.validator, s.etag, s.address, s.hold);
    o.insert(QStringLiteral("length"), s.length);
    QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
    QJsonArray also;
    for (const BlockCache::Name& name : s.also) {
        if (name.validator.isEmpty() || name.validator.size() > kMaxValidatorBytes) continue;
        QJsonObject entry;
        putName(entry, name.validator, name.etag, name.address, name.hold);
        also.append(entry);
        o.insert(QStringLiteral("also"), also);
        QByteArray longer = QJsonDocument(o).toJson(QJsonDocument::Compact);
        if (longer.size() > kMaxSourceFileBytes) break;
        text = std::move(longer);
    }
    return text;
}

// A validator's fields as a record holds them; nothing when one is missing or not of its form.
std::optional<BlockCache::Name> nameOf(const QJsonObject& o) {
    const QJsonValue validator = o.value(QStringLiteral("validator"));
    const QJsonValue etag = o.value(QStringLiteral("etag"));
    const QJsonValue address = o.value(QStringLiteral("address"));
    // Absent while the address has named the bytes once, and from the records of builds that did not tell.
    const QJsonValue held = o.value(QStringLiteral("held"));
    if (!validator.isString() || !etag.isBool() || !address.isString() ||
        !(held.isUndefined() || held == QStringLiteral("steady") || held == QStringLiteral("moving")))
        return std::nullopt;
    const auto latin1 = [](const QString& value) -> std::optional<QByteArray> {
        for (const QChar c : value)
            if (c.unicode() > 0xff) return std::nullopt;
        return value.toLatin1();
    };
    const std::optional<QByteArray> v = latin1(validator.toString());
    const std::optional<QByteArray> a = latin1(address.toString());
    if (!v || !a || v->size() > kMaxValidatorBytes || a->size() > 128) return std::nullopt;
    const BlockCache::Hold hold = held.isUndefined()                 ? BlockCache::Hold::Noted
                                  : held == QStringLiteral("steady") ? BlockCache::Hold::Steady
                                                                     : BlockCache::Hold::Moving;
    return BlockCache::Name{*v, etag.toBool(), *a, hold};
}

// The source a record names; nothing for one that is not whole and of the right form, whose blocks are
// then taken for blocks with no source. A record without "also" (an older build's) names one validator.
std::optional<BlockCache::Source> decodeSource(const QByteArray& text) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    const std::optional<BlockCache::Name> latest = nameOf(o);
    const QJsonValue length = o.value(QStringLiteral("length"));
    const QJsonValue also = o.value(QStringLiteral("also"));
    if (!latest || !length.isDouble() || !(also.isUndefined() || also.isArray())) return std::nullopt;
    const double n = length.toDouble();
    if (n < -1 || n > 9e15 || n != double(qint64(n))) return std::nullopt;
    BlockCache::Source source{latest->validator, latest->etag, latest->address, qint64(n), latest->hold, {}};
    for (const QJsonValue entry : also.toArray()) {
        const std::optional<BlockCache::Name> name =
            entry.isObject() ? nameOf(entry.toObject()) : std::nullopt;
        if (!name || name->validator.isEmpty()) return std::nullopt;
        source.also.push_back(*name);
    }
    return source;
}

} // namespace

void BlockCache::diskLoop() {
    for (;;) {
        DiskJob job;
        {
            std::unique_lock lock(diskMutex_);
            diskWake_.wait(lock, [&] { return stopping_ || !diskJobs_.empty(); });
            if (diskJobs_.empty()) return; // stopping, and everything is written
            job = std::move(diskJobs_.front());
            diskJobs_.pop_front();
            // A write whose file was removed since it was queued is not made at all: the blocks a lowered
            // budget evicted do not pass it on their way out.
            if (!job.data.isEmpty() && removedSince(job)) continue;
        }
        const QByteArray path = QFile::encodeName(job.path);
        if (job.data.isEmpty()) {
            ::unlink(path.constData());
            ::rmdir(folderOf(path).constData()); // fails while other blocks remain
            continue;
        }
        const bool written = writeTempFile(path, job.data);
        bool removed = false;
        bool placed = false;
        bool room = false;
        {
            // The file is put in place under the lock a removal takes, so once a block is removed its
            // file never appears: one being written then is left as its temporary file.
            std::lock_guard lock(diskMutex_);
            removed = removedSince(job);
            placed = !removed && written && ::rename(tempPathOf(path).constData(), path.constData()) == 0;
            auto it = pending_.find(job.path);
            if (it != pending_.end() && it->second.first == job.ticket) {
                const bool wasFull = diskFull();
                pendingBytes_ -= it->second.second.size();
                pending_.erase(it);
                room = wasFull && !diskFull();
            }
        }
        // A full disk costs the cache, never the read: the block is fetched again.
        if (!placed) ::unlink(tempPathOf(path).constData());
        if (!removed && !placed && !job.sourceOf.isEmpty() && sourceUnwritten_)
            sourceUnwritten_(job.sourceOf);
        if (room && roomAgain_) roomAgain_();
    }
}

bool BlockCache::removedSince(const DiskJob& job) const {
    return !pending_.contains(job.path);
}

QString BlockCache::pathOf(const QByteArray& key, qint64 index) const {
    return root_ + QLatin1Char('/') + QString::fromLatin1(key) + QLatin1Char('/') + QString::number(index);
}

QString BlockCache::sourcePathOf(const QByteArray& key) const {
    return root_ + QLatin1Char('/') + QString::fromLatin1(key) + QLatin1Char('/') + kSourceFile;
}

void BlockCache::scan() {
    struct Found {
        QByteArray key;
        qint64 index;
        qint64 bytes;
        qint64 mtime;
    };
    std::vector<Found> found;
    const QDir root(root_);
    for (const QFileInfo& dir : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray key = dir.fileName().toLatin1();
        if (key.size() != 40) continue; // not ours
        std::vector<Found> blocks;
        std::optional<Source> source;
        for (const QFileInfo& f : QDir(dir.filePath()).entryInfoList(QDir::Files)) {
            if (f.fileName() == kSourceFile) {
                QFile file(f.filePath());
                if (file.open(QIODevice::ReadOnly)) source = decodeSource(file.read(kMaxSourceFileBytes + 1));
                continue;
            }
            bool ok = false;
            const qint64 index = f.fileName().toLongLong(&ok);
            if (!ok) {
                QFile::remove(f.filePath()); // a block that was being written when the engine ended
                continue;
            }
            blocks.push_back({key, index, f.size(), f.lastModified().toMSecsSinceEpoch()});
        }
        if (source && !blocks.empty()) {
            sources_.insert(key, {*source, true});
            found.insert(found.end(), blocks.begin(), blocks.end());
            continue;
        }
        // Blocks with no source to check them by (a build that kept none wrote them, or the record cannot
        // be read) may be of bytes the source no longer has, and would be served before any answer could
        // tell: they go, before anything is served. So does the record of blocks that have all gone.
        for (const Found& b : blocks)
            enqueue({pathOf(key, b.index), QByteArray(), 0, {}});
        enqueue({sourcePathOf(key), QByteArray(), 0, {}});
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtime < b.mtime; });
    for (const Found& f : found) {
        Block b;
        b.bytes = f.bytes;
        b.seq = ++seq_;
        // After a restart the head of a file is block 0; the tail is not known until the size is, so
        // only the head keeps its protection.
        b.probe = f.index == 0;
        (b.probe ? probeOrder_ : plainOrder_)[b.seq] = {f.key, f.index};
        files_[f.key][f.index] = b;
        used_ += f.bytes;
    }
}

bool BlockCache::has(const QByteArray& key, qint64 index) const {
    return memoryIndex_.contains(Ref{key, index}) || onDisk(key, index);
}

bool BlockCache::onDisk(const QByteArray& key, qint64 index) const {
    auto it = files_.constFind(key);
    return it != files_.constEnd() && it->contains(index);
}

void BlockCache::use(const QByteArray& key, qint64 index, Block& b) {
    auto& order = b.probe ? probeOrder_ : plainOrder_;
    order.erase(b.seq);
    b.seq = ++seq_;
    order[b.seq] = {key, index};
}

void BlockCache::remember(const QByteArray& key, qint64 index, const QByteArray& data) {
    const Ref ref{key, index};
    if (auto it = memoryIndex_.find(ref); it != memoryIndex_.end()) {
        memoryBytes_ -= (*it)->second.size();
        memory_.erase(*it);
        memoryIndex_.erase(it);
    }
    memory_.emplace_front(ref, data);
    memoryIndex_.insert(ref, memory_.begin());
    memoryBytes_ += data.size();
    while (memoryBytes_ > kMemoryBytes && memory_.size() > 1) {
        memoryBytes_ -= memory_.back().second.size();
        memoryIndex_.remove(memory_.back().first);
        memory_.pop_back();
    }
}

std::optional<QByteArray> BlockCache::read(const QByteArray& key, qint64 index) {
    const Ref ref{key, index};
    if (auto it = memoryIndex_.find(ref); it != memoryIndex_.end()) {
        memory_.splice(memory_.begin(), memory_, *it);
        auto f = files_.find(key);
        if (f != files_.end()) {
            auto b = f->find(index);
            if (b != f->end()) use(key, index, *b);
        }
        return memory_.front().second;
    }
    auto f = files_.find(key);
    if (f == files_.end()) return std::nullopt;
    auto b = f->find(index);
    if (b == f->end()) return std::nullopt;
    const QString path = pathOf(key, index);
    QByteArray data;
    {
        std::lock_guard lock(diskMutex_);
        if (auto p = pending_.find(path); p != pending_.end()) data = p->second.second;
    }
    if (data.isNull()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            remove(key, index);
            return std::nullopt;
        }
        data = file.readAll();
    }
    if (data.size() != b->bytes) {
        remove(key, index);
        return std::nullopt;
    }
    use(key, index, *b);
    remember(key, index, data);
    return data;
}

qint64 BlockCache::store(const QByteArray& key, qint64 index, const QByteArray& data, bool probe,
                         const Protected& isProtected) {
    remember(key, index, data);
    if (onDisk(key, index)) remove(key, index);
    if (data.size() > budget_) return 0; // no room whatever goes: memory only
    // A source faster than the disk: what comes while the disk is behind is kept in memory only (and
    // fetched again if it is asked once it has left), so a fast reader is never held to the disk's
    // pace. A file's head and tail, which every analysis reads again, still wait their turn.
    if (!probe && diskBehind()) return 0;
    const qint64 freed = makeRoom(data.size(), isProtected);
    // The source the block is of reaches the disk before the block does.
    if (auto noted = sources_.find(key); noted != sources_.end() && !noted->written) writeSource(key, *noted);
    enqueue({pathOf(key, index), data, 0, {}});
    Block b;
    b.bytes = data.size();
    b.seq = ++seq_;
    b.probe = probe;
    (probe ? probeOrder_ : plainOrder_)[b.seq] = {key, index};
    files_[key][index] = b;
    used_ += b.bytes;
    return freed;
}

void BlockCache::touchFile(const QByteArray& key) {
    auto f = files_.find(key);
    if (f == files_.end()) return;
    for (auto b = f->begin(); b != f->end(); ++b)
        use(key, b.key(), b.value());
}

void BlockCache::remove(const QByteArray& key, qint64 index) {
    auto f = files_.find(key);
    if (f == files_.end()) return;
    auto b = f->find(index);
    if (b == f->end()) return;
    (b->probe ? probeOrder_ : plainOrder_).erase(b->seq);
    used_ -= b->bytes;
    f->erase(b);
    enqueue({pathOf(key, index), QByteArray(), 0, {}});
    if (!f->isEmpty()) return;
    files_.erase(f);
    // No block of the file left on disk: its source goes with the last, and is written again before
    // the next one.
    enqueue({sourcePathOf(key), QByteArray(), 0, {}});
    if (auto noted = sources_.find(key); noted != sources_.end()) noted->written = false;
}

bool BlockCache::holdsFile(const QByteArray& key) const {
    return files_.contains(key) || std::any_of(memory_.begin(), memory_.end(),
                                               [&](const auto& block) { return block.first.first == key; });
}

std::vector<qint64> BlockCache::blocksOf(const QByteArray& key) const {
    std::vector<qint64> out;
    if (const auto f = files_.constFind(key); f != files_.constEnd()) out.assign(f->keyBegin(), f->keyEnd());
    for (const auto& [ref, bytes] : memory_)
        if (ref.first == key) out.push_back(ref.second);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void BlockCache::dropFile(const QByteArray& key) {
    // Its blocks on disk, and those kept in memory only (no room for them, or the disk behind).
    if (const auto f = files_.constFind(key); f != files_.constEnd()) {
        const QList<qint64> indexes = f->keys();
        for (qint64 i : indexes)
            remove(key, i);
    }
    for (auto it = memory_.begin(); it != memory_.end();) {
        if (it->first.first != key) {
            ++it;
            continue;
        }
        memoryBytes_ -= it->second.size();
        memoryIndex_.remove(it->first);
        it = memory_.erase(it);
    }
    sources_.remove(key);
}

std::optional<BlockCache::Source> BlockCache::source(const QByteArray& key) const {
    const auto noted = sources_.constFind(key);
    if (noted == sources_.constEnd()) return std::nullopt;
    return noted->source;
}

void BlockCache::noteSource(const QByteArray& key, const Source& source) {
    if (auto noted = sources_.constFind(key); noted != sources_.constEnd() && noted->source == source) return;
    Noted& noted = sources_[key];
    noted = {source, false};
    if (files_.contains(key)) writeSource(key, noted);
}

void BlockCache::writeSource(const QByteArray& key, Noted& noted) {
    // A source that cannot be kept leaves none on disk: the blocks it tags are not vouched for by an
    // older one.
    const QByteArray text = encodeSource(noted.source);
    enqueue({sourcePathOf(key), text, 0, text.isEmpty() ? QByteArray() : key});
    noted.written = true;
}

qint64 BlockCache::evictFrom(std::map<quint64, Ref>& order, qint64 room, bool probe,
                             const Protected& isProtected) {
    qint64 freed = 0;
    auto it = order.begin();
    while (used_ + room > budget_ && it != order.end()) {
        const Ref ref = it->second;
        ++it;
        if (isProtected && isProtected(ref.first, ref.second, probe)) continue;
        const qint64 before = used_;
        remove(ref.first, ref.second);
        freed += before - used_;
    }
    return freed;
}

qint64 BlockCache::makeRoom(qint64 room, const Protected& isProtected) {
    qint64 freed = 0;
    for (const Protected& guard : {isProtected, Protected()})
        for (const bool probe : {false, true})
            if (used_ + room > budget_)
                freed += evictFrom(probe ? probeOrder_ : plainOrder_, room, probe, guard);
    return freed;
}

qint64 BlockCache::evict(const Protected& isProtected) {
    return makeRoom(0, isProtected);
}

} // namespace qm::dmnfs
