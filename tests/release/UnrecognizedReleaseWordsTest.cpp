/*
 * Checks a word log that collects words no release table recognises, each with a count and one
 * example name. Names go in through record, which updates the words in memory and, after enough
 * new names, writes them to a JSON file that a new log on the same path loads again. Writes may
 * still be pending when record returns, so a test must call waitForPendingWrites before it looks
 * at the file.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <thread>
#include <vector>

#include "release/UnrecognizedReleaseWords.h"
#include "support/FileMode.h"
#include "support/Printers.h"

namespace qm {

// GoogleTest finds this printer by argument-dependent lookup, so it must stand in qm itself: in
// the unnamed namespace below it would not be found, and failures would print raw bytes.
inline void PrintTo(const UnrecognizedReleaseWords::Word& w, std::ostream* os) {
    *os << '{' << w.count << ", " << w.example.toStdString() << '}';
}

namespace {

using Words = QHash<QString, UnrecognizedReleaseWords::Word>;

// A made-up word no table knows: "QX" and the index in letters.
QString word(int i) {
    // Letters come out lowest digit first: 0 gives QXA, 25 gives QXZ and 26 gives QXAB. A longer
    // word never ends in A, so no two indexes share a word.
    QString w = QStringLiteral("QX");
    do {
        w.append(QChar(u'A' + i % 26));
        i /= 26;
    } while (i > 0);
    return w;
}

QString releaseName(const QString& words, int i = 0) {
    return QStringLiteral("Film.%1.1080p.%2.x264-Grp").arg(1950 + i % 70).arg(words);
}

class UnrecognizedReleaseWordsTest : public ::testing::Test {
  protected:
    QString path() const { return dir.filePath(QStringLiteral("unrecognized-release-words.json")); }
    // Reads through a fresh log, so the loader is tested along with the file.
    Words fromFile() { return UnrecognizedReleaseWords(path()).words(); }

    QTemporaryDir dir;
};

TEST_F(UnrecognizedReleaseWordsTest, CountsWordsOncePerNameAndRun) {
    UnrecognizedReleaseWords log(path());
    const QStringList names{releaseName(QStringLiteral("IMAX.IMAX")),
                            releaseName(QStringLiteral("IMAX.Hybrid")),
                            releaseName(QStringLiteral("Hybrid"), 1)};
    // IMAX counts 3: twice in the first name and once in the second. A repeat inside one name
    // counts; a repeat of the whole name does not.
    log.record(names);
    const Words once = log.words();
    EXPECT_EQ(once.value(QStringLiteral("IMAX")), (UnrecognizedReleaseWords::Word{3, names[0]}));
    EXPECT_EQ(once.value(QStringLiteral("HYBRID")), (UnrecognizedReleaseWords::Word{2, names[1]}));
    EXPECT_EQ(once.size(), 2); // the group GRP is no unknown word

    log.record(names + QStringList{names[2], names[0]});
    EXPECT_EQ(log.words(), once);
}

TEST_F(UnrecognizedReleaseWordsTest, WritesAfterMoreThan24NewNamesAndReloads) {
    {
        UnrecognizedReleaseWords log(path());
        QStringList names;
        for (int i = 0; i < 24; ++i)
            names.append(releaseName(word(i), i));
        log.record(names);
        log.record(names); // seen already: not new
        log.waitForPendingWrites();
        // The wait above rules out a write that is merely late, so 24 new names really cause none.
        EXPECT_FALSE(QFile::exists(path()));

        log.record({releaseName(word(24), 24)});
        log.waitForPendingWrites();
        ASSERT_TRUE(QFile::exists(path()));
        EXPECT_EQ(test::fileMode(path()), 0600);
        EXPECT_EQ(fromFile(), log.words());
        EXPECT_EQ(fromFile().size(), 25);
    }
    // A new run continues the counts, and counts a name of the last run again.
    UnrecognizedReleaseWords next(path());
    QStringList more{releaseName(word(0), 0)};
    for (int i = 100; i < 124; ++i)
        more.append(releaseName(word(i), i));
    // One old name and 24 others make 25 that are new to this log, enough for a write: the names
    // already seen are not kept in the file. It then holds 25 + 24 = 49 words.
    next.record(more);
    next.waitForPendingWrites();
    EXPECT_EQ(fromFile().value(word(0)).count, 2);
    EXPECT_EQ(fromFile().size(), 49);
}

// A name cut inside an emoji is kept as an example with U+FFFD, so the file stays readable by any reader.
TEST_F(UnrecognizedReleaseWordsTest, AnExampleCutInsideAnEmojiIsWrittenWithAReplacementCharacter) {
    UnrecognizedReleaseWords log(path());
    QStringList names;
    // The suffix is the first half of a surrogate pair, which UTF-8 cannot encode; 25 names force
    // the write that has to replace it.
    for (int i = 0; i < 25; ++i)
        names.append(releaseName(word(i), i) + QChar(0xD83C));
    log.record(names);
    log.waitForPendingWrites();
    EXPECT_EQ(fromFile().value(word(0)).example, releaseName(word(0), 0) + QChar(0xFFFD));
}

TEST_F(UnrecognizedReleaseWordsTest, KeepsTheMostFrequent500Words) {
    UnrecognizedReleaseWords log(path());
    QStringList twice;
    for (int i = 0; i < 500; ++i)
        twice.append(releaseName(word(i) + QLatin1Char('.') + word(i), i));
    log.record(twice);
    QStringList once;
    for (int i = 500; i < 510; ++i)
        once.append(releaseName(word(i), i));
    // These ten words count 1 against 2 for the rest, so they are the ones dropped from the 510.
    log.record(once);

    Words words = log.words();
    ASSERT_EQ(words.size(), 500);
    for (int i = 0; i < 500; ++i)
        EXPECT_EQ(words.value(word(i)).count, 2) << word(i).toStdString();

    // A dropped word seen again starts over, with the new name as its example.
    const QString again =
        releaseName(word(505) + QLatin1Char('.') + word(505) + QLatin1Char('.') + word(505), 7);
    log.record({again});
    words = log.words();
    EXPECT_EQ(words.size(), 500);
    EXPECT_EQ(words.value(word(505)), (UnrecognizedReleaseWords::Word{3, again}));
}

TEST_F(UnrecognizedReleaseWordsTest, UnreadableFilesStartEmpty) {
    for (const QByteArray& content :
         {QByteArray("{not json"), QByteArray(R"({"IMAX": {"count": 2}})"),
          QByteArray(R"({"IMAX": {"count": "2", "example": "x"}})"), QByteArray(R"(["IMAX"])")}) {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        EXPECT_TRUE(fromFile().isEmpty()) << content.toStdString();
    }
    EXPECT_TRUE(UnrecognizedReleaseWords(dir.filePath(QStringLiteral("missing.json"))).words().isEmpty());
}

// Writers race: every call records 25 new names and so writes a snapshot. Whatever the interleaving,
// the file ends with the newest snapshot, equal to the words in memory.
TEST_F(UnrecognizedReleaseWordsTest, ConcurrentWritesEndWithTheNewestSnapshot) {
    UnrecognizedReleaseWords log(path());
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&log, t] {
            for (int batch = 0; batch < 10; ++batch) {
                QStringList names;
                for (int i = 0; i < 25; ++i) {
                    // n runs from 0 to 999 without repeats, and each of the 1000 names is new. The
                    // 300 shared words and 4 thread words stay below the limit of 500; above it,
                    // the words dropped would depend on timing.
                    const int n = (t * 10 + batch) * 25 + i;
                    names.append(releaseName(word(n % 300) + QLatin1Char('.') + word(1000 + t), n));
                }
                log.record(names);
            }
        });
    for (std::thread& w : workers)
        w.join();
    log.waitForPendingWrites();
    const Words words = log.words();
    EXPECT_EQ(words.value(word(1000)).count, 250);
    EXPECT_EQ(fromFile(), words);
}

} // namespace
} // namespace qm
