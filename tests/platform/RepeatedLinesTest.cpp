#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QStringList>

#include <mutex>

#include "platform/RepeatedLines.h"
#include "platform/SystemLog.h"
#include "support/Printers.h"

using namespace std::chrono_literals;
using qm::Millis;
using qm::RepeatedLines;

namespace {

QStringList texts(const QList<RepeatedLines::Output>& outputs) {
    QStringList out;
    for (const auto& o : outputs)
        out.append(o.text());
    return out;
}

// A failure every 3 s for an hour says itself once per spell of ten minutes, with its count; lines in
// between go through; a line written again after its spell starts a new one.
TEST(RepeatedLines, ALineRepeatedIsWrittenOnceWithACount) {
    RepeatedLines lines(10min);
    const QString refused = QStringLiteral("GET plex.lan failed: Connection refused");
    QStringList written;
    for (Millis at{0}; at < 20min; at += 3s) {
        written += texts(lines.pass(refused, at));
        if (at == 60s) written += texts(lines.pass(QStringLiteral("[sync] other"), at));
    }
    written += texts(lines.drain());
    EXPECT_EQ(written,
              (QStringList{refused, QStringLiteral("[sync] other"),
                           refused + QStringLiteral(" (repeated 199 more times in 9 min 57 s)"), refused,
                           refused + QStringLiteral(" (repeated 199 more times in 9 min 57 s)")}));

    // A line that comes once is never counted; one that comes twice says so in the singular.
    RepeatedLines once(10min);
    EXPECT_EQ(texts(once.pass(QStringLiteral("a"), 0s)), QStringList{QStringLiteral("a")});
    EXPECT_TRUE(once.pass(QStringLiteral("b"), 1s).size() == 1);
    EXPECT_TRUE(once.pass(QStringLiteral("b"), 5s).isEmpty());
    EXPECT_EQ(texts(once.pass(QStringLiteral("c"), 11min)),
              (QStringList{QStringLiteral("b (repeated 1 more time in 4 s)"), QStringLiteral("c")}));
    EXPECT_TRUE(once.drain().isEmpty());
}

struct Captured {
    static inline std::mutex mutex;
    static inline QStringList lines;
    static void handler(QtMsgType, const QMessageLogContext& context, const QString& message) {
        std::lock_guard lock(mutex);
        lines.append(QString::fromLatin1(context.category) + u' ' + message);
    }
};

Q_LOGGING_CATEGORY(lcRepeatTest, "qm.test.repeats", QtInfoMsg)

// The system log keeps the category of a counted message; messages of two categories are two lines.
TEST(SystemLog, RepeatedMessagesAreCountedUnderTheirCategory) {
    const QtMessageHandler before = qInstallMessageHandler(Captured::handler);
    qm::installSystemLogRepeatFilter();
    for (int i = 0; i < 5; ++i) {
        qCInfo(lcRepeatTest).noquote() << "POST 127.0.0.1 failed: Connection refused";
        qInfo("plain");
    }
    qInstallMessageHandler(before);
    EXPECT_EQ(Captured::lines,
              (QStringList{QStringLiteral("qm.test.repeats POST 127.0.0.1 failed: Connection refused"),
                           QStringLiteral("default plain")}));
}

} // namespace
