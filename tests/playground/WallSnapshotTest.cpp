#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>

#include "PlaygroundWorld.h"
#include "platform/StoreHealth.h"
#include "playground/WallSnapshot.h"
#include "platform/Files.h"
#include "support/Printers.h"

namespace qm::test {
namespace {

using namespace Qt::StringLiterals;

TEST(WallSnapshot, RoundTripsTitlesOffsetsAndTheSweepTime) {
    PlaygroundFilm::Fields full;
    full.id = u"tt1"_s;
    full.name = u"Full"_s;
    full.year = 2010;
    full.rating = 7.4;
    full.genres = {u"Drama"_s, u"Science Fiction"_s};
    full.posterURL = u"not a url"_s;
    full.runtime = 142;
    full.rank = 10153;
    full.stamp = 20100716;
    full.mediaType = u"movie"_s;
    PlaygroundFilm::Fields bare;
    bare.id = u"tt2"_s;
    bare.name = u"Bare"_s;
    bare.year = 1999;
    bare.rank = 1;
    bare.stamp = 19990000;
    bare.mediaType = u"series"_s;
    const WallSnapshot written{{PlaygroundFilm(full), PlaygroundFilm(bare)}, {{u"top:Drama"_s, 150}}, 1767268800.5};

    const QByteArray bytes = wallSnapshot::encode(written);
    const QJsonArray rows = QJsonDocument::fromJson(bytes).object().value(u"rows"_s).toArray();
    EXPECT_FALSE(rows.at(1).toObject().contains(u"p"_s));
    EXPECT_FALSE(rows.at(1).toObject().contains(u"r"_s));
    EXPECT_FALSE(rows.at(1).toObject().contains(u"m"_s));

    const auto read = wallSnapshot::decode(bytes);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->films.size(), 2u);
    EXPECT_EQ(read->films[0].fields().genres, full.genres);
    EXPECT_EQ(read->films[0].posterURL(), u"not a url"_s);
    EXPECT_FALSE(read->films[0].posterLink());
    EXPECT_EQ(read->films[0].rating(), 7.4);
    EXPECT_EQ(read->films[0].runtime(), 142);
    EXPECT_EQ(read->films[0].rank(), 10153);
    EXPECT_EQ(read->films[1].rating(), std::nullopt);
    EXPECT_EQ(read->films[1].posterURL(), std::nullopt);
    EXPECT_EQ(read->films[1].mediaType(), u"series"_s);
    EXPECT_EQ(read->nextSkip, written.nextSkip);
    EXPECT_EQ(read->sweptAt, 1767268800.5);
}

TEST(WallSnapshot, TakesTheFileWholeOrNotAtAll) {
    const char* row = R"("i":"tt1","n":"A","y":2010,"g":[],"k":3,"s":20100000,"t":"movie")";
    auto file = [&](const QString& rowText, const QString& rest = u"\"skip\":{}"_s) {
        return (u"{\"rows\":["_s + rowText + u"],"_s + rest + u"}"_s).toUtf8();
    };
    const QString plain = u"{"_s + QString::fromLatin1(row) + u"}"_s;
    const auto nullPoster = wallSnapshot::decode(file(u"{"_s + QString::fromLatin1(row) + u",\"p\":null,\"r\":null}"_s));
    ASSERT_TRUE(nullPoster);
    EXPECT_EQ(nullPoster->films[0].posterURL(), std::nullopt);
    EXPECT_EQ(nullPoster->sweptAt, 0);
    const auto empty = wallSnapshot::decode(R"({"rows":[],"skip":{},"swept":null})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->films.empty());

    const std::pair<const char*, QByteArray> rejects[] = {
        {"a row without k", file(uR"({"i":"tt1","n":"A","y":2010,"g":[],"s":20100000,"t":"movie"})"_s)},
        {"a genre that is no text", file(uR"({"i":"tt1","n":"A","y":2010,"g":[1],"k":3,"s":20100000,"t":"movie"})"_s)},
        {"a fractional year", file(uR"({"i":"tt1","n":"A","y":2010.5,"g":[],"k":3,"s":20100000,"t":"movie"})"_s)},
        {"a rating as text", file(u"{"_s + QString::fromLatin1(row) + u",\"r\":\"7\"}"_s)},
        {"no skip", file(plain, u"\"swept\":0"_s)},
        {"a skip that is no integer", file(plain, u"\"skip\":{\"top:Drama\":\"50\"}"_s)},
        {"not JSON", "{\"rows\":"},
    };
    for (const auto& [what, bytes] : rejects)
        EXPECT_FALSE(wallSnapshot::decode(bytes)) << what;
}

TEST(WallSnapshot, ABadFileIsSetAsideOnLoad) {
    PlaygroundWorld world;
    const QString path = world.folder.filePath(u"wall-movie.json"_s);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"rows":[{"i":"tt1"}],"skip":{}})");
    }
    EXPECT_FALSE(wallSnapshot::load(path, world.clock));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(QDir(world.folder.path()).entryList({u"wall-movie.json.unreadable-*"_s}).size(), 1);
    EXPECT_FALSE(wallSnapshot::load(path, world.clock)); // nothing there: nothing set aside

    // A stamp that is no date could only come from a damaged file: it would show as " 2025 – Jan 2026".
    const std::pair<qint64, bool> stamps[] = {{20251301, false}, {20250132, false}, {20250230, false},
                                              {20250015, false}, {-20250101, false}, {20240229, true},
                                              {20250000, true},  {20251231, true}};
    for (const auto& [stamp, sound] : stamps) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral(R"({"rows":[{"i":"tt1","n":"A","y":2025,"g":[],"k":3,"s":%1,"t":"movie"}],)"
                                  R"("skip":{}})")
                       .arg(stamp)
                       .toUtf8());
        file.close();
        EXPECT_EQ(wallSnapshot::load(path, world.clock).has_value(), sound) << stamp;
        EXPECT_EQ(QFileInfo::exists(path), sound) << stamp;
    }
}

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
    ASSERT_TRUE(wallSnapshot::decode(before));
    {
        ScopedFileWriteCalls full(FileWriteCalls{[](int, const void*, size_t) -> ssize_t {
                                                      errno = ENOSPC;
                                                      return -1;
                                                  },
                                                  [](int) { return 0; }});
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
