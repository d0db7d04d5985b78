#include "JobFiles.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "subtitles/sources/Funnel.h"

using namespace Qt::StringLiterals;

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

QString inFrench(const QString& line) {
    // The film's lines are a subject, a verb, a thing and a place: each put into French as a whole.
    static const std::vector<std::vector<std::pair<QString, QString>>> parts = {
        {{u"The captain"_s, u"Le capitaine"_s},
         {u"My brother"_s, u"Mon fr\u00E8re"_s},
         {u"Old Martha"_s, u"La vieille Martha"_s},
         {u"The doctor"_s, u"Le m\u00E9decin"_s},
         {u"Your sister"_s, u"Ta s\u0153ur"_s},
         {u"The stranger"_s, u"L'\u00E9tranger"_s},
         {u"Young Peter"_s, u"Le jeune Peter"_s},
         {u"The baker"_s, u"Le boulanger"_s},
         {u"Our teacher"_s, u"Notre professeur"_s},
         {u"The sailor"_s, u"Le marin"_s},
         {u"The farmer"_s, u"Le fermier"_s},
         {u"Little Anna"_s, u"La petite Anna"_s}},
        {{u"found"_s, u"a trouv\u00E9"_s},
         {u"hid"_s, u"a cach\u00E9"_s},
         {u"sold"_s, u"a vendu"_s},
         {u"painted"_s, u"a peint"_s},
         {u"carried"_s, u"a port\u00E9"_s},
         {u"dropped"_s, u"a l\u00E2ch\u00E9"_s},
         {u"burned"_s, u"a br\u00FBl\u00E9"_s},
         {u"opened"_s, u"a ouvert"_s},
         {u"stole"_s, u"a vol\u00E9"_s},
         {u"fixed"_s, u"a r\u00E9par\u00E9"_s},
         {u"buried"_s, u"a enterr\u00E9"_s},
         {u"counted"_s, u"a compt\u00E9"_s}},
        {{u"the silver key"_s, u"la cl\u00E9 d'argent"_s},
         {u"a broken lantern"_s, u"une lanterne cass\u00E9e"_s},
         {u"the old map"_s, u"la vieille carte"_s},
         {u"seven letters"_s, u"sept lettres"_s},
         {u"the red boat"_s, u"le bateau rouge"_s},
         {u"a wooden box"_s, u"une bo\u00EEte en bois"_s},
         {u"the iron gate"_s, u"la grille de fer"_s},
         {u"two horses"_s, u"deux chevaux"_s},
         {u"the last candle"_s, u"la derni\u00E8re bougie"_s},
         {u"a golden ring"_s, u"une bague en or"_s},
         {u"the green bottle"_s, u"la bouteille verte"_s},
         {u"the heavy coat"_s, u"le manteau lourd"_s}},
        {{u"near the river"_s, u"pr\u00E8s de la rivi\u00E8re"_s},
         {u"behind the mill"_s, u"derri\u00E8re le moulin"_s},
         {u"before sunrise"_s, u"avant l'aube"_s},
         {u"at the harbour"_s, u"au port"_s},
         {u"under the bridge"_s, u"sous le pont"_s},
         {u"in the cellar"_s, u"dans la cave"_s},
         {u"after the storm"_s, u"apr\u00E8s l'orage"_s},
         {u"by the chapel"_s, u"devant la chapelle"_s},
         {u"on the hill"_s, u"sur la colline"_s},
         {u"across the field"_s, u"\u00E0 travers le champ"_s},
         {u"inside the barn"_s, u"dans la grange"_s},
         {u"at midnight"_s, u"\u00E0 minuit"_s}},
    };
    QString rest = line, out;
    for (const auto& choices : parts) {
        const auto said = std::find_if(choices.cbegin(), choices.cend(),
                                       [&](const auto& choice) { return rest.startsWith(choice.first); });
        if (said == choices.cend()) return line; // not one of the film's lines
        out += (out.isEmpty() ? QString() : QStringLiteral(" ")) + said->second;
        rest = rest.mid(said->first.size()).trimmed();
    }
    return rest.isEmpty() ? out : line;
}

void offerFormed(JobWorld& j, qint64 fileId, const QString& release, QList<EngineCue> cues,
                 const FileForm& form) {
    // A caption before the first line and credits after the last, 3 s each, the form's gaps apart.
    if (form.caption && !cues.isEmpty()) {
        const qint64 at = std::max<qint64>(0, cues.first().startMs - 3000 - qint64(form.captionGapS * 1000));
        cues.prepend(EngineCue{0, at, at + 3000, QStringLiteral("Harbourtown, autumn 1921")});
    }
    static const QString credits[] = {QStringLiteral("Captioning sponsored by Northgate Pictures"),
                                      QStringLiteral("Subtitles: Harbourtown Caption Works")};
    for (int i = 0; i < form.credits && !cues.isEmpty(); ++i) {
        const qint64 at = cues.last().endMs + qint64(form.creditGapS * 1000);
        cues.append(EngineCue{0, at, at + 3000, credits[std::min<size_t>(size_t(i), std::size(credits) - 1)]});
    }
    for (qsizetype i = 0; i < cues.size(); ++i) {
        cues[i].n = i + 1;
        if (form.french) cues[i].text = inFrench(cues[i].text);
    }
    if (form.french) j.cuesSay = inFrench;
    j.offerFile(fileId, release, form.french ? QStringLiteral("fr") : QStringLiteral("en"), 900, srtOf(cues));
}

void offerRight(JobWorld& j, qint64 fileId, const FileForm& form, qint64 lateMs) {
    offerFormed(j, fileId, kRightRelease, parseSRT(subtitleFile(j.film(), lateMs, 1.0)), form);
}

void offerAnotherCut(JobWorld& j, qint64 cutS, qint64 removedS, qint64 fileId, const FileForm& form) {
    QList<EngineCue> cues;
    const qint64 cutMs = cutS * 1000, removedMs = removedS * 1000;
    for (const EngineCue& cue : parseSRT(subtitleFile(j.film(), 0, 1.0))) {
        if (cue.startMs < cutMs) {
            cues.append(cue);
        } else if (cue.startMs >= cutMs + removedMs) {
            cues.append(EngineCue{cues.size() + 1, cue.startMs - removedMs, cue.endMs - removedMs, cue.text});
        }
    }
    offerFormed(j, fileId, kCutRelease, cues, form);
}

void offerLongerCut(JobWorld& j, qint64 atS, qint64 addedS, qint64 fileId, const FileForm& form) {
    offerAnotherCut(j, atS, -addedS, fileId, form);
}

void offerOpeningCut(JobWorld& j, qsizetype kept, qint64 removedS, qint64 fileId, const FileForm& form) {
    offerAnotherCut(j, qint64(std::ceil(j.film().lines[kept - 1].endS)), removedS, fileId, form);
}

void offerClosingCut(JobWorld& j, qsizetype kept, qint64 removedS, qint64 fileId, const FileForm& form) {
    const auto& lines = j.film().lines;
    offerAnotherCut(j, qint64(std::floor(lines[lines.size() - kept].startS)) - removedS - 1, removedS, fileId,
                    form);
}

void offerMoved(JobWorld& j, double fromS, double toS, qint64 byMs, const FileForm& form, bool lacksLast) {
    QList<EngineCue> cues = parseSRT(subtitleFile(j.film(), 0, 1.0));
    if (lacksLast) cues.removeLast();
    for (EngineCue& cue : cues)
        if (double(cue.startMs) >= fromS * 1000 && double(cue.startMs) < toS * 1000) {
            cue.startMs += byMs;
            cue.endMs += byMs;
        }
    offerFormed(j, 101, kCutRelease, cues, form);
}

void hearsEndLineMerged(JobWorld& j, bool last) {
    j.speech.stt.hears = [&j, last](const FakeSpeechToText::Heard& h) {
        QList<FakeSpeechToText::Segment> heard = heardIn(j.film(), h.audio, h.format);
        const auto& lines = j.film().lines;
        if (lines.size() < 2) return heard;
        // The earlier of the two lines, and the later one.
        const QString& earlier = lines.at(last ? lines.size() - 2 : 0).text;
        const QString& later = lines.at(last ? lines.size() - 1 : 1).text;
        for (qsizetype i = 0; i + 1 < heard.size(); ++i) {
            if (heard[i].text != earlier || heard[i + 1].text != later) continue;
            heard[i] = {earlier + u' ' + later, heard[i].start, heard[i + 1].end};
            heard.removeAt(i + 1);
            break;
        }
        return heard;
    };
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
