#include "Engine.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <sys/resource.h>

#include "LocalFile.h"
#include "platform/Clock.h"

namespace qm::dmnfs {

namespace {
constexpr quint64 kRootId = 1;
constexpr qint64 kHeadBlocks = 4;
constexpr qint64 kTailBlocks = 2;
} // namespace

QString EngineOptions::dataFolder() const {
    const QString config = QFileInfo(configPath).absolutePath();
    if (mountPath.isEmpty()) return config;
    const QString mountParent = QFileInfo(QFileInfo(mountPath).absoluteFilePath()).path();
    return config.startsWith(mountParent + QLatin1Char('/')) ? mountParent : config;
}

Engine::Engine(EngineOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), log_(options_.logPath),
      dataFolder_(options_.dataFolder()) {
    const QString cacheRoot = QFileInfo(options_.configPath).absolutePath() + QStringLiteral("/probe-cache");
    cache_ = std::make_unique<BlockCache>(
        cacheRoot, options_.blockSize,
        [this] {
            QMetaObject::invokeMethod(
                this, [this] { wakeDiskWaiters(); }, Qt::QueuedConnection);
        },
        [this](const QByteArray& key) {
            QMetaObject::invokeMethod(
                this,
                [this, key] {
                    QStringList names;
                    for (const FilePtr& f : std::as_const(order_))
                        if (f->key == key) names.append(f->entry.name);
                    log(QStringLiteral(
                            "cache: could not write the validator of the blocks of %1 (a later run "
                            "checks them by the one written before, or drops them)")
                            .arg(names.isEmpty() ? QString::fromLatin1(key)
                                                 : names.join(QStringLiteral(", "))));
                },
                Qt::QueuedConnection);
        });
    // A few blocks ahead: enough for a burst of first reads of new files, little beside the memory cache.
    blockBuffers_ = std::make_unique<ReadyBuffers>(options_.blockSize, 4);
}

Engine::~Engine() = default;

void Engine::log(const QString& line) {
    log_.write(line);
}

QCoro::Task<void> Engine::flushLogEveryMinute() {
    QPointer<Engine> self(this);
    const CancelToken lifetime = lifetime_;
    while (self) {
        try {
            co_await Clock::shared().sleep(Millis(EngineLog::kRepeatWindowMs), lifetime);
        } catch (const Cancelled&) {
            co_return; // stopping: the log is flushed as the engine goes
        }
        if (!self) co_return;
        if (evictedBytes_ > 0)
            log(QStringLiteral("cache: evicted %1 bytes in the last minute to stay within %2 bytes")
                    .arg(std::exchange(evictedBytes_, 0))
                    .arg(cache_->budget()));
        log_.flush();
    }
}

void Engine::stop() {
    if (stopping_) return;
    stopping_ = true;
    log(QStringLiteral("stopping"));
    warmQueue_ = {};
    sizeQueue_ = {};
    expected_.clear();
    lifetime_.cancel();
    control_.reset(); // its connections and their time limits go with it
    // Every request in flight ends now; the readers and resolvers find `stopping_` and start no other.
    for (HttpConnectionPool* network : {&network_, &demandNetwork_, &checkNetwork_})
        for (HttpReply* reply : network->findChildren<HttpReply*>())
            reply->abort();
    // Every wait ends: blocks on their way, turns for a connection, held lookups, re-resolutions.
    for (const auto& blocks : std::as_const(inFlight_))
        for (const Pending& pending : blocks)
            pending.done->set();
    for (const FilePtr& f : std::as_const(order_))
        for (auto& waiters : f->requestWaiters)
            for (const EventPtr& turn : std::exchange(waiters, {}))
                turn->set();
    for (const EventPtr& event : std::exchange(reloadWaiters_, {}))
        event->set();
    for (const FilePtr& f : std::as_const(order_))
        if (f->resolving) f->resolving->set();
    wakeDiskWaiters();
}

void Engine::wakeDiskWaiters() {
    if (EventPtr room = std::exchange(diskRoom_, nullptr)) room->set();
}

qint64 Engine::nowMs() const {
    return Clock::shared().monotonic().count();
}

bool Engine::start() {
    log(QStringLiteral("dmnfs %1 starting (pid %2)")
            .arg(options_.version)
            .arg(QCoreApplication::applicationPid()));
    flushLogEveryMinute();
    cache_->scan();
    loadInitial();

    rpc_ = std::make_unique<RpcServer>(
        [this](QPointer<RpcConnection> c, QByteArray record) { handleRpc(std::move(c), std::move(record)); },
        &Engine::waitingCost, [this](const QString& line) { log(line); }, nfsConnectionLimit());
    // Loopback only, whatever host the command line names: the export has no access control.
    if (!rpc_->listen(QHostAddress::LocalHost, options_.nfsPort)) {
        log(QStringLiteral("nfs: cannot listen on port %1: %2")
                .arg(options_.nfsPort)
                .arg(rpc_->errorString()));
        return false;
    }
    nfsServing_ = true;
    log(QStringLiteral("nfs listening on 127.0.0.1:%1 (at most %2 connections)")
            .arg(rpc_->port())
            .arg(nfsConnectionLimit()));

    control_ =
        std::make_unique<ControlServer>([this](const ControlServer::Request& r) { return screenControl(r); },
                                        [this](const ControlServer::Request& r) { return handleControl(r); },
                                        options_.controlLimits, [this](const QString& line) { log(line); });
    if (!control_->listen(QHostAddress::LocalHost, options_.controlPort)) {
        log(QStringLiteral("control: cannot listen on port %1: %2")
                .arg(options_.controlPort)
                .arg(control_->errorString()));
        return false;
    }
    log(QStringLiteral("control listening on 127.0.0.1:%1").arg(control_->port()));
    return true;
}

int Engine::nfsConnectionLimit() {
    // Each NFS connection holds two descriptors (its socket and the answer writer's duplicate of it), a
    // control connection one; the rest of the engine (cache files, source connections, the event loop's
    // own) keeps a reserve, so that no flood of connections leaves it without a descriptor.
    constexpr qint64 kReserve = 256;
    rlimit files{};
    const qint64 limit = getrlimit(RLIMIT_NOFILE, &files) != 0 ? 1024
                         : files.rlim_cur == RLIM_INFINITY     ? qint64(1) << 20
                                                               : qint64(files.rlim_cur);
    return int(std::clamp<qint64>((limit - kReserve - ControlServer::kMaxConnections) / 2, 8, 1024));
}

void Engine::loadInitial() {
    QString error;
    reload(&error);
    if (!error.isEmpty()) log(QStringLiteral("entries not loaded: ") + error);
}

quint64 Engine::idOfPath(const QString& path) {
    if (path.isEmpty()) return kRootId;
    const QByteArray h = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha1);
    quint64 id = qFromBigEndian<quint64>(h.constData()) & 0x7fffffffffffffffULL;
    if (id <= kRootId) id += 2;
    return id;
}

Engine::FilePtr Engine::fileNamed(const QString& name) const {
    return files_.value(name);
}

bool Engine::inUse(const File& f) const {
    const qint64 now = nowMs();
    return f.warming || now - f.lastReadMs < options_.inUseWindowMs || f.pinnedUntilMs > now;
}

void Engine::statLocal(File& f) const {
    const LocalFile local(dataFolder_, f.entry.local);
    f.size = local.size();
    f.sizeVerified = local.isOpen();
}

int Engine::reload(QString* error) {
    QFile file(options_.configPath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the entries file: ") + file.errorString();
        return 0;
    }
    EntriesFile parsed;
    try {
        parsed = parseEntries(file.readAll());
    } catch (const std::exception& e) {
        *error = QString::fromStdString(e.what());
        return 0;
    }
    for (const QString& p : parsed.problems)
        log(p);

    int deferred = 0;
    QHash<QString, FilePtr> next;
    QList<FilePtr> nextOrder;
    nextOrder.reserve(parsed.entries.size());
    int added = 0, changed = 0;
    for (Entry& e : parsed.entries) {
        if (next.contains(e.name)) {
            log(QStringLiteral("duplicate entry skipped: ") + e.name);
            continue;
        }
        const QByteArray key = e.contentIdentity();
        FilePtr old = files_.value(e.name);
        FilePtr f;
        if (old && old->key == key) {
            // Same release: take the new address and flags, keep the cache and what was learnt.
            f = old;
            if (e.url != f->entry.url) {
                f->currentUrl = e.url;
                f->failures.clear(); // a fresh address may answer what the last one did not
            }
            // The source's own word on its length beats the entry's, which may be of its older bytes.
            if (f->sourceTotal > 0) {
                f->size = f->sourceTotal;
                f->sizeVerified = true;
            } else if (e.sizeVerified || !f->sizeVerified) {
                f->size = e.size;
                f->sizeVerified = e.sizeVerified;
            }
            f->entry = std::move(e);
        } else if (old && inUse(*old)) {
            ++deferred; // being played: the new content waits for the next reload
            f = old;
        } else {
            f = std::make_shared<File>();
            f->key = key;
            f->size = e.size;
            f->sizeVerified = e.sizeVerified;
            f->currentUrl = e.url;
            f->entry = std::move(e);
            recallSource(*f);
            old ? ++changed : ++added;
        }
        if (!f->entry.local.isEmpty()) {
            statLocal(*f);
            if (!f->sizeVerified)
                log(QStringLiteral(
                        "%1 not served: its local file is missing, not a plain file or outside the "
                        "data folder")
                        .arg(f->entry.name));
        }
        next.insert(f->entry.name, f);
        nextOrder.append(f);
    }
    int removed = 0;
    for (const FilePtr& old : std::as_const(order_)) {
        if (next.contains(old->entry.name)) continue;
        if (inUse(*old)) {
            ++deferred;
            next.insert(old->entry.name, old);
            nextOrder.append(old);
        } else {
            ++removed;
        }
    }
    files_ = std::move(next);
    order_ = std::move(nextOrder);
    // A file the reload let go has no blocks left to protect.
    std::erase_if(active_, [&](const FilePtr& f) { return files_.value(f->entry.name) != f; });
    rebuildTree();
    log(QStringLiteral("entries loaded: %1 (added %2, changed %3, removed %4, deferred %5)")
            .arg(order_.size())
            .arg(added)
            .arg(changed)
            .arg(removed)
            .arg(deferred));

    for (const EventPtr& e : std::exchange(reloadWaiters_, {}))
        e->set();
    for (const FilePtr& f : std::as_const(order_))
        if (!f->sizeVerified && f->entry.local.isEmpty() && !f->entry.lazy)
            queueBackground(f, Background::SizeCheck);
    return deferred;
}

void Engine::rebuildTree() {
    nodes_.clear();
    const qint64 nowNs = QDateTime::currentMSecsSinceEpoch() * 1'000'000;
    treeMtimeNs_ = std::max(nowNs, treeMtimeNs_ + 1);
    Node& root = nodes_[kRootId];
    root.id = kRootId;
    root.parent = kRootId;
    root.dir = true;
    for (const FilePtr& f : std::as_const(order_)) {
        if (f->entry.hidden) continue;
        const QStringList parts = pathComponents(f->entry.name);
        quint64 dirId = kRootId;
        QString path;
        bool usable = true;
        for (int i = 0; i < parts.size() && usable; ++i) {
            path = path.isEmpty() ? parts[i] : path + QLatin1Char('/') + parts[i];
            const bool leaf = i == parts.size() - 1;
            Node& dir = nodes_[dirId];
            auto existing = dir.children.find(parts[i]);
            if (existing != dir.children.end()) {
                const Node& n = nodes_[existing->second];
                if (leaf || !n.dir)
                    usable = false; // a file and a folder of the same name: first one wins
                else
                    dirId = n.id;
                continue;
            }
            const quint64 id = idOfPath(path);
            if (nodes_.count(id)) {
                usable = false;
                continue;
            }
            dir.children.emplace(parts[i], id);
            dir.childIds.insert(id);
            Node& n = nodes_[id];
            n.id = id;
            n.parent = dirId;
            n.name = parts[i];
            n.path = path;
            n.dir = !leaf;
            if (leaf) n.file = f;
            dirId = id;
        }
        if (!usable) log(QStringLiteral("entry not listed, its path is taken: ") + f->entry.name);
    }
}

qint64 Engine::blockCount(const File& f) const {
    return f.size <= 0 ? 0 : (f.size + options_.blockSize - 1) / options_.blockSize;
}

bool Engine::isProbeBlock(const File& f, qint64 index) const {
    const qint64 n = blockCount(f);
    return index < kHeadBlocks || index >= n - kTailBlocks;
}

bool Engine::probeReady(const File& f) const {
    if (!f.entry.local.isEmpty()) return f.sizeVerified;
    const qint64 n = blockCount(f);
    if (n == 0) return f.sizeVerified;
    const qint64 head = std::min(kHeadBlocks, n);
    for (qint64 i = 0; i < head; ++i)
        if (!cache_->onDisk(f.key, i)) return false;
    if (head == n) return true;
    if (f.needsTail < 0) return false;
    if (f.needsTail == 0) return true;
    for (qint64 i = std::max(head, n - kTailBlocks); i < n; ++i)
        if (!cache_->onDisk(f.key, i)) return false;
    return true;
}

QByteArray Engine::statusJson() const {
    QJsonArray entries;
    for (const FilePtr& f : order_) {
        QJsonObject o;
        o.insert(QStringLiteral("name"), f->entry.name);
        o.insert(QStringLiteral("size"), f->size);
        // An estimate is never reported as verified.
        o.insert(QStringLiteral("size_verified"), f->sizeVerified && f->size != kPlaceholderSize);
        o.insert(QStringLiteral("warmed"), f->warmed);
        o.insert(QStringLiteral("probe_ready"), probeReady(*f));
        o.insert(QStringLiteral("bytes_served"), f->bytesServed);
        // What of the file is on its way from its source now (blocks, spans, a check of the bytes held,
        // a size check, warming): 0 once every request it made there has been answered, and it makes
        // none until it is read, warmed or reloaded again.
        o.insert(QStringLiteral("fetching"),
                 qint64(inFlight_.value(f->key).size() + spansComing_.value(f->key).size()) +
                     (f->checking ? 1 : 0) + (f->settling ? 1 : 0) + (f->sizeChecking ? 1 : 0) +
                     (f->warming ? 1 : 0));
        entries.append(o);
    }
    QJsonObject root;
    root.insert(QStringLiteral("entries"), entries);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

BlockCache::Protected Engine::protection() {
    // What goes last: the blocks around each reader (a little behind it, and what it reads next), and
    // the head and tail blocks of the files in use. A file's other blocks go first.
    struct Protection {
        bool probe = false;
        std::vector<std::pair<qint64, qint64>> windows; // first and last block
    };
    auto protect = std::make_shared<QHash<QByteArray, Protection>>();
    const qint64 now = nowMs();
    const qint64 B = options_.blockSize;
    for (auto it = active_.begin(); it != active_.end();) {
        const FilePtr& f = *it;
        forgetIdleReaders(*f, now);
        const bool used = inUse(*f);
        if (!used && f->readers.empty()) {
            it = active_.erase(it);
            continue;
        }
        Protection& p = (*protect)[f->key];
        p.probe = p.probe || used;
        for (const File::Reader& r : f->readers)
            p.windows.emplace_back(r.next / B - 2,
                                   std::max((r.aheadTo - 1) / B, r.next / B + aheadWindow(*f, r)));
        ++it;
    }
    return [protect](const QByteArray& key, qint64 index, bool probe) {
        const auto p = protect->constFind(key);
        if (p == protect->constEnd()) return false;
        if (probe && p->probe) return true;
        return std::any_of(p->windows.begin(), p->windows.end(),
                           [&](const auto& w) { return index >= w.first && index <= w.second; });
    };
}

void Engine::enforceBudget() {
    if (cache_->used() > cache_->budget()) evictedBytes_ += cache_->evict(protection());
}

void Engine::storeBlock(const File& f, qint64 index, const QByteArray& data) {
    // Room is made before the block is written, so the folder never runs past the budget.
    const bool crowded = cache_->used() + data.size() > cache_->budget();
    evictedBytes_ += cache_->store(f.key, index, data, isProbeBlock(f, index),
                                   crowded ? protection() : BlockCache::Protected());
}

} // namespace qm::dmnfs
