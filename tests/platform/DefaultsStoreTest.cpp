#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/DefaultsStore.h"
#include "support/FileMode.h"
#include "support/Printers.h"

namespace {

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

TEST_F(DefaultsStoreTest, DamagedFileIsKeptAsideNotOverwritten) {
    QDir().mkpath(QFileInfo(path()).absolutePath());
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{\"token\": \"abc\", ");
    file.close();

    qm::DefaultsStore store(path());
    EXPECT_TRUE(store.keys().isEmpty());
    store.setBool(QStringLiteral("allowTS"), true);
    QFile aside(path() + QStringLiteral(".corrupt"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), QByteArray("{\"token\": \"abc\", "));
    EXPECT_EQ(qm::DefaultsStore(path()).boolValue(QStringLiteral("allowTS")), true);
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

    qm::DefaultsStore::removeSuite(QStringLiteral("uitest-suite"));
    EXPECT_FALSE(uiTests->contains(QStringLiteral("who")));
    EXPECT_FALSE(QFile::exists(qm::DefaultsStore::suitePath(QStringLiteral("uitest-suite"))));
    EXPECT_EQ(standard->stringValue(QStringLiteral("who")), QStringLiteral("user"));
    EXPECT_THROW(qm::DefaultsStore::suite(QStringLiteral("../escape")), std::invalid_argument);
}

} // namespace
