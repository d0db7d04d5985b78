/*
 * Drives the engine's log through a virtual clock and reads its file back after each step, to pin
 * down how repeats of one line are held back and later summed up.
 */
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "EngineLog.h"

using namespace qm;
using namespace qm::dmnfs;

namespace {

QStringList linesOf(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList out;
    // The stamp "2026-01-01 10:00:00 " takes 20 characters, its trailing space included.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.isEmpty()) out << QString::fromUtf8(line.mid(20)); // past the time stamp
    return out;
}

} // namespace

TEST(EngineLogTest, StartsAfreshAndSumsUpARepeatedLine) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/engine.log");
    {
        // Leaving this scope closes the file, so the old line is on disk before the log opens the
        // same path.
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("2026-01-01 10:00:00 a line of the last run\n");
    }
    VirtualClock clock;
    EngineLog log(path, clock);
    for (int i = 0; i < 10; ++i)
        log.write(QStringLiteral("nfs: closing a connection"));
    log.write(QStringLiteral("another line"));
    // Of ten equal writes three are kept and seven held back; a different line is written without
    // bringing out their count.
    EXPECT_EQ(
        linesOf(path),
        (QStringList{QStringLiteral("nfs: closing a connection"), QStringLiteral("nfs: closing a connection"),
                     QStringLiteral("nfs: closing a connection"), QStringLiteral("another line")}));

    // Within the minute nothing more; once it is over, one line tells how many were held back.
    clock.advance(Millis(EngineLog::kRepeatWindowMs - 1));
    log.flush();
    EXPECT_EQ(linesOf(path).size(), 4);
    clock.advance(Millis(1));
    log.flush();
    EXPECT_EQ(linesOf(path).last(),
              QStringLiteral("(7 more times in the last minute) nfs: closing a connection"));
    // A new minute writes the line again.
    log.write(QStringLiteral("nfs: closing a connection"));
    EXPECT_EQ(linesOf(path).last(), QStringLiteral("nfs: closing a connection"));
    // Three copies, the other line, the summary and the new copy.
    EXPECT_EQ(linesOf(path).size(), 6);
}
