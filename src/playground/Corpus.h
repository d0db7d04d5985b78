#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <span>
#include <vector>

#include "playground/MappedFile.h"
#include "playground/PlaygroundFilm.h"

namespace qm {

// A title corpus: a column-wise binary table of titles ("QMC1"), mapped read-only into memory and read
// straight from the mapping. Layout, all integers unsigned little-endian:
//   header (16 bytes): "QMC1", count (≥ 1), genreCount (1 to 32), a word nobody reads;
//   the genre names: genreCount entries of a length byte and that many bytes of UTF-8;
//   0 to 3 bytes up to a multiple of 4;
//   ten columns, each a 4-byte length and its data, 1-byte columns padded up to a multiple of 4:
//   ids (u32 × n: the digits after "tt"), stamps (u32 × n), masks (u32 × n: genre bit b is name b),
//   ratings (u8 × n, rating × 10, 0 none), runtimes (u8 × n, minutes, 0 none), pops (u8 × n, larger is
//   more popular), nameOff (u32 × n + 1), nameBlob, foldOff (u32 × n + 1), foldBlob.
// The last column's padding may be missing at the end of the file.
class Corpus {
  public:
    struct Row {
        quint32 tt = 0;
        QString name;
        qint64 stamp = 0;
        QStringList genres; // in table order
        std::optional<double> rating;
        std::optional<qint64> runtime;
    };

    // Why a corpus did not open: there is none; it could not be opened or mapped now (no file descriptor
    // or memory left, no access, not a plain file), which may pass; or its bytes are no valid corpus.
    struct Failure {
        enum class Kind { missing, unavailable, malformed };
        Kind kind = Kind::missing;
        QString reason; // for the log
    };

    // Maps and checks a corpus file; nothing when it is missing or not a valid corpus (`failure` says
    // which). Beyond the lengths of the columns, the two offset tables must start at 0, never decrease and
    // end at their blob's length.
    static std::optional<Corpus> open(const QString& path, Failure* failure = nullptr);

    qint64 count() const { return count_; }
    const QStringList& genreNames() const { return genreNames_; }
    const uchar* base() const { return file_.data(); }
    qint64 mappedLength() const { return file_.size(); }

    std::span<const quint32> ids, stamps, masks;
    std::span<const uchar> ratings, runtimes, pops;
    std::span<const quint32> nameOff;
    std::span<const uchar> nameBlob;
    std::span<const quint32> foldOff;
    std::span<const uchar> foldBlob;

    // 0 ≤ index < count.
    Row row(qint64 index) const;

  private:
    explicit Corpus(MappedFile file) : file_(std::move(file)) {}
    MappedFile file_; // unmapped with the corpus
    qint64 count_ = 0;
    QStringList genreNames_;
};

// What a corpus writer needs of one title.
struct CorpusTitle {
    quint32 tt = 0;
    QString name;
    quint32 stamp = 0;
    QStringList genres;      // names of the genre table; others are left out
    std::optional<double> rating;
    std::optional<qint64> runtime; // minutes; above 255 cannot be stored and is left out
    quint8 pop = 0;
};

namespace corpus {

// The bytes of a corpus of these titles, in this order, with this genre table (1 to 32 names of at most
// 255 bytes each). Nothing when the table or the titles cannot be stored.
std::optional<QByteArray> write(const QStringList& genreNames, const std::vector<CorpusTitle>& titles);

// "corpus-<type>.qmc".
QString fileName(const QString& catalogType);

// The titles of a corpus file as wall titles, in file order: ids "tt" with at least seven digits, ranks
// by popularity (the most popular 0; equal popularity in file order), posters from the poster service.
// Nothing when the file is missing or not a valid corpus. The titles are rows of the mapped file and read
// their texts from it when asked; the file stays mapped while any of them is alive.
std::optional<std::vector<PlaygroundFilm>> seed(const QString& path, const QString& catalogType,
                                                const QString& posterBase, Corpus::Failure* failure = nullptr);

// The address of a title's small poster: <posterBase>/poster/small/<id>/img.
QString posterAddress(const QString& posterBase, const QString& id);

} // namespace corpus

} // namespace qm
