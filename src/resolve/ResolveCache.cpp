#include "resolve/ResolveCache.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <algorithm>

#include "core/DataFolder.h"
#include "core/JsonWriter.h"
#include "core/SerialFileWriter.h"
#include "core/StoreFileLoad.h"
#include "platform/Clock.h"
#include "platform/Json.h"
#include "platform/JsonReader.h"
#include "platform/StoreDate.h"

namespace qm {

namespace {

using namespace Qt::Literals::StringLiterals;

// Keys in the order the decoder asks for them, so the on-demand reader finds each one next.
void writeStream(json::Writer& w, const CachedStream& s) {
    w.beginObject();
    w.field("name"_L1, s.name);
    w.field("title"_L1, s.title);
    w.field("url"_L1, s.url);
    w.field("filename"_L1, s.filename);
    w.field("bytes"_L1, s.bytes);
    w.field("infoHash"_L1, s.infoHash);
    w.field("provider"_L1, s.provider);
    w.endObject();
}

CachedStream decodeStream(json::Object& o) {
    CachedStream s;
    s.name = json::optionalString(o, "name"_L1);
    s.title = json::optionalString(o, "title"_L1);
    s.url = json::optionalString(o, "url"_L1);
    s.filename = json::optionalString(o, "filename"_L1);
    s.bytes = json::optionalInteger(o, "bytes"_L1);
    s.infoHash = json::optionalString(o, "infoHash"_L1);
    s.provider = json::optionalString(o, "provider"_L1);
    return s;
}

} // namespace

ResolveCache::ResolveCache(QString path, Clock* clock, QObject* parent)
    : QObject(parent), path_(std::move(path)), clock_(clock), writer_(std::make_unique<SerialFileWriter>()) {}

ResolveCache::~ResolveCache() {
    // Ends a delayed write that is still sleeping (before its task is freed); the writer then finishes
    // what it already started.
    lifetime_.cancel();
    delayedFlush_.reset();
    if (loading_) loading_->waitForFinished(); // the read uses the clock this cache was given
}

ResolveCache& ResolveCache::shared() {
    static ResolveCache* cache = [] {
        auto* made = new ResolveCache(supportFileURL(QStringLiteral("resolve-cache.json")));
        made->startLoading(); // its first user awaits ready() rather than reading on the main thread
        return made;
    }();
    return *cache;
}

QDateTime ResolveCache::now() const {
    return (clock_ ? *clock_ : Clock::shared()).now();
}

QByteArray ResolveCache::encode(const QHash<QString, Entry>& entries) {
    // Straight into one buffer: at its bound the table is close to 100 MB of JSON, and a document of Qt
    // values would hold several times that in memory on top of the text.
    json::Writer w(qsizetype(entries.size()) * 64 * 1024);
    w.beginObject();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        w.key(QStringView(it.key()));
        w.beginObject();
        w.key("streams"_L1);
        w.beginArray();
        for (const CachedStream& s : it->streams)
            writeStream(w, s);
        w.endArray();
        w.field("storedAt"_L1, it->storedAt);
        w.field("schema"_L1, it->schema);
        w.endObject();
    }
    w.endObject();
    return w.take();
}

namespace {

ResolveCache::Entry decodeEntry(json::Object& o) {
    ResolveCache::Entry entry;
    json::Array streams = json::requireArray(o, "streams"_L1);
    try {
        entry.streams.reserve(size_t(streams.count()));
        qsizetype i = 0;
        streams.forEach([&](json::Value& value) {
            try {
                json::Object stream = value.object();
                entry.streams.push_back(decodeStream(stream));
            } catch (const json::JsonError& error) {
                throw error.within(QStringLiteral("[%1]").arg(i));
            }
            ++i;
        });
    } catch (const json::JsonError& error) {
        throw error.within(QStringLiteral("streams"));
    }
    entry.storedAt = json::requireDouble(o, "storedAt"_L1);
    if (const auto schema = json::optionalInteger(o, "schema"_L1)) entry.schema = int(*schema);
    return entry;
}

} // namespace

namespace {

// The file is read member by member: the scan below only finds where each member's key and value start
// and end, and each is then read on its own, so the reader's index and string buffer stay the size of
// one entry rather than of the whole table (close to 100 MB at its bound).
class MemberScanner {
  public:
    struct Range {
        qsizetype from = 0, length = 0;
    };

    explicit MemberScanner(const QByteArray& bytes) : b_(bytes) {}

    [[noreturn]] static void fail(const char* why) {
        throw json::JsonError(QStringLiteral("not valid JSON: %1").arg(QLatin1String(why)));
    }

    void skipSpace() {
        while (i_ < b_.size() && (b_[i_] == ' ' || b_[i_] == '\n' || b_[i_] == '\r' || b_[i_] == '\t'))
            ++i_;
    }
    bool atEnd() const { return i_ >= b_.size(); }
    char peek() const { return atEnd() ? '\0' : b_[i_]; }
    void expect(char c) {
        skipSpace();
        if (peek() != c) fail("malformed cache file");
        ++i_;
    }
    Range key() {
        skipSpace();
        if (peek() != '"') fail("malformed cache file");
        const qsizetype end = stringEnd(i_);
        const Range range{i_, end - i_};
        i_ = end;
        return range;
    }
    // The object value that starts at the current place.
    Range objectValue() {
        skipSpace();
        if (peek() != '{') fail("an entry is not an object");
        int depth = 0;
        for (qsizetype j = i_; j < b_.size(); ++j) {
            const char c = b_[j];
            if (c == '"') {
                j = stringEnd(j) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                const Range range{i_, j + 1 - i_};
                i_ = j + 1;
                return range;
            }
        }
        fail("unterminated object");
    }

  private:
    // The index just after the string that starts at `from` (a '"').
    qsizetype stringEnd(qsizetype from) const {
        for (qsizetype j = from + 1; j < b_.size(); ++j) {
            if (b_[j] == '\\')
                ++j;
            else if (b_[j] == '"')
                return j + 1;
        }
        fail("unterminated string");
    }

    const QByteArray& b_;
    qsizetype i_ = 0;
};

} // namespace

QHash<QString, ResolveCache::Entry> ResolveCache::decode(const QByteArray& bytes) {
    MemberScanner scan(bytes);
    json::Reader reader(bytes, json::Reader::Pieces{});
    QHash<QString, Entry> entries;
    scan.expect('{');
    scan.skipSpace();
    if (scan.peek() == '}') {
        scan.expect('}');
    } else {
        for (;;) {
            const MemberScanner::Range key = scan.key();
            reader.select(key.from, key.length);
            const QString name = reader.string();
            scan.expect(':');
            try {
                const MemberScanner::Range value = scan.objectValue();
                reader.select(value.from, value.length);
                json::Object object = reader.object();
                Entry entry = decodeEntry(object); // the piece ends with the object: nothing can follow it
                if (entry.streams.empty())
                    entries.remove(name); // entries without streams are dropped
                else
                    entries.insert(name, std::move(entry));
            } catch (const json::JsonError& error) {
                throw error.within(name);
            }
            scan.skipSpace();
            if (scan.peek() == ',') {
                scan.expect(',');
                continue;
            }
            scan.expect('}');
            break;
        }
    }
    scan.skipSpace();
    if (!scan.atEnd()) MemberScanner::fail("text after the cache object");
    return entries;
}

QHash<QString, ResolveCache::Entry> ResolveCache::readFile(const QString& path, Clock& clock) {
    // A folder or an unopenable file in its place is set aside: no write could replace it.
    const StoreFileLoad file = loadStoreFile(path, clock);
    if (!file.bytes) return {};
    try {
        return decode(*file.bytes);
    } catch (const json::JsonError&) {
        return {}; // an undecodable file leaves the cache empty; the next write replaces it
    }
}

void ResolveCache::startLoading() {
    if (loaded_ || loading_) return;
    Clock* clock = clock_ ? clock_ : &Clock::shared();
    loading_ = QtConcurrent::run([path = path_, clock] { return readFile(path, *clock); });
}

QCoro::Task<void> ResolveCache::ready() {
    if (loaded_) co_return;
    startLoading();
    QPointer<ResolveCache> self(this);
    QFuture<QHash<QString, Entry>> loading = *loading_;
    co_await loading;
    if (self) self->load();
}

void ResolveCache::load() {
    if (loaded_) return;
    loaded_ = true; // read at most once per process, whatever happens next
    if (loading_) {
        // A read already running on a worker: its result, once it is there.
        loading_->waitForFinished();
        entries_ = loading_->result();
        loading_.reset();
        return;
    }
    entries_ = readFile(path_, clock_ ? *clock_ : Clock::shared());
}

const ResolveCache::Entry* ResolveCache::entry(const QString& key) {
    load();
    const auto it = entries_.constFind(key);
    return it == entries_.cend() ? nullptr : &*it;
}

std::optional<std::vector<CachedStream>> ResolveCache::anyStreams(const QString& key) {
    const Entry* e = entry(key);
    if (!e) return std::nullopt;
    return e->streams;
}

std::optional<std::vector<CachedStream>> ResolveCache::freshStreams(const QString& key) {
    const Entry* e = entry(key);
    if (!e || e->schema != kSchema) return std::nullopt;
    if (toStoreDate(now()) - e->storedAt >= kFreshSeconds) return std::nullopt;
    return e->streams;
}

void ResolveCache::store(std::vector<CachedStream> streams, const QString& key) {
    load();
    if (streams.empty()) {
        // The removal reaches the file with the next write caused by another store.
        entries_.remove(key);
        return;
    }
    entries_.insert(key, Entry{std::move(streams), toStoreDate(now()), kSchema});
    const qsizetype excess = entries_.size() - kMaxEntries;
    if (excess > 0) {
        std::vector<std::pair<double, QString>> byAge;
        byAge.reserve(entries_.size());
        for (auto it = entries_.cbegin(); it != entries_.cend(); ++it)
            byAge.emplace_back(it->storedAt, it.key());
        std::partial_sort(byAge.begin(), byAge.begin() + excess, byAge.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
        for (qsizetype i = 0; i < excess; ++i)
            entries_.remove(byAge[size_t(i)].second);
    }
    scheduleFlush();
}

void ResolveCache::scheduleFlush() {
    if (flushPending_) return; // the pending write carries this store too
    flushPending_ = true;
    auto delayed = [](QPointer<ResolveCache> self, Clock* clock, CancelToken token) -> QCoro::Task<void> {
        try {
            co_await clock->sleep(Millis(kFlushDelayMs), token);
        } catch (const Cancelled&) {
            co_return; // the cache is gone
        }
        if (self) self->flush();
    };
    delayedFlush_.emplace(
        delayed(QPointer<ResolveCache>(this), clock_ ? clock_ : &Clock::shared(), lifetime_));
}

void ResolveCache::flush() {
    flushPending_ = false;
    writer_->writeEncoded(path_, [snapshot = entries_] { return encode(snapshot); });
}

int ResolveCache::size() {
    load();
    return int(entries_.size());
}

void ResolveCache::waitForPendingWrites() {
    writer_->waitForPendingWrites();
}

} // namespace qm
