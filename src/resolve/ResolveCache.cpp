#include "resolve/ResolveCache.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/DataFolder.h"
#include "core/JsonWriter.h"
#include "core/Logging.h"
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
    w.field("fileIdx"_L1, s.fileIdx);
    w.endObject();
}

// One stream's fields. `Text` reads the texts: into QStrings when streams are handed out, or only checked
// (the same rules and errors) when the file is loaded and its text kept.
struct Decoded {
    static std::optional<QString> text(json::Object& o, QLatin1StringView key) {
        return json::optionalString(o, key);
    }
};
struct Checked {
    static std::optional<QString> text(json::Object& o, QLatin1StringView key) {
        json::optionalUtf8(o, key);
        return std::nullopt;
    }
};

template <typename Text> CachedStream readStream(json::Object& o) {
    CachedStream s;
    s.name = Text::text(o, "name"_L1);
    s.title = Text::text(o, "title"_L1);
    s.url = Text::text(o, "url"_L1);
    s.filename = Text::text(o, "filename"_L1);
    s.bytes = json::optionalInteger(o, "bytes"_L1);
    s.infoHash = Text::text(o, "infoHash"_L1);
    s.provider = Text::text(o, "provider"_L1);
    s.fileIdx = json::optionalInteger(o, "fileIdx"_L1);
    return s;
}

// Every element of a streams array, each named by its index in an error; `count` gets their number.
template <typename Text>
std::vector<CachedStream> readStreams(json::Array& array, qsizetype* count = nullptr) {
    std::vector<CachedStream> streams;
    if constexpr (std::is_same_v<Text, Decoded>) streams.reserve(size_t(array.count()));
    qsizetype i = 0;
    array.forEach([&](json::Value& value) {
        try {
            json::Object stream = value.object();
            CachedStream s = readStream<Text>(stream);
            if constexpr (std::is_same_v<Text, Decoded>) streams.push_back(std::move(s));
        } catch (const json::JsonError& error) {
            throw error.within(QStringLiteral("[%1]").arg(i));
        }
        ++i;
    });
    if (count) *count = i;
    return streams;
}

} // namespace

ResolveCache::ResolveCache(QString path, Clock* clock, QObject* parent)
    : QObject(parent), path_(std::move(path)), clock_(clock), writer_(std::make_unique<SerialFileWriter>()),
      torrentWriter_(std::make_unique<SerialFileWriter>()) {}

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

FileContent ResolveCache::encodeContent(const QHash<QString, Entry>& entries) {
    // The streams are written from the text they are kept in; what lies between them (keys, dates) goes
    // into one small buffer, cut into its pieces once it has stopped growing.
    json::Writer w;
    QByteArray glue;
    glue.reserve(entries.size() * 128 + 2);
    std::vector<std::pair<qsizetype, const Entry*>> cuts; // where each entry's streams go in `glue`
    cuts.reserve(size_t(entries.size()));
    glue += '{';
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (it != entries.cbegin()) glue += ',';
        w.string(it.key());
        glue += w.take();
        glue += R"(:{"streams":)";
        cuts.emplace_back(glue.size(), &*it);
        glue += R"(,"storedAt":)";
        w.number(it->storedAt);
        glue += w.take();
        if (it->schema) {
            glue += R"(,"schema":)";
            w.integer(*it->schema);
            glue += w.take();
        }
        glue += '}';
    }
    glue += '}';

    FileContent content;
    content.owners.append(glue);
    const QByteArrayView between(content.owners.first());
    qsizetype from = 0;
    for (const auto& [at, entry] : cuts) {
        content.pieces.append(between.sliced(from, at - from));
        content.owners.append(entry->text);
        content.pieces.append(entry->streamsText());
        from = at;
    }
    content.pieces.append(between.sliced(from));
    return content;
}

QByteArray ResolveCache::encode(const QHash<QString, Entry>& entries) {
    return encodeContent(entries).joined();
}

std::vector<CachedStream> ResolveCache::Entry::streams() const {
    json::Reader reader(text, json::Reader::Pieces{});
    reader.select(from, length);
    json::Array array = reader.array();
    return readStreams<Decoded>(array);
}

namespace {

// Checks an entry of the file whole and reads its date and format; its streams stay text. Nothing for an
// entry without streams.
std::optional<ResolveCache::Entry> checkEntry(json::Object& o) {
    ResolveCache::Entry entry;
    json::Array streams = json::requireArray(o, "streams"_L1);
    qsizetype count = 0;
    try {
        readStreams<Checked>(streams, &count);
    } catch (const json::JsonError& error) {
        throw error.within(QStringLiteral("streams"));
    }
    entry.storedAt = json::requireDouble(o, "storedAt"_L1);
    if (const auto schema = json::optionalInteger(o, "schema"_L1)) entry.schema = int(*schema);
    if (count == 0) return std::nullopt;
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
        throw json::JsonError::malformed(QStringLiteral("not valid JSON: %1").arg(QLatin1String(why)));
    }

    void skipSpace() {
        while (i_ < b_.size() && isSpace(b_[i_]))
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
    // The object value that starts at the current place, and in `streams` where the value of its first
    // member named "streams" is when that is an array (the reader then checks the member whole).
    Range objectValue(Range& streams) {
        skipSpace();
        if (peek() != '{') fail("an entry is not an object");
        streams = {};
        int depth = 0;
        qsizetype streamsFrom = -1;
        for (qsizetype j = i_; j < b_.size(); ++j) {
            const char c = b_[j];
            if (c == '"') {
                const qsizetype end = stringEnd(j);
                if (depth == 1 && streamsFrom < 0 && streams.length == 0 && isStreamsKey(j, end)) {
                    qsizetype v = end;
                    while (v < b_.size() && (isSpace(b_[v]) || b_[v] == ':'))
                        ++v;
                    if (v < b_.size() && b_[v] == '[') streamsFrom = v;
                }
                j = end - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                --depth;
                if (depth == 1 && streamsFrom >= 0 && streams.length == 0 && c == ']')
                    streams = Range{streamsFrom, j + 1 - streamsFrom};
                if (depth == 0) {
                    const Range range{i_, j + 1 - i_};
                    i_ = j + 1;
                    return range;
                }
            }
        }
        fail("unterminated object");
    }

  private:
    static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    // Whether the string [from, end) is the key "streams", written as such.
    bool isStreamsKey(qsizetype from, qsizetype end) const {
        return end - from == 9 && std::memcmp(b_.constData() + from, "\"streams\"", 9) == 0;
    }
    // The index just after the string that starts at `from` (a '"'). Quotes are found with memchr: most
    // of the file is text inside strings. A quote after an odd run of backslashes is part of the text.
    qsizetype stringEnd(qsizetype from) const {
        const char* data = b_.constData();
        for (qsizetype j = from + 1;;) {
            const void* quote = std::memchr(data + j, '"', size_t(b_.size() - j));
            if (!quote) fail("unterminated string");
            const qsizetype at = static_cast<const char*>(quote) - data;
            qsizetype backslashes = 0;
            while (at - 1 - backslashes > from && data[at - 1 - backslashes] == '\\')
                ++backslashes;
            if (backslashes % 2 == 0) return at + 1;
            j = at + 1;
        }
    }

    const QByteArray& b_;
    qsizetype i_ = 0;
};

} // namespace

QHash<QString, ResolveCache::Entry> ResolveCache::decode(const QByteArray& bytes) {
    // Text an older build wrote with half a surrogate pair is mended once, so that it is written back
    // whole. The entries keep slices of the text, which is read in place later: it needs its spare room
    // (made after the mend, whose copy would not keep it).
    QByteArray text = bytes;
    if (json::holdsLoneSurrogate(text)) json::mendLoneSurrogates(text.data(), text.size());
    if (text.capacity() - text.size() < json::kReadPadding) text.reserve(text.size() + json::kReadPadding);
    MemberScanner scan(text);
    json::Reader reader(text, json::Reader::Pieces{});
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
                MemberScanner::Range streams;
                const MemberScanner::Range value = scan.objectValue(streams);
                reader.select(value.from, value.length);
                json::Object object = reader.object();
                // The piece ends with the object: nothing can follow it.
                std::optional<Entry> entry = checkEntry(object);
                if (!entry) {
                    entries.remove(name); // entries without streams are dropped
                } else {
                    if (streams.length == 0)
                        MemberScanner::fail("streams the reader found and the scan did not");
                    entry->text = text;
                    entry->from = streams.from;
                    entry->length = streams.length;
                    entries.insert(name, std::move(*entry));
                }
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
    const StoreFileLoad file = loadStoreFile(path, clock, kLargeStoreFileLimit);
    if (!file.bytes) return {};
    try {
        return decode(*file.bytes);
    } catch (const json::JsonError&) {
        return {}; // an undecodable file leaves the cache empty; the next write replaces it
    }
}

ResolveCache::Tables ResolveCache::readFiles(const QString& path, Clock& clock) {
    Tables tables;
    tables.entries = readFile(path, clock);
    const StoreFileLoad file = loadStoreFile(torrentsPath(path), clock);
    if (file.bytes) {
        try {
            tables.torrents = decodeTorrents(*file.bytes, toStoreDate(clock.now()));
        } catch (const json::JsonError&) {
            // nothing known; the next write replaces the file
        }
    }
    return tables;
}

void ResolveCache::startLoading() {
    if (loaded_ || loading_) return;
    Clock* clock = clock_ ? clock_ : &Clock::shared();
    loading_ = QtConcurrent::run([path = path_, clock] { return readFiles(path, *clock); });
}

QCoro::Task<void> ResolveCache::ready() {
    if (loaded_) co_return;
    startLoading();
    QPointer<ResolveCache> self(this);
    QFuture<Tables> loading = *loading_;
    co_await loading;
    if (self) self->load();
}

void ResolveCache::takeTables(Tables tables) {
    entries_ = std::move(tables.entries);
    torrents_ = std::move(tables.torrents);
}

void ResolveCache::load() {
    if (loaded_) return;
    loaded_ = true; // read at most once per process, whatever happens next
    if (loading_) {
        // A read already running on a worker: its result, once it is there.
        loading_->waitForFinished();
        takeTables(loading_->result());
        loading_.reset();
        return;
    }
    takeTables(readFiles(path_, clock_ ? *clock_ : Clock::shared()));
}

const ResolveCache::Entry* ResolveCache::entry(const QString& key) {
    load();
    const auto it = entries_.constFind(key);
    return it == entries_.cend() ? nullptr : &*it;
}

std::optional<std::vector<CachedStream>> ResolveCache::streamsOf(const QString& key, bool freshOnly) {
    const Entry* e = entry(key);
    if (!e) return std::nullopt;
    if (freshOnly && (e->schema != kSchema || toStoreDate(now()) - e->storedAt >= kFreshSeconds))
        return std::nullopt;
    try {
        return e->streams();
    } catch (const json::JsonError& error) {
        // The load checked every entry, and stores write their own: this is a fault of ours. The entry goes.
        qCWarning(lcStore).noquote() << QStringLiteral(
                                            "[store] resolve-cache.json: the entry %1 cannot be read (%2)")
                                            .arg(key, error.message());
        entries_.remove(key);
        return std::nullopt;
    }
}

std::optional<std::vector<CachedStream>> ResolveCache::anyStreams(const QString& key) {
    return streamsOf(key, false);
}

std::optional<std::vector<CachedStream>> ResolveCache::freshStreams(const QString& key) {
    return streamsOf(key, true);
}

void ResolveCache::store(std::vector<CachedStream> streams, const QString& key) {
    load();
    if (streams.empty()) {
        // The removal reaches the file with the next write caused by another store.
        entriesChanged_ = entries_.remove(key) || entriesChanged_;
        return;
    }
    json::Writer w(qsizetype(streams.size()) * 512);
    w.beginArray();
    for (const CachedStream& s : streams)
        writeStream(w, s);
    w.endArray();
    QByteArray text = w.take();
    text.reserve(text.size() + json::kReadPadding); // read in place when asked for
    const qsizetype length = text.size();
    entries_.insert(key, Entry{std::move(text), 0, length, toStoreDate(now()), kSchema});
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
    entriesChanged_ = true;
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
        if (self) self->writeChanged();
    };
    delayedFlush_.emplace(
        delayed(QPointer<ResolveCache>(this), clock_ ? clock_ : &Clock::shared(), lifetime_));
}

void ResolveCache::flush() {
    entriesChanged_ = true;
    writeChanged();
}

void ResolveCache::writeChanged() {
    flushPending_ = false;
    if (entriesChanged_) {
        entriesChanged_ = false;
        writer_->writeContent(path_, [snapshot = entries_] { return encodeContent(snapshot); });
    }
    if (torrentsChanged_) {
        torrentsChanged_ = false;
        torrentWriter_->writeEncoded(torrentsPath(path_),
                                     [snapshot = torrents_] { return encodeTorrents(snapshot); });
    }
}

int ResolveCache::size() {
    load();
    return int(entries_.size());
}

void ResolveCache::waitForPendingWrites() {
    writer_->waitForPendingWrites();
    torrentWriter_->waitForPendingWrites();
}

// ---- What Real-Debrid told of torrents

namespace {

// An info hash as the table keeps it: 40 hexadecimal digits, lower case; nothing for a text that is none.
std::optional<QString> hashKey(const QString& infoHash) {
    if (infoHash.size() != 40) return std::nullopt;
    for (const QChar c : infoHash) {
        const char16_t u = c.toLower().unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f'))) return std::nullopt;
    }
    return infoHash.toLower();
}

// Drops what is 30 days old at `now` (seconds since 2001), then the oldest beyond the bounds.
void bound(ResolveCache::Torrents& torrents, double now) {
    torrents.removeIf(
        [now](const auto& it) { return now - it.value().storedAt >= ResolveCache::kTorrentSeconds; });
    qsizetype files = 0;
    for (const auto& t : std::as_const(torrents))
        files += qsizetype(t.files.size());
    if (torrents.size() <= ResolveCache::kMaxTorrents && files <= ResolveCache::kMaxTorrentFiles) return;
    std::vector<std::pair<double, QString>> byAge;
    byAge.reserve(size_t(torrents.size()));
    for (auto it = torrents.cbegin(); it != torrents.cend(); ++it)
        byAge.emplace_back(it->storedAt, it.key());
    std::sort(byAge.begin(), byAge.end());
    for (const auto& [storedAt, key] : byAge) {
        if (torrents.size() <= ResolveCache::kMaxTorrents && files <= ResolveCache::kMaxTorrentFiles) break;
        files -= qsizetype(torrents.value(key).files.size());
        torrents.remove(key);
    }
}

} // namespace

QString ResolveCache::torrentsPath(const QString& cachePath) {
    return QFileInfo(cachePath).dir().filePath(QStringLiteral("real-debrid-torrents.json"));
}

std::optional<ResolveCache::KnownTorrent> ResolveCache::knownTorrent(const QString& infoHash) {
    load();
    const auto key = hashKey(infoHash);
    if (!key) return std::nullopt;
    const auto it = torrents_.constFind(*key);
    if (it == torrents_.cend() || toStoreDate(now()) - it->storedAt >= kTorrentSeconds) return std::nullopt;
    return *it;
}

bool ResolveCache::rememberListing(const QString& infoHash, std::vector<TorrentFile> files) {
    load();
    const auto key = hashKey(infoHash);
    if (!key || files.empty() || files.size() > size_t(kMaxListedFiles)) return false;
    for (const TorrentFile& f : files)
        if (f.path.size() > kMaxPathLength) return false;
    torrents_.insert(*key, KnownTorrent{std::move(files), true, toStoreDate(now())});
    keepTorrentsBounded();
    return true;
}

void ResolveCache::rememberFile(const QString& infoHash, const QString& name, qint64 bytes) {
    const auto key = hashKey(infoHash);
    if (!key || bytes < 1 || name.isEmpty() || name.size() > kMaxPathLength) return;
    KnownTorrent known = knownTorrent(*key).value_or(KnownTorrent{});
    if (known.whole) return;
    known.storedAt = toStoreDate(now());
    const auto same = std::find_if(known.files.begin(), known.files.end(),
                                   [&](const TorrentFile& f) { return f.path == name; });
    if (same != known.files.end())
        same->bytes = bytes;
    else if (known.files.size() < size_t(kMaxListedFiles))
        known.files.push_back(TorrentFile{0, bytes, name});
    torrents_.insert(*key, std::move(known));
    keepTorrentsBounded();
}

int ResolveCache::torrentCount() {
    load();
    return int(torrents_.size());
}

void ResolveCache::keepTorrentsBounded() {
    bound(torrents_, toStoreDate(now()));
    torrentsChanged_ = true;
    scheduleFlush();
}

QByteArray ResolveCache::encodeTorrents(const Torrents& torrents) {
    json::Writer w;
    w.beginObject();
    for (auto it = torrents.cbegin(); it != torrents.cend(); ++it) {
        w.key(it.key());
        w.beginObject();
        w.field("storedAt"_L1, it->storedAt);
        w.field("whole"_L1, it->whole);
        w.key("files"_L1);
        w.beginArray();
        for (const TorrentFile& f : it->files) {
            w.beginObject();
            w.field("id"_L1, f.id);
            w.field("bytes"_L1, f.bytes);
            w.field("path"_L1, f.path);
            w.endObject();
        }
        w.endArray();
        w.endObject();
    }
    w.endObject();
    return w.take();
}

ResolveCache::Torrents ResolveCache::decodeTorrents(const QByteArray& bytes, double now) {
    const QJsonObject file = json::parseObject(bytes);
    Torrents torrents;
    for (auto it = file.constBegin(); it != file.constEnd(); ++it) {
        const auto key = hashKey(it.key());
        if (!key) continue;
        KnownTorrent known;
        try {
            const QJsonObject o = json::toObject(it.value());
            known.storedAt = json::requireDouble(o, "storedAt"_L1);
            known.whole = json::optionalBool(o, "whole"_L1).value_or(false);
            const QJsonArray files = json::requireArray(o, "files"_L1);
            if (files.size() > kMaxListedFiles) continue;
            for (const QJsonValue& value : files) {
                const QJsonObject f = json::toObject(value);
                TorrentFile file{json::optionalInteger(f, "id"_L1).value_or(0),
                                 json::requireInteger(f, "bytes"_L1), json::requireString(f, "path"_L1)};
                if (file.bytes < 0 || file.path.size() > kMaxPathLength) {
                    known.files.clear();
                    break;
                }
                known.files.push_back(std::move(file));
            }
        } catch (const json::JsonError&) {
            continue; // this torrent is not known; the others are
        }
        if (!fromStoreDate(known.storedAt) || known.files.empty()) continue;
        torrents.insert(*key, std::move(known));
    }
    bound(torrents, now);
    return torrents;
}

} // namespace qm
