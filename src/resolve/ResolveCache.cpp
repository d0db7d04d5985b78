#include "resolve/ResolveCache.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <algorithm>

#include "core/DataFolder.h"
#include "core/SerialFileWriter.h"
#include "core/StoreFileLoad.h"
#include "platform/Clock.h"
#include "platform/Json.h"
#include "platform/StoreDate.h"

namespace qm {

namespace {

QJsonObject encodeStream(const CachedStream& s) {
    QJsonObject o;
    auto put = [&o](const char* key, const std::optional<QString>& value) {
        if (value) o.insert(QLatin1String(key), *value);
    };
    put("name", s.name);
    put("title", s.title);
    put("url", s.url);
    put("filename", s.filename);
    if (s.bytes) o.insert(QLatin1String("bytes"), QJsonValue(*s.bytes));
    put("infoHash", s.infoHash);
    put("provider", s.provider);
    return o;
}

CachedStream decodeStream(const QJsonObject& o) {
    using namespace json;
    CachedStream s;
    s.name = optionalString(o, QStringLiteral("name"));
    s.title = optionalString(o, QStringLiteral("title"));
    s.url = optionalString(o, QStringLiteral("url"));
    s.filename = optionalString(o, QStringLiteral("filename"));
    s.bytes = optionalInteger(o, QStringLiteral("bytes"));
    s.infoHash = optionalString(o, QStringLiteral("infoHash"));
    s.provider = optionalString(o, QStringLiteral("provider"));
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
    // One entry at a time: at its bound the table is close to 100 MB of JSON, and a document of the whole
    // table would hold several times that in memory on top of the text.
    QByteArray out;
    out.reserve(qsizetype(entries.size()) * 16 * 1024);
    out += '{';
    bool first = true;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        QJsonArray streams;
        for (const auto& s : it->streams)
            streams.append(encodeStream(s));
        QJsonObject entry{{QStringLiteral("streams"), streams}, {QStringLiteral("storedAt"), it->storedAt}};
        if (it->schema) entry.insert(QStringLiteral("schema"), *it->schema);
        // The key as a JSON string: the text between the brackets of a one-element array.
        const QByteArray key = QJsonDocument(QJsonArray{it.key()}).toJson(QJsonDocument::Compact);
        if (!first) out += ',';
        first = false;
        out += QByteArrayView(key).sliced(1, key.size() - 2);
        out += ':';
        out += QJsonDocument(entry).toJson(QJsonDocument::Compact);
    }
    out += '}';
    return out;
}

namespace {

// The file is read member by member, each entry parsed on its own: a document of the whole table (close to
// 100 MB at its bound) would hold several times the file's size in memory while it is read. The scan
// below only finds where each member starts and ends; all JSON is still parsed by QJsonDocument.
class MemberScanner {
  public:
    explicit MemberScanner(const QByteArray& bytes) : b_(bytes) {}

    [[noreturn]] static void fail(const char* why) { throw json::JsonError(QString::fromLatin1(why)); }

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
    // The index just after the string that starts at i_ (a '"').
    qsizetype stringEnd(qsizetype from) const {
        for (qsizetype j = from + 1; j < b_.size(); ++j) {
            if (b_[j] == '\\')
                ++j;
            else if (b_[j] == '"')
                return j + 1;
        }
        fail("unterminated string");
    }
    QString key() {
        skipSpace();
        if (peek() != '"') fail("malformed cache file");
        const qsizetype end = stringEnd(i_);
        const QJsonArray wrapped = json::parseArray('[' + b_.mid(i_, end - i_) + ']');
        i_ = end;
        return json::toString(wrapped.at(0));
    }
    // The object value that starts at i_, as its own bytes.
    QByteArray objectValue() {
        skipSpace();
        if (peek() != '{') fail("an entry is not an object");
        int depth = 0;
        for (qsizetype j = i_; j < b_.size(); ++j) {
            const char c = b_[j];
            if (c == '"') {
                j = stringEnd(j) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) {
                    QByteArray value = b_.mid(i_, j + 1 - i_);
                    i_ = j + 1;
                    return value;
                }
            }
        }
        fail("unterminated object");
    }

  private:
    const QByteArray& b_;
    qsizetype i_ = 0;
};

ResolveCache::Entry decodeEntry(const QJsonObject& o) {
    using namespace json;
    ResolveCache::Entry entry;
    const auto list = requireArrayOf(o, QStringLiteral("streams"),
                                     [](const QJsonValue& v) { return decodeStream(toObject(v)); });
    entry.streams.assign(list.begin(), list.end());
    entry.storedAt = requireDouble(o, QStringLiteral("storedAt"));
    if (const auto schema = optionalInteger(o, QStringLiteral("schema"))) entry.schema = int(*schema);
    return entry;
}

} // namespace

QHash<QString, ResolveCache::Entry> ResolveCache::decode(const QByteArray& bytes) {
    MemberScanner scan(bytes);
    QHash<QString, Entry> entries;
    scan.expect('{');
    scan.skipSpace();
    if (scan.peek() == '}') {
        scan.expect('}');
    } else {
        for (;;) {
            const QString key = scan.key();
            scan.expect(':');
            try {
                Entry entry = decodeEntry(json::parseObject(scan.objectValue()));
                if (entry.streams.empty())
                    entries.remove(key); // entries without streams are dropped
                else
                    entries.insert(key, std::move(entry));
            } catch (const json::JsonError& error) {
                throw error.within(key);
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
