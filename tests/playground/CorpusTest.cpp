/*
 * Checks the binary corpus format and the films seeded from it. Most tests build bytes with
 * corpus::write, put them in a temporary folder and read them back through Corpus::open,
 * corpus::seed or PlaygroundStore::seedFromCorpus. A two-title sample with known byte positions
 * serves both as the expected layout and as the base for damaged variants. The later tests cover
 * how long film texts stay readable, how films compare, and what happens to a corpus file that
 * cannot be used.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QSet>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentMap>
#include <QtEndian>

#include "platform/Clock.h"
#include "playground/Corpus.h"
#include "playground/PlaygroundStore.h"
#include "support/FileFaults.h"
#include "support/Printers.h"

namespace qm {
namespace {

using namespace Qt::StringLiterals;

// The defaults describe a title without genres, rating or runtime, so a test names only the values
// it is about.
CorpusTitle title(quint32 tt, const QString& name, quint32 stamp = 20200101, QStringList genres = {},
                  std::optional<double> rating = std::nullopt, std::optional<qint64> runtime = std::nullopt,
                  quint8 pop = 0) {
    CorpusTitle t;
    t.tt = tt;
    t.name = name;
    t.stamp = stamp;
    t.genres = std::move(genres);
    t.rating = rating;
    t.runtime = runtime;
    t.pop = pop;
    return t;
}

// The two-title corpus of the format's worked layout: Up and Her, genres Action and Drama.
QByteArray upAndHer() {
    // Neither title uses a genre, yet both genre names are written, and tests rely on the table
    // being there.
    return *corpus::write({u"Action"_s, u"Drama"_s}, {title(1, u"Up"_s), title(2, u"Her"_s)});
}

// The position is a byte offset, and the caller must leave four bytes from there on. Words are
// little-endian whatever the machine.
quint32 wordAt(const QByteArray& bytes, int at) {
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}
void setWord(QByteArray& bytes, int at, quint32 value) {
    qToLittleEndian<quint32>(value, bytes.data() + at);
}

struct CorpusFiles {
    QTemporaryDir dir;
    // Calls with the same name overwrite the same file. The QFile closes on return, so the bytes
    // are on disk before a caller opens the path. The folder and its files go when this object
    // does.
    QString put(const QByteArray& bytes, const QString& name = u"corpus-movie.qmc"_s) {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write");
        file.write(bytes);
        return path;
    }
};

TEST(Corpus, WritesTheWorkedLayout) {
    const QByteArray bytes = upAndHer();
    // The sample ends with a 5-byte blob at 140 and three bytes of padding: 140 + 5 = 145, rounded
    // up to a multiple of four.
    ASSERT_EQ(bytes.size(), 148);
    EXPECT_EQ(bytes.left(4), "QMC1");
    // The words at 4 and 8 are the title count and the genre count.
    EXPECT_EQ(wordAt(bytes, 4), 2u);
    EXPECT_EQ(wordAt(bytes, 8), 2u);
    // Each genre name follows its length byte, so the two take 7 + 6 = 13 bytes and are padded
    // from 29 to 32. The literals are split because A and D are hex digits and would otherwise be
    // read as part of the escape.
    EXPECT_EQ(bytes.mid(16, 13), QByteArray("\x06" "Action" "\x05" "Drama"));
    // Each column is a length word, its data and padding to four bytes. The one at 68 holds 2
    // bytes from 72 to 74, so the next starts at 76. Two titles make 8 bytes in a column of words,
    // 2 in a column of bytes and 12 in an offset table, which has one entry more than there are
    // titles.
    const std::pair<int, quint32> lengthWords[] = {{32, 8}, {44, 8}, {56, 8}, {68, 2}, {76, 2},
                                                   {84, 2}, {92, 12}, {108, 5}, {120, 12}, {136, 5}};
    for (const auto& [at, length] : lengthWords)
        EXPECT_EQ(wordAt(bytes, at), length) << "column at " << at;
    // Offsets 0, 2 and 5 cut "UpHer" into "Up" (0 to 2) and "Her" (2 to 5). The last one equals
    // the blob's length.
    EXPECT_EQ(wordAt(bytes, 96), 0u);
    EXPECT_EQ(wordAt(bytes, 100), 2u);
    EXPECT_EQ(wordAt(bytes, 104), 5u);
    EXPECT_EQ(bytes.mid(112, 5), "UpHer");
    // The second blob holds the folded names, with an offset table of its own at 124.
    EXPECT_EQ(bytes.mid(140, 5), "upher");
}

TEST(Corpus, LoadsWhatItWroteAndTheFileWithoutItsLastPadding) {
    CorpusFiles files;
    // Cutting at 145 removes only the final padding, so the reader must accept a last column that
    // ends with its data. Each round's corpus is destroyed before the next put() truncates the
    // file it was read from.
    for (const QByteArray& bytes : {upAndHer(), upAndHer().left(145)}) {
        const auto corpus = Corpus::open(files.put(bytes));
        ASSERT_TRUE(corpus) << bytes.size();
        EXPECT_EQ(corpus->count(), 2);
        EXPECT_EQ(corpus->genreNames(), (QStringList{u"Action"_s, u"Drama"_s}));
        EXPECT_EQ(corpus->row(1).name, u"Her"_s);
        EXPECT_EQ(corpus->row(0).tt, 1u);
    }
}

TEST(Corpus, RejectsFilesThatBreakTheFormat) {
    CorpusFiles files;
    const QByteArray good = upAndHer();
    // Edits a copy, so every damaged case starts from the same good bytes.
    auto changed = [&](auto edit) {
        QByteArray bytes = good;
        edit(bytes);
        return bytes;
    };
    // Most edits change one field of the sample. A name blob length of 6 still pads to 120, so
    // later columns stay in place and only the last offset, 5, disagrees with it. Setting the
    // middle name offset at 100 to 6, or its folded counterpart at 128 to 9, puts it above the
    // final 5, so the table goes back. Three titles would need 12 bytes where the word columns
    // hold 8.
    const std::pair<const char*, QByteArray> cases[] = {
        {"only a header", good.left(16)},
        {"cut inside a column", good.left(120)},
        {"another magic", changed([](QByteArray& b) { b[3] = '2'; })},
        {"no titles", changed([](QByteArray& b) { setWord(b, 4, 0); })},
        {"no genres", changed([](QByteArray& b) { setWord(b, 8, 0); })},
        {"33 genres", changed([](QByteArray& b) { setWord(b, 8, 33); })},
        {"a genre name past the end", changed([](QByteArray& b) { b[16] = char(200); })},
        {"more titles than the columns hold", changed([](QByteArray& b) { setWord(b, 4, 3); })},
        {"a name blob one byte longer", changed([](QByteArray& b) { setWord(b, 108, 6); })},
        // The offset tables must start at 0, never go back and stay within their blob.
        {"a decreasing name offset", changed([](QByteArray& b) { setWord(b, 100, 6); })},
        {"a name table not starting at 0", changed([](QByteArray& b) { setWord(b, 96, 1); })},
        {"a decreasing second-table offset", changed([](QByteArray& b) { setWord(b, 128, 9); })},
    };
    using Kind = Corpus::Failure::Kind;
    for (const auto& [what, bytes] : cases) {
        // Made anew for each case, so a kind left by an earlier one cannot satisfy the check.
        Corpus::Failure failure;
        EXPECT_FALSE(Corpus::open(files.put(bytes), &failure)) << what;
        EXPECT_EQ(failure.kind, Kind::malformed) << what;
    }
    // Only wrong bytes count as a bad corpus: none at all, or a file that cannot be opened, is not one.
    Corpus::Failure missing, folder;
    EXPECT_FALSE(Corpus::open(files.dir.filePath(u"missing.qmc"_s), &missing));
    EXPECT_EQ(missing.kind, Kind::missing);
    EXPECT_FALSE(Corpus::open(files.dir.path(), &folder));
    EXPECT_EQ(folder.kind, Kind::unavailable);
}

TEST(Corpus, DecodesRows) {
    // Uses the full 32 genres the format allows. G0 and G31 are the first and last of them, so
    // both ends of a title's genre set are decoded.
    QStringList genres;
    for (int g = 0; g < 32; ++g)
        genres << u"G%1"_s.arg(g);
    CorpusFiles files;
    const QByteArray bytes = *corpus::write(
        genres, {title(7, u"Ça"_s, 19990000, {u"G0"_s, u"G31"_s}, 7.5, 142), title(8, u"None"_s, 20200101)});
    const auto corpus = Corpus::open(files.put(bytes));
    ASSERT_TRUE(corpus);
    const Corpus::Row first = corpus->row(0);
    EXPECT_EQ(first.name, u"Ça"_s);
    EXPECT_EQ(first.genres, (QStringList{u"G0"_s, u"G31"_s}));
    EXPECT_EQ(first.rating, 7.5);
    EXPECT_EQ(first.runtime, 142);
    EXPECT_EQ(first.stamp, 19990000);
    const Corpus::Row second = corpus->row(1);
    // A missing rating or runtime must come back as no value, not as zero.
    EXPECT_EQ(second.rating, std::nullopt);
    EXPECT_EQ(second.runtime, std::nullopt);
    EXPECT_TRUE(second.genres.isEmpty());
}

TEST(Corpus, SeedsRankedTitlesInFileOrder) {
    CorpusFiles files;
    // The popularities are 10, 200 and 200. The highest gets rank 0 and a tie goes to the title
    // earlier in the file, which gives ranks 2, 0 and 1, while the films themselves stay in file
    // order.
    const QByteArray bytes = *corpus::write(
        {u"Action"_s, u"Drama"_s, u"Sci-Fi"_s},
        {title(123, u"Low"_s, 19990000, {u"Drama"_s}, std::nullopt, std::nullopt, 10),
         title(12345678, u"Tied first"_s, 20200315, {u"Action"_s, u"Sci-Fi"_s}, 8.1, 95, 200),
         title(55, u"Tied second"_s, 20200316, {}, std::nullopt, std::nullopt, 200)});
    const auto films = corpus::seed(files.put(bytes), u"series"_s, u"https://posters.example/"_s);
    ASSERT_TRUE(films);
    ASSERT_EQ(films->size(), 3u);
    const PlaygroundFilm& low = (*films)[0];
    // Ids are padded to seven digits, so 123 becomes tt0000123, while the eight digits of 12345678
    // are kept whole.
    EXPECT_EQ(low.id(), u"tt0000123"_s);
    EXPECT_EQ(low.rank(), 2);
    // A stamp with zeros for month and day still gives its year: 19990000 is 1999.
    EXPECT_EQ(low.year(), 1999);
    EXPECT_EQ(low.stamp(), 19990000);
    EXPECT_EQ(low.mediaType(), u"series"_s);
    // The base was given with a trailing slash, which must not be doubled. Other tests leave it
    // out and expect the same form.
    EXPECT_EQ(low.posterURL(), u"https://posters.example/poster/small/tt0000123/img"_s);
    EXPECT_TRUE(low.posterLink());
    const PlaygroundFilm& first = (*films)[1];
    EXPECT_EQ(first.id(), u"tt12345678"_s);
    EXPECT_EQ(first.rank(), 0);
    EXPECT_EQ(first.genres().names(), (QStringList{u"Action"_s, u"Sci-Fi"_s}));
    EXPECT_EQ(first.rating(), 8.1);
    EXPECT_EQ(first.runtime(), 95);
    EXPECT_EQ((*films)[2].rank(), 1);
}

TEST(Corpus, TitlesOutliveTheirStoreAndTheirFile) {
    CorpusFiles files;
    const QString path = files.put(*corpus::write(
        {u"Drama"_s}, {title(7, u"Ünïcode Up"_s, 20200101, {u"Drama"_s}, 6.4), title(8, u"Her"_s)}));
    // Declared outside the block, so this copy is all that remains of the seeded films once the
    // store is gone.
    PlaygroundFilm kept;
    {
        VirtualClock clock;
        PlaygroundStore store(u"movie"_s);
        store.setFilms(*PlaygroundStore::seedFromCorpus(u"movie"_s, path, u"https://p.example"_s, clock));
        kept = store.films().front();
    }
    ASSERT_TRUE(QFile::remove(path));
    // The texts are read from the mapping when asked, so the mapping stays as long as a title refers to it.
    EXPECT_EQ(kept.id(), u"tt0000007"_s);
    EXPECT_EQ(kept.name(), u"Ünïcode Up"_s);
    // Folding lowers the case but keeps the accents.
    EXPECT_EQ(kept.foldedName(), u"ünïcode up"_s);
    EXPECT_EQ(kept.genres().names(), QStringList{u"Drama"_s});
    EXPECT_EQ(kept.posterLink(), QUrl(u"https://p.example/poster/small/tt0000007/img"_s));
    // The fields are checked after the removal too, because building them reads the same row.
    const PlaygroundFilm::Fields fields = kept.fields();
    EXPECT_EQ(fields.id, u"tt0000007"_s);
    EXPECT_EQ(fields.rating, 6.4);
    EXPECT_EQ(fields.mediaType, u"movie"_s);
}

TEST(Corpus, ATitleIsOneElementWithARecordOfItsIdAndWorksOutItsTextsOnceOnAnyThread) {
    CorpusFiles files;
    const auto films = corpus::seed(files.put(upAndHer()), u"movie"_s, u"https://p.example"_s);
    ASSERT_TRUE(films);
    const PlaygroundFilm& up = films->front();
    PlaygroundFilm::Fields own = up.fields();
    // Changing the name but not the id shows that equality and hash depend on the id and not on
    // the other texts.
    own.name = u"Up, renamed"_s;
    const PlaygroundFilm record(std::move(own));
    EXPECT_EQ(up, record);
    EXPECT_EQ(qHash(up, 11), qHash(record, 11));
    EXPECT_NE(up, (*films)[1]);
    // Three films go in and two remain, because the renamed record counts as the same element as
    // the film it came from.
    EXPECT_EQ((QSet<PlaygroundFilm>{up, record, (*films)[1]}.size()), 2);
    EXPECT_TRUE(up.hasId(u"tt0000001"));
    // The whole padded text must match; the same number written shorter does not.
    EXPECT_FALSE(up.hasId(u"tt1"));
    EXPECT_EQ(up.id().constData(), up.id().constData()); // the id text is made once and shared

    // Every thread is given the one folded name and link kept for the row.
    const QList<std::pair<const QString*, const std::optional<QUrl>*>> seen =
        QtConcurrent::blockingMapped(QList<PlaygroundFilm>(8, (*films)[1]), [](const PlaygroundFilm& film) {
            // Returns addresses, not values, to show that the texts are shared between copies.
            // They stay valid after the mapped list is gone because the films seeded above still
            // hold the row.
            return std::pair{&film.foldedName(), &film.posterLink()};
        });
    for (const auto& [folded, link] : seen) {
        EXPECT_EQ(folded, seen.front().first);
        EXPECT_EQ(link, seen.front().second);
    }
    EXPECT_EQ(*seen.front().first, u"her"_s);
}

TEST(Corpus, AStoreSetsABadCorpusAside) {
    CorpusFiles files;
    QByteArray bad = upAndHer();
    // Makes the name offsets run 0, 6, 5, which the reader rejects as malformed.
    setWord(bad, 100, 6);
    const QString path = files.put(bad);
    VirtualClock clock;
    EXPECT_FALSE(PlaygroundStore::seedFromCorpus(u"movie"_s, path, u"https://p.example"_s, clock));
    // The bad file is renamed, not deleted: its old path is free and exactly one file with the new
    // suffix appears. The next call with the same path therefore finds no corpus.
    EXPECT_FALSE(QFileInfo::exists(path));
    const QStringList aside = QDir(files.dir.path()).entryList({u"corpus-movie.qmc.unreadable-*"_s});
    EXPECT_EQ(aside.size(), 1);
    // No corpus at all is simply none.
    EXPECT_FALSE(PlaygroundStore::seedFromCorpus(u"movie"_s, path, u"https://p.example"_s, clock));
    EXPECT_FALSE(PlaygroundStore::seedFromCorpus(u"movie"_s, std::nullopt, u"https://p.example"_s, clock));
}

TEST(Corpus, ACorpusThatCannotBeOpenedNowOrIsInstalledStaysWhereItIs) {
    VirtualClock clock;
    {
        // No access now (as with no descriptor or memory left): a later start may read it.
        CorpusFiles files;
        const QString path = files.put(upAndHer());
        {
            // Denies reading only within this block, so the same unchanged file can be tried again
            // afterwards.
            test::ScopedReadDenied denied(path, files.dir.path());
            EXPECT_FALSE(PlaygroundStore::seedFromCorpus(u"movie"_s, path, u"https://p.example"_s, clock));
        }
        EXPECT_TRUE(QFileInfo::exists(path));
        EXPECT_TRUE(PlaygroundStore::seedFromCorpus(u"movie"_s, path, u"https://p.example"_s, clock));
    }
    // Bad bytes under the program's installation prefix (the folder above its own) are never renamed.
    QTemporaryDir installed(QCoreApplication::applicationDirPath() + u"/../corpus-test-XXXXXX"_s);
    // The folder is made beside the program's own, so the test needs write access there.
    ASSERT_TRUE(installed.isValid());
    const QString path = installed.filePath(u"corpus-movie.qmc"_s);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The first 120 of the 148 bytes are malformed. Elsewhere such a file would be set aside, so
    // only its place can explain why it stays.
    file.write(upAndHer().left(120));
    // Closed by hand because the QFile is still in scope and could otherwise hold unwritten bytes
    // when the store reads the path.
    file.close();
    EXPECT_FALSE(PlaygroundStore::seedFromCorpus(u"movie"_s, path, u"https://p.example"_s, clock));
    EXPECT_TRUE(QFileInfo::exists(path));
    // One file in the folder shows that no renamed copy was put next to the original either.
    EXPECT_EQ(QDir(installed.path()).entryList(QDir::Files).size(), 1);
}

} // namespace
} // namespace qm
