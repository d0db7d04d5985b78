#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

#include "platform/SecretStore.h"
#include "support/FileMode.h"
#include "support/LogCapture.h"
#include "support/Printers.h"
#include "support/RunTask.h"

namespace {

using Status = qm::SecretStore::Backend::Status;

// A keyring in memory that can be switched off, and counts its calls.
struct FakeKeyring final : qm::SecretStore::Backend {
    // The real keyring runs its jobs on the main thread's event loop.
    static void checkThread() { EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread()); }
    std::map<QString, QString>* entries;
    bool* available;
    int* calls;
    // Like the real keyring's nested event loop: runs whatever is queued while a call waits.
    bool* spinsEvents;
    FakeKeyring(std::map<QString, QString>* e, bool* a, int* c, bool* s)
        : entries(e), available(a), calls(c), spinsEvents(s) {}
    void wait() const {
        if (*spinsEvents) QCoreApplication::processEvents();
    }
    Status read(const QString& name, QString* value) override {
        checkThread();
        ++*calls;
        if (!*available) return Status::Unavailable;
        auto it = entries->find(name);
        if (it == entries->end()) return Status::NotFound;
        *value = it->second;
        wait(); // the answer was fixed when the call went out
        return Status::Ok;
    }
    Status write(const QString& name, const QString& value) override {
        checkThread();
        ++*calls;
        wait();
        if (!*available) return Status::Unavailable;
        (*entries)[name] = value;
        return Status::Ok;
    }
    Status remove(const QString& name) override {
        checkThread();
        ++*calls;
        if (!*available) return Status::Unavailable;
        entries->erase(name);
        return Status::Ok;
    }
};

class SecretStoreTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    std::map<QString, QString> entries;
    bool available = true;
    int calls = 0;
    bool spinsEvents = false;
    QString file() const { return dir.filePath(QStringLiteral("Quillmoor/secrets.json")); }
    std::unique_ptr<qm::SecretStore> make(bool withKeyring = true) {
        return std::make_unique<qm::SecretStore>(
            withKeyring ? std::make_unique<FakeKeyring>(&entries, &available, &calls, &spinsEvents) : nullptr,
            file());
    }
    QJsonObject fileContent() const {
        QFile f(file());
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }
};

TEST_F(SecretStoreTest, KeyringHoldsTheSecretWhenItAnswers) {
    auto store = make();
    store->set(qm::SecretStore::kPlexToken, QStringLiteral("plex-secret"));
    EXPECT_EQ(entries[qm::SecretStore::kPlexToken], QStringLiteral("plex-secret"));
    EXPECT_FALSE(QFile::exists(file()));
    EXPECT_EQ(make()->get(qm::SecretStore::kPlexToken), QStringLiteral("plex-secret"));

    store->set(qm::SecretStore::kPlexToken, QString()); // empty: removed
    EXPECT_EQ(entries.count(qm::SecretStore::kPlexToken), 0u);
    EXPECT_EQ(make()->get(qm::SecretStore::kPlexToken), std::nullopt);
}

TEST_F(SecretStoreTest, FallsBackToAPrivateFileAndStopsAskingTheKeyring) {
    available = false;
    auto store = make();
    store->set(qm::SecretStore::kRealDebridKey, QStringLiteral("rd-key"));
    EXPECT_FALSE(store->usesKeyring());
    const int callsAfterFailure = calls;
    store->set(qm::SecretStore::kPlexToken, QStringLiteral("plex-secret"));
    EXPECT_EQ(store->get(qm::SecretStore::kRealDebridKey), QStringLiteral("rd-key"));
    EXPECT_EQ(calls, callsAfterFailure);

    EXPECT_EQ(qm::test::fileMode(file()), 0600);
    EXPECT_EQ(fileContent().value(qm::SecretStore::kPlexToken).toString(), QStringLiteral("plex-secret"));
    EXPECT_EQ(make(false)->get(qm::SecretStore::kRealDebridKey), QStringLiteral("rd-key"));

    // Half an emoji is written as U+FFFD, so the file stays readable by any JSON reader.
    store->set(qm::SecretStore::kPlexToken, QStringLiteral("plex-") + QChar(0xDC00));
    EXPECT_EQ(make(false)->get(qm::SecretStore::kPlexToken), QStringLiteral("plex-\uFFFD"));

    store->remove(qm::SecretStore::kRealDebridKey);
    // The secret leaves the file; a null stays in its place for the keyring that did not answer.
    EXPECT_TRUE(fileContent().value(qm::SecretStore::kRealDebridKey).isNull());
    EXPECT_TRUE(fileContent().contains(qm::SecretStore::kPlexToken));
}

TEST_F(SecretStoreTest, FileSecretMovesIntoTheKeyringOnceOneAnswers) {
    make(false)->set(qm::SecretStore::kPlexToken, QStringLiteral("from-file"));
    auto store = make();
    EXPECT_EQ(store->get(qm::SecretStore::kPlexToken), QStringLiteral("from-file"));
    EXPECT_EQ(entries[qm::SecretStore::kPlexToken], QStringLiteral("from-file"));
    EXPECT_FALSE(fileContent().contains(qm::SecretStore::kPlexToken)); // no clear-text copy left
}

// A key changed while the keyring did not answer lives in the file; once the keyring answers again
// the older key it still holds must not come back.
TEST_F(SecretStoreTest, KeyChangedWithoutTheKeyringIsNotShadowedByItsOlderCopy) {
    make()->set(qm::SecretStore::kRealDebridKey, QStringLiteral("old-key"));
    available = false;
    make()->set(qm::SecretStore::kRealDebridKey, QStringLiteral("new-key"));
    EXPECT_EQ(fileContent().value(qm::SecretStore::kRealDebridKey).toString(), QStringLiteral("new-key"));

    available = true;
    EXPECT_EQ(make()->get(qm::SecretStore::kRealDebridKey), QStringLiteral("new-key"));
    EXPECT_EQ(entries[qm::SecretStore::kRealDebridKey], QStringLiteral("new-key"));
    EXPECT_FALSE(fileContent().contains(qm::SecretStore::kRealDebridKey));
}

// Likewise a key removed while the keyring did not answer stays removed once it answers again.
TEST_F(SecretStoreTest, KeyRemovedWithoutTheKeyringDoesNotComeBack) {
    make()->set(qm::SecretStore::kPlexToken, QStringLiteral("signed-out-token"));
    available = false;
    make()->remove(qm::SecretStore::kPlexToken);
    EXPECT_EQ(make(false)->get(qm::SecretStore::kPlexToken), std::nullopt);

    available = true;
    EXPECT_EQ(make()->get(qm::SecretStore::kPlexToken), std::nullopt);
    EXPECT_EQ(entries.count(qm::SecretStore::kPlexToken), 0u);
    EXPECT_FALSE(fileContent().contains(qm::SecretStore::kPlexToken));
}

TEST_F(SecretStoreTest, ChangesFromAnotherThreadReachTheKeyringOnTheMainThread) {
    auto store = make();
    std::thread worker([&] {
        store->set(qm::SecretStore::kRealDebridKey, QStringLiteral("from-worker"));
        EXPECT_EQ(store->get(qm::SecretStore::kRealDebridKey), QStringLiteral("from-worker"));
    });
    worker.join();
    EXPECT_TRUE(qm::test::spinUntil([&] { return entries.count(qm::SecretStore::kRealDebridKey) == 1; }));
    EXPECT_EQ(entries[qm::SecretStore::kRealDebridKey], QStringLiteral("from-worker"));
    EXPECT_TRUE(store->usesKeyring());
    EXPECT_FALSE(QFile::exists(file()));
}

// The keyring's wait runs queued work of the same thread, which may use the store again: that must
// neither deadlock nor let the older keyring answer replace the newer value.
TEST_F(SecretStoreTest, CallsMadeWhileTheKeyringIsAskedDoNotDeadlock) {
    entries[qm::SecretStore::kPlexToken] = QStringLiteral("old-token");
    entries[qm::SecretStore::kRealDebridKey] = QStringLiteral("rd-key");
    spinsEvents = true;
    auto store = make();
    std::optional<QString> otherSecret;
    bool ran = false;
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            if (ran) return;
            ran = true;
            otherSecret = store->get(qm::SecretStore::kRealDebridKey);
            store->set(qm::SecretStore::kPlexToken, QStringLiteral("new-token"));
        },
        Qt::QueuedConnection);
    EXPECT_EQ(store->get(qm::SecretStore::kPlexToken), QStringLiteral("new-token"));
    EXPECT_TRUE(ran);
    EXPECT_EQ(otherSecret, QStringLiteral("rd-key"));
    EXPECT_EQ(entries[qm::SecretStore::kPlexToken], QStringLiteral("new-token"));
}

// Read as empty, an unreadable file would lose every other secret at the next save: it is set aside
// (owner-only) and logged instead.
TEST_F(SecretStoreTest, AnUnreadableFileIsSetAsideNotOverwritten) {
    const QByteArray damaged = R"({"plexToken": "plex-secret", )";
    // 300 MB of noise is set aside from its size, unread, so it cannot hold the start.
    enum class Case { damaged, folder, huge };
    for (const Case what : {Case::damaged, Case::folder, Case::huge}) {
        const bool folder = what == Case::folder;
        SCOPED_TRACE(int(what));
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(QFileInfo(file()).absolutePath());
        if (folder) {
            ASSERT_TRUE(QDir().mkpath(file()));
        } else {
            QFile f(file());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(damaged);
            if (what == Case::huge) ASSERT_TRUE(f.resize(300'000'000)); // sparse: no disk used
        }
        qm::test::LogCapture logs;
        auto store = make(false);
        EXPECT_EQ(store->get(qm::SecretStore::kPlexToken), std::nullopt);
        store->set(qm::SecretStore::kRealDebridKey, QStringLiteral("rd-key"));
        EXPECT_EQ(fileContent().keys(), QStringList{qm::SecretStore::kRealDebridKey});

        const QStringList kept =
            QDir(QFileInfo(file()).absolutePath())
                .entryList({QStringLiteral("secrets.json.unreadable-*")}, QDir::AllEntries);
        ASSERT_EQ(kept.size(), 1);
        const QString keptPath = QFileInfo(file()).absolutePath() + u'/' + kept.first();
        EXPECT_EQ(qm::test::fileMode(keptPath), folder ? 0700 : 0600);
        if (what == Case::damaged) {
            QFile k(keptPath);
            ASSERT_TRUE(k.open(QIODevice::ReadOnly));
            EXPECT_EQ(k.readAll(), damaged);
        }
        EXPECT_EQ(logs.count(QStringLiteral("couldn't be read")), 1);
        EXPECT_EQ(logs.count(QStringLiteral("300000000 bytes, more than any real one holds")),
                  what == Case::huge ? 1 : 0);
    }
}

TEST(SecretKeyring, WithoutASessionBusItAnswersUnavailableAtOnce) {
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("XDG_RUNTIME_DIR");
    auto keyring = qm::SecretStore::makeKeyringBackend();
    QString value;
    EXPECT_EQ(keyring->read(qm::SecretStore::kPlexToken, &value), Status::Unavailable);
    if (!bus.isNull()) qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
    if (!runtime.isNull()) qputenv("XDG_RUNTIME_DIR", runtime);
}

} // namespace
