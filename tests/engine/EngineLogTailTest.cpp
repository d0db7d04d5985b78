#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "SupervisorFixture.h"

using namespace std::chrono_literals;
using namespace qm;

namespace {

class EngineLogTail : public qm::test::SupervisorFixture {
  protected:
    void write(const EngineSupervisor::Instance& instance, const QByteArray& bytes, bool append = true) {
        QDir().mkpath(QFileInfo(instance->engineLogPath()).path());
        QFile f(instance->engineLogPath());
        ASSERT_TRUE(f.open(append ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // One pass of the tail.
    void pass() { clock.inner.advance(EngineSupervisor::kLogTailInterval); }
    std::optional<qint64> storedOffset(const char* kind) const {
        return defaults->intValue(QStringLiteral("engineLogOffset.") + QLatin1String(kind));
    }
};

TEST_F(EngineLogTail, LogsWholeLinesOnceAndRemembersWhereTheyEnd) {
    const auto movie = supervisor->movie();
    supervisor->startLogTail(movie, 0);
    EXPECT_TRUE(logLines().isEmpty()); // no engine.log yet: the tail waits quietly

    write(movie, "dmnfs test sta");
    pass();
    EXPECT_TRUE(logLines().isEmpty());
    write(movie, "rting\n\n\nsecond\nthi");
    pass();
    EXPECT_EQ(logLines(), (QStringList{QStringLiteral("dmnfs test starting"), QStringLiteral("second")}));
    EXPECT_EQ(storedOffset("movie"), qint64(QByteArray("dmnfs test starting\n\n\nsecond\n").size()));
    pass();
    EXPECT_EQ(logLines().size(), 2);

    // The next run adopts the engine and resumes at the stored offset: the third line once, whole.
    write(movie, "rd \xff line\n");
    const quint64 resumeAt = quint64(*storedOffset("movie"));
    remake(setup());
    supervisor->startLogTail(supervisor->movie(), resumeAt);
    pass();
    EXPECT_EQ(logLines(), (QStringList{QStringLiteral("third \uFFFD line")}));
    EXPECT_EQ(storedOffset("movie"), QFileInfo(movie->engineLogPath()).size());
}

// The engine stamps its own lines: they reach the log file with that stamp alone.
TEST_F(EngineLogTail, AnEngineLineKeepsItsOwnTimeAndOneStamp) {
    const auto movie = supervisor->movie();
    supervisor->startLogTail(movie, 0);
    write(movie, "2025-12-31 23:59:58 serving 3 entries\n");
    pass();
    EXPECT_EQ(logLines(), QStringList{QStringLiteral("serving 3 entries")});
    logFile->waitUntilWritten();
    QFile file(logFile->fileURL());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("2025-12-31 23:59:58 serving 3 entries\n"));
}

TEST_F(EngineLogTail, StartsOverWhenTheLogIsReplacedAndPrefixesTheSeriesEngine) {
    const auto tv = supervisor->makeInstance(EngineSupervisor::Kind::tv);
    supervisor->setTvInstance(tv); // held, so the supervisor ends its tail when it goes
    write(tv, "an old line\nan old partial");
    supervisor->startLogTail(tv, 0);
    pass();
    EXPECT_EQ(logLines(), (QStringList{QStringLiteral("[tv] an old line")}));

    write(tv, "fresh\n", false); // a new launch starts a new, shorter file
    pass();
    EXPECT_EQ(logLines(), (QStringList{QStringLiteral("[tv] an old line"), QStringLiteral("[tv] fresh")}));
    EXPECT_EQ(storedOffset("tv"), 6);

    // A new tail replaces the old one; nothing is read twice.
    supervisor->startLogTail(tv, 6);
    write(tv, "after\n");
    pass();
    EXPECT_EQ(logLines().size(), 3);
    EXPECT_EQ(logLines().last(), QStringLiteral("[tv] after"));
}

} // namespace
