/*
 * Turns a wall snapshot (films, next offsets and sweep time) into a binary file or JSON and back.
 * `encode` lays the films out as columns through `Writer`; `open` maps such a file, checks it
 * through `Reader` and makes films that point at rows of one shared `SnapshotRows`, which reads
 * the mapping on demand. `load` ties this together: it tries the binary file first, falls back to
 * the JSON through `decodeJson`, and passes either result through `mend`. The checks in `open`
 * must come before any row is read, because the row methods index the columns without checking.
 */
#include "playground/WallSnapshot.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <utility>

#include "core/JsonWriter.h"
#include "core/QuarantineUnreadable.h"
#include "core/StoreFileLoad.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "playground/MappedFile.h"
#include "playground/PlaygroundCatalog.h"

namespace qm::wallSnapshot {

using namespace Qt::StringLiterals;

namespace {

// A required key that is missing or of the wrong kind throws out of here and is caught in
// `decodeJson`; the poster, rating and runtime may be absent.
PlaygroundFilm decodeRow(const QJsonObject& row) {
    PlaygroundFilm::Fields f;
    f.id = json::requireString(row, "i"_L1);
    f.name = json::requireString(row, "n"_L1);
    f.year = json::requireInteger(row, "y"_L1);
    const QJsonArray genres = json::requireArray(row, "g"_L1);
    QStringList names;
    names.reserve(genres.size());
    for (const QJsonValue& genre : genres)
        names.append(json::toString(genre, u"g"_s));
    f.genres = GenreSet::fromList(std::move(names));
    f.rank = json::requireInteger(row, "k"_L1);
    f.stamp = json::requireInteger(row, "s"_L1);
    f.mediaType = json::requireString(row, "t"_L1);
    f.posterURL = json::optionalString(row, "p"_L1);
    f.rating = json::optionalDouble(row, "r"_L1);
    f.runtime = json::optionalInteger(row, "m"_L1);
    return PlaygroundFilm(std::move(f));
}

} // namespace

// All or nothing: one bad row or offset gives up the whole snapshot, not just that entry.
std::optional<WallSnapshot> decodeJson(const QByteArray& bytes) {
    try {
        const QJsonObject root = json::parseObject(bytes);
        WallSnapshot snapshot;
        const QJsonArray rows = json::requireArray(root, "rows"_L1);
        snapshot.films.reserve(size_t(rows.size()));
        for (const QJsonValue& row : rows)
            snapshot.films.push_back(decodeRow(json::toObject(row)));
        const QJsonObject skip = json::requireObject(root, "skip"_L1);
        for (auto it = skip.begin(); it != skip.end(); ++it)
            snapshot.nextSkip.insert(it.key(), json::toInteger(it.value(), it.key()));
        // A file without a sweep time still decodes and gets 0.
        snapshot.sweptAt = json::optionalDouble(root, "swept"_L1).value_or(0);
        return snapshot;
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

// Repairs titles in place and counts those changed and those dropped. When nothing needs a change
// the film vector is left untouched, so the usual case copies no films.
Mended mend(WallSnapshot& snapshot) {
    Mended mended;
    // `open` refuses a file whose sweep time is not finite, so such a value must not reach
    // `encode`.
    if (!std::isfinite(snapshot.sweptAt)) snapshot.sweptAt = 0;
    std::vector<PlaygroundFilm> kept;
    const auto keep = [&](size_t upTo) {
        // The rows before the first one changed are kept as they are, read from the file.
        if (kept.empty() && upTo > 0)
            kept.assign(snapshot.films.begin(), snapshot.films.begin() + qsizetype(upTo));
    };
    // Set at the first faulty title. If that is index 5, `keep(5)` copies films 0 to 4, and from
    // then on each good film is appended one by one.
    bool changed = false;
    for (size_t i = 0; i < snapshot.films.size(); ++i) {
        const PlaygroundFilm& film = snapshot.films[i];
        const std::optional<double> rating = film.rating();
        const bool badRating = rating && !std::isfinite(*rating);
        if (playground::isReleaseStamp(film.stamp()) && !badRating) {
            if (changed) kept.push_back(film);
            continue;
        }
        if (!changed) keep(i);
        changed = true;
        // A day its month does not have keeps the stamp's year; a stamp with no year a title may have
        // takes the title's year; a title with neither has no place on the wall.
        PlaygroundFilm::Fields f = film.fields();
        // A rating that is not a finite number costs the title its rating, not its place.
        if (badRating) f.rating.reset();
        if (!playground::isReleaseStamp(f.stamp)) {
            // The last four digits are month and day: 20230231 gives 2023, and the stamp becomes
            // 20230000. A negative stamp goes straight on to the title's own year.
            const qint64 stampYear = f.stamp / 10000;
            if (f.stamp >= 0 && playground::isCatalogYear(stampYear))
                f.stamp = stampYear * 10000;
            else if (playground::isCatalogYear(f.year))
                f.stamp = f.year * 10000;
            else {
                // Counted as dropped alone, even if its rating was cleared just above.
                ++mended.dropped;
                continue;
            }
        }
        ++mended.mended;
        kept.emplace_back(std::move(f));
    }
    // `film` refers into `snapshot.films`, so the vector is replaced after the loop and not during
    // it.
    if (changed) snapshot.films = std::move(kept);
    return mended;
}

// The keys must match those that `decodeRow` and `decodeJson` ask for; a key renamed on one side
// makes the file unreadable or loses the optional value.
QByteArray encodeJson(const WallSnapshot& snapshot) {
    // A guess at the final size to spare regrowth, not a limit.
    json::Writer w(qsizetype(snapshot.films.size()) * 200 + 1024);
    w.beginObject();
    w.key("rows"_L1);
    w.beginArray();
    for (const PlaygroundFilm& film : snapshot.films) {
        w.beginObject();
        w.field("i"_L1, film.id());
        w.field("n"_L1, film.name());
        w.field("y"_L1, film.year());
        w.key("g"_L1);
        w.beginArray();
        for (const QString& genre : film.genres())
            w.string(genre);
        w.endArray();
        w.field("k"_L1, film.rank());
        w.field("s"_L1, film.stamp());
        w.field("t"_L1, film.mediaType());
        w.field("p"_L1, film.posterURL());
        w.field("r"_L1, film.rating());
        w.field("m"_L1, film.runtime());
        w.endObject();
    }
    w.endArray();
    w.key("skip"_L1);
    w.beginObject();
    for (auto it = snapshot.nextSkip.cbegin(); it != snapshot.nextSkip.cend(); ++it) {
        w.key(it.key());
        w.integer(it.value());
    }
    w.endObject();
    w.field("swept"_L1, snapshot.sweptAt);
    w.endObject();
    return w.take();
}

// --- The binary file ---

namespace {

// `Reader::words` hands out the mapped bytes as numbers without swapping them, which holds on a
// little-endian machine alone.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "snapshot columns are read in place");

// A 4-byte tag, four 4-byte counts, 4 zero bytes, the 8-byte sweep time and 8 more zero bytes: 4 +
// 16 + 4 + 8 + 8 = 40. Being a multiple of 8, it leaves the first column aligned.
constexpr qint64 kHeaderBytes = 40;
constexpr char16_t kNameEnd = 0xFFFF; // after each folded name: no search match runs into the next
// One bit each, joined in a row's flag byte: 5 means a poster and a runtime but no rating.
constexpr quint8 kHasPoster = 1, kHasRating = 2, kHasRuntime = 4;

// Gives the next multiple of 8, or `at` itself if it is one: 13 becomes 16 and 16 stays 16.
qint64 roundUp8(qint64 at) {
    return (at + 7) & ~qint64(7);
}

// The bytes of a binary file, column after column.
class Writer {
  public:
    explicit Writer(qsizetype reserve) { out_.reserve(reserve); }
    template <typename T> void word(T value) {
        char bytes[sizeof(T)];
        qToLittleEndian<T>(value, bytes);
        out_.append(bytes, sizeof(T));
    }
    // Writes the length, a zero word and the data, then pads to a multiple of 8. Five bytes of
    // data take 8 + 5 = 13 bytes and 3 of padding. The stored length leaves the padding out, and
    // the 8 bytes in front keep the data itself aligned.
    void column(const void* data, qint64 bytes) {
        word<quint32>(quint32(bytes));
        word<quint32>(0);
        out_.append(static_cast<const char*>(data), bytes);
        while (out_.size() % 8 != 0)
            out_.append('\0');
    }
    template <typename T> void column(const std::vector<T>& values) {
        column(values.data(), qint64(values.size() * sizeof(T)));
    }
    // Writes two columns: offsets, one more than there are texts, then the joined bytes. For "ab",
    // "" and "cde" the offsets are 0, 2, 2, 5, so text i runs from offset i to offset i + 1 and an
    // empty text needs no special case.
    void utf8Table(const std::vector<QByteArray>& texts) {
        std::vector<quint32> offsets{0};
        QByteArray blob;
        for (const QByteArray& text : texts) {
            blob.append(text);
            offsets.push_back(quint32(blob.size()));
        }
        column(offsets);
        column(blob.constData(), blob.size());
    }
    // The offsets count UTF-16 units, while the column length counts bytes, hence the factor on
    // the size.
    void utf16Table(const std::vector<quint32>& offsets, const QString& text) {
        column(offsets);
        column(text.constData(), text.size() * qint64(sizeof(char16_t)));
    }
    QByteArray take() { return std::move(out_); }

  private:
    QByteArray out_;
};

// The columns of a mapped file, checked as they are read: a length that is not the one expected, or data
// past the end of the file, stops the reading.
class Reader {
  public:
    Reader(const uchar* data, qint64 size) : p_(data), size_(size), at_(kHeaderBytes) {}
    bool ok() const { return ok_; }
    // Returns the data of the next column and moves past its padding. A failure sticks: later
    // calls return null too, so a caller may read several columns and ask `ok` once, provided it
    // uses none of them before that.
    const uchar* column(qint64 expected) {
        // The 8 bytes of length and zero word must lie inside the file before they are read.
        if (!ok_ || expected < 0 || at_ + 8 > size_) return fail();
        const qint64 stored = qFromLittleEndian<quint32>(p_ + at_);
        at_ += 8;
        if (stored != expected || at_ + stored > size_) return fail();
        const uchar* data = p_ + at_;
        // The rounded position may lie past the end after the last column; a further read is then
        // refused by the check above.
        at_ = roundUp8(at_ + stored);
        return data;
    }
    // Gives a view into the mapping, not a copy, so it is valid only while the file stays mapped.
    // The cast relies on the 8-byte alignment that `Writer::column` keeps.
    template <typename T> std::span<const T> words(qint64 count) {
        const uchar* data = column(count * qint64(sizeof(T)));
        if (!data) return {};
        return {reinterpret_cast<const T*>(data), size_t(count)};
    }
    // An offset table of `count` entries and the text it points into (UTF-8 bytes or UTF-16 units).
    template <typename Unit> std::pair<std::span<const quint32>, std::span<const Unit>> table(qint64 count) {
        const std::span<const quint32> offsets = words<quint32>(count + 1);
        // `ok_` is tested first because a failed read leaves `offsets` empty, and `front` on an
        // empty span is undefined. Offsets that start at 0 and do not fall give every text a
        // length of zero or more.
        bool holds = ok_ && offsets.front() == 0;
        for (size_t i = 1; holds && i < offsets.size(); ++i)
            holds = offsets[i] >= offsets[i - 1];
        if (!holds) {
            fail();
            return {{}, {}};
        }
        // The text column must be exactly as long as the last offset says, which keeps every slice
        // inside it.
        const std::span<const Unit> text = words<Unit>(offsets.back());
        return {offsets, text};
    }

  private:
    const uchar* fail() {
        ok_ = false;
        return nullptr;
    }
    const uchar* p_;
    qint64 size_;
    qint64 at_;
    bool ok_ = true;
};

// Needs entry i + 1 as well, which the extra offset at the end of each table provides for the last
// text.
QString utf8(std::span<const quint32> offsets, std::span<const char> text, size_t i) {
    return QString::fromUtf8(text.data() + offsets[i], qsizetype(offsets[i + 1] - offsets[i]));
}

// The titles of a mapped snapshot as the rows of wall titles, read from the mapping when asked; the
// texts asked for again and again (the id text, the poster link, the folded name) are kept once made.
class SnapshotRows final : public PlaygroundFilmRows {
  public:
    // Apart from the two string lists these are views into the mapping, so they must stay together
    // with the `MappedFile` they were taken from.
    struct Columns {
        QStringList genreNames, types;
        std::span<const quint32> idOff, foldOff, nameOff, posterOff, genreOff;
        std::span<const char16_t> ids, folds;
        std::span<const char> names, posters;
        std::span<const quint8> flags;
        std::span<const qint64> years, ranks, stamps, runtimes;
        std::span<const double> ratings;
        std::span<const quint16> genres, typeOf;
    };
    // Members are initialised in the order they are declared, so `c_` is filled before the caches
    // take their size from it. `flags` has one entry per row.
    SnapshotRows(MappedFile file, Columns columns)
        : file_(std::move(file)), c_(std::move(columns)), idTexts_(c_.flags.size()), links_(c_.flags.size()),
          folds_(c_.flags.size()) {}

    // The text already lies in the mapping as UTF-16, so the buffer is not needed; the view must
    // not outlive this object's mapping.
    QStringView id(quint32 row, IdBuffer&) const override {
        return QStringView(c_.ids.data() + c_.idOff[row], qsizetype(c_.idOff[row + 1] - c_.idOff[row]));
    }
    QString idText(quint32 row) const override {
        IdBuffer unused;
        return idTexts_.get(row, [&] { return id(row, unused).toString(); });
    }
    QString name(quint32 row) const override { return utf8(c_.nameOff, c_.names, row); }
    qint64 year(quint32 row) const override { return c_.years[row]; }
    std::optional<double> rating(quint32 row) const override {
        // The flag decides, not the value: the column holds 0 for a title without a rating, and 0
        // could be a real one.
        if (c_.flags[row] & kHasRating) return c_.ratings[row];
        return std::nullopt;
    }
    GenreSet genres(quint32 row) const override {
        QStringList names;
        // A row's genre numbers lie between its two offsets; equal offsets mean a title without
        // genres.
        for (quint32 k = c_.genreOff[row]; k < c_.genreOff[row + 1]; ++k)
            names.append(c_.genreNames[c_.genres[k]]);
        return GenreSet::fromList(std::move(names));
    }
    std::optional<QString> posterURL(quint32 row) const override {
        if (c_.flags[row] & kHasPoster) return utf8(c_.posterOff, c_.posters, row);
        return std::nullopt;
    }
    std::optional<qint64> runtime(quint32 row) const override {
        if (c_.flags[row] & kHasRuntime) return c_.runtimes[row];
        return std::nullopt;
    }
    qint64 rank(quint32 row) const override { return c_.ranks[row]; }
    qint64 stamp(quint32 row) const override { return c_.stamps[row]; }
    QString mediaType(quint32 row) const override { return c_.types[c_.typeOf[row]]; }
    // Returns a reference into the cache, so it is bound to the life of this object.
    const std::optional<QUrl>& posterLink(quint32 row) const override {
        return links_.get(row, [&] { return PlaygroundFilm::linkOf(posterURL(row)); });
    }
    const QString& foldedName(quint32 row) const override {
        return folds_.get(row, [&] { return foldedView(row).toString(); });
    }
    // Copies straight from the mapping and leaves the cache of folded names unfilled.
    void appendFoldedName(quint32 row, QString& text) const override { text.append(foldedView(row)); }
    std::optional<FoldedNames> foldedNames() const override {
        // Hands out all folded names as one text with their end marks, and where each begins. The
        // last offset is the end of the text and not the start of a name, so it is left out: n
        // rows give n starts.
        return FoldedNames{QStringView(c_.folds.data(), qsizetype(c_.folds.size())),
                           c_.foldOff.first(c_.foldOff.size() - 1)};
    }

  private:
    // For "abc" and its mark the offsets differ by 4 and the view is 3 long. `open` has checked
    // that the mark is there, so the length cannot fall below zero.
    QStringView foldedView(quint32 row) const {
        // The name without the mark that ends it.
        return QStringView(c_.folds.data() + c_.foldOff[row],
                           qsizetype(c_.foldOff[row + 1] - c_.foldOff[row]) - 1);
    }

    // Held for the views in `c_`, which point into this mapping.
    const MappedFile file_;
    const Columns c_;
    LazyRowValues<QString> idTexts_;
    LazyRowValues<std::optional<QUrl>> links_;
    LazyRowValues<QString> folds_;
};

} // namespace

QString fileName(const QString& catalogType) {
    return u"wall-"_s + catalogType + u".qmw"_s;
}

// Differs from `fileName` in its ending alone, so both files of a type can lie side by side in one
// folder.
QString legacyFileName(const QString& catalogType) {
    return u"wall-"_s + catalogType + u".json"_s;
}

// Gathers the films into columns first and writes them afterwards, because the header needs the
// table sizes, which are known only when every film has been seen.
QByteArray encode(const WallSnapshot& snapshot) {
    const size_t n = snapshot.films.size();
    QStringList genreNames, types;
    QHash<QString, quint16> genreNumber, typeNumber;
    // Gives each distinct name a number in the order first met: Drama, Comedy, Drama become 0, 1,
    // 0, and the table holds Drama and Comedy.
    const auto number = [](QStringList& table, QHash<QString, quint16>& numbers, const QString& name) {
        const auto it = numbers.constFind(name);
        if (it != numbers.cend()) return *it;
        const auto k = quint16(table.size());
        table.append(name);
        numbers.insert(name, k);
        return k;
    };
    std::vector<quint32> idOff{0}, foldOff{0}, genreOff{0};
    QString ids, folds;
    std::vector<QByteArray> names, posters;
    std::vector<quint8> flags;
    std::vector<qint64> years, ranks, stamps, runtimes;
    std::vector<double> ratings;
    std::vector<quint16> genres, typeOf;
    for (auto* column : {&idOff, &foldOff, &genreOff})
        column->reserve(n + 1);
    names.reserve(n);
    posters.reserve(n);
    PlaygroundFilmRows::IdBuffer buffer;
    for (const PlaygroundFilm& film : snapshot.films) {
        // The view is copied into `ids` before the next film uses `buffer` again.
        ids.append(film.idView(buffer));
        idOff.push_back(quint32(ids.size()));
        film.appendFoldedName(folds);
        // The mark counts as part of the name, so the offset is taken after it, and even an empty
        // folded name takes one unit.
        folds.append(QChar(kNameEnd));
        foldOff.push_back(quint32(folds.size()));
        names.push_back(film.name().toUtf8());
        const std::optional<QString> poster = film.posterURL();
        // A title without a poster still takes an entry, so that row numbers match in every
        // column; the flag tells it from an empty link.
        posters.push_back(poster ? poster->toUtf8() : QByteArray());
        const std::optional<double> rating = film.rating();
        const std::optional<qint64> runtime = film.runtime();
        // A rating that is not finite is written as absent, since `open` refuses a whole file over
        // one such flagged rating.
        const bool hasRating = rating && std::isfinite(*rating);
        flags.push_back(
            quint8((poster ? kHasPoster : 0) | (hasRating ? kHasRating : 0) | (runtime ? kHasRuntime : 0)));
        years.push_back(film.year());
        ranks.push_back(film.rank());
        stamps.push_back(film.stamp());
        // Fills the place of a missing runtime to keep one entry per row.
        runtimes.push_back(runtime.value_or(0));
        ratings.push_back(hasRating ? *rating : 0);
        for (const QString& genre : film.genres())
            genres.push_back(number(genreNames, genreNumber, genre));
        // Taken after the film's genres are added, so it marks where this row ends and the next
        // begins.
        genreOff.push_back(quint32(genres.size()));
        typeOf.push_back(number(types, typeNumber, film.mediaType()));
    }
    std::vector<QByteArray> skipKeys;
    std::vector<qint64> skipValues;
    for (auto it = snapshot.nextSkip.cbegin(); it != snapshot.nextSkip.cend(); ++it) {
        skipKeys.push_back(it.key().toUtf8());
        skipValues.push_back(it.value());
    }
    const auto utf8Of = [](const QStringList& list) {
        std::vector<QByteArray> out;
        for (const QString& text : list)
            out.push_back(text.toUtf8());
        return out;
    };

    Writer w(qsizetype(n) * 160 + 4096);
    // Read and written in the same byte order, the tag lands in the file as the letters Q, M, W,
    // 1, which `open` compares byte for byte.
    w.word<quint32>(qFromLittleEndian<quint32>("QMW1"));
    w.word<quint32>(quint32(n));
    w.word<quint32>(quint32(genreNames.size()));
    w.word<quint32>(quint32(types.size()));
    w.word<quint32>(quint32(skipKeys.size()));
    // Brings the header from 20 to 24 bytes, so that the sweep time is aligned and lies where
    // `open` looks for it.
    w.word<quint32>(0);
    w.word<double>(snapshot.sweptAt);
    w.word<quint64>(0);
    // Columns carry no names, so this order is the format: `open` reads them in the same sequence,
    // and a change here needs the same change there.
    w.utf8Table(utf8Of(genreNames));
    w.utf8Table(utf8Of(types));
    w.utf8Table(skipKeys);
    w.column(skipValues);
    w.utf16Table(idOff, ids);
    w.utf16Table(foldOff, folds);
    w.utf8Table(names);
    w.utf8Table(posters);
    w.column(flags);
    w.column(years);
    w.column(ranks);
    w.column(stamps);
    w.column(runtimes);
    w.column(ratings);
    // Must come before `genres`: its last entry tells the reader how long that column is.
    w.column(genreOff);
    w.column(genres);
    w.column(typeOf);
    return w.take();
}

// Returns a snapshot only if every check passes, and otherwise nothing, with the reason in
// `failure` when one is given. The films it makes read from the mapping, so no per-film text is
// decoded here.
std::optional<WallSnapshot> open(const QString& path, MappedFile::Failure* failure) {
    MappedFile::Failure notMapped;
    std::optional<MappedFile> file = MappedFile::open(path, kHeaderBytes - 1, &notMapped);
    if (!file) {
        if (failure) *failure = notMapped;
        return std::nullopt;
    }
    // Past this point the file is there and mapped: only its bytes can fail it.
    if (failure) *failure = {MappedFile::Failure::Kind::tooShort, QStringLiteral("malformed")};
    const uchar* p = file->data();
    if (std::memcmp(p, "QMW1", 4) != 0) return std::nullopt;
    // The 32-bit counts are widened to 64 bits, so that n + 1 and the byte lengths worked out from
    // them do not wrap.
    const qint64 n = qFromLittleEndian<quint32>(p + 4);
    const qint64 genreCount = qFromLittleEndian<quint32>(p + 8);
    const qint64 typeCount = qFromLittleEndian<quint32>(p + 12);
    const qint64 skipCount = qFromLittleEndian<quint32>(p + 16);
    const double sweptAt = qFromLittleEndian<double>(p + 24);
    // Every row needs a type number, so rows without a type table cannot be valid.
    if (!std::isfinite(sweptAt) || (n > 0 && typeCount == 0)) return std::nullopt;

    Reader r(p, file->size());
    SnapshotRows::Columns c;
    // Copies a small table out of the mapping. On a failed read it returns an empty list, and the
    // check of `r.ok()` further down turns the file away.
    const auto texts = [&](qint64 count) {
        QStringList list;
        const auto [offsets, text] = r.table<char>(count);
        if (!r.ok()) return list;
        for (qint64 i = 0; i < count; ++i)
            list.append(utf8(offsets, text, size_t(i)));
        return list;
    };
    c.genreNames = texts(genreCount);
    c.types = texts(typeCount);
    const QStringList skipKeys = texts(skipCount);
    const std::span<const qint64> skipValues = r.words<qint64>(skipCount);
    // Each column from here to `ratings` is asked for with the header's row count, so one that is
    // too short or too long stops the reading.
    std::tie(c.idOff, c.ids) = r.table<char16_t>(n);
    std::tie(c.foldOff, c.folds) = r.table<char16_t>(n);
    std::tie(c.nameOff, c.names) = r.table<char>(n);
    std::tie(c.posterOff, c.posters) = r.table<char>(n);
    c.flags = r.words<quint8>(n);
    c.years = r.words<qint64>(n);
    c.ranks = r.words<qint64>(n);
    c.stamps = r.words<qint64>(n);
    c.runtimes = r.words<qint64>(n);
    c.ratings = r.words<double>(n);
    c.genreOff = r.words<quint32>(n + 1);
    // `r.ok()` comes first, as `front` may not be called on the empty span of a failed read.
    if (!r.ok() || c.genreOff.front() != 0) return std::nullopt;
    for (size_t i = 1; i < c.genreOff.size(); ++i)
        if (c.genreOff[i] < c.genreOff[i - 1]) return std::nullopt;
    // The last offset is the total of genre numbers over all rows; with the rising offsets checked
    // above, no row reaches past this column.
    c.genres = r.words<quint16>(c.genreOff.back());
    c.typeOf = r.words<quint16>(n);
    if (!r.ok()) return std::nullopt;
    // Every number names an entry of its table, every folded name ends with its mark, every rating is a
    // number.
    for (const quint16 genre : c.genres)
        if (genre >= genreCount) return std::nullopt;
    for (const quint16 type : c.typeOf)
        if (type >= typeCount) return std::nullopt;
    for (qint64 i = 0; i < n; ++i) {
        // Equal offsets would mean a name without even its mark, and would make the length in
        // `foldedView` -1. Testing that first also keeps `end - 1` from wrapping at 0.
        const quint32 end = c.foldOff[size_t(i) + 1];
        if (end == c.foldOff[size_t(i)] || c.folds[end - 1] != kNameEnd) return std::nullopt;
        if ((c.flags[size_t(i)] & kHasRating) && !std::isfinite(c.ratings[size_t(i)])) return std::nullopt;
    }

    WallSnapshot snapshot;
    snapshot.sweptAt = sweptAt;
    for (qint64 i = 0; i < skipCount; ++i)
        snapshot.nextSkip.insert(skipKeys[i], skipValues[size_t(i)]);
    // One object holds the mapping and the caches for all films; the reference count keeps it
    // alive for as long as a pointer to it remains.
    const QExplicitlySharedDataPointer<const PlaygroundFilmRows> rows(
        new SnapshotRows(std::move(*file), std::move(c)));
    snapshot.films.reserve(size_t(n));
    // Each film is made from the shared rows and its row number, in file order.
    for (qint64 i = 0; i < n; ++i)
        snapshot.films.emplace_back(rows, quint32(i));
    return snapshot;
}

// Tries the binary file, then the JSON. The second value of the result is false for films from the
// binary file and true for those from the JSON. A binary file with wrong bytes is set aside before
// the JSON is tried, and so is a link whose target is gone, which `exists` alone would miss.
Loaded load(const QString& path, const QString& jsonPath, Clock& clock) {
    removeLeftoverTemporaries(path);
    MappedFile::Failure failure;
    if (std::optional<WallSnapshot> snapshot = open(path, &failure)) {
        // The JSON of an older build was moved over by the save that wrote this file.
        if (QFileInfo::exists(jsonPath)) QFile::remove(jsonPath);
        const Mended mended = mend(*snapshot);
        return Loaded{std::move(snapshot), false, mended};
    }
    if (failure.kind == MappedFile::Failure::Kind::unavailable && QFileInfo(path).isFile()) {
        // No descriptor, memory or access left now: the file may read at the next start, so it stays, and
        // nothing may be saved over it meanwhile.
        Loaded held;
        // The result carries the reason and no snapshot, and the JSON is not tried, since the
        // binary file may still be good.
        held.held = failure.reason;
        return held;
    }
    // A file whose bytes are wrong would fail every start the same way.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) quarantineUnreadable(path, clock);
    const StoreFileLoad file = loadStoreFile(jsonPath, clock);
    // With neither file to read, the result is empty: no snapshot and no reason to hold back.
    if (!file.bytes) return {};
    std::optional<WallSnapshot> snapshot = decodeJson(*file.bytes);
    if (!snapshot) {
        // Set aside like a bad binary file, so that the next start does not stumble over the same
        // bytes.
        quarantineUnreadable(jsonPath, clock);
        return {};
    }
    const Mended mended = mend(*snapshot);
    return Loaded{std::move(snapshot), true, mended};
}

} // namespace qm::wallSnapshot
