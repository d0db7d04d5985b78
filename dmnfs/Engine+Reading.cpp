#include "Engine.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QLocale>
#include <QtEndian>

#include <climits>

#include <QCoro/QCoroNetworkReply>

#include "platform/Clock.h"

namespace qm::dmnfs {

namespace {

constexpr qint64 kHeadBlocks = 4;
constexpr qint64 kTailBlocks = 2;
constexpr qint64 kMaxRun = 8;
constexpr qint64 kPage = 4096; // a span is fetched in whole pages
// What the first read of a file's head or tail fetches at least: a media reader's probe reads on a little
// from where it begins.
constexpr qint64 kFirstFetch = 64 << 10;
constexpr size_t kMaxReaders = 4;
constexpr qint64 kNearest = 64 << 10; // a read within twice its size (at least this) of a reader goes on
constexpr qint64 kMaxAheadBlocks = 48;
constexpr qint64 kBoostedAheadBlocks = 64;
constexpr int kFetchAttempts = 3;
// Redirects a source may lead a Range request through (each hop http(s), never from https to http).
constexpr int kMaxRedirects = 50;
// Of the six connections a pool keeps to a host, one file takes at most this many: a source that stalls
// or drips never leaves the other files of its host without one.
constexpr int kRequestsPerFile = 4;
// What the pool reads of a source's answer ahead of the engine: past it the source waits in the network.
constexpr qint64 kReplyBuffer = 2 << 20;
// How long a read that failed answers a repeat of itself: the kernel asks a failed page again at once.
constexpr qint64 kFailureMemoryMs = 5'000;
constexpr size_t kFailuresKept = 16;
// What is compared of the bytes held to tell whether an answer not vouched for by a strong validator is
// of them: few enough to cost nothing beside a read, enough that two versions of a media file never
// share them by chance.
constexpr qint64 kCheckBytes = 128;
// What is compared of the bytes held when a validator new at an address names them: far more than the
// 128 bytes of each answer, as the source may have been rewritten in place, and still little beside what
// a reader fetches.
constexpr qint64 kNameCheckBytes = 1 << 20;
// How many times at most a validator new at an address is asked for, to compare what it names: other
// servers behind the address answer in between (412 where asked If-Match).
constexpr int kNameAsks = 8;
// Of those, how many at most ask plainly, and only for a few bytes, while each brings a validator never
// seen: two such in a row mean the address names each answer anew.
constexpr int kPlainNameAsks = 2;
// The strong validators kept for one file's bytes (the addresses and servers that name them).
constexpr size_t kTagsKept = 8;
// Answers in a row, each under the one name its file knows at its address, that end what the files of a
// host showed of it naming bytes in more than one way.
constexpr int kSteadyAnswers = 64;
constexpr int kWarmWorkers = 3;
constexpr int kSizeCheckWorkers = 1;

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

// "bytes a-b/total" or "bytes */total": the start, the end and the total (each -1 when not given).
struct ContentRange {
    qint64 start = -1;
    qint64 end = -1;
    qint64 total = -1;
};
ContentRange contentRange(const QByteArray& header) {
    const QByteArray v = header.trimmed();
    ContentRange r;
    if (!v.startsWith("bytes ")) return r;
    const qsizetype slash = v.indexOf('/');
    const qsizetype dash = v.indexOf('-');
    bool ok = false;
    const qint64 total = slash > 0 ? v.mid(slash + 1).toLongLong(&ok) : -1;
    if (ok) r.total = total;
    if (dash > 6) {
        r.start = v.mid(6, dash - 6).toLongLong();
        r.end = v.mid(dash + 1, (slash > 0 ? slash : v.size()) - dash - 1).toLongLong(&ok);
        if (!ok) r.end = -1;
    }
    return r;
}

struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
};

// The answer to a read of the bytes [offset, end) of a file of `size` bytes with what came of them: all of
// them (or all up to the file's end), else their whole pages (the client asks for the rest again, and a few
// bytes are no answer); nothing when not a page came.
std::optional<QByteArray> shortAnswer(qint64 size, qint64 offset, qint64 end, QByteArray came) {
    if (offset + came.size() >= std::min(end, size)) return came;
    came.truncate(std::max<qint64>(0, (offset + came.size()) / kPage * kPage - offset));
    if (came.isEmpty()) return std::nullopt;
    return came;
}

} // namespace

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

void Engine::finishBlock(const File& f, qint64 index, const FetchPtr& fetch) {
    auto it = inFlight_.find(f.key);
    if (it == inFlight_.end()) return;
    const auto pending = it->find(index);
    // A block another fetch took over (this one's readers gave up) is that fetch's to finish.
    if (pending == it->end() || pending->fetch != fetch) return;
    pending->done->set();
    it->erase(pending);
    if (it->isEmpty()) inFlight_.erase(it);
}

Engine::Waiting::Waiting(ReadPtr read, FetchPtr fetch) : read_(std::move(read)), fetch_(std::move(fetch)) {
    if (!read_ || !fetch_ || read_->gaveUp) return;
    ++fetch_->readers;
    read_->waitingOn.push_back(fetch_);
}

Engine::Waiting::~Waiting() {
    if (!read_ || !fetch_) return;
    auto& on = read_->waitingOn;
    const auto it = std::find(on.begin(), on.end(), fetch_);
    if (it == on.end()) return; // the read gave up: counted off then
    on.erase(it);
    --fetch_->readers;
}

void Engine::abandon(Fetch& fetch) {
    fetch.abandoned = true;
    if (fetch.reply) fetch.reply->abort();
    if (fetch.turn) fetch.turn->set();
}

void Engine::giveUp(Read& read) {
    read.gaveUp = true;
    for (const FetchPtr& fetch : std::exchange(read.waitingOn, {})) {
        if (--fetch->readers > 0 || fetch->abandoned) continue;
        // Nobody waits for these bytes any more: the connection goes back to the host's other files.
        abandon(*fetch);
    }
}

namespace {

// An HTTP date as servers send it (IMF-fixdate); invalid when it is not one. A date in another form leaves
// a Last-Modified weak, which costs a comparison of bytes, never a mix.
QDateTime httpDate(const QByteArray& value) {
    const QDateTime parsed = QLocale::c().toDateTime(QString::fromLatin1(value.trimmed()),
                                                     QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    return parsed.isValid() ? QDateTime(parsed.date(), parsed.time(), Qt::UTC) : QDateTime();
}

} // namespace

QString Engine::hostKey(const QUrl& url) {
    const int port =
        url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    return url.scheme().toLower() + QLatin1String("://") + url.host().toLower() + u':' +
           QString::number(port);
}

bool Engine::steadyAt(const File& f, const QByteArray& address) {
    int names = 0;
    bool steady = false;
    for (const File::Tag& t : f.tags) {
        if (t.address != address) continue;
        ++names;
        steady = t.hold == BlockCache::Hold::Steady;
    }
    return names == 1 && steady && !f.several;
}

void Engine::markHost(const QString& host) {
    if (host.isEmpty()) return;
    hosts_[host].steady = 0;
}

Engine::File::Tag Engine::tagOf(const HttpReply& reply) {
    File::Tag tag;
    tag.address = addressDigest(reply.url());
    tag.host = hostKey(reply.url());
    // A weak ETag may stay with other bytes, and If-Range may not carry it.
    const QByteArray etag = reply.rawHeader("ETag").trimmed();
    if (!etag.isEmpty() && !etag.startsWith("W/")) {
        tag.validator = etag;
        tag.etag = true;
        return tag;
    }
    // A Last-Modified names one version only when it lies a second or more before the answer was made:
    // the moment of the answer itself (a generated or proxied one) moves with every answer of the same
    // bytes, and may stay with bytes changed within that second.
    const QByteArray modified = reply.rawHeader("Last-Modified").trimmed();
    const QDateTime at = httpDate(modified);
    const QDateTime made = httpDate(reply.rawHeader("Date"));
    if (at.isValid() && made.isValid() && at.secsTo(made) >= 1) tag.validator = modified;
    return tag;
}

namespace {

// Whether `tag`'s validator is among `tags` at its address.
bool namedAmong(const std::vector<Engine::File::Tag>& tags, const Engine::File::Tag& tag) {
    return !tag.validator.isEmpty() && std::any_of(tags.begin(), tags.end(), [&](const Engine::File::Tag& t) {
        return t.address == tag.address && t.validator == tag.validator;
    });
}

} // namespace

bool Engine::knows(const File& f, const File::Tag& tag) {
    return namedAmong(f.tags, tag);
}

bool Engine::renames(const File& f, const File::Tag& tag) {
    if (tag.validator.isEmpty() || knows(f, tag)) return false;
    bool named = false;
    for (const File::Tag& t : f.tags) {
        if (t.address != tag.address) continue;
        if (t.hold == BlockCache::Hold::Moving) return false;
        named = true;
    }
    return named;
}

QByteArray Engine::ifRangeFor(const File& f, const QUrl& url) const {
    // With nothing held, there are no bytes to ask the range of.
    if (!holdsAny(f)) return {};
    if (const auto naming = hosts_.constFind(hostKey(url));
        naming != hosts_.constEnd())
        return {};
    const QByteArray address = addressDigest(url);
    QByteArray found;
    for (const File::Tag& t : f.tags) {
        if (t.address != address) continue;
        // Two for one address (two servers behind it), an address that names each answer anew, or one
        // that named the bytes so in one answer alone (the next may come from another server, or bear a
        // name of its own): any would have another answer whole. It is asked plain Ranges, judged by their
        // bytes and names.
        if (!found.isEmpty() || t.hold != BlockCache::Hold::Steady) return {};
        found = t.validator;
    }
    return found;
}

QString Engine::lengthChange(const File& f, qint64 total) const {
    if (total > 0 && f.sourceTotal > 0 && total != f.sourceTotal)
        return QStringLiteral("its length is now %1, was %2").arg(total).arg(f.sourceTotal);
    // The first answer of this run: blocks an earlier run kept, and bytes a client was told the size of,
    // were of the length the entry verified.
    if (total > 0 && f.sourceTotal < 0 && f.sizeVerified && total != f.size &&
        (f.bytesServed > 0 || cache_->holdsFile(f.key)))
        return QStringLiteral("its length is now %1, was %2").arg(total).arg(f.size);
    return {};
}

void Engine::believe(File& f, const File::Tag& tag, qint64 total, bool compared) {
    // Without the validator itself: a host that tags every answer anew has its lines summed up.
    if (compared && !tag.validator.isEmpty() && !f.tags.empty() && !knows(f, tag))
        log(QStringLiteral("source of %1 named the bytes held otherwise (a new %2%3): they are its bytes "
                           "still, and stay")
                .arg(f.entry.name, tag.etag ? QStringLiteral("ETag") : QStringLiteral("Last-Modified"),
                     std::none_of(f.tags.begin(), f.tags.end(),
                                  [&](const File::Tag& t) { return t.address == tag.address; })
                         ? QStringLiteral(", from another address")
                         : QString()));
    note(f, tag, total);
}

void Engine::note(File& f, const File::Tag& tag, qint64 total) {
    f.checked = true;
    if (total > 0) f.sourceTotal = total;
    const auto named = std::find_if(f.tags.begin(), f.tags.end(), [&](const File::Tag& t) {
        return !tag.validator.isEmpty() && t.address == tag.address && t.validator == tag.validator;
    });
    if (named != f.tags.end()) {
        if (tag.request > named->request) {
            // Seen again: its address holds to its validators, and does not name each answer anew.
            if (named->hold == BlockCache::Hold::Moving)
                for (File::Tag& t : f.tags)
                    if (t.address == tag.address) t.hold = BlockCache::Hold::Noted;
            // Named so in answer to a request sent after another name of the address was noted: its
            // servers name the bytes each their own way.
            if (std::any_of(f.tags.begin(), named, [&](const File::Tag& t) {
                    return t.address == tag.address && tag.request > t.request;
                })) {
                f.several = true;
                markHost(tag.host);
            }
            named->hold = BlockCache::Hold::Steady;
            named->request = requestsSent_;
            // The host answers steadily: its one name for the file's bytes again.
            if (steadyAt(f, tag.address)) {
                if (const auto naming = hosts_.find(tag.host);
                    naming != hosts_.end() && ++naming->steady >= kSteadyAnswers)
                    hosts_.erase(naming);
            }
        }
    } else if (!tag.validator.isEmpty()) {
        const bool moving = std::any_of(f.tags.begin(), f.tags.end(), [&](const File::Tag& t) {
            return t.address == tag.address && t.hold == BlockCache::Hold::Moving;
        });
        f.tags.insert(f.tags.begin(), tag);
        f.tags.front().request = requestsSent_;
        f.tags.front().hold = moving ? BlockCache::Hold::Moving : BlockCache::Hold::Noted;
        if (f.tags.size() > kTagsKept) f.tags.pop_back();
    }
    keepSource(f);
}

void Engine::renameAfresh(File& f, const File::Tag& tag, qint64 total) {
    // Kept where the address was found to name each answer anew.
    const bool moving = std::any_of(f.tags.begin(), f.tags.end(), [&](const File::Tag& t) {
        return t.address == tag.address && t.hold == BlockCache::Hold::Moving;
    });
    // The names of the bytes gone vouch for nothing that comes, but are kept apart: one that comes back
    // after another came back so tells servers that take turns (settleName).
    f.cameBack = namedAmong(f.dropped, tag);
    for (auto t = f.tags.rbegin(); t != f.tags.rend(); ++t)
        if (!namedAmong(f.dropped, *t)) f.dropped.insert(f.dropped.begin(), *t);
    std::erase_if(f.dropped, [&](const File::Tag& t) {
        return t.address == tag.address && t.validator == tag.validator;
    });
    if (f.dropped.size() > kTagsKept) f.dropped.resize(kTagsKept);
    f.tags.clear();
    f.failures.clear(); // of bytes the source may no longer have
    note(f, tag, total);
    if (moving && !f.tags.empty()) {
        f.tags.front().hold = BlockCache::Hold::Moving;
        keepSource(f);
    }
}

QByteArray Engine::addressDigest(const QUrl& url) {
    return QCryptographicHash::hash(url.toEncoded(), QCryptographicHash::Sha256).toHex();
}

void Engine::recallSource(File& f) const {
    const std::optional<BlockCache::Source> kept = cache_->source(f.key);
    if (!kept) return;
    f.tags.clear();
    if (!kept->validator.isEmpty())
        f.tags.push_back({kept->address, kept->validator, kept->etag, kept->hold});
    for (const BlockCache::Name& name : kept->also)
        if (f.tags.size() < kTagsKept) f.tags.push_back({name.address, name.validator, name.etag, name.hold});
    f.sourceTotal = kept->length;
    // Blocks of an earlier run (or of an entry this run let go): the source may have changed since.
    f.checked = !cache_->holdsFile(f.key);
}

void Engine::keepSource(const File& f) {
    BlockCache::Source source;
    source.length = f.sourceTotal;
    for (const File::Tag& t : f.tags) {
        if (&t == &f.tags.front()) {
            source.validator = t.validator;
            source.etag = t.etag;
            source.address = t.address;
            source.hold = t.hold;
        } else {
            source.also.push_back({t.validator, t.etag, t.address, t.hold});
        }
    }
    cache_->noteSource(f.key, source);
}

void Engine::forgetHeld(File& f, const File::Tag* kept) {
    ++f.generation;
    // Every fetch of what was held ends: what it brings is nobody's, and the reads waiting on it see the
    // new generation. One whose answer carries the name kept goes on, in the new generation.
    const auto end = [&](Fetch& fetch) {
        if (kept && fetch.awaitingName && !fetch.abandoned && fetch.tag.address == kept->address &&
            fetch.tag.validator == kept->validator)
            fetch.generation = f.generation;
        else if (fetch.generation != f.generation)
            abandon(fetch);
    };
    if (const auto blocks = inFlight_.constFind(f.key); blocks != inFlight_.constEnd())
        for (const Pending& pending : *blocks)
            end(*pending.fetch);
    if (const auto spans = spansComing_.constFind(f.key); spans != spansComing_.constEnd())
        for (const SpanFetchPtr& span : *spans)
            end(*span->fetch);
    cache_->dropFile(f.key);
    spans_.dropFile(f.key);
    f.readers.clear(); // and what was read ahead of them
    f.failures.clear();
    f.taking = 0; // the answers being taken are of what went
    if (f.landed) std::exchange(f.landed, {})->set();
    f.needsTail = -1;
    f.warmed = false;
    f.checked = true;
}

void Engine::startAfresh(File& f, const File::Tag& tag, qint64 total, const QString& why) {
    log(QStringLiteral("source of %1 changed (%2): what was kept of it is dropped, and the reads of it under "
                       "way fail")
            .arg(f.entry.name, why));
    ++f.version;
    forgetHeld(f);
    // The new bytes' length and validator.
    f.tags.clear();
    f.dropped.clear();
    f.cameBack = false;
    if (!tag.validator.isEmpty()) {
        f.tags.push_back(tag);
        f.tags.back().request = requestsSent_;
    }
    f.sourceTotal = total > 0 ? total : -1;
    if (total > 0) {
        f.size = total;
        f.sizeVerified = true;
    }
    keepSource(f);
}

void Engine::dropHeld(File& f, const File::Tag& tag, qint64 total, const QString& why) {
    log(QStringLiteral(
            "source of %1 named its bytes otherwise (%2) and the bytes compared are alike: what was "
            "kept of it is dropped, and the reads of it under way are read again")
            .arg(f.entry.name, why));
    forgetHeld(f, &tag);
    // The names of the bytes dropped go with them: one that comes back (a change undone) is proven on what
    // is held from here on, as any name new there.
    renameAfresh(f, tag, total);
}

bool Engine::holdsAny(const File& f) const {
    return cache_->holdsFile(f.key) || !spans_.spansOf(f.key).empty();
}

QByteArray Engine::heldPrefix(const File& f, qint64 from, qint64 to) {
    const qint64 B = options_.blockSize;
    QByteArray out;
    for (qint64 at = from; at < to;) {
        const qint64 i = at / B;
        QByteArray piece;
        if (const qint64 held = spans_.heldUntil(f.key, at); held > at) {
            piece = spans_.read(f.key, at, std::min(to, held)).value_or(QByteArray());
        } else if (const std::optional<QByteArray> block = cache_->read(f.key, i)) {
            piece = block->mid(at - i * B, to - at);
        } else if (const SpanFetchPtr span = spanComing(f.key, at);
                   span && span->fetch->generation == f.generation) {
            // What has come of a span or a block on its way.
            const qint64 have = span->from + span->fill.filled;
            if (have > at)
                piece = QByteArray(span->fill.bytes.constData() + (at - span->from), std::min(to, have) - at);
        } else if (const std::shared_ptr<Filling> fill = filling_.value(f.key).value(i);
                   fill && inFlight_.value(f.key).value(i).fetch &&
                   inFlight_.value(f.key).value(i).fetch->generation == f.generation) {
            const qint64 have = i * B + fill->filled;
            if (have > at)
                piece = QByteArray(fill->bytes.constData() + (at - i * B), std::min(to, have) - at);
        }
        if (piece.isEmpty()) break;
        out.append(piece);
        at += piece.size();
    }
    return out;
}

QByteArray Engine::overlapBefore(const File& f, qint64 start, const QUrl& url) {
    if (start < kCheckBytes || !ifRangeFor(f, url).isEmpty()) return {};
    QByteArray held = heldPrefix(f, start - kCheckBytes, start);
    return held.size() == kCheckBytes ? held : QByteArray();
}

QCoro::Task<Engine::File::Check> Engine::checkSource(FilePtr f, qint64 near, quint64 answeredAt) {
    QPointer<Engine> self(this);
    for (;;) {
        const std::shared_ptr<File::Check> running = f->checking;
        if (!running) break;
        co_await waitFor(running->done);
        if (!self) co_return {};
        if (running->sequence > answeredAt) co_return *running;
    }
    const auto check = std::make_shared<File::Check>();
    check->done = makeEvent();
    check->sequence = ++sequence_;
    f->checking = check;
    const File::Check asked = co_await askHeld(f, near, kCheckBytes, QString());
    if (!self) co_return {};
    check->same = asked.same;
    check->tag = asked.tag;
    // One check a run: a source that cannot be asked now leaves what is held served, and its next
    // answers are judged as ever.
    f->checked = true;
    if (f->checking == check) f->checking.reset();
    check->done->set();
    // What the answer named the bytes by is noted, unless it is new where another named them before:
    // the caller settles that one.
    if (check->same && !renames(*f, check->tag)) believe(*f, check->tag, -1, true);
    co_return *check;
}

QCoro::Task<Engine::File::Check> Engine::askHeld(FilePtr f, qint64 near, qint64 bytes, QString otherBytes,
                                                 QByteArray ifMatch, bool fresh) {
    QPointer<Engine> self(this);
    File::Check out;
    // The run of held bytes nearest before `near` (else the first after it): the end of it, deep in a
    // file's media rather than its header, which files of one kind share.
    const qint64 B = options_.blockSize;
    std::vector<std::pair<qint64, qint64>> held = spans_.spansOf(f->key);
    for (const qint64 i : cache_->blocksOf(f->key))
        held.emplace_back(i * B, std::min((i + 1) * B, std::max(f->size, i * B + 1)));
    std::sort(held.begin(), held.end());
    std::vector<std::pair<qint64, qint64>> runs;
    for (const auto& range : held) {
        if (!runs.empty() && range.first <= runs.back().second)
            runs.back().second = std::max(runs.back().second, range.second);
        else
            runs.push_back(range);
    }
    const auto distance = [near](const std::pair<qint64, qint64>& range) {
        return range.second <= near ? near - range.second : std::max<qint64>(0, range.first - near);
    };
    // Of the runs that hold as many bytes as the compare wants (or as the longest holds), the nearest: a
    // run nearer but shorter (what came of a fetch cut short) would leave the compare short.
    qint64 longest = 0;
    for (const auto& range : runs)
        longest = std::max(longest, range.second - range.first);
    const qint64 wanted = std::min(bytes, longest);
    const std::pair<qint64, qint64>* pick = nullptr;
    for (const auto& range : runs)
        if (range.second - range.first >= wanted && (!pick || distance(range) < distance(*pick)))
            pick = &range;
    // Nothing held: nothing to mix new bytes with.
    out.same = true;
    if (!pick) co_return out;
    const qint64 sampleEnd = pick->second;
    const QByteArray sample = heldPrefix(*f, std::max(pick->first, sampleEnd - bytes), sampleEnd);
    if (sample.isEmpty()) co_return out;
    out.same = false;
    const quint32 generation = f->generation;
    const QString url = co_await sourceUrl(f, QString());
    if (!self) co_return out;
    if (!url.isEmpty() && f->generation == generation) {
        const FetchPtr fetch = std::make_shared<Fetch>();
        fetch->urgency = Urgency::Demand;
        fetch->generation = generation;
        fetch->check = true;
        fetch->otherBytes = otherBytes;
        fetch->ifMatch = ifMatch;
        fetch->fresh = fresh;
        // The sample alone, asked as the bytes expected before an empty range.
        const RangeEnd outcome = co_await requestRange(
            f, url, sampleEnd, sampleEnd - 1, fetch, [](HttpReply&) { return Take::Done; }, sample);
        if (!self) co_return out;
        out.same = outcome == RangeEnd::Done && f->generation == generation;
        out.tag = fetch->tag;
        out.unmet = fetch->status == 412;
    }
    co_return out;
}

QCoro::Task<Engine::Settled> Engine::settleName(FilePtr f, File::Tag tag, qint64 total, qint64 near) {
    QPointer<Engine> self(this);
    const quint32 generation = f->generation;
    // One at a time: an answer that brings the name meanwhile finds it settled.
    while (const EventPtr running = f->settling) {
        co_await waitFor(running);
        if (!self) co_return Settled::Unasked;
    }
    if (f->generation != generation) co_return Settled::Changed;
    if (knows(*f, tag)) co_return Settled::Kept;
    // Its address turned out to name each answer anew, or nothing is held to compare with.
    if (!renames(*f, tag) || !holdsAny(*f)) co_return Settled::Ordinary;
    const EventPtr settling = makeEvent();
    f->settling = settling;
    Guard done{[f, settling] {
        if (f->settling == settling) f->settling.reset();
        settling->set();
    }};
    const QString why = tag.etag ? QStringLiteral("a new ETag") : QStringLiteral("a new Last-Modified");
    // The address names each answer anew: from here on the bytes alone tell, until one of its names is
    // seen again.
    const auto namesEachAnswer = [this, f, &tag] {
        for (File::Tag& t : f->tags)
            if (t.address == tag.address) t.hold = BlockCache::Hold::Moving;
        keepSource(*f);
    };
    // Servers of the file found to name the bytes each their own way: its answers are judged by a few
    // bytes, and so is the name's. What other files showed of its host never lowers that: a name is proven
    // on as many bytes as on a host that never showed anything.
    const bool severalBefore = f->several;
    const qint64 compared = severalBefore ? kCheckBytes : kNameCheckBytes;
    // A name new to a file: its host does not answer steadily.
    if (const auto naming = hosts_.find(tag.host); naming != hosts_.end()) naming->steady = 0;
    bool others = severalBefore;
    std::vector<QByteArray> unseen; // names never met before that asks brought, in a row
    bool carried = false;           // an answer to a plain ask for a few bytes carried the name
    bool unmet = false;             // an ask of whichever server goes by the name was answered 412
    bool proven = false;
    for (int ask = 0; ask < kNameAsks && !proven; ++ask) {
        // A few bytes, plainly, while nothing told how the address names bytes (whichever server answers
        // tells); then as many as the name is proven on, of whichever server goes by it, or plainly once
        // one answered 412 (servers may refuse every If-Match) and where the name is no ETag.
        const bool discovering = !others && !carried && int(unseen.size()) < kPlainNameAsks;
        const qint64 bytes = discovering ? kCheckBytes : compared;
        // Named, not a temporary of the call: GCC 12 destroys such a temporary of a co_await twice.
        const QByteArray ifMatch = discovering || unmet || !tag.etag ? QByteArray() : tag.validator;
        const File::Check asked = co_await askHeld(f, near, bytes, why, ifMatch, true);
        if (!self) co_return Settled::Unasked;
        if (f->generation != generation) co_return Settled::Changed; // other bytes: another version
        // A server that goes by another name, or by no If-Match at all: proves nothing either way.
        if (asked.unmet) {
            unmet = true;
            continue;
        }
        if (!asked.same) co_return Settled::Unasked;
        const File::Tag& got = asked.tag;
        if (got.address == tag.address && got.validator == tag.validator) {
            proven = bytes >= compared;
            carried = true;
        } else if (knows(*f, got) || std::find(unseen.begin(), unseen.end(), got.validator) != unseen.end()) {
            others = true; // the held bytes, by a name a server goes by
        } else if (!got.validator.isEmpty() && got.address == tag.address && !others) {
            unseen.push_back(got.validator);
            if (int(unseen.size()) >= kPlainNameAsks) {
                // Yet other names, each once: the address names each answer anew.
                namesEachAnswer();
                markHost(tag.host);
                co_return Settled::Ordinary;
            }
        }
    }
    // A name whose bytes were dropped comes back: the source went back to an earlier version, or another
    // server answered. What is held goes for it once; where it comes back after another came back so, the
    // address's servers take turns, each naming the same bytes its own way.
    const bool comesBack = namedAmong(f->dropped, tag);
    if (proven && comesBack && f->cameBack) others = true;
    // Another server's name for the same bytes, where other servers showed.
    if (others) {
        f->several = true;
        markHost(tag.host);
    }
    if (!proven) co_return Settled::Unproven;
    if (others) {
        believe(*f, tag, total, true);
        co_return Settled::Kept;
    }
    dropHeld(*f, tag, total, why);
    co_return Settled::Dropped;
}

bool Engine::failedLately(File& f, qint64 from, qint64 to) const {
    const qint64 now = nowMs();
    std::erase_if(f.failures, [&](const File::Failure& failed) { return failed.untilMs <= now; });
    return std::any_of(f.failures.begin(), f.failures.end(),
                       [&](const File::Failure& failed) { return failed.from <= from && to <= failed.to; });
}

void Engine::rememberFailure(File& f, qint64 from, qint64 to) {
    if (f.failures.size() >= kFailuresKept) f.failures.erase(f.failures.begin());
    f.failures.push_back({from, to, nowMs() + kFailureMemoryMs});
}

void Engine::fetchBlocks(const FilePtr& f, qint64 first, qint64 count, Urgency urgency) {
    if (stopping_) return;
    const qint64 n = blockCount(*f);
    const qint64 end = std::min(first + count, n);
    qint64 runStart = -1;
    FetchPtr fetch;
    auto flush = [&](qint64 stop) {
        if (runStart < 0) return;
        runFetch(f, runStart, stop - 1, fetch);
        runStart = -1;
    };
    for (qint64 i = std::max<qint64>(0, first); i < end; ++i) {
        // A block whose fetch was abandoned is fetched afresh; those who waited on it gave up.
        const Pending old = inFlight_.value(f->key).value(i);
        if (cache_->has(f->key, i) || (old.fetch && !old.fetch->abandoned)) {
            flush(i);
            continue;
        }
        if (old.done) old.done->set();
        if (runStart < 0) {
            runStart = i;
            fetch = std::make_shared<Fetch>();
            fetch->urgency = urgency;
            fetch->generation = f->generation;
        }
        inFlight_[f->key].insert(i, {makeEvent(), fetch});
        // Read-ahead goes in runs of a few blocks; a client's read is one request, so that it takes one
        // connection, whatever the block size.
        if (urgency != Urgency::Demand && i - runStart + 1 >= kMaxRun) flush(i + 1);
    }
    flush(end);
}

QCoro::Task<bool> Engine::takeRequest(FilePtr f, int manager, FetchPtr fetch) {
    QPointer<Engine> self(this);
    while (!stopping_ && !fetch->abandoned && f->requests[manager] >= kRequestsPerFile) {
        const EventPtr turn = makeEvent();
        fetch->turn = turn;
        f->requestWaiters[manager].push_back(turn);
        co_await waitFor(turn);
        if (!self) co_return false;
    }
    fetch->turn.reset();
    if (stopping_ || fetch->abandoned) {
        releaseRequest(*f, manager, false); // a turn handed to it goes on to the next
        co_return false;
    }
    ++f->requests[manager];
    co_return true;
}

void Engine::releaseRequest(File& f, int manager, bool held) {
    if (held) --f.requests[manager];
    auto& waiters = f.requestWaiters[manager];
    while (!waiters.empty()) {
        const EventPtr next = waiters.front();
        waiters.pop_front();
        if (next->isSet()) continue; // its fetch was abandoned meanwhile
        next->set();
        break;
    }
}

QCoro::Task<void> Engine::watchPace(QPointer<HttpReply> reply, std::shared_ptr<Pace> pace, qint64 bytes,
                                    CancelToken stop) {
    QPointer<Engine> self(this);
    const qint64 window = options_.stallMs;
    const qint64 allowed = 2 * window + bytes * 1000 / options_.leastPace;
    const qint64 deadline = nowMs() + allowed;
    qint64 windowStart = -1; // when the current window began; -1 until the answer has begun
    qint64 before = 0;       // bytes received then
    try {
        for (;;) {
            const qint64 now = nowMs();
            if (now >= deadline) {
                pace->why = QStringLiteral("no whole answer within %1 s").arg(double(allowed) / 1000);
                break;
            }
            if (windowStart >= 0 && now - windowStart >= window) {
                if ((pace->received - before) * 1000 < options_.leastPace * (now - windowStart)) {
                    pace->why = QStringLiteral("slower than %1 KiB/s").arg(options_.leastPace >> 10);
                    break;
                }
                windowStart = -1;
            }
            if (windowStart < 0 && pace->begun) {
                windowStart = now;
                before = pace->received;
            }
            const qint64 wake = std::min(deadline, windowStart >= 0 ? windowStart + window : now + window);
            co_await Clock::shared().sleep(Millis(std::max<qint64>(1, wake - now)), stop);
            if (!self || !reply || pace->ended) co_return;
        }
        reply->abort();
    } catch (const Cancelled&) {
        // The request has ended, or the engine stops.
    }
}

QCoro::Task<Engine::Judged> Engine::judgeAnswer(FilePtr f, QPointer<HttpReply> reply, FetchPtr fetch,
                                                qint64 from, quint64 request, QByteArray ifRange,
                                                bool expects) {
    QPointer<Engine> self(this);
    Judged out;
    const int status = reply->status();
    out.status = status;
    const QString host = hostOf(reply->requestUrl().toString());
    bool whole = false;
    if (status == 206) {
        const ContentRange range = contentRange(reply->rawHeader("Content-Range"));
        if (range.start != from) {
            log(QStringLiteral("read of %1 from %2 failed: the source answered another range")
                    .arg(f->entry.name, host));
            co_return out;
        }
        out.total = range.total;
        out.sentEnd = range.end;
        out.answer = Answer::Accepted;
    } else if (status == 200) {
        // A server that ignores Range still serves the head; the rest is cut off.
        whole = true;
        out.total = std::max<qint64>(0, reply->contentLength());
        out.sentEnd = out.total - 1;
        out.answer = Answer::Accepted;
    } else if (status == 416) {
        out.total = contentRange(reply->rawHeader("Content-Range")).total;
        out.answer = Answer::PastEnd;
    } else {
        // A check asked of the server that goes by a name, answered by one that does not, is no failure.
        if (!(fetch->check && status == 412))
            log(QStringLiteral("read of %1 from %2 failed: HTTP %3").arg(f->entry.name, host).arg(status));
        co_return out;
    }
    out.tag = tagOf(*reply);
    out.tag.request = request;
    const auto unasked = [&] {
        log(QStringLiteral(
                "read of %1 from %2 failed: the source could not be asked whether it still has the "
                "bytes held")
                .arg(f->entry.name, host));
        out.answer = Answer::Refused;
    };
    // A fetch for bytes the file has since dropped: what it brings goes nowhere.
    if (fetch->generation != f->generation) {
        if (whole && from > 0) out.answer = Answer::Refused;
        out.believed = true;
        co_return out;
    }
    if (const QString why = lengthChange(*f, out.total); !why.isEmpty()) {
        startAfresh(*f, out.tag, out.total, why);
        out.answer = Answer::Changed;
        co_return out;
    }
    if (out.total > 0) learnSize(*f, out.total);
    bool vouched = knows(*f, out.tag);
    // All of the source for a range from a server that ignores ranges (asked without If-Range, or with one
    // that names its bytes as it does): not taken. One that names them otherwise (another server behind
    // the address, or a change) did not take the If-Range: the range is asked again once that is judged.
    if (whole && from > 0 && (ifRange.isEmpty() || out.tag.validator == ifRange)) {
        log(QStringLiteral("read of %1 from %2 failed: HTTP 200").arg(f->entry.name, host));
        out.answer = Answer::Refused;
        co_return out;
    }
    // A check's bytes tell; what it named them by is its caller's to judge.
    if (fetch->check) {
        out.believed = true;
        co_return out;
    }
    // A name new where another named the bytes held: only an answer carrying it, of bytes alike to those
    // held, makes it theirs. Nothing held yet, it is judged against what the answers on their way bring;
    // nothing on its way either, it is the file's name from here on.
    while (renames(*f, out.tag)) {
        if (!holdsAny(*f)) {
            if (f->taking > 0) {
                if (!f->landed) f->landed = makeEvent();
                co_await waitFor(f->landed);
                if (!self) co_return out;
                if (fetch->abandoned) {
                    out.answer = Answer::Refused; // nobody waits for it any more
                    co_return out;
                }
                if (fetch->generation != f->generation) {
                    out.answer = Answer::Changed;
                    co_return out;
                }
                continue;
            }
            renameAfresh(*f, out.tag, out.total);
            vouched = true;
            break;
        }
        fetch->tag = out.tag;
        fetch->awaitingName = true;
        const Settled settled = co_await settleName(f, out.tag, out.total, from);
        if (!self) co_return out;
        fetch->awaitingName = false;
        // Kept; or what was held dropped for the name, while this answer, which carries it, goes on.
        if (settled == Settled::Kept || ((settled == Settled::Dropped || settled == Settled::Changed) &&
                                         fetch->generation == f->generation && knows(*f, out.tag))) {
            out.believed = true;
            // A whole answer to an If-Range that named the bytes otherwise: the range is asked again.
            if (whole && from > 0) out.answer = Answer::Again;
            co_return out;
        }
        if (settled == Settled::Dropped || settled == Settled::Changed) {
            // Its fetch ends: its reads are read again (or fail, where the bytes changed).
            out.answer = Answer::Changed;
            co_return out;
        }
        if (settled == Settled::Unasked) {
            unasked();
            co_return out;
        }
        if (fetch->generation != f->generation) {
            out.answer = Answer::Changed;
            co_return out;
        }
        if (settled == Settled::Unproven) {
            // No answer carrying the name could be had: it vouches for nothing, and the bytes tell, as of
            // a source without validators.
            log(QStringLiteral("read of %1 from %2: no answer under its new %3 could be had to compare with "
                               "the bytes held: its bytes tell")
                    .arg(f->entry.name, host,
                         out.tag.etag ? QStringLiteral("ETag") : QStringLiteral("Last-Modified")));
            vouched = false;
            break;
        }
        vouched = knows(*f, out.tag);
    }
    if (whole && from > 0) {
        if (vouched) {
            // Another name the bytes held go by.
            believe(*f, out.tag, out.total, false);
            out.believed = true;
            out.answer = Answer::Again;
            co_return out;
        }
        // A name unknown there (a redirect to another host): its bytes tell, before the range is asked
        // again.
    } else if (out.answer == Answer::PastEnd || !holdsAny(*f) || (vouched && !expects)) {
        // Nothing it brings meets what is held, or a strong validator vouches for it.
        believe(*f, out.tag, out.total, false);
        out.believed = true;
        co_return out;
    } else if (expects) {
        co_return out; // the bytes asked before the range tell, as they come
    }
    // Neither its validator nor bytes of its own tell: a small range of what is held is asked again.
    const quint64 answeredAt = ++sequence_;
    const bool same = (co_await checkSource(f, from, answeredAt)).same;
    if (!self) co_return out;
    if (fetch->generation != f->generation) {
        out.answer = Answer::Changed;
    } else if (!same) {
        unasked();
    } else {
        believe(*f, out.tag, out.total, true);
        out.believed = true;
        if (whole && from > 0) out.answer = Answer::Again;
    }
    co_return out;
}

QCoro::Task<Engine::RangeEnd> Engine::requestRange(FilePtr f, QString url, qint64 start, qint64 end,
                                                   FetchPtr fetch, std::function<Take(HttpReply&)> take,
                                                   std::optional<QByteArray> expected) {
    QPointer<Engine> self(this);
    const Urgency urgency = fetch->urgency;
    const int manager = urgency == Urgency::Demand ? 0 : 1;
    if (!fetch->check) {
        if (!co_await takeRequest(f, manager, fetch) || !self) co_return RangeEnd::Failed;
    }
    // Bytes held just before the range, asked with it: where no strong validator can vouch for the
    // answer, they tell whether it is of the bytes held before any of its own are taken.
    const QByteArray expect = expected ? *expected : overlapBefore(*f, start, QUrl(url));
    const qint64 from = start - expect.size();
    HttpHeaders headers{{"Range", "bytes=" + QByteArray::number(from) + '-' + QByteArray::number(end)}};
    // The range of the bytes already held, or else the whole of the source's new ones: never a part of
    // other bytes behind the same address. Only to an address that answered itself with a strong
    // validator: one that redirects may send the request on to a host whose tags differ.
    const QByteArray ifRange = fetch->check ? QByteArray() : ifRangeFor(*f, QUrl(url));
    if (!ifRange.isEmpty()) headers.append({"If-Range", ifRange});
    if (!fetch->ifMatch.isEmpty()) headers.append({"If-Match", fetch->ifMatch});
    // A connection of its own: a balancer that keeps each connection's requests on one server sends the
    // next one on as it likes.
    if (fetch->fresh) headers.append({QByteArrayLiteral("Connection"), QByteArrayLiteral("close")});
    // A source that stops sending is given up on soon: the next attempt may find a fresh address, and
    // the client's read has a deadline of its own.
    HttpConnectionPool& network = fetch->check                 ? checkNetwork_
                                  : urgency == Urgency::Demand ? demandNetwork_
                                                               : network_;
    HttpReply* reply = network.get(QUrl(url), headers,
                                   urgency == Urgency::Demand  ? HttpConnectionPool::High
                                   : urgency == Urgency::Ahead ? HttpConnectionPool::Normal
                                                               : HttpConnectionPool::Low);
    const quint64 request = ++requestsSent_;
    reply->setTransferTimeout(int(std::min<qint64>(options_.stallMs, INT_MAX)));
    reply->setFollowRedirects(kMaxRedirects);
    reply->setReadBufferSize(kReplyBuffer);
    fetch->reply = reply;
    auto pace = std::make_shared<Pace>();
    CancelToken stopWatch = lifetime_.child();
    const bool shared = !fetch->check;
    bool taking = false; // counted among the answers whose bytes the file is taking
    // However it ends: the watch stops, the connection goes back to the file's share, and an answer
    // whose bytes were being taken no longer is.
    Guard ended{[this, self, f, manager, pace, stopWatch, reply, shared, fetch, &taking]() mutable {
        pace->ended = true;
        stopWatch.cancel();
        reply->disconnect();
        reply->deleteLater();
        if (!self) return;
        if (shared) releaseRequest(*f, manager, true);
        if (taking && fetch->generation == f->generation) {
            --f->taking;
            if (f->landed) std::exchange(f->landed, {})->set();
        }
    }};
    QObject::connect(reply, &HttpReply::downloadProgress, reply,
                     [pace](qint64 received, qint64) { pace->received = received; });
    watchPace(reply, pace, end - from + 1, stopWatch);

    Answer state = Answer::Asked;
    bool answered = false; // the answer's headers have come (not a redirect's)
    Judged judged;
    QByteArray seen; // what the answer brought of `expect`
    // The body is taken below, not in the signals: a taker that takes a piece at a time goes back to the
    // event loop between pieces, and the reads waiting on the loop go first.
    EventPtr arrived = makeEvent();
    const auto wake = [&] { arrived->set(); };
    QObject::connect(reply, &HttpReply::metaDataChanged, reply, [&] {
        const int status = reply->status();
        if (status >= 300 && status < 400) return;
        answered = true;
        // All of the source in place of a range past its start is never taken (the range is asked again,
        // or the answer refused): it is cut before more of it comes.
        if (status == 200 && from > 0) reply->abort();
        arrived->set();
    });
    QObject::connect(reply, &HttpReply::readyRead, reply, wake);
    QObject::connect(reply, &HttpReply::finished, reply, wake);
    for (;;) {
        if (answered && state == Answer::Asked) {
            // Whether the source still has the bytes held: the answer's length and validator, and where
            // they cannot tell, its bytes.
            judged = co_await judgeAnswer(f, reply, fetch, from, request, ifRange, !expect.isEmpty());
            if (!self) co_return RangeEnd::Failed;
            state = judged.answer;
            fetch->tag = judged.tag;
            fetch->status = judged.status;
            if (state == Answer::Accepted) {
                pace->begun = true;
                if (!fetch->check && fetch->generation == f->generation) {
                    taking = true;
                    ++f->taking;
                }
            } else if (state != Answer::PastEnd && (state != Answer::Refused || judged.status < 400)) {
                // An error page is short and leaves the connection open; a whole file in place of a
                // range, or the bytes of another version, are not taken.
                reply->abort();
            }
            continue;
        }
        Take taken = Take::More;
        if (state == Answer::Accepted && reply->isOpen()) {
            if (seen.size() < expect.size()) {
                // The bytes asked before the range, compared before any of the range is taken.
                const qsizetype had = seen.size();
                seen.resize(expect.size());
                const qint64 n = reply->read(seen.data() + had, expect.size() - had);
                seen.truncate(had + std::max<qint64>(0, n));
                if (seen.size() == expect.size() && fetch->generation == f->generation) {
                    if (seen != expect) {
                        startAfresh(*f, judged.tag, judged.total,
                                    fetch->otherBytes.isEmpty()
                                        ? QStringLiteral("its bytes are no longer those held")
                                        : fetch->otherBytes);
                        state = Answer::Changed;
                        reply->abort();
                        break;
                    }
                    if (!judged.believed) believe(*f, judged.tag, judged.total, true);
                }
                if (seen.size() == expect.size()) continue;
            } else {
                taken = take(*reply);
            }
        }
        if (taken == Take::Done) {
            state = Answer::Complete;
            // Only a source that sends more than was asked is cut off: a connection whose answer ends
            // where it should stays open for the next request.
            if (!reply->isFinished() && (judged.sentEnd < 0 || judged.sentEnd > end)) reply->abort();
            break;
        }
        if (taken == Take::Later) {
            co_await nextTurn();
        } else {
            if (reply->isFinished()) break;
            co_await waitFor(arrived);
            arrived = makeEvent();
        }
        if (!self) co_return RangeEnd::Failed;
    }
    if (state == Answer::Complete) co_return RangeEnd::Done;
    if (state == Answer::PastEnd) co_return RangeEnd::PastEnd;
    if (state == Answer::Changed) co_return RangeEnd::Changed;
    if (state == Answer::Again) co_return RangeEnd::Again;
    // A fetch of bytes since dropped ends unremarked: its reads are read again, or fail as of another
    // version.
    if ((state == Answer::Asked || state == Answer::Accepted) && !stopping_ &&
        fetch->generation == f->generation) {
        // A transport error: time-out, reset, refused connection; or a body that ended early. Or the
        // engine's own end to it: too slow, too long, or nobody waits for it any more.
        const QString why = fetch->abandoned       ? QStringLiteral("its readers gave up")
                            : !pace->why.isEmpty() ? pace->why
                            : reply->error() == HttpReply::Error::None
                                ? QStringLiteral("the answer ended early")
                                : reply->errorString();
        log(QStringLiteral("read of %1 from %2 failed: %3").arg(f->entry.name, hostOf(url), why));
    }
    co_return RangeEnd::Failed;
}

QCoro::Task<void> Engine::runFetch(FilePtr f, qint64 first, qint64 last, FetchPtr fetch) {
    QPointer<Engine> self(this);
    const qint64 B = options_.blockSize;
    qint64 next = first;
    QString failedUrl;
    for (int attempt = 0; attempt < kFetchAttempts && next <= last && !stopping_ && !fetch->abandoned;
         ++attempt) {
        const QString url = co_await sourceUrl(f, failedUrl);
        if (!self) co_return;
        if (url.isEmpty()) break;
        const qint64 start = next * B;
        const qint64 end = std::min((last + 1) * B, f->size) - 1;
        if (end < start) break;
        // Where the run ends; the source may tell a smaller size than the entry (Content-Range).
        auto stopAt = [&] { return std::min((last + 1) * B, f->size); };
        // The block being filled, shown to reads that want only a part of it.
        std::shared_ptr<Filling> fill;
        auto begin = [&, this] {
            fill = std::make_shared<Filling>();
            // A whole block into a buffer whose pages are in place; the short last block of a file into
            // one of its own size (the memory cache counts a block by its size).
            if (stopAt() - next * B >= B) fill->bytes = blockBuffers_->take();
            filling_[f->key].insert(next, fill);
        };
        auto endFill = [&, this] {
            if (!fill) return;
            auto it = filling_.find(f->key);
            if (it != filling_.end() && it->value(next) == fill) {
                it->remove(next);
                if (it->isEmpty()) filling_.erase(it);
            }
            fill->wake(true);
            fill.reset();
        };
        auto deliver = [&, this] {
            QByteArray block = std::move(fill->bytes);
            block.truncate(fill->filled);
            // Bytes of a source that has since changed are nobody's.
            if (fetch->generation == f->generation) {
                storeBlock(*f, next, block);
                if (f->landed) std::exchange(f->landed, {})->set();
            }
            endFill(); // the waiters resume later and find the block stored
            if (next == 0 && f->needsTail < 0) f->needsTail = needsTail(block);
            finishBlock(*f, next, fetch);
            ++next;
            if (next <= last) begin();
        };
        // Reads the body straight into block buffers, a piece at a time.
        auto take = [&](HttpReply& reply) {
            const qint64 want = std::min(B, stopAt() - next * B);
            if (next > last || want <= 0) return Take::Done;
            if (fill->takePiece(reply, want) == 0) return Take::More;
            if (fill->filled >= want) deliver();
            if (next > last) return Take::Done;
            return reply.bytesAvailable() > 0 ? Take::Later : Take::More;
        };
        begin();
        const RangeEnd outcome = co_await requestRange(f, url, start, end, fetch, take);
        if (!self) co_return;
        // The source ended inside a block it said was there: what came is the end of the file.
        if (fill && fill->filled > 0 && outcome == RangeEnd::Done) deliver();
        // What came of a block before its source failed is held, for the reads that want no more.
        if (fill && fill->filled > 0 && outcome == RangeEnd::Failed && fetch->generation == f->generation)
            keepSpan(*f, next * B, fill->bytes.left(fill->filled));
        endFill();
        if (outcome == RangeEnd::Again) continue;
        if (outcome != RangeEnd::Failed) break; // done, or its source changed: the fetch is over
        failedUrl = url;                        // the next attempt asks for a fresh address first
    }
    for (qint64 i = next; i <= last; ++i)
        finishBlock(*f, i, fetch); // waiters find no block: a read error
}

Engine::SpanFetchPtr Engine::startSpan(const FilePtr& f, qint64 from, qint64 to) {
    auto span = std::make_shared<SpanFetch>();
    span->from = from;
    span->to = to;
    span->fetch = std::make_shared<Fetch>();
    span->fetch->urgency = Urgency::Demand;
    span->fetch->generation = f->generation;
    spansComing_[f->key].push_back(span);
    runSpan(f, span);
    return span;
}

QCoro::Task<void> Engine::runSpan(FilePtr f, SpanFetchPtr span) {
    QPointer<Engine> self(this);
    QString failedUrl;
    RangeEnd outcome = RangeEnd::Failed;
    for (int attempt = 0; attempt < kFetchAttempts && !stopping_ && !span->fetch->abandoned; ++attempt) {
        const QString url = co_await sourceUrl(f, failedUrl);
        if (!self) co_return;
        if (url.isEmpty()) break;
        // An attempt after a failure goes on from what the one before brought.
        const qint64 start = span->from + span->fill.filled;
        const qint64 end = std::min(span->to, f->size);
        if (end <= start) {
            outcome = RangeEnd::Done;
            break;
        }
        auto take = [&](HttpReply& reply) {
            const qint64 want = std::min(span->to, f->size) - span->from; // the source may turn out shorter
            if (span->fill.filled >= want) return Take::Done;
            if (span->fill.takePiece(reply, want) == 0) return Take::More;
            if (span->fill.filled >= want) return Take::Done;
            return reply.bytesAvailable() > 0 ? Take::Later : Take::More;
        };
        outcome = co_await requestRange(f, url, start, end - 1, span->fetch, take);
        if (!self) co_return;
        if (outcome == RangeEnd::Again) continue;
        if (outcome != RangeEnd::Failed) break;
        failedUrl = url;
    }
    span->ended = true;
    span->failed = outcome != RangeEnd::Done && outcome != RangeEnd::PastEnd;
    if (auto coming = spansComing_.find(f->key); coming != spansComing_.end()) {
        std::erase(*coming, span);
        if (coming->empty()) spansComing_.erase(coming);
    }
    if (span->fill.filled > 0 && span->fetch->generation == f->generation)
        keepSpan(*f, span->from, span->fill.bytes.left(span->fill.filled));
    span->fill.wake(true);
}

void Engine::keepSpan(const File& f, qint64 from, const QByteArray& bytes) {
    const auto [begin, joined] = spans_.add(f.key, from, bytes);
    // The whole blocks the joined span now covers are kept as every fetched block is.
    const qint64 B = options_.blockSize;
    const qint64 end = begin + joined.size();
    for (qint64 i = (begin + B - 1) / B; i * B < std::min(end, f.size); ++i) {
        const qint64 length = std::min(B, f.size - i * B);
        if (i * B + length > end) break;
        if (!cache_->has(f.key, i) && !inFlight_.value(f.key).contains(i))
            storeBlock(f, i, joined.mid(i * B - begin, length));
    }
}

QCoro::Task<std::optional<QByteArray>> Engine::partOfSpan(SpanFetchPtr span, qint64 from, qint64 to,
                                                          ReadPtr read) {
    QPointer<Engine> self(this);
    for (;;) {
        const qint64 have = span->from + span->fill.filled;
        // All of it; or what came before the source ended, or failed (a short answer).
        if (have >= to || (span->ended && (!span->failed || have > from)))
            co_return QByteArray(span->fill.bytes.constData() + (from - span->from),
                                 std::max<qint64>(0, std::min(to, have) - from));
        if (span->ended || (read && read->gaveUp)) co_return std::nullopt;
        const Waiting waiting(read, span->fetch);
        const EventPtr arrived = makeEvent();
        span->fill.waiters.emplace_back(to - span->from, arrived);
        co_await waitFor(arrived);
        if (!self) co_return std::nullopt;
    }
}

Engine::SpanFetchPtr Engine::spanComing(const QByteArray& key, qint64 at) const {
    const auto coming = spansComing_.constFind(key);
    if (coming == spansComing_.constEnd()) return {};
    for (const SpanFetchPtr& span : *coming)
        if (span->from <= at && at < span->to && !span->fetch->abandoned) return span;
    return {};
}

bool Engine::heldOrComing(const File& f, qint64 at) const {
    const qint64 index = at / options_.blockSize;
    const Pending pending = inFlight_.value(f.key).value(index);
    return spans_.heldUntil(f.key, at) >= 0 || spanComing(f.key, at) || cache_->has(f.key, index) ||
           (pending.fetch && !pending.fetch->abandoned);
}

qint64 Engine::firstMissing(const File& f, qint64 from, qint64 to) const {
    const qint64 B = options_.blockSize;
    for (qint64 at = from; at < to;) {
        if (const qint64 held = spans_.heldUntil(f.key, at); held > at) {
            at = held;
        } else if (const SpanFetchPtr span = spanComing(f.key, at)) {
            at = span->to;
        } else if (heldOrComing(f, at)) {
            at = (at / B + 1) * B; // a block held or on its way
        } else {
            return at;
        }
    }
    return to;
}

QCoro::Task<std::optional<QByteArray>> Engine::block(FilePtr f, qint64 index, ReadPtr read) {
    QPointer<Engine> self(this);
    for (int round = 0; round < 2; ++round) {
        if (auto data = cache_->read(f->key, index)) {
            if (index == 0 && f->needsTail < 0) f->needsTail = needsTail(*data);
            co_return data;
        }
        if (read && (read->gaveUp || read->generation != f->generation)) co_return std::nullopt;
        Pending pending = inFlight_.value(f->key).value(index);
        if (!pending.done || pending.fetch->abandoned) {
            fetchBlocks(f, index, 1, Urgency::Demand);
            pending = inFlight_.value(f->key).value(index);
            if (!pending.done) co_return cache_->read(f->key, index);
        }
        const Waiting waiting(read, pending.fetch);
        co_await waitFor(pending.done);
        if (!self) co_return std::nullopt;
    }
    co_return cache_->read(f->key, index);
}

void Engine::forgetIdleReaders(File& f, qint64 now) const {
    const bool held = f.pinnedUntilMs > now;
    std::erase_if(f.readers, [&](const File::Reader& r) { return !held && now - r.lastMs > kReaderIdleMs; });
}

QCoro::Task<std::optional<QByteArray>> Engine::partOf(FilePtr f, qint64 index, qint64 from, qint64 to,
                                                      ReadPtr read) {
    QPointer<Engine> self(this);
    for (;;) {
        if (auto whole = cache_->read(f->key, index)) co_return whole->mid(from, to - from);
        const std::shared_ptr<Filling> fill = filling_.value(f->key).value(index);
        if (!fill) break;
        if (fill->filled >= to) co_return QByteArray(fill->bytes.constData() + from, to - from);
        if (read && read->gaveUp) co_return std::nullopt;
        const Waiting waiting(read, inFlight_.value(f->key).value(index).fetch);
        const EventPtr arrived = makeEvent();
        fill->waiters.emplace_back(to, arrived);
        co_await waitFor(arrived);
        if (!self) co_return std::nullopt;
        // Its source failed before the part came: what came of it is answered (a short answer).
        if (filling_.value(f->key).value(index) != fill && !cache_->has(f->key, index) &&
            (!read || read->generation == f->generation)) {
            const qint64 at = index * options_.blockSize;
            if (QByteArray came = heldPrefix(*f, at + from, at + to); !came.isEmpty()) co_return came;
        }
    }
    const std::optional<QByteArray> whole = co_await block(f, index, read);
    if (!self || !whole) co_return std::nullopt;
    co_return whole->mid(from, to - from);
}

Engine::File::Reader& Engine::readerAt(File& f, qint64 offset, qint64 end, bool* goesOn) {
    const qint64 now = nowMs();
    // A read that goes on within this distance of where a reader stopped is its own (a small gap is a
    // skip, not a seek); so is a read that lands in what was fetched ahead of it, or a little behind
    // where it stopped: a client may send several reads at once, over several connections, and one may
    // overtake another.
    const qint64 near = 2 * std::max(end - offset, kNearest);
    forgetIdleReaders(f, now);
    for (File::Reader& r : f.readers) {
        const qint64 behind = near + (r.aheadTo - r.next);
        if (offset + behind < r.next || offset > std::max(r.next + near, r.aheadTo)) continue;
        r.next = std::max(r.next, end);
        r.aheadTo = std::max(r.aheadTo, r.next);
        r.lastMs = now;
        *goesOn = true;
        return r;
    }
    if (f.readers.size() >= kMaxReaders)
        f.readers.erase(std::min_element(f.readers.begin(), f.readers.end(),
                                         [](const auto& a, const auto& b) { return a.lastMs < b.lastMs; }));
    f.readers.push_back({offset, end, end, now});
    *goesOn = false;
    return f.readers.back();
}

qint64 Engine::aheadWindow(const File& f, const File::Reader& reader) const {
    const qint64 B = options_.blockSize;
    // As the kernel reads ahead for a file: nothing for a reader that has only just started (a probe
    // reads a little here and there), then in step with what it has read in a row, so a reader that
    // stops early leaves little fetched behind it.
    qint64 window =
        f.boostedUntilMs > nowMs() ? kBoostedAheadBlocks : std::min(reader.run() / 2 / B, kMaxAheadBlocks);
    // What is read ahead is protected from eviction: under a small budget, read less far.
    return std::min(window, std::max<qint64>(1, cache_->budget() / (4 * B)));
}

void Engine::readAhead(const FilePtr& f, File::Reader& reader) {
    const qint64 window = aheadWindow(*f, reader);
    // Not held to the disk cache's pace: while the disk is behind, what is fetched ahead is kept in
    // memory only, so a reader faster than the disk reads on at the source's pace.
    if (window <= 0) return;
    const qint64 from = (reader.next + options_.blockSize - 1) / options_.blockSize; // the next whole block
    // Refill in large runs, not one block per read: count what is already ahead (cached or on its way)
    // and ask for a whole window once less than half of it is left.
    const qint64 n = blockCount(*f);
    const auto pending = inFlight_.value(f->key);
    qint64 ahead = 0;
    while (from + ahead < n && ahead < window &&
           (pending.contains(from + ahead) || cache_->has(f->key, from + ahead)))
        ++ahead;
    if (ahead >= (window + 1) / 2) return;
    fetchBlocks(f, from + ahead, window - ahead, Urgency::Ahead);
    reader.aheadTo = std::max(reader.aheadTo, std::min(from + window, n) * options_.blockSize);
}

QCoro::Task<std::optional<QByteArray>> Engine::readRange(FilePtr f, qint64 offset, qint64 count,
                                                         ReadPtr read) {
    QPointer<Engine> self(this);
    const qint64 B = options_.blockSize;
    const qint64 end = std::min(offset + count, f->size);
    if (end <= offset) co_return QByteArray();
    // Every byte of one answer comes from one version of the source, and from what was held of it since
    // it was last dropped: a read during which either turned out otherwise ends with nothing, whatever
    // it had gathered (readInto reads it again, or fails it).
    const quint32 generation = read->generation;
    // Far behind, the disk cache holds the blocks it has not written in memory: fetch no more until it
    // has caught up, so that a fast source never fills the memory.
    while (cache_->diskFull() && !stopping_ && firstMissing(*f, offset, end) < end) {
        if (!diskRoom_) diskRoom_ = makeEvent();
        const EventPtr room = diskRoom_;
        co_await waitFor(room);
        if (!self || f->generation != generation) co_return std::nullopt;
    }
    // An earlier run's blocks are served once the source has said it still has their bytes, by a
    // validator it named them by before, or by more of them where it names them anew.
    if (!f->checked) {
        const File::Check check = co_await checkSource(f, offset);
        if (!self || f->generation != generation) co_return std::nullopt;
        if (check.same && renames(*f, check.tag)) {
            const Settled settled = co_await settleName(f, check.tag, -1, offset);
            if (!self || f->generation != generation) co_return std::nullopt;
            // No answer carrying the new name could be had: the check's bytes told.
            if (settled == Settled::Unproven) believe(*f, check.tag, -1, true);
        }
    }
    // A validator new at an address is being settled: what is held may yet be dropped.
    while (const EventPtr settling = f->settling) {
        co_await waitFor(settling);
        if (!self || f->generation != generation) co_return std::nullopt;
    }
    f->lastReadMs = nowMs();
    active_.insert(f);
    bool goesOn = false;
    File::Reader& reader = readerAt(*f, offset, end, &goesOn);
    const bool boosted = f->boostedUntilMs > nowMs();
    SpanFetchPtr fetched;
    if (const qint64 missing = firstMissing(*f, offset, end); missing < end) {
        if (boosted || (goesOn && reader.run() > B)) {
            // A reader that reads on and on (or a playback): whole blocks, and it is read ahead of. A
            // block whose start a span holds is completed by one.
            qint64 first = missing / B;
            if (missing > first * B) {
                const qint64 blockEnd = std::min((first + 1) * B, f->size);
                qint64 to = blockEnd;
                for (qint64 at = missing / kPage * kPage + kPage; at < blockEnd; at += kPage)
                    if (heldOrComing(*f, at) && at >= end) {
                        to = at;
                        break;
                    }
                fetched = startSpan(f, missing / kPage * kPage, to);
                ++first;
            }
            if (first * B < end) fetchBlocks(f, first, (end - 1) / B - first + 1, Urgency::Demand);
        } else {
            // A reader that seeks, or has only begun: what it asks, in whole pages; more for the first
            // read of a file's head or tail, where a probe reads on a little, and half of what it has
            // read in a row for a reader that goes on (a kernel that reads ahead of it already asks
            // for more than it reads). Not into what is held or coming past it.
            const qint64 from = missing / kPage * kPage;
            const qint64 asked = std::min((end + kPage - 1) / kPage * kPage, f->size);
            qint64 want = asked - from;
            if (goesOn)
                want = std::max(want, std::min(reader.run() / 2, B));
            else if (isProbeBlock(*f, missing / B))
                want = std::max(want, kFirstFetch);
            qint64 to = std::min(from + want, f->size);
            for (qint64 at = asked; at < to; at += kPage)
                if (heldOrComing(*f, at)) {
                    to = at;
                    break;
                }
            fetched = startSpan(f, from, to);
        }
    }
    if (goesOn || boosted) readAhead(f, reader); // `reader` is not used past this
    QByteArray out;
    for (qint64 at = offset; at < end;) {
        std::optional<QByteArray> piece;
        qint64 upTo;
        const SpanFetchPtr coming =
            fetched && fetched->from <= at && at < fetched->to ? fetched : spanComing(f->key, at);
        if (const qint64 held = spans_.heldUntil(f->key, at); held > at) {
            upTo = std::min(end, held);
            piece = spans_.read(f->key, at, upTo);
        } else if (coming) {
            upTo = std::min(end, coming->to);
            piece = co_await partOfSpan(coming, at, upTo, read);
        } else {
            // A block: whole it is handed on as it is; a part of one as soon as its bytes have come.
            const qint64 i = at / B;
            const qint64 length = std::min(B, f->size - i * B);
            upTo = std::min(end, i * B + length);
            if (at == i * B && upTo == i * B + length)
                piece = co_await block(f, i, read);
            else
                piece = co_await partOf(f, i, at - i * B, upTo - i * B, read);
            if (piece && piece->size() > upTo - at) piece->truncate(upTo - at);
        }
        if (!self || f->generation != generation) co_return std::nullopt;
        if (!piece) {
            // The source may have turned out shorter than the entry said: that is the end of the file.
            // Or it failed past what came: the read is answered short, with that.
            if (at >= f->size || !out.isEmpty()) break;
            co_return std::nullopt;
        }
        if (out.isEmpty())
            out = *piece;
        else
            out.append(*piece);
        if (piece->size() < upTo - at) break; // the source ended early, or failed past what came
        at = upTo;
    }
    f->lastReadMs = nowMs();
    co_return shortAnswer(f->size, offset, end, std::move(out));
}

QCoro::Task<void> Engine::readInto(FilePtr f, qint64 offset, qint64 count, ReadPtr read, EventPtr done) {
    QPointer<Engine> self(this);
    std::optional<QByteArray> data = co_await readRange(f, offset, count, read);
    // What was held of the file was dropped while the read gathered its bytes, its version the same (its
    // source named its bytes anew): it is read again, from what is held and fetched from here on.
    while (self && !data && !stopping_ && !read->gaveUp && f->version == read->version &&
           f->generation != read->generation) {
        read->generation = f->generation;
        data = co_await readRange(f, offset, count, read);
    }
    if (self) {
        read->data = std::move(data);
        read->done = true;
    }
    // The answer goes out in this turn of the loop: a block being copied in pieces goes on only after it.
    done->setAndResume();
}

QCoro::Task<std::optional<QByteArray>> Engine::readWithin(FilePtr f, qint64 offset, qint64 count) {
    QPointer<Engine> self(this);
    const qint64 end = std::min(offset + count, f->size);
    // A repeat of a read that failed lately (the kernel asks a page whose read-ahead failed again at
    // once) is answered from that failure: with the bytes held, as far as they go, else an error.
    if (failedLately(*f, offset, end))
        co_return shortAnswer(f->size, offset, end, heldPrefix(*f, offset, end));
    const ReadPtr read = std::make_shared<Read>();
    read->version = f->version;
    read->generation = f->generation;
    const EventPtr done = makeEvent();
    readInto(f, offset, count, read, done);
    if (!done->isSet()) {
        // A client waits for this read (the kernel holds its process meanwhile): a source that stalls or
        // a re-resolution that drags on must not hold it for minutes.
        CancelToken timer = lifetime_.child();
        wakeAfter(done, options_.readDeadlineMs, timer);
        co_await waitFor(done);
        timer.cancel();
        if (!self) co_return std::nullopt;
    }
    std::optional<QByteArray> data;
    if (read->done) {
        data = std::move(read->data);
    } else {
        giveUp(*read);
        // What came within the deadline is answered, short: the client asks for the rest again.
        if (f->generation == read->generation)
            data = shortAnswer(f->size, offset, end, heldPrefix(*f, offset, end));
        if (!data && !stopping_)
            log(QStringLiteral("read of %1 failed: no answer from its source within %2 s")
                    .arg(f->entry.name)
                    .arg(double(options_.readDeadlineMs) / 1000));
    }
    // A read that met a change of its source is no failure of the new one.
    if (!data && !stopping_ && f->generation == read->generation) rememberFailure(*f, offset, end);
    co_return data;
}

QCoro::Task<void> Engine::warm(FilePtr f, std::optional<double> resume) {
    QPointer<Engine> self(this);
    if (!f->entry.local.isEmpty()) {
        f->warmed = true;
        co_return;
    }
    if (f->warming) co_return;
    f->warming = true;
    active_.insert(f);
    Guard guard{[f] { f->warming = false; }};
    if (!f->sizeVerified || f->size == 0) {
        co_await checkSize(f, true);
        if (!self) co_return;
    }
    const qint64 head = std::min(kHeadBlocks, blockCount(*f));
    fetchBlocks(f, 0, head, Urgency::Ahead);
    for (qint64 i = 0; i < head; ++i) {
        if (!co_await block(f, i) || !self) co_return;
    }
    const qint64 n = blockCount(*f);
    if (f->needsTail == 1) {
        const qint64 tail = std::max(head, n - kTailBlocks);
        fetchBlocks(f, tail, n - tail, Urgency::Ahead);
        for (qint64 i = tail; i < n; ++i) {
            if (!co_await block(f, i) || !self) co_return;
        }
    }
    if (resume) {
        // The viewer will read on from there: a reader of its own, whose blocks the budget keeps.
        const qint64 at = qint64(*resume * double(f->size)) / options_.blockSize;
        bool goesOn = false;
        File::Reader& reader = readerAt(*f, at * options_.blockSize, at * options_.blockSize, &goesOn);
        fetchBlocks(f, at, 8, Urgency::Ahead);
        reader.aheadTo = std::max(reader.aheadTo, std::min(at + 8, n) * options_.blockSize);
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
    for (int attempt = 0; attempt < attempts && !stopping_; ++attempt) {
        const QString url = co_await sourceUrl(f, failedUrl);
        if (!self || url.isEmpty()) co_return;
        // One byte: the answer's headers tell the size, and the connection stays open for more.
        const FetchPtr fetch = std::make_shared<Fetch>();
        fetch->urgency = mayResolve ? Urgency::Ahead : Urgency::Background;
        fetch->generation = f->generation;
        const RangeEnd outcome = co_await requestRange(f, url, 0, 0, fetch, [](HttpReply& reply) {
            char byte;
            return reply.read(&byte, 1) == 1 ? Take::Done : Take::More;
        });
        if (!self) co_return;
        if (outcome != RangeEnd::Failed && f->sizeVerified) co_return;
        // A source that changed is asked again where it is; one that failed, at a fresh address.
        if (outcome == RangeEnd::Failed) failedUrl = url;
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
