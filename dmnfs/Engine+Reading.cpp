#include "Engine.h"

#include <QNetworkReply>
#include <QtEndian>

#include <QCoro/QCoroNetworkReply>

#include "platform/Clock.h"

namespace qm::dmnfs {

namespace {

constexpr qint64 kHeadBlocks = 4;
constexpr qint64 kTailBlocks = 2;
constexpr qint64 kMaxRun = 8;
constexpr int kFetchAttempts = 3;
constexpr int kWarmWorkers = 3;
constexpr int kSizeCheckWorkers = 1;
constexpr int kTransferTimeoutMs = 30'000;

// Whether a container keeps the index a media server's first analysis needs at the end of the file:
// MP4/MOV whose "moov" box does not come before the media data, Matroska (cues) and AVI (idx1).
int needsTail(const QByteArray& head) {
    if (head.size() >= 8 && head.mid(4, 4) == "ftyp") {
        qint64 pos = 0;
        while (pos + 8 <= head.size()) {
            quint64 size = qFromBigEndian<quint32>(head.constData() + pos);
            const QByteArray type = head.mid(pos + 4, 4);
            if (type == "moov") return 0;
            if (type == "mdat") return 1;
            if (size == 1) {
                if (pos + 16 > head.size()) break;
                size = qFromBigEndian<quint64>(head.constData() + pos + 8);
            }
            if (size < 8) return 1;
            pos += qint64(size);
        }
        return 1;
    }
    if (head.startsWith("\x1a\x45\xdf\xa3")) return 1;
    if (head.startsWith("RIFF") && head.mid(8, 4) == "AVI ") return 1;
    return 0;
}

// "bytes a-b/total" or "bytes */total": the start (or -1) and the total (or -1).
std::pair<qint64, qint64> contentRange(const QByteArray& header) {
    const QByteArray v = header.trimmed();
    if (!v.startsWith("bytes ")) return {-1, -1};
    const qsizetype slash = v.indexOf('/');
    const qsizetype dash = v.indexOf('-');
    bool ok = false;
    const qint64 total = slash > 0 ? v.mid(slash + 1).toLongLong(&ok) : -1;
    const qint64 start = dash > 6 ? v.mid(6, dash - 6).toLongLong() : -1;
    return {start, ok ? total : -1};
}

struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
};

} // namespace

static bool sameOrSequential(qint64 previous, qint64 index) {
    return index == previous || index == previous + 1;
}

void Engine::learnSize(File& f, qint64 total) {
    if (total <= 0) return;
    if (total != f.size)
        log(QStringLiteral("size of %1 checked at the source: %2 (was %3)")
                .arg(f.entry.name)
                .arg(total)
                .arg(f.size));
    f.size = total;
    f.sizeVerified = true;
}

void Engine::finishBlock(const File& f, qint64 index) {
    auto it = inFlight_.find(f.key);
    if (it == inFlight_.end()) return;
    if (EventPtr e = it->take(index)) e->set();
    if (it->isEmpty()) inFlight_.erase(it);
}

void Engine::fetchBlocks(const FilePtr& f, qint64 first, qint64 count) {
    if (stopping_) return;
    const qint64 n = blockCount(*f);
    const qint64 end = std::min(first + count, n);
    qint64 runStart = -1;
    auto flush = [&](qint64 stop) {
        if (runStart < 0) return;
        runFetch(f, runStart, stop - 1);
        runStart = -1;
    };
    for (qint64 i = std::max<qint64>(0, first); i < end; ++i) {
        const bool busy = cache_->has(f->key, i) || inFlight_.value(f->key).contains(i);
        if (busy) {
            flush(i);
            continue;
        }
        inFlight_[f->key].insert(i, makeEvent());
        if (runStart < 0) runStart = i;
        if (i - runStart + 1 >= kMaxRun) flush(i + 1);
    }
    flush(end);
}

QCoro::Task<void> Engine::runFetch(FilePtr f, qint64 first, qint64 last) {
    QPointer<Engine> self(this);
    const qint64 B = options_.blockSize;
    qint64 next = first;
    QString failedUrl;
    for (int attempt = 0; attempt < kFetchAttempts && next <= last && !stopping_; ++attempt) {
        const QString url = co_await sourceUrl(f, failedUrl);
        if (!self) co_return;
        if (url.isEmpty()) break;
        const qint64 start = next * B;
        const qint64 end = std::min((last + 1) * B, f->size) - 1;
        if (end < start) break;

        QNetworkRequest request{QUrl(url)};
        request.setRawHeader("Range", "bytes=" + QByteArray::number(start) + '-' + QByteArray::number(end));
        request.setTransferTimeout(kTransferTimeoutMs);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply* reply = network_.get(request);
        std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply, [](QNetworkReply* r) {
            r->disconnect();
            r->deleteLater();
        });

        enum class State { Waiting, Accepted, Expired, PastEnd, Complete } state = State::Waiting;
        QByteArray buffer;
        auto deliver = [&, this](const QByteArray& data) {
            cache_->store(f->key, next, data, isProbeBlock(*f, next));
            if (next == 0 && f->needsTail < 0) f->needsTail = needsTail(data);
            finishBlock(*f, next);
            ++next;
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&, this] {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status >= 300 && status < 400) return;
            if (status == 206) {
                const auto [from, total] = contentRange(reply->rawHeader("Content-Range"));
                if (from != start) {
                    log(QStringLiteral("read of %1 from %2 failed: the source answered another range")
                            .arg(f->entry.name, hostOf(url)));
                    state = State::Expired;
                    reply->abort();
                    return;
                }
                learnSize(*f, total);
                state = State::Accepted;
            } else if (status == 200 && start == 0) {
                // A server that ignores Range still serves the head; the rest is cut off below.
                learnSize(*f, reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
                state = State::Accepted;
            } else if (status == 416) {
                learnSize(*f, contentRange(reply->rawHeader("Content-Range")).second);
                state = State::PastEnd;
            } else {
                log(QStringLiteral("read of %1 from %2 failed: HTTP %3")
                        .arg(f->entry.name, hostOf(url))
                        .arg(status));
                state = State::Expired;
                // An error page is short; a whole file sent in place of a range is not.
                if (status < 400) reply->abort();
            }
        });
        // Where this run ends; the source may tell a smaller size than the entry (Content-Range).
        auto stopAt = [&] { return std::min((last + 1) * B, f->size); };
        // Cuts what has arrived into blocks; true once the whole run is delivered.
        qsizetype used = 0; // bytes of `buffer` already delivered
        auto drain = [&]() {
            const QByteArray more = reply->readAll();
            if (used > 0 && used == buffer.size()) {
                buffer = more;
                used = 0;
            } else {
                buffer.append(more);
            }
            auto left = [&] { return buffer.size() - used; };
            const qint64 stop = stopAt();
            while (next <= last && next * B < stop &&
                   (left() >= B || (left() > 0 && next * B + left() >= stop))) {
                const qint64 take = std::min<qint64>({B, left(), stop - next * B});
                deliver(buffer.mid(used, take));
                used += take;
            }
            if (used > 0 && used == buffer.size()) {
                buffer.clear();
                used = 0;
            }
            return next > last || next * B >= stop;
        };
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
            if (state != State::Accepted) return;
            if (drain()) {
                state = State::Complete;
                reply->abort();
            }
        });
        co_await reply;
        if (!self) co_return;
        if (state == State::Accepted && drain()) break;
        if (state == State::Complete || state == State::PastEnd) break;
        if ((state == State::Waiting || state == State::Accepted) && !stopping_) {
            // A transport error: time-out, reset, refused connection.
            log(QStringLiteral("read of %1 from %2 failed: %3")
                    .arg(f->entry.name, hostOf(url), reply->errorString()));
        }
        failedUrl = url; // the next attempt asks for a fresh address first
    }
    for (qint64 i = next; i <= last; ++i)
        finishBlock(*f, i); // waiters find no block: a read error
    enforceBudget();
}

QCoro::Task<std::optional<QByteArray>> Engine::block(FilePtr f, qint64 index) {
    QPointer<Engine> self(this);
    for (int round = 0; round < 2; ++round) {
        if (auto data = cache_->read(f->key, index)) {
            if (index == 0 && f->needsTail < 0) f->needsTail = needsTail(*data);
            co_return data;
        }
        EventPtr pending = inFlight_.value(f->key).value(index);
        if (!pending) {
            fetchBlocks(f, index, 1);
            pending = inFlight_.value(f->key).value(index);
            if (!pending) co_return cache_->read(f->key, index);
        }
        co_await waitFor(pending);
        if (!self) co_return std::nullopt;
    }
    co_return cache_->read(f->key, index);
}

void Engine::readAhead(const FilePtr& f, qint64 lastIndex) {
    qint64 window = 1;
    if (f->boostedUntilMs > nowMs())
        window = 64;
    else if (f->sequentialRun >= 2)
        window = std::min<qint64>(4 + 4 * f->sequentialRun, 48);
    // Refill in large runs, not one block per read: count what is already ahead (cached or on its way)
    // and ask for a whole window once less than half of it is left.
    const qint64 n = blockCount(*f);
    const auto pending = inFlight_.value(f->key);
    qint64 ahead = 0;
    while (lastIndex + 1 + ahead < n && ahead < window &&
           (pending.contains(lastIndex + 1 + ahead) || cache_->has(f->key, lastIndex + 1 + ahead)))
        ++ahead;
    if (ahead >= (window + 1) / 2) return;
    fetchBlocks(f, lastIndex + 1 + ahead, window);
}

QCoro::Task<std::optional<QByteArray>> Engine::readRange(FilePtr f, qint64 offset, qint64 count) {
    QPointer<Engine> self(this);
    const qint64 B = options_.blockSize;
    const qint64 end = std::min(offset + count, f->size);
    if (end <= offset) co_return QByteArray();
    const qint64 first = offset / B;
    const qint64 last = (end - 1) / B;
    f->sequentialRun = sameOrSequential(f->lastBlock, first) ? f->sequentialRun + 1 : 0;
    f->lastBlock = last;
    f->lastReadMs = nowMs();
    fetchBlocks(f, first, last - first + 1);
    readAhead(f, last);
    QByteArray out;
    out.reserve(end - offset);
    for (qint64 i = first; i <= last; ++i) {
        const std::optional<QByteArray> data = co_await block(f, i);
        if (!self) co_return std::nullopt;
        if (!data) {
            // The source may have turned out shorter than the entry said: that is the end of the file.
            if (i * B >= f->size) break;
            co_return std::nullopt;
        }
        const qint64 from = std::max(offset, i * B) - i * B;
        const qint64 to = std::min<qint64>(end - i * B, data->size());
        if (to > from) out.append(data->constData() + from, to - from);
        if (data->size() < B) break; // the source ended early
    }
    f->lastReadMs = nowMs();
    co_return out;
}

QCoro::Task<void> Engine::warm(FilePtr f, std::optional<double> resume) {
    QPointer<Engine> self(this);
    if (!f->entry.local.isEmpty()) {
        f->warmed = true;
        co_return;
    }
    if (f->warming) co_return;
    f->warming = true;
    Guard guard{[f] { f->warming = false; }};
    if (!f->sizeVerified || f->size == 0) {
        co_await checkSize(f, true);
        if (!self) co_return;
    }
    const qint64 head = std::min(kHeadBlocks, blockCount(*f));
    fetchBlocks(f, 0, head);
    for (qint64 i = 0; i < head; ++i) {
        if (!co_await block(f, i) || !self) co_return;
    }
    const qint64 n = blockCount(*f);
    if (f->needsTail == 1) {
        const qint64 tail = std::max(head, n - kTailBlocks);
        fetchBlocks(f, tail, n - tail);
        for (qint64 i = tail; i < n; ++i) {
            if (!co_await block(f, i) || !self) co_return;
        }
    }
    if (resume) {
        const qint64 at = qint64(*resume * double(f->size)) / options_.blockSize;
        fetchBlocks(f, at, 8);
        if (!co_await block(f, at) || !self) co_return;
    }
    f->warmed = probeReady(*f);
    if (f->warmed) log(QStringLiteral("warmed ") + f->entry.name);
}

QCoro::Task<void> Engine::checkSize(FilePtr f, bool mayResolve) {
    QPointer<Engine> self(this);
    if (f->sizeChecking || !f->entry.local.isEmpty()) co_return;
    if (!mayResolve && f->currentUrl.isEmpty()) co_return;
    f->sizeChecking = true;
    Guard guard{[f] { f->sizeChecking = false; }};
    QString failedUrl;
    // A background check of a whole library must not turn into a burst of Real-Debrid calls: it asks
    // the address it has, once; reads and warming re-resolve when they need to.
    const int attempts = mayResolve ? kFetchAttempts : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const QString url = co_await sourceUrl(f, failedUrl);
        if (!self || url.isEmpty()) co_return;
        QNetworkRequest request{QUrl(url)};
        request.setRawHeader("Range", "bytes=0-0");
        request.setTransferTimeout(kTransferTimeoutMs);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply* reply = network_.get(request);
        std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply, [](QNetworkReply* r) {
            r->disconnect();
            r->deleteLater();
        });
        qint64 total = -1;
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status >= 300 && status < 400) return;
            if (status == 206)
                total = contentRange(reply->rawHeader("Content-Range")).second;
            else if (status == 200)
                total = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
            reply->abort(); // the headers are all a size check needs
        });
        co_await reply;
        if (!self) co_return;
        if (total > 0) {
            learnSize(*f, total);
            co_return;
        }
        failedUrl = url;
    }
}

void Engine::queueBackground(const FilePtr& f, Background work) {
    (work == Background::Warm ? warmQueue_ : sizeQueue_).push(f->entry.name);
    pumpBackground();
}

void Engine::pumpBackground() {
    if (playbackActive_ || stopping_) return;
    while (warmWorkers_ < kWarmWorkers && !warmQueue_.order.empty()) {
        ++warmWorkers_;
        backgroundWorker(Background::Warm);
    }
    // Size checks only once no warming waits: a library's worth of them must not hold up the files the
    // application is about to show.
    while (sizeWorkers_ < kSizeCheckWorkers && warmQueue_.order.empty() && !sizeQueue_.order.empty()) {
        ++sizeWorkers_;
        backgroundWorker(Background::SizeCheck);
    }
}

QCoro::Task<void> Engine::backgroundWorker(Background work) {
    QPointer<Engine> self(this);
    const bool warming = work == Background::Warm;
    NameQueue& queue = warming ? warmQueue_ : sizeQueue_;
    // Leave the caller (often a control request) first.
    co_await Clock::shared().sleep(Millis(0));
    while (self && !stopping_ && !playbackActive_ && !queue.order.empty() &&
           (warming || warmQueue_.order.empty())) {
        const FilePtr f = fileNamed(queue.pop());
        if (!f) continue;
        if (warming)
            co_await warm(f, std::nullopt);
        else if (!f->sizeVerified)
            co_await checkSize(f, false);
    }
    if (!self) co_return;
    --(warming ? warmWorkers_ : sizeWorkers_);
    pumpBackground(); // warming done: the size checks may go on
}

} // namespace qm::dmnfs
