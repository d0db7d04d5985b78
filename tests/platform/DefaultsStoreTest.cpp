#include <QCoreApplication>
#include <QJsonArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/DefaultsStore.h"
#include "platform/Files.h"
#include "platform/StoreHealth.h"
#include "support/FileFaults.h"
#include "support/FileMode.h"
#include "support/Printers.h"

namespace {

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A store on a small disk of its own that can be filled, with one setting saved, and the StoreHealth its
// failures go to, on a clock of the test's.
struct OnADisk {
    explicit OnADisk(const QString& folder)
        : file(folder + QStringLiteral("/settings.json")), disk(folder, 64 << 10),
          store(std::make_shared<qm::DefaultsStore>(file)) {
        store->setString(QStringLiteral("clientIdentifier"), QStringLiteral("ID-1"));
        before = readFile(file);
    }
    qm::VirtualClock clock;
    qm::StoreHealth health{&clock};
    qm::ScopedSharedStoreHealth installed{health};
    QString file;
    qm::test::FullDisk disk;
    std::shared_ptr<qm::DefaultsStore> store;
    QByteArray before; // the file with that one setting
};

class DefaultsStoreTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("Quillmoor/settings.json")); }
};

TEST_F(DefaultsStoreTest, ValuesKeepTheirTypesAcrossAReopen) {
    const QByteArray binary("\x00\xff\x80 bytes", 9);
    {
        qm::DefaultsStore store(path());
        store.setBool(QStringLiteral("useComet"), false);
        store.setInt(QStringLiteral("cacheLimitGB"), 64);
        store.setInt(QStringLiteral("big"), 9007199254740993LL);
        store.setDouble(QStringLiteral("ratio"), 0.25);
        store.setString(QStringLiteral("token"), QStringLiteral("abc"));
        store.setString(QStringLiteral("number-like"), QStringLiteral("12"));
        store.setBytes(QStringLiteral("legacy"), binary);
        store.setJson(QStringLiteral("history"), QJsonArray{1, QStringLiteral("x")});
        store.setString(QStringLiteral("cut"), QStringLiteral("Film ") + QChar(0xD83C)); // half an emoji
    }
    qm::DefaultsStore store(path());
    EXPECT_EQ(store.boolValue(QStringLiteral("useComet")), false);
    EXPECT_EQ(store.intValue(QStringLiteral("cacheLimitGB")), 64);
    EXPECT_EQ(store.intValue(QStringLiteral("big")), 9007199254740993LL);
    EXPECT_EQ(store.doubleValue(QStringLiteral("ratio")), 0.25);
    EXPECT_EQ(store.doubleValue(QStringLiteral("cacheLimitGB")), 64.0);
    EXPECT_EQ(store.stringValue(QStringLiteral("token")), QStringLiteral("abc"));
    EXPECT_EQ(store.bytesValue(QStringLiteral("legacy")), binary);
    EXPECT_EQ(store.jsonValue(QStringLiteral("history")), QJsonValue(QJsonArray{1, QStringLiteral("x")}));
    // Written as U+FFFD, so the file stays readable by any JSON reader.
    EXPECT_EQ(store.stringValue(QStringLiteral("cut")), QStringLiteral("Film \uFFFD"));

    // Another kind of value reads as absent, as a missing key does.
    EXPECT_EQ(store.intValue(QStringLiteral("number-like")), std::nullopt);
    EXPECT_EQ(store.intValue(QStringLiteral("ratio")), std::nullopt);
    EXPECT_EQ(store.boolValue(QStringLiteral("cacheLimitGB")), std::nullopt);
    EXPECT_EQ(store.stringValue(QStringLiteral("useComet")), std::nullopt);
    EXPECT_EQ(store.bytesValue(QStringLiteral("token")), std::nullopt);
    EXPECT_EQ(store.stringValue(QStringLiteral("missing")), std::nullopt);
    EXPECT_TRUE(store.jsonValue(QStringLiteral("missing")).isUndefined());

    store.remove(QStringLiteral("token"));
    EXPECT_FALSE(qm::DefaultsStore(path()).contains(QStringLiteral("token")));
    EXPECT_EQ(qm::test::fileMode(path()), 0600);
    EXPECT_THROW(store.setDouble(QStringLiteral("nan"), std::nan("")), std::invalid_argument);
}

// A second damaged start must not destroy the first damaged copy, which holds the user's real settings;
// a folder in the file's place is set aside as well, or no setting could ever be saved.
TEST_F(DefaultsStoreTest, EachDamagedFileIsKeptAsideUnderItsOwnNameNotOverwritten) {
    qm::VirtualClock clock(QDateTime(QDate(2026, 5, 1), QTime(9, 30, 12), Qt::UTC));
    qm::ScopedSharedClock shared(clock);
    QDir().mkpath(QFileInfo(path()).absolutePath());
    const QString aside = path() + QStringLiteral(".corrupt-2026-05-01T09-30-12Z");
    const QList<std::pair<QString, QByteArray>> starts = {
        {aside, "{\"token\": \"abc\", "},
        {aside + QStringLiteral("-2"), "[\"not an object\"]"},
        {aside + QStringLiteral("-3"), QByteArray()}, // a folder
    };
    for (const auto& [kept, content] : starts) {
        SCOPED_TRACE(kept.toStdString());
        if (content.isNull()) {
            ASSERT_TRUE(QDir().mkpath(path() + QStringLiteral("/inside")));
        } else {
            QFile file(path());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        qm::DefaultsStore store(path());
        EXPECT_TRUE(store.keys().isEmpty());
        store.setBool(QStringLiteral("allowTS"), true);
        EXPECT_EQ(qm::DefaultsStore(path()).boolValue(QStringLiteral("allowTS")), true);
        if (content.isNull()) {
            EXPECT_EQ(qm::test::fileMode(kept), 0700);
            EXPECT_TRUE(QFileInfo::exists(kept + QStringLiteral("/inside")));
        } else {
            QFile keptFile(kept);
            ASSERT_TRUE(keptFile.open(QIODevice::ReadOnly));
            EXPECT_EQ(keptFile.readAll(), content);
            EXPECT_EQ(qm::test::fileMode(kept), 0600); // it can hold a token
        }
        QFile::remove(path());
    }
}

// Start-up on a full disk: the write fails and says so, the file keeps every setting (it is never cut
// to nothing), the value stays in memory, and the store keeps trying until the write lands. The setter
// itself never throws: a caller's loop (the engine-log tail, a migration) goes on.
TEST_F(DefaultsStoreTest, AFailedSaveKeepsTheFileAndIsTriedAgainUntilItLands) {
    OnADisk world(dir.filePath(QStringLiteral("full")));
    auto& [clock, health, installed, file, disk, store, before] = world;

    disk.fill();
    EXPECT_NO_THROW(store->setInt(QStringLiteral("quality"), 1));
    EXPECT_NO_THROW(store->remove(QStringLiteral("clientIdentifier")));
    EXPECT_NO_THROW(store->setString(QStringLiteral("clientIdentifier"), QStringLiteral("ID-1")));
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(store->intValue(QStringLiteral("quality")), 1);
    EXPECT_TRUE(health.isFailing(file));

    clock.advance(std::chrono::seconds(5)); // still full: tried and failed again
    EXPECT_EQ(readFile(file), before);
    disk.makeRoom();
    clock.advance(std::chrono::seconds(10));
    EXPECT_FALSE(health.isFailing(file));
    qm::DefaultsStore reread(file);
    EXPECT_EQ(reread.stringValue(QStringLiteral("clientIdentifier")), QStringLiteral("ID-1"));
    EXPECT_EQ(reread.intValue(QStringLiteral("quality")), 1);
}

// A change written Soon reads back at once, and the file takes the changes in the order they were made:
// the last value of a key wins, a write Now holds every change made before it, and waiting for the
// writes (as a quit does) lands the rest.
TEST_F(DefaultsStoreTest, ChangesWrittenSoonReadBackAtOnceAndLandInOrder) {
    using Write = qm::DefaultsStore::Write;
    auto store = std::make_shared<qm::DefaultsStore>(path());
    for (int i = 0; i < 200; ++i) {
        store->setInt(QStringLiteral("count"), i, Write::Soon);
        ASSERT_EQ(store->intValue(QStringLiteral("count")), i);
    }
    store->setString(QStringLiteral("gone"), QStringLiteral("x"), Write::Soon);
    store->remove(QStringLiteral("gone"), Write::Soon);
    store->setBytes(QStringLiteral("pending"), QByteArray("job"), Write::Soon);
    EXPECT_FALSE(store->contains(QStringLiteral("gone")));

    store->setBool(QStringLiteral("now"), true);
    {
        const qm::DefaultsStore reread(path());
        EXPECT_EQ(reread.intValue(QStringLiteral("count")), 199);
        EXPECT_FALSE(reread.contains(QStringLiteral("gone")));
        EXPECT_EQ(reread.bytesValue(QStringLiteral("pending")), QByteArray("job"));
        EXPECT_EQ(reread.boolValue(QStringLiteral("now")), true);
    }

    store->setInt(QStringLiteral("count"), 200, Write::Soon);
    store->remove(QStringLiteral("pending"), Write::Soon);
    qm::DefaultsStore::waitForWrites();
    const qm::DefaultsStore reread(path());
    EXPECT_EQ(reread.intValue(QStringLiteral("count")), 200);
    EXPECT_FALSE(reread.contains(QStringLiteral("pending")));
    EXPECT_EQ(reread.boolValue(QStringLiteral("now")), true);
}

// A write Soon that fails is said (StoreHealth) as one Now does, leaves the old file whole, keeps the value
// in memory, and is tried again until it lands.
TEST_F(DefaultsStoreTest, AFailedWriteSoonKeepsTheFileSaysSoAndLandsLater) {
    OnADisk world(dir.filePath(QStringLiteral("full")));
    auto& [clock, health, installed, file, disk, store, before] = world;

    disk.fill();
    store->setString(QStringLiteral("subs.pending"), QString(4096, u'x'), qm::DefaultsStore::Write::Soon);
    qm::DefaultsStore::waitForWrites();
    EXPECT_EQ(readFile(file), before);
    EXPECT_TRUE(health.isFailing(file));
    EXPECT_EQ(store->stringValue(QStringLiteral("subs.pending")), QString(4096, u'x'));

    QCoreApplication::processEvents(); // the retry is armed on the main thread
    disk.makeRoom();
    clock.advance(std::chrono::seconds(5));
    EXPECT_FALSE(health.isFailing(file));
    EXPECT_EQ(qm::DefaultsStore(file).stringValue(QStringLiteral("subs.pending")), QString(4096, u'x'));
}

TEST_F(DefaultsStoreTest, ConcurrentWritersLoseNothing) {
    qm::DefaultsStore store(path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i) {
                store.setInt(QStringLiteral("k%1.%2").arg(t).arg(i), i);
                (void)store.intValue(QStringLiteral("k0.0"));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(qm::DefaultsStore(path()).keys().size(), 100);
}

TEST(DefaultsSuites, SuitesAreSeparateFilesAndCanBeWiped) {
    // The test main points XDG_CONFIG_HOME at a temporary folder.
    auto standard = qm::DefaultsStore::standard();
    auto uiTests = qm::DefaultsStore::suite(QStringLiteral("uitest-suite"));
    EXPECT_EQ(qm::DefaultsStore::suite(QStringLiteral("uitest-suite")), uiTests);
    standard->setString(QStringLiteral("who"), QStringLiteral("user"));
    uiTests->setString(QStringLiteral("who"), QStringLiteral("test"));
    EXPECT_EQ(standard->stringValue(QStringLiteral("who")), QStringLiteral("user"));
    EXPECT_TRUE(QFile::exists(qm::DefaultsStore::suitePath(QStringLiteral("uitest-suite"))));

    // A write still queued does not bring the wiped file back.
    uiTests->setString(QStringLiteral("late"), QStringLiteral("x"), qm::DefaultsStore::Write::Soon);
    qm::DefaultsStore::removeSuite(QStringLiteral("uitest-suite"));
    qm::DefaultsStore::waitForWrites();
    EXPECT_FALSE(uiTests->contains(QStringLiteral("who")));
    EXPECT_FALSE(QFile::exists(qm::DefaultsStore::suitePath(QStringLiteral("uitest-suite"))));
    EXPECT_EQ(standard->stringValue(QStringLiteral("who")), QStringLiteral("user"));
    EXPECT_THROW(qm::DefaultsStore::suite(QStringLiteral("../escape")), std::invalid_argument);
}

} // namespace
