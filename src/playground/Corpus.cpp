/*
 * Reads and writes a packed binary file of titles and turns it into wall titles. The file is a
 * 16-byte header, a genre table and then columns, each a 32-bit byte length followed by data
 * padded to a multiple of 4. Corpus::open maps the file, checks the layout and points its spans
 * into the mapping, so the accessors can index without checking again. corpus::write produces the
 * same layout, and the column order in both must stay equal. corpus::seed opens a file, ranks its
 * titles by popularity and hands out films that share one CorpusRows, which keeps the mapping and
 * decodes texts on demand.
 */
#include "playground/Corpus.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <utility>

#include "playground/MappedFile.h"

namespace qm {

namespace {

// Four 32-bit words: the magic, the title count, the genre count and one that open does not read.
constexpr qint64 kHeaderBytes = 16;
// Each genre takes one bit of a title's 32-bit mask, so a larger table could not be addressed.
constexpr quint32 kMaxGenres = 32;

quint32 u32At(const uchar* p) {
    return qFromLittleEndian<quint32>(p);
}

// Gives the next multiple of 4, or the position itself if it is one: 17 becomes 20, and 20 stays
// 20.
qint64 roundUp4(qint64 position) {
    return (position + 3) & ~qint64(3);
}

// The words of a little-endian column, read in place (the mapping is page-aligned and every column starts
// on a multiple of 4).
std::span<const quint32> wordsAt(const uchar* p, qint64 count) {
    // A big-endian host would see the bytes of each word reversed, so it must not compile this.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "corpus columns are read in place");
    return {reinterpret_cast<const quint32*>(p), size_t(count)};
}

// An offset table of a string blob: from 0, never decreasing, ending at the blob's length.
bool offsetsHold(std::span<const quint32> offsets) {
    // The last entry is not compared with the blob here: open has already required the blob's
    // length to equal it.
    if (offsets.empty() || offsets.front() != 0) return false;
    for (size_t i = 1; i < offsets.size(); ++i)
        if (offsets[i] < offsets[i - 1]) return false;
    return true;
}

QString utf8(std::span<const uchar> bytes, quint32 from, quint32 to) {
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()) + from, qsizetype(to - from));
}

// "tt" and the number with at least seven digits ("tt%07u"), written into `buffer`.
QStringView imdbId(quint32 number, PlaygroundFilmRows::IdBuffer& buffer) {
    // Ten digits are enough for the largest 32-bit number, 4294967295.
    char16_t digits[10];
    int count = 0;
    // The digits come out lowest first; the loop runs at least once, so 0 still gives a digit.
    do {
        digits[count++] = char16_t(u'0' + number % 10);
        number /= 10;
    } while (number > 0);
    const int width = std::max(count, 7);
    buffer[0] = u't';
    buffer[1] = u't';
    // Fills from the right end and puts zeros where the digits run out. For 1234, width is 7: k =
    // 0 writes '4' at index 8, k = 3 writes '1' at index 5, and k = 4 to 6 write zeros, which
    // gives "tt0001234".
    for (int k = 0; k < width; ++k)
        buffer[size_t(1 + width - k)] = k < count ? digits[k] : u'0';
    // The view points into the caller's buffer and is good only as long as that buffer is.
    return QStringView(buffer.data(), 2 + width);
}

// The titles of a mapped corpus as the rows of wall titles. Every text is read from the mapping when it
// is asked for: the corpus never changes while it is mapped, and the mapping lives as long as a title
// refers to it. What a title holds of its own is its rank; the texts that are asked for again and again
// (the id text, the poster link, the folded name) are kept once made.
class CorpusRows final : public PlaygroundFilmRows {
  public:
    CorpusRows(Corpus corpus, std::vector<quint32> ranks, QString catalogType, QString posterHead)
        : corpus_(std::move(corpus)), ranks_(std::move(ranks)), catalogType_(std::move(catalogType)),
          posterHead_(std::move(posterHead)), ids_(ranks_.size()), links_(ranks_.size()),
          folds_(ranks_.size()) {}

    QStringView id(quint32 row, IdBuffer& buffer) const override { return imdbId(corpus_.ids[row], buffer); }
    // The buffer is local to the lambda, so the text has to be copied out of it before it is kept.
    QString idText(quint32 row) const override {
        return ids_.get(row, [&] {
            IdBuffer buffer;
            return id(row, buffer).toString();
        });
    }
    QString name(quint32 row) const override {
        // The offset table has one entry more than there are titles, so the last row also finds
        // its end at row + 1.
        return utf8(corpus_.nameBlob, corpus_.nameOff[row], corpus_.nameOff[size_t(row) + 1]);
    }
    // Drops the last four decimal digits of the stamp: 19990331 gives 1999.
    qint64 year(quint32 row) const override { return stamp(row) / 10000; }
    std::optional<double> rating(quint32 row) const override {
        // The byte holds tenths, and 0 means no rating: 87 gives 8.7.
        if (const uchar rating = corpus_.ratings[row]) return rating / 10.0;
        return std::nullopt;
    }
    GenreSet genres(quint32 row) const override {
        const quint32 mask = corpus_.masks[row];
        const QStringList& names = corpus_.genreNames();
        QStringList genres;
        // Bit b stands for the genre at index b of the table, so a mask of 5 names genres 0 and 2.
        for (qsizetype b = 0; b < names.size(); ++b)
            if (mask & (quint32(1) << b)) genres.append(names[b]);
        return GenreSet::fromList(std::move(genres));
    }
    std::optional<QString> posterURL(quint32 row) const override {
        IdBuffer buffer;
        const QStringView id = this->id(row, buffer);
        static constexpr QStringView tail = u"/img";
        // Allocated once at its full length and left unset, so the pieces copied below must add up
        // to exactly that length. The text must match what corpus::posterAddress builds for the
        // same id.
        QString poster(posterHead_.size() + id.size() + tail.size(), Qt::Uninitialized);
        QChar* out = poster.data();
        for (const QStringView piece : {QStringView(posterHead_), id, tail})
            out = std::copy(piece.cbegin(), piece.cend(), out);
        return poster;
    }
    std::optional<qint64> runtime(quint32 row) const override {
        if (const uchar runtime = corpus_.runtimes[row]) return runtime;
        return std::nullopt;
    }
    qint64 rank(quint32 row) const override { return ranks_[row]; }
    qint64 stamp(quint32 row) const override { return corpus_.stamps[row]; }
    QString mediaType(quint32) const override { return catalogType_; }
    const std::optional<QUrl>& posterLink(quint32 row) const override {
        return links_.get(row, [&] { return PlaygroundFilm::linkOf(posterURL(row)); });
    }
    const QString& foldedName(quint32 row) const override {
        return folds_.get(row, [&] { return name(row).toCaseFolded(); });
    }

  private:
    const Corpus corpus_;
    // Must stay declared before the three lazy tables, which the constructor sizes from ranks_
    // after the argument has been moved into it.
    const std::vector<quint32> ranks_;
    const QString catalogType_;
    const QString posterHead_; // <posterBase>/poster/small/
    LazyRowValues<QString> ids_;
    LazyRowValues<std::optional<QUrl>> links_;
    LazyRowValues<QString> folds_;
};

void appendU32(QByteArray& out, quint32 value) {
    char word[4];
    qToLittleEndian<quint32>(value, word);
    out.append(word, 4);
}

// Pads by the length of the whole output, which starts at file position 0, so it agrees with
// roundUp4 in open.
void pad4(QByteArray& out) {
    while (out.size() % 4 != 0)
        out.append('\0');
}

} // namespace

// Gives a corpus only if every check passes; otherwise none, with the kind and reason in *failure
// when the caller passed one.
std::optional<Corpus> Corpus::open(const QString& path, Failure* failure) {
    const auto fail = [failure](Failure::Kind kind, QString reason) -> std::optional<Corpus> {
        if (failure) *failure = {kind, std::move(reason)};
        return std::nullopt;
    };
    MappedFile::Failure notMapped;
    std::optional<MappedFile> file = MappedFile::open(path, kHeaderBytes, &notMapped);
    if (!file) {
        using Why = MappedFile::Failure::Kind;
        // A mapping failure that is neither missing nor unavailable counts as malformed.
        const Failure::Kind kind = notMapped.kind == Why::missing       ? Failure::Kind::missing
                                   : notMapped.kind == Why::unavailable ? Failure::Kind::unavailable
                                                                        : Failure::Kind::malformed;
        return fail(kind, std::move(notMapped.reason));
    }
    // From here on every failure is in the file's bytes.
    const auto malformed = [&fail](const char* what) { return fail(Failure::Kind::malformed, QString::fromLatin1(what)); };

    Corpus corpus(std::move(*file)); // unmaps on every early return below
    const qint64 size = corpus.mappedLength();
    const uchar* p = corpus.base();

    if (std::memcmp(p, "QMC1", 4) != 0) return malformed("no QMC1 magic");
    const quint32 count = u32At(p + 4);
    const quint32 genreCount = u32At(p + 8);
    // The genre limit also keeps the shifts by genre index below 32, the width of the mask.
    if (count < 1 || genreCount < 1 || genreCount > kMaxGenres) return malformed("a bad header");
    corpus.count_ = count;

    qint64 at = kHeaderBytes;
    for (quint32 g = 0; g < genreCount; ++g) {
        // The length byte itself must lie inside the file before it is read; the second check then
        // covers the text it announces.
        if (at >= size) return malformed("the genre table runs past the end");
        const qint64 length = p[at];
        ++at;
        if (at + length > size) return malformed("the genre table runs past the end");
        corpus.genreNames_.append(QString::fromUtf8(reinterpret_cast<const char*>(p + at), qsizetype(length)));
        at += length;
    }
    at = roundUp4(at);

    // Widened to 64 bits so that n * 4 and (n + 1) * 4 cannot wrap. A count too large for a 32-bit
    // length word then fails the comparison in column instead of matching a wrapped value.
    const qint64 n = count;
    // Reads one column's length word and checks it against the expected byte length; gives the data's
    // start and moves past the data (and its padding, which may be missing at the end of the file).
    auto column = [&](qint64 expected, const uchar*& data) {
        if (at + 4 > size) return false;
        const qint64 stored = u32At(p + at);
        at += 4;
        if (stored != expected || at + stored > size) return false;
        data = p + at;
        // Can land up to 3 bytes past the end when the last padding is absent; a further column
        // would then fail the first check.
        at = roundUp4(at + stored);
        return true;
    };
    const uchar* data = nullptr;
    static constexpr const char* kBadColumn = "a column of the wrong length";
    if (!column(n * 4, data)) return malformed(kBadColumn);
    corpus.ids = wordsAt(data, n);
    if (!column(n * 4, data)) return malformed(kBadColumn);
    corpus.stamps = wordsAt(data, n);
    if (!column(n * 4, data)) return malformed(kBadColumn);
    corpus.masks = wordsAt(data, n);
    if (!column(n, data)) return malformed(kBadColumn);
    corpus.ratings = {data, size_t(n)};
    if (!column(n, data)) return malformed(kBadColumn);
    corpus.runtimes = {data, size_t(n)};
    if (!column(n, data)) return malformed(kBadColumn);
    corpus.pops = {data, size_t(n)};
    if (!column((n + 1) * 4, data)) return malformed(kBadColumn);
    corpus.nameOff = wordsAt(data, n + 1);
    // The last offset is the blob's expected length, so the table has to be read first. It is
    // never empty, as n is at least 1.
    if (!column(corpus.nameOff.back(), data)) return malformed(kBadColumn);
    corpus.nameBlob = {data, size_t(corpus.nameOff.back())};
    if (!column((n + 1) * 4, data)) return malformed(kBadColumn);
    corpus.foldOff = wordsAt(data, n + 1);
    if (!column(corpus.foldOff.back(), data)) return malformed(kBadColumn);
    corpus.foldBlob = {data, size_t(corpus.foldOff.back())};
    // A table that goes back, or starts past 0, would cut a name out of another's bytes or past its blob.
    if (!offsetsHold(corpus.nameOff) || !offsetsHold(corpus.foldOff)) return malformed("a bad offset table");
    return corpus;
}

// The index is not checked: it must be from 0 to count() - 1. Unlike CorpusRows, this copies all
// the texts of the title at once.
Corpus::Row Corpus::row(qint64 index) const {
    Row row;
    row.tt = ids[size_t(index)];
    row.stamp = stamps[size_t(index)];
    const quint32 mask = masks[size_t(index)];
    for (qsizetype b = 0; b < genreNames_.size(); ++b)
        if (mask & (quint32(1) << b)) row.genres.append(genreNames_[b]);
    row.name = utf8(nameBlob, nameOff[size_t(index)], nameOff[size_t(index) + 1]);
    if (const uchar rating = ratings[size_t(index)]) row.rating = rating / 10.0;
    if (const uchar runtime = runtimes[size_t(index)]) row.runtime = runtime;
    return row;
}

namespace corpus {

QString fileName(const QString& catalogType) {
    return QStringLiteral("corpus-") + catalogType + QStringLiteral(".qmc");
}

// One trailing slash of the base is dropped, so a base with or without it gives the same address.
QString posterAddress(const QString& posterBase, const QString& id) {
    QString base = posterBase;
    if (base.endsWith(u'/')) base.chop(1);
    return base + QStringLiteral("/poster/small/") + id + QStringLiteral("/img");
}

// Gives none for input the format cannot hold: no titles, no genres or more than 32, a genre name
// over 255 bytes, or names whose bytes together exceed a 32-bit offset.
std::optional<QByteArray> write(const QStringList& genreNames, const std::vector<CorpusTitle>& titles) {
    if (titles.empty() || titles.size() > std::numeric_limits<quint32>::max() - 1) return std::nullopt;
    if (genreNames.isEmpty() || genreNames.size() > qsizetype(kMaxGenres)) return std::nullopt;
    const qint64 n = qint64(titles.size());
    QByteArray out;
    out.append("QMC1", 4);
    appendU32(out, quint32(n));
    appendU32(out, quint32(genreNames.size()));
    // Fills the header up to kHeaderBytes, where open expects the genre table to begin.
    appendU32(out, 0);
    for (const QString& genre : genreNames) {
        const QByteArray bytes = genre.toUtf8();
        // The length is stored in a single byte.
        if (bytes.size() > 255) return std::nullopt;
        out.append(char(uchar(bytes.size())));
        out.append(bytes);
    }
    pad4(out);

    auto wordColumn = [&](auto value) {
        appendU32(out, quint32(n * 4));
        for (const CorpusTitle& title : titles)
            appendU32(out, value(title));
    };
    auto byteColumn = [&](auto value) {
        appendU32(out, quint32(n));
        for (const CorpusTitle& title : titles)
            out.append(char(value(title)));
        pad4(out);
    };
    // Writes two columns, the offsets and then the joined UTF-8 bytes. The names "Up" and "Heat"
    // give the offsets 0, 2, 6 and the blob "UpHeat", so name i runs from offset i to offset i +
    // 1.
    auto stringTable = [&](auto text) {
        QByteArray blob;
        std::vector<quint32> offsets{0};
        for (const CorpusTitle& title : titles) {
            blob.append(text(title).toUtf8());
            if (blob.size() > qsizetype(std::numeric_limits<quint32>::max())) return false;
            offsets.push_back(quint32(blob.size()));
        }
        appendU32(out, quint32(offsets.size() * 4));
        for (const quint32 offset : offsets)
            appendU32(out, offset);
        appendU32(out, quint32(blob.size()));
        out.append(blob);
        pad4(out);
        return true;
    };

    wordColumn([](const CorpusTitle& t) { return t.tt; });
    wordColumn([](const CorpusTitle& t) { return t.stamp; });
    wordColumn([&](const CorpusTitle& t) {
        quint32 mask = 0;
        // A genre that is not in genreNames is left out of the mask without failing the write.
        for (const QString& genre : t.genres)
            if (const qsizetype b = genreNames.indexOf(genre); b >= 0) mask |= quint32(1) << b;
        return mask;
    });
    byteColumn([](const CorpusTitle& t) {
        // 0 is read back as no rating, so a missing or non-finite value takes it, and so does one
        // that rounds to 0. A rating of 8.74 is stored as 87 and comes back as 8.7.
        if (!t.rating || !std::isfinite(*t.rating)) return uchar(0);
        return uchar(std::clamp(std::lround(*t.rating * 10.0), 0L, 255L));
    });
    byteColumn([](const CorpusTitle& t) {
        // A runtime outside 1 to 255 does not fit the byte and is stored as unknown rather than
        // cut to the limit.
        if (!t.runtime || *t.runtime < 1 || *t.runtime > 255) return uchar(0);
        return uchar(*t.runtime);
    });
    byteColumn([](const CorpusTitle& t) { return uchar(t.pop); });
    if (!stringTable([](const CorpusTitle& t) { return t.name; })) return std::nullopt;
    if (!stringTable([](const CorpusTitle& t) { return t.name.toCaseFolded(); })) return std::nullopt;
    return out;
}

std::optional<std::vector<PlaygroundFilm>> seed(const QString& path, const QString& catalogType,
                                                const QString& posterBase, Corpus::Failure* failure) {
    std::optional<Corpus> corpus = Corpus::open(path, failure);
    if (!corpus) return std::nullopt;
    // Read now, because the corpus is moved into the rows below while n is still needed for the
    // films.
    const qint64 n = corpus->count();

    // Ranks by popularity, most popular first; equal popularity keeps file order. Popularity is a byte, so
    // a count of each value places every title in one pass.
    std::array<quint32, 257> firstRank{};
    // Counts each popularity one slot late, so that the running sums below leave in each slot the
    // number of titles that are more popular. Popularity 255 counts in slot 1, and popularity 0 in
    // slot 256, the last.
    for (qint64 i = 0; i < n; ++i)
        ++firstRank[size_t(255 - corpus->pops[size_t(i)]) + 1];
    for (size_t v = 1; v < firstRank.size(); ++v)
        firstRank[v] += firstRank[v - 1];
    std::vector<quint32> rank(static_cast<size_t>(n));
    // Takes the next free rank of the title's popularity. For popularities 10, 200, 10, slot 55
    // starts at 0 and slot 245 at 1, so the ranks are 1, 0, 2.
    for (qint64 i = 0; i < n; ++i)
        rank[size_t(i)] = firstRank[size_t(255 - corpus->pops[size_t(i)])]++;

    QString base = posterBase;
    if (base.endsWith(u'/')) base.chop(1);
    const QExplicitlySharedDataPointer<const PlaygroundFilmRows> rows(
        new CorpusRows(std::move(*corpus), std::move(rank), catalogType, base + QStringLiteral("/poster/small/")));

    std::vector<PlaygroundFilm> films;
    films.reserve(size_t(n));
    // The films stay in file order; the popularity order is only in their ranks.
    for (qint64 i = 0; i < n; ++i)
        films.emplace_back(rows, quint32(i));
    return films;
}

} // namespace corpus

} // namespace qm
