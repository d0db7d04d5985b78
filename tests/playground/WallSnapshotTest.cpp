/*
 * Writes wall snapshots to disk, damages or blocks them, and checks what comes back. At the lowest
 * level encode and open handle the binary form, encodeJson and decodeJson the older one. Above
 * them load picks between the two files, sets a refused one aside, mends or drops rows with an
 * impossible stamp, and reports a file it could not read as held. The last two tests go through a
 * PlaygroundStore, which starts from that file and saves over it. Tests that touch the disk build
 * their own PlaygroundWorld, so they share no folder, and its clock is the one passed to load.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <limits>

#include "PlaygroundWorld.h"
#include "platform/StoreHealth.h"
#include "playground/WallSnapshot.h"
#include "platform/Files.h"
#include "support/FileFaults.h"
#include "support/Printers.h"

namespace qm::test {
namespace {

using namespace Qt::StringLiterals;

// Gives an empty array when the file cannot be opened, so a missing file and an empty one look the
// same to the caller.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One title with every field set and one without rating, genres, poster or runtime, so a reader
// has to tell an absent value from a present one. The umlaut tests text beyond ASCII, and the
// stamp 19990000 is a year with no month or day. The sweep time is noon UTC on 1 January 2026 plus
// half a second, which shows whether the fraction survives.
WallSnapshot twoTitles() {
    PlaygroundFilm::Fields full;
    full.id = u"tt1"_s;
    full.name = u"Fülle"_s;
    full.year = 2010;
    full.rating = 7.4;
    full.genres = {u"Drama"_s, u"Science Fiction"_s};
    full.posterURL = u"not a url"_s;
    full.runtime = 142;
    full.rank = 10153;
    full.stamp = 20100716;
    full.mediaType = u"movie"_s;
    PlaygroundFilm::Fields bare;
    bare.id = u"kitsu:1234567890123"_s; // longer than any IMDb id
    bare.name = u"Bare"_s;
    bare.year = 1999;
    bare.rank = 1;
    bare.stamp = 19990000;
    bare.mediaType = u"series"_s;
    return {{PlaygroundFilm(full), PlaygroundFilm(bare)},
            {{u"top:Drama"_s, 150}, {u"top:War"_s, 50}},
            1767268800.5};
}

// The file as this build writes it, and the JSON of older builds, read back: each title's fields (none
// for what a title lacks), the lanes' offsets and the sweep time.
TEST(WallSnapshot, RoundTripsTitlesOffsetsAndTheSweepTime) {
    PlaygroundWorld world;
    const WallSnapshot written = twoTitles();
    const QString path = world.folder.filePath(u"wall-movie.qmw"_s);
    // The binary form has to pass through a real file because open takes a path; the JSON form is
    // decoded straight from its bytes.
    writeFileAtomically(path, wallSnapshot::encode(written));
    const std::pair<const char*, std::optional<WallSnapshot>> forms[] = {
        {"binary", wallSnapshot::open(path)},
        {"json", wallSnapshot::decodeJson(wallSnapshot::encodeJson(written))},
    };
    for (const auto& [form, read] : forms) {
        SCOPED_TRACE(form);
        ASSERT_TRUE(read);
        // Stops the test here on a wrong count, since the loop below indexes both rows.
        ASSERT_EQ(read->films.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const PlaygroundFilm::Fields a = read->films[i].fields(), b = written.films[i].fields();
            EXPECT_EQ(a.id, b.id);
            EXPECT_EQ(a.name, b.name);
            EXPECT_EQ(a.year, b.year);
            EXPECT_EQ(a.rating, b.rating);
            EXPECT_EQ(a.genres, b.genres);
            EXPECT_EQ(a.posterURL, b.posterURL);
            EXPECT_EQ(a.runtime, b.runtime);
            EXPECT_EQ(a.rank, b.rank);
            EXPECT_EQ(a.stamp, b.stamp);
            EXPECT_EQ(a.mediaType, b.mediaType);
            // The folded name is compared with one folded afresh from the written name: "Fülle"
            // has to give "fülle" in either form.
            EXPECT_EQ(read->films[i].foldedName(), b.name.toCaseFolded());
        }
        // The text "not a url" comes back unchanged as posterURL, yet yields no link: keeping the
        // stored text and making a usable address of it are separate steps.
        EXPECT_FALSE(read->films[0].posterLink());
        EXPECT_EQ(read->nextSkip, written.nextSkip);
        EXPECT_EQ(read->sweptAt, 1767268800.5);
    }
    // The older JSON leaves out what a title does not have.
    const QJsonArray rows =
        QJsonDocument::fromJson(wallSnapshot::encodeJson(written)).object().value(u"rows"_s).toArray();
    // Row 1 is the bare title. Its keys have to be missing altogether, not present with a null,
    // although the reader accepts null as well.
    for (const QString key : {u"p"_s, u"r"_s, u"m"_s})
        EXPECT_FALSE(rows.at(1).toObject().contains(key)) << key.toStdString();
}

// decodeJson gives a snapshot or nothing, so a single bad row refuses the whole text. A null
// poster or rating counts as absent and a missing or null sweep time is accepted, but "skip" and a
// row's "k" have to be there.
TEST(WallSnapshot, TakesTheOlderJsonWholeOrNotAtAll) {
    // The braces are left off so that a case can append further keys before closing the object.
    const char* row = R"("i":"tt1","n":"A","y":2010,"g":[],"k":3,"s":20100000,"t":"movie")";
    auto file = [&](const QString& rowText, const QString& rest = u"\"skip\":{}"_s) {
        return (u"{\"rows\":["_s + rowText + u"],"_s + rest + u"}"_s).toUtf8();
    };
    const QString plain = u"{"_s + QString::fromLatin1(row) + u"}"_s;
    const auto nullPoster =
        wallSnapshot::decodeJson(file(u"{"_s + QString::fromLatin1(row) + u",\"p\":null,\"r\":null}"_s));
    ASSERT_TRUE(nullPoster);
    EXPECT_EQ(nullPoster->films[0].posterURL(), std::nullopt);
    // No "swept" key was given here, and the time reads as 0.
    EXPECT_EQ(nullPoster->sweptAt, 0);
    const auto empty = wallSnapshot::decodeJson(R"({"rows":[],"skip":{},"swept":null})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->films.empty());

    // Apart from the text cut off after "rows", each case departs in one place from a form
    // accepted above, so a refusal can be put down to that place.
    const std::pair<const char*, QByteArray> rejects[] = {
        {"a row without k", file(uR"({"i":"tt1","n":"A","y":2010,"g":[],"s":20100000,"t":"movie"})"_s)},
        {"a genre that is no text",
         file(uR"({"i":"tt1","n":"A","y":2010,"g":[1],"k":3,"s":20100000,"t":"movie"})"_s)},
        {"a fractional year",
         file(uR"({"i":"tt1","n":"A","y":2010.5,"g":[],"k":3,"s":20100000,"t":"movie"})"_s)},
        {"a rating as text", file(u"{"_s + QString::fromLatin1(row) + u",\"r\":\"7\"}"_s)},
        {"no skip", file(plain, u"\"swept\":0"_s)},
        {"a skip that is no integer", file(plain, u"\"skip\":{\"top:Drama\":\"50\"}"_s)},
        {"not JSON", "{\"rows\":"},
    };
    for (const auto& [what, bytes] : rejects)
        EXPECT_FALSE(wallSnapshot::decodeJson(bytes)) << what;
}

// A binary file is checked before a row is read: one cut short, or with a count, an offset or a number
// that does not fit, gives nothing; any byte changed anywhere either gives nothing or a snapshot whose
// every row reads within the file (the sanitizer build would see a read past it).
TEST(WallSnapshot, TakesTheBinaryFileWholeOrNotAtAll) {
    PlaygroundWorld world;
    const QByteArray good = wallSnapshot::encode(twoTitles());
    const QString path = world.folder.filePath(u"wall-movie.qmw"_s);
    // Each call replaces the same file and opens it anew, so a case sees just the bytes it passed
    // in.
    const auto opened = [&](const QByteArray& bytes) {
        writeFileAtomically(path, bytes);
        return wallSnapshot::open(path);
    };
    ASSERT_TRUE(opened(good));
    // A snapshot without titles is a valid file and has to be told apart from a refused one, hence
    // the check of both the optional and its films.
    QByteArray empty = wallSnapshot::encode({});
    EXPECT_TRUE(opened(empty) && opened(empty)->films.empty());

    // Overwrites one little-endian 32-bit count in a copy of the good file: titles at byte 4,
    // genres at byte 8, media types at byte 12. The good file holds two titles and two genres, so
    // the value 3 claims one more than was written.
    const auto withWord = [&](qsizetype at, quint32 value) {
        QByteArray bytes = good;
        qToLittleEndian<quint32>(value, bytes.data() + at);
        return bytes;
    };
    const std::pair<const char*, QByteArray> rejects[] = {
        {"no header", good.left(39)},
        {"cut short", good.left(good.size() / 2)},
        {"cut before its last column", good.left(good.size() - 8)},
        {"another magic", QByteArray("QMW2") + good.mid(4)},
        {"a title more than its columns", withWord(4, 3)},
        {"a genre more than its table", withWord(8, 3)},
        {"no media types", withWord(12, 0)},
        {"a sweep time that is no number",
         [&] {
             // The sweep time is an eight-byte double at byte 24. Infinity is a valid bit pattern
             // there, so reading it succeeds and the refusal has to come from a check of the
             // value.
             QByteArray bytes = good;
             qToLittleEndian<double>(std::numeric_limits<double>::infinity(), bytes.data() + 24);
             return bytes;
         }()},
    };
    for (const auto& [what, bytes] : rejects)
        EXPECT_FALSE(opened(bytes)) << what;

    for (qsizetype at = 0; at < good.size(); ++at) {
        QByteArray bytes = good;
        // Flipping all eight bits makes the byte differ from the original whatever it was.
        bytes[at] = char(~bytes[at]);
        // A changed letter in a name still leaves a readable file, so neither outcome is asserted.
        // When the file opens, reading the fields and the folded name of each row follows its
        // offsets, and a bad one would show there.
        if (const std::optional<WallSnapshot> read = opened(bytes))
            for (const PlaygroundFilm& film : read->films)
                (void)film.fields(), (void)film.foldedName();
    }
}

// A file that does not hold together is set aside and the wall starts without it; the JSON of an older
// build is read when there is no binary file, and goes once a binary file reads.
TEST(WallSnapshot, ABadFileIsSetAsideAndTheOlderJsonReadOnce) {
    PlaygroundWorld world;
    const QString path = world.folder.filePath(u"wall-movie.qmw"_s);
    const QString json = world.folder.filePath(u"wall-movie.json"_s);
    // Both files are present, but the binary one is cut to its first 200 bytes, so one load has to
    // refuse it and go on to the JSON.
    writeFileAtomically(path, wallSnapshot::encode(twoTitles()).left(200));
    writeFileAtomically(json, wallSnapshot::encodeJson(twoTitles()));
    const auto fromJson = wallSnapshot::load(path, json, world.clock);
    ASSERT_TRUE(fromJson.snapshot);
    EXPECT_TRUE(fromJson.fromJson);
    EXPECT_EQ(fromJson.snapshot->films.size(), 2u);
    // Setting aside means renaming: the old name becomes free for the next save and the bytes stay
    // under the ".unreadable-" name.
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(QDir(world.folder.path()).entryList({u"wall-movie.qmw.unreadable-*"_s}).size(), 1);

    // With a readable binary file back in place the JSON is no longer consulted, and load deletes
    // it.
    writeFileAtomically(path, wallSnapshot::encode(twoTitles()));
    const auto binary = wallSnapshot::load(path, json, world.clock);
    ASSERT_TRUE(binary.snapshot);
    EXPECT_FALSE(binary.fromJson);
    EXPECT_FALSE(QFileInfo::exists(json));

    // Without the binary file, load falls through to the JSON, whose one row has just an id and is
    // therefore refused.
    QFile::remove(path);
    writeFileAtomically(json, R"({"rows":[{"i":"tt1"}],"skip":{}})");
    EXPECT_FALSE(wallSnapshot::load(path, json, world.clock).snapshot);
    EXPECT_FALSE(QFileInfo::exists(json));
    EXPECT_EQ(QDir(world.folder.path()).entryList({u"wall-movie.json.unreadable-*"_s}).size(), 1);
    const auto nothing = wallSnapshot::load(path, json, world.clock); // nothing there: nothing set aside
    EXPECT_FALSE(nothing.snapshot);
    // A missing file is not a held one: held stands for a file that exists but cannot be read now.
    EXPECT_FALSE(nothing.held);
    // The two are the binary and the JSON file from the steps above; the last load added none.
    EXPECT_EQ(QDir(world.folder.path()).entryList({u"*.unreadable-*"_s}).size(), 2);
}

// A row whose stamp is no date costs that row at most, never the file: the stamp keeps its year when that
// is a year a title may have, else takes the title's; a row with neither goes. Either form, and the rows
// around it stay as they were.
TEST(WallSnapshot, ARowWhoseStampIsNoDateIsMendedOrLeftOutNotTheFile) {
    PlaygroundWorld world;
    const QString path = world.folder.filePath(u"wall-movie.qmw"_s);
    const QString json = world.folder.filePath(u"wall-movie.json"_s);
    // A stamp is a date written as year, month and day digits, with 0000 for a year alone. So
    // 20240229 stays, being a leap day, while 20250230 falls back to 20250000. For 120190000 the
    // year part is 12019, which no title may have, so the title's own 2019 gives 20190000; with
    // 12019 as the title's year too, the row goes.
    struct Case {
        qint64 stamp, year;
        std::optional<qint64> read; // nothing: the row is left out
    } cases[] = {
        {20240229, 2024, 20240229}, {20250000, 2025, 20250000},   {20251231, 2025, 20251231},
        {20250230, 2025, 20250000}, {20251301, 2025, 20250000},   {20250132, 2025, 20250000},
        {20250015, 2025, 20250000}, {0, 2019, 20190000},          {120190000, 2019, 20190000},
        {0, 0, std::nullopt},       {-20250101, 0, std::nullopt}, {120190101, 12019, std::nullopt},
    };
    for (const Case& c : cases) {
        for (const bool binaryForm : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.stamp << (binaryForm ? " binary" : " json"));
            // film derives the year from the stamp, so both are set by hand afterwards to let them
            // disagree.
            PlaygroundFilm::Fields odd = film(u"tt2"_s, u"Odd"_s, 0).fields();
            odd.stamp = c.stamp;
            odd.year = c.year;
            // The odd row sits between two good ones, so a slip in either direction would show in
            // a neighbour.
            const WallSnapshot snapshot{
                {film(u"tt1"_s, u"A"_s, 20200101), PlaygroundFilm(odd), film(u"tt3"_s, u"C"_s, 20210101)},
                {},
                0};
            const QString& at = binaryForm ? path : json;
            writeFileAtomically(at, binaryForm ? wallSnapshot::encode(snapshot)
                                               : wallSnapshot::encodeJson(snapshot));
            const wallSnapshot::Loaded loaded = wallSnapshot::load(path, json, world.clock);
            ASSERT_TRUE(loaded.snapshot);
            // The file keeps its name: mending changes the loaded rows and does not set the file
            // aside.
            EXPECT_TRUE(QFileInfo::exists(at));
            const std::vector<PlaygroundFilm>& films = loaded.snapshot->films;
            if (c.read) {
                EXPECT_EQ(idsOf(films), (QStringList{u"tt1"_s, u"tt2"_s, u"tt3"_s}));
                EXPECT_EQ(films[1].stamp(), *c.read);
                EXPECT_EQ(films[1].name(), u"Odd"_s);
            } else {
                EXPECT_EQ(idsOf(films), (QStringList{u"tt1"_s, u"tt3"_s}));
            }
            EXPECT_EQ(films.front().stamp(), 20200101);
            EXPECT_EQ(films.back().stamp(), 20210101);
            // One odd row adds one to either mended or dropped, and a stamp read back as written
            // adds to neither.
            const bool changed = !c.read || *c.read != c.stamp;
            EXPECT_EQ(loaded.mended.mended + loaded.mended.dropped, changed ? 1 : 0);
            // A leftover binary file would be read in place of the JSON in the next round.
            QFile::remove(path);
            QFile::remove(json);
        }
    }
    EXPECT_TRUE(QDir(world.folder.path()).entryList({u"*.unreadable-*"_s}).isEmpty());
}

// A snapshot that cannot be mapped now (here: no access) is no bad file: it stays where it is, a store that
// started without it saves nothing over it, and the next start reads it.
TEST(WallSnapshot, AFileThatCannotBeReadNowStaysAndIsNotSavedOver) {
    PlaygroundWorld world;
    const QString path = world.folder.filePath(u"wall-movie.qmw"_s);
    writeFileAtomically(path, wallSnapshot::encode(twoTitles()));
    const QByteArray before = readFile(path);
    {
        // Access is denied until the end of this block, so both the direct load and the store's
        // own start meet the unreadable file.
        test::ScopedReadDenied denied(path, world.folder.path());
        const wallSnapshot::Loaded loaded =
            wallSnapshot::load(path, world.folder.filePath(u"wall-movie.json"_s), world.clock);
        EXPECT_FALSE(loaded.snapshot);
        ASSERT_TRUE(loaded.held);
        auto store = world.store();
        drive(store->start(), world.clock); // the catalog has nothing: the wall fails
        EXPECT_TRUE(store->failed());
        // Gives the store something different to save; with it, unchanged bytes afterwards show
        // that the save was held back.
        store->setFilms({film(u"tt9"_s, u"Other"_s, 20200101)});
        store->saveSnapshot();
        // Pending writes have to finish before the bytes are compared, or a late one would go
        // unnoticed.
        store->waitForSnapshotWrites();
    }
    EXPECT_EQ(readFile(path), before);
    EXPECT_TRUE(QDir(world.folder.path()).entryList({u"*.unreadable-*"_s}).isEmpty());
    // A second store stands for the next start. With access restored it shows the two saved titles
    // in their order, not tt9.
    auto store = world.store();
    drive(store->start(), world.clock);
    EXPECT_EQ(idsOf(store->films()), (QStringList{u"tt1"_s, u"kitsu:1234567890123"_s}));
}

// A save that runs out of disk space leaves the previous file byte for byte as it was, and the
// shared StoreHealth lists its path as failing.
TEST(WallSnapshot, AFailedSaveKeepsTheLastFileAndIsHeardOf) {
    PlaygroundWorld world;
    StoreHealth health(&world.clock);
    ScopedSharedStoreHealth sharedHealth(health);
    auto store = world.store();
    store->setFilms({film(u"tt1"_s, u"One"_s, 20200101)});
    store->saveSnapshot();
    store->waitForSnapshotWrites();
    const QByteArray before = [&] {
        QFile f(store->snapshotPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    // Makes sure the first save produced a readable snapshot, so the later comparison is not
    // between two empty arrays.
    ASSERT_TRUE(wallSnapshot::open(store->snapshotPath()));
    {
        // Writing fails with "no space left" while the second replaced call reports success, so
        // the write is the one thing that goes wrong. The real calls return at the end of the
        // block.
        ScopedFileWriteCalls full(FileWriteCalls{[](int, const void*, size_t) -> ssize_t {
                                                     errno = ENOSPC;
                                                     return -1;
                                                 },
                                                 [](int) { return 0; }});
        // A second title makes the new content differ from the saved one, so a save that got
        // through would be seen.
        store->setFilms({film(u"tt1"_s, u"One"_s, 20200101), film(u"tt2"_s, u"Two"_s, 20200101)});
        store->saveSnapshot();
        store->waitForSnapshotWrites();
    }
    QFile after(store->snapshotPath());
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), before);
    EXPECT_TRUE(health.failingFiles().contains(store->snapshotPath()));
}

} // namespace
} // namespace qm::test
