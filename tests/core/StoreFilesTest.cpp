#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cmath>
#include <future>
#include <mutex>

#include "core/JsonEncode.h"
#include "core/QuarantineUnreadable.h"
#include "core/SerialFileWriter.h"
#include "platform/Clock.h"
#include "support/FileMode.h"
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

QStringList capturedLines;
void captureMessages(QtMsgType, const QMessageLogContext&, const QString& message) {
    capturedLines.append(message);
}

TEST_F(StoreFiles, UnreadableFileIsKeptAsideUnderATimeStampedName) {
    QFile bad(file("collections.json"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("{not json");
    bad.close();
    qm::VirtualClock clock(QDateTime(QDate(2026, 5, 1), QTime(9, 30, 12), Qt::UTC));

    capturedLines.clear();
    const auto previousHandler = qInstallMessageHandler(captureMessages);
    const QString aside = qm::quarantineUnreadable(file("collections.json"), clock);
    qInstallMessageHandler(previousHandler);

    EXPECT_EQ(aside, file("collections.json.unreadable-2026-05-01T09-30-12Z"));
    EXPECT_EQ(readAll(aside), QByteArray("{not json"));
    EXPECT_FALSE(QFile::exists(file("collections.json")));
    EXPECT_EQ(capturedLines, QStringList{QStringLiteral("[store] collections.json couldn't be read; kept as "
                                                        "collections.json.unreadable-2026-05-01T09-30-12Z")});
}

} // namespace
