#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QSignalSpy>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cmath>
#include <functional>
#include <future>
#include <mutex>
#include <sys/stat.h>

#include "core/ActivityLog.h"
#include "core/JsonEncode.h"
#include "core/LibraryStore.h"
#include "core/QuarantineUnreadable.h"
#include "core/SerialFileWriter.h"
#include "core/StoreFileLoad.h"
#include "platform/Clock.h"
#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"
#include "platform/StoreHealth.h"
#include "support/FileFaults.h"
#include "support/FileMode.h"
#include "support/LogCapture.h"
#include "support/Printers.h"

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Tally {
    int count = 0;
    QString label;
};
QJsonValue toJson(const Tally& t) {
    return QJsonObject{{QStringLiteral("count"), t.count}, {QStringLiteral("label"), t.label}};
}

class StoreFiles : public ::testing::Test {
  protected:
    QString file(const char* name) const { return tmp.path() + u'/' + QString::fromUtf8(name); }
    QTemporaryDir tmp;
};

TEST_F(StoreFiles, SavesLandInCallOrderWithTheValueAsItWasAtTheCall) {
    qm::SerialFileWriter writer;
    std::mutex mutex;
    QStringList order;
    for (int i = 1; i <= 3; ++i)
        writer.writeEncoded(file("a.json"), [&, i] {
            std::lock_guard lock(mutex);
            order.append(QString::number(i));
            return QByteArray::number(i);
        });
    writer.waitForPendingWrites();
    EXPECT_EQ(order, (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}));
    EXPECT_EQ(readAll(file("a.json")), QByteArray("3"));

    Tally tally{1, QStringLiteral("one/two")};
    QJsonArray list{1, 2};
    writer.writeJSON(tally, file("tally.json"));
    writer.writeJSON(list, file("list.json"));
    tally.count = 99; // changes after the call do not reach the save
    list.append(3);
    writer.waitForPendingWrites();
    EXPECT_EQ(QJsonDocument::fromJson(readAll(file("tally.json"))).object(),
              toJson(Tally{1, QStringLiteral("one/two")}).toObject());
    EXPECT_EQ(readAll(file("list.json")), QByteArray("[1,2]"));
    EXPECT_EQ(qm::test::fileMode(file("tally.json")), 0600);
}

TEST_F(StoreFiles, ASaveWaitsForTheSlowSaveBeforeIt) {
    qm::SerialFileWriter writer;
    std::promise<void> release;
    auto released = release.get_future().share();
    QByteArray seenBySecond;
    writer.writeEncoded(file("a.json"), [released] {
        released.wait();
        return QByteArray("first");
    });
    writer.writeEncoded(file("a.json"), [&] {
        seenBySecond = readAll(file("a.json")); // the first save must already be on disk
        return QByteArray("second");
    });
    release.set_value();
    writer.waitForPendingWrites();
    EXPECT_EQ(seenBySecond, QByteArray("first"));
    EXPECT_EQ(readAll(file("a.json")), QByteArray("second"));
}

TEST_F(StoreFiles, DifferentFilesAreWrittenIndependently) {
    qm::SerialFileWriter slow, fast;
    std::promise<void> release;
    auto released = release.get_future().share();
    slow.writeEncoded(file("slow.json"), [released] {
        released.wait();
        return QByteArray("slow");
    });
    fast.writeJSON(QJsonArray{1}, file("fast.json"));
    fast.waitForPendingWrites(); // would hang if the two writers shared one chain
    EXPECT_EQ(readAll(file("fast.json")), QByteArray("[1]"));
    EXPECT_FALSE(QFile::exists(file("slow.json")));
    release.set_value();
    slow.waitForPendingWrites();
    EXPECT_EQ(readAll(file("slow.json")), QByteArray("slow"));
}

TEST_F(StoreFiles, AFailedSaveKeepsTheFileAndDoesNotBlockLaterSaves) {
    qm::SerialFileWriter writer;
    writer.writeJSON(QJsonArray{1}, file("a.json"));
    // A number JSON cannot hold: written as null it would make the whole file unreadable later.
    writer.writeJSON(QJsonArray{1, std::nan("")}, file("a.json"));
    writer.waitForPendingWrites();
    EXPECT_EQ(readAll(file("a.json")), QByteArray("[1]"));
    writer.writeEncoded(file("a.json"), []() -> QByteArray { throw std::runtime_error("cannot encode"); });
    writer.writeJSON(QJsonArray{2}, file("a.json"));
    writer.waitForPendingWrites();
    EXPECT_EQ(readAll(file("a.json")), QByteArray("[2]"));
    EXPECT_THROW(qm::encodeJsonCompact(QJsonObject{{QStringLiteral("x"), QJsonArray{INFINITY}}}),
                 qm::JsonEncodeError);
    EXPECT_EQ(qm::encodeJsonCompact(QJsonValue(QStringLiteral("a"))), QByteArray("\"a\""));
}

// Saves killed before their rename leave temporary files, as large as the store; each store removes its
// own when it opens, and they never pile up across restarts.
TEST_F(StoreFiles, AStoreRemovesWhatInterruptedSavesOfItLeftWhenItOpens) {
    const auto leave = [&](const char* store) {
        const QString temporary = tmp.path() + QStringLiteral("/.%1.k1LLed").arg(QLatin1String(store));
        QFile f(temporary);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, '['));
        return temporary;
    };
    const std::pair<const char*, std::function<void(const QString&)>> stores[] = {
        {"library.json", [](const QString& path) { qm::LibraryStore store(path); }},
        {"activity.json", [](const QString& path) { qm::ActivityLog log(path); }},
        {"settings.json", [](const QString& path) { qm::DefaultsStore defaults(path); }},
        {"secrets.json", [](const QString& path) { qm::SecretStore secrets(nullptr, path); }},
    };
    for (const auto& [name, open] : stores) {
        SCOPED_TRACE(name);
        const QString temporary = leave(name);
        open(file(name));
        EXPECT_FALSE(QFileInfo::exists(temporary));
    }
}

TEST_F(StoreFiles, UnreadableFileIsKeptAsideUnderATimeStampedName) {
    qm::VirtualClock clock(QDateTime(QDate(2026, 5, 1), QTime(9, 30, 12), Qt::UTC));
    for (const char* content : {"{not json", "[1,"}) {
        QFile bad(file("collections.json"));
        ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
        bad.write(content);
        bad.close();
        ASSERT_EQ(::chmod(QFile::encodeName(file("collections.json")).constData(), 0644), 0);
        qm::test::LogCapture logs;
        const QString aside = qm::quarantineUnreadable(file("collections.json"), clock);
        EXPECT_EQ(readAll(aside), QByteArray(content));
        EXPECT_EQ(qm::test::fileMode(aside), 0600);
        EXPECT_FALSE(QFile::exists(file("collections.json")));
        EXPECT_EQ(logs.lines(),
                  QStringList{QStringLiteral("[store] collections.json couldn't be read; kept as ") +
                              QFileInfo(aside).fileName()});
    }
    // A second copy set aside in the same second never replaces the first.
    EXPECT_EQ(QDir(tmp.path()).entryList({QStringLiteral("collections.json.*")}),
              (QStringList{QStringLiteral("collections.json.unreadable-2026-05-01T09-30-12Z"),
                           QStringLiteral("collections.json.unreadable-2026-05-01T09-30-12Z-2")}));
}

// Something in a store file's place that cannot be read would be replaced by the next save, or make
// every save fail: it is logged and set aside, and the store starts empty. A missing file says nothing.
TEST_F(StoreFiles, WhatCannotBeOpenedIsLoggedAndSetAside) {
    qm::VirtualClock clock(QDateTime(QDate(2026, 5, 1), QTime(9, 30, 12), Qt::UTC));
    ASSERT_TRUE(QDir().mkpath(file("folder.json") + QStringLiteral("/inside")));
    QLocalServer socket;
    ASSERT_TRUE(socket.listen(file("socket.json")));
    qm::test::LogCapture logs;
    for (const char* name : {"folder.json", "socket.json"}) {
        SCOPED_TRACE(name);
        const qm::StoreFileLoad load = qm::loadStoreFile(file(name), clock);
        EXPECT_FALSE(load.bytes);
        EXPECT_TRUE(load.setAside);
        EXPECT_FALSE(QFileInfo::exists(file(name)));
        EXPECT_TRUE(QFileInfo::exists(file(name) + QStringLiteral(".unreadable-2026-05-01T09-30-12Z")));
        EXPECT_EQ(logs.count(QStringLiteral("[store] %1 couldn't be opened: ").arg(QLatin1String(name))), 1);
    }
    logs.clear();
    const qm::StoreFileLoad missing = qm::loadStoreFile(file("missing.json"), clock);
    EXPECT_FALSE(missing.bytes || missing.setAside);
    EXPECT_TRUE(logs.lines().isEmpty());
}

// A save onto a full disk is not lost in silence: it is reported, the file keeps its content, and the
// same bytes are tried again until they land, unless a newer save has been queued meanwhile.
TEST_F(StoreFiles, AFailedSaveIsReportedAndTriedAgainUntilItLands) {
    qm::VirtualClock clock;
    qm::StoreHealth health(&clock);
    qm::ScopedSharedStoreHealth installed(health);
    const QString folder = file("full");
    const QString path = folder + QStringLiteral("/owned-groupings.json");
    qm::test::FullDisk disk(folder, 64 << 10);
    QSignalSpy failed(&health, &qm::StoreHealth::saveFailed);
    qm::SerialFileWriter writer;
    writer.writeJSON(QJsonArray{QStringLiteral("old")}, path);
    writer.waitForPendingWrites();

    disk.fill();
    writer.writeJSON(QJsonArray{QStringLiteral("new")}, path);
    writer.waitForPendingWrites();
    EXPECT_EQ(readAll(path), QByteArray(R"(["old"])"));
    EXPECT_TRUE(health.isFailing(path));
    QCoreApplication::processEvents(); // the retry is scheduled on the main thread
    disk.makeRoom();
    clock.advance(std::chrono::seconds(5));
    writer.waitForPendingWrites();
    EXPECT_EQ(readAll(path), QByteArray(R"(["new"])"));
    EXPECT_FALSE(health.isFailing(path));

    // The retry of a failed save never lands over a newer save.
    disk.fill();
    writer.writeJSON(QJsonArray{QStringLiteral("lost")}, path);
    writer.waitForPendingWrites();
    QCoreApplication::processEvents();
    disk.makeRoom();
    std::promise<void> release;
    auto released = release.get_future().share();
    writer.writeEncoded(path, [released] {
        released.wait();
        return QByteArray(R"(["newest"])");
    });
    clock.advance(std::chrono::seconds(5)); // the retry is queued behind the newest save
    release.set_value();
    writer.waitForPendingWrites();
    EXPECT_EQ(readAll(path), QByteArray(R"(["newest"])"));
    EXPECT_EQ(failed.count(), 2);
}

} // namespace
