#include "JobFiles.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>

#include <cmath>

#include "subtitles/sources/Funnel.h"

namespace qm::test {

QString readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

QString srtOf(const QList<EngineCue>& cues) {
    QString srt;
    for (const EngineCue& cue : cues)
        srt += QString::number(cue.n) + u'\n' + srtTimestamp(cue.startMs) + QStringLiteral(" --> ") +
               srtTimestamp(cue.endMs) + u'\n' + cue.text + QStringLiteral("\n\n");
    return srt;
}

void offerRight(JobWorld& j, qint64 fileId) {
    j.offer(fileId, kRightRelease, QStringLiteral("en"), 900, 2500, 1.0);
}

void offerAnotherCut(JobWorld& j, qint64 cutS, qint64 removedS, qint64 fileId) {
    QList<EngineCue> cues;
    const qint64 cutMs = cutS * 1000, removedMs = removedS * 1000;
    for (const EngineCue& cue : parseSRT(subtitleFile(j.film(), 0, 1.0))) {
        if (cue.startMs < cutMs) {
            cues.append(cue);
        } else if (cue.startMs >= cutMs + removedMs) {
            cues.append(EngineCue{cues.size() + 1, cue.startMs - removedMs, cue.endMs - removedMs, cue.text});
        }
    }
    j.offerFile(fileId, kCutRelease, QStringLiteral("en"), 900, srtOf(cues));
}

void offerOpeningCut(JobWorld& j, qsizetype kept, qint64 removedS, qint64 fileId) {
    offerAnotherCut(j, qint64(std::ceil(j.film().lines[kept - 1].endS)), removedS, fileId);
}

void offerClosingCut(JobWorld& j, qsizetype kept, qint64 removedS, qint64 fileId) {
    const auto& lines = j.film().lines;
    offerAnotherCut(j, qint64(std::floor(lines[lines.size() - kept].startS)) - removedS - 1, removedS,
                    fileId);
}

namespace {

// How far the written file's cues lie from where their lines are spoken, at worst: each cue found among
// the film's lines by its text (the source line of a translated or merged cue).
double writtenWorstS(JobWorld& j) {
    QHash<QString, double> spokenAt;
    for (const auto& line : j.film().lines)
        spokenAt.insert(line.text, line.startS);
    double worst = 0;
    for (const EngineCue& cue : parseSRT(readFile(*j.run->output()))) {
        QString text = cue.text.section(u'\n', 0, 0);
        text.remove(u'\u01A1'); // the model's Vietnamese marks every word
        if (const auto at = spokenAt.constFind(text); at != spokenAt.cend())
            worst = std::max(worst, std::abs(double(cue.startMs) / 1000 - *at));
    }
    return worst;
}

} // namespace

::testing::AssertionResult judgedTheFile(JobWorld& j, const QString& release) {
    const auto failure = [&j](const char* what) {
        return ::testing::AssertionFailure() << what << "\n" << j.run->lines().join(u'\n').toStdString();
    };
    if (!j.logged(QStringLiteral(
            "1 candidates passed shape gates (coverage, junk, encoding); 0 rejected, 0 never arrived")))
        return failure("the file offered did not arrive whole");
    if (!j.logged(QStringLiteral("  \u2192 "))) return failure("no window was heard");
    if (!j.logged(QStringLiteral("  verdicts: "))) return failure("no judge round gave the file a verdict");
    const QString outcome = j.run->outcome();
    if (outcome == QLatin1String("ok")) {
        if (j.run->winnerRelease() != release) return failure("another file won");
        return ::testing::AssertionSuccess();
    }
    if (outcome == QLatin1String("no-match")) return ::testing::AssertionSuccess();
    return failure("the job ended on no verdict");
}

void boundKept(JobWorld& j) {
    if (!j.run->timingSettled() || !j.run->output()) return;
    // A verdict remembered by an earlier run was held to its bound by that run.
    if (j.run->timingWhy().isEmpty() && j.logged(QStringLiteral("cache HIT"))) return;
    static const QRegularExpression stated(QStringLiteral("\u00B1(\\d+) ms"));
    const QRegularExpressionMatch m = stated.match(j.run->timingWhy());
    ASSERT_TRUE(m.hasMatch()) << j.run->timingWhy().toStdString();
    EXPECT_LE(writtenWorstS(j), m.captured(1).toDouble() / 1000) << j.run->timingWhy().toStdString();
}

void shippedRight(JobWorld& j, double withinS, qsizetype firstLine) {
    ASSERT_EQ(j.run->outcome(), QStringLiteral("ok"));
    EXPECT_EQ(j.run->winnerRelease(), kRightRelease);
    const auto t = j.timing(readFile(j.subsFile(QStringLiteral(".vi.srt"))), firstLine);
    EXPECT_EQ(t.cues, j.film().lines.size() - firstLine);
    EXPECT_LT(t.worstS, withinS) << j.run->timingWhy().toStdString();
    boundKept(j);
}

void noWinnerRemembered(JobWorld& j) {
    const Funnel::Store<AssetEntry> assets{j.dir.filePath(QStringLiteral("subtitle-cache/assets.json"))};
    for (const AssetEntry& entry : assets.load())
        EXPECT_FALSE(entry.winner) << entry.winner->release.toStdString();
    for (const QJsonObject& shared : j.speech.relay.assets)
        EXPECT_FALSE(shared.contains(QStringLiteral("winner")))
            << QJsonDocument(shared).toJson().toStdString();
}

void neverShipped(JobWorld& j) {
    EXPECT_EQ(j.run->output(), std::nullopt);
    EXPECT_FALSE(QFile::exists(j.subsFile(QStringLiteral(".vi.srt"))));
    noWinnerRemembered(j);
}

} // namespace qm::test
