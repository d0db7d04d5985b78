// The judge's pairing through the language model, against the chat fake.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "Dialogue.h"
#include "SpeechWorld.h"
#include "subtitles/judge/Pairing.h"
#include "support/RunTask.h"

using namespace qm;
using namespace std::chrono_literals;
using qm::test::runTask;
using Answer = qm::test::FakeChatCompletions::Answer;

namespace {

EngineWindow windowWith(int segments) {
    EngineWindow w;
    w.startS = 100;
    w.durS = 120;
    for (int i = 0; i < segments; ++i)
        w.segments.push_back({10.0 * i, 10.0 * i + 2, QStringLiteral("s%1").arg(i)});
    return w;
}

QList<EngineCue> numbered(int count, qint64 fromMs = 100000, qint64 stepMs = 10000) {
    QList<EngineCue> out;
    for (int i = 1; i <= count; ++i)
        out.append(
            {i, fromMs + (i - 1) * stepMs, fromMs + (i - 1) * stepMs + 2000, QStringLiteral("c%1").arg(i)});
    return out;
}

class Pairing : public ::testing::Test {
  protected:
    VirtualClock clock;
    test::SpeechWorld world{clock};
    Ledger ledger;
};

} // namespace

TEST(PairingOffer, CuesInReach) {
    // 170 spoken cues in reach: the 160 nearest the span's centre, in start order; descriptions are not
    // offered.
    EngineWindow w = windowWith(3);
    w.startS = 1000;
    QList<EngineCue> cues = numbered(170, 1000000 - 85 * 2000, 2000);
    cues.append({171, 1010000, 1011000, QStringLiteral("[gunshot]")});
    const QList<EngineCue> offered = Judge::llmCues(cues, w, std::nullopt);
    ASSERT_EQ(offered.size(), 160);
    for (qsizetype i = 1; i < offered.size(); ++i)
        EXPECT_LT(offered[i - 1].startMs, offered[i].startMs);
    const double centre = 1000000 + 60000;
    for (const auto& c : cues) {
        if (offered.contains(c) || c.n == 171) continue;
        for (const auto& o : offered)
            EXPECT_LE(std::abs(o.startMs - centre), std::abs(c.startMs - centre));
    }
    // An expected offset narrows the reach to 60 s around the shifted window.
    EXPECT_TRUE(Judge::llmCues(numbered(1, 1000000 + 120000 + 61000 + 5000), w, 5000).isEmpty());
    EXPECT_EQ(Judge::llmCues(numbered(1, 1000000 + 120000 + 59000 + 5000), w, 5000).size(), 1);
}

TEST(PairingReplies, ParseAndFold) {
    using M = QMap<int, qint64>;
    EXPECT_EQ(
        Judge::parsePairs(QStringLiteral(
            "Sure:\n```json\n{\"pairs\": [{\"seg\": 0, \"cue\": 12}, {\"seg\": 1, \"cue\": 13}]}\n```")),
        (M{{0, 12}, {1, 13}}));
    EXPECT_TRUE(Judge::parsePairs(QStringLiteral("{\"pairs\": [{\"seg\": 0, \"cue\": 1}]} {\"pairs\": []}"))
                    .isEmpty());
    EXPECT_EQ(Judge::parsePairs(QStringLiteral("{\"pairs\": [{\"seg\": \"0\", \"cue\": 1}, {\"seg\": 2, "
                                               "\"cue\": 5}, 7, {\"seg\": 2, \"cue\": 6}]}")),
              (M{{2, 6}}));
    EXPECT_TRUE(Judge::parsePairs(QStringLiteral("{\"other\": 1}")).isEmpty());
    EXPECT_TRUE(Judge::parsePairs(QStringLiteral("no json")).isEmpty());

    const EngineWindow w = windowWith(8);
    const QList<EngineCue> cues = numbered(8, 100000 + 3000); // every cue 3 s after its segment
    const M all{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}};
    // Ask 0 alone, ask 1 alone, and both disagreeing everywhere: the first answer given is used.
    for (const auto& maps : {QList<M>{all, {}}, QList<M>{{}, all}, QList<M>{all, M{{0, 2}}}}) {
        const Judge::Row row = Judge::pairsRow(w, cues, maps);
        EXPECT_EQ(row, (Judge::Row{true, 1.0, 3000, 8, 135000, 138000, 100}));
    }
    // Where they agree, only the agreed pairs count; a segment or cue that does not exist is dropped.
    EXPECT_EQ(Judge::pairsRow(w, cues, {M{{0, 1}, {1, 2}, {2, 3}, {3, 9}}, M{{0, 1}, {1, 2}, {2, 3}, {3, 4}}})
                  .pairs,
              3);
    EXPECT_EQ(Judge::pairsRow(w, cues, {M{{0, 1}, {1, 2}, {9, 3}, {3, 99}}}).pairs, 2);
    // One pair out of order against the others is taken out.
    M crossed = all;
    crossed[5] = 1;
    EXPECT_EQ(Judge::pairsRow(w, cues, {crossed}).pairs, 7);
    // Two pairs: medians, but no offset, so the row is no anchor.
    EXPECT_EQ(Judge::pairsRow(w, cues, {M{{0, 1}, {1, 2}}}),
              (Judge::Row{true, 0.25, std::nullopt, 2, 105000, 108000, 100}));
    EXPECT_EQ(Judge::pairsRow(w, cues, {M{}, M{}}),
              (Judge::Row{true, 0.0, std::nullopt, 0, std::nullopt, std::nullopt, 100}));
}

TEST_F(Pairing, AWindowPairedByTheModel) {
    world.chat.respond = [](const test::FakeChatCompletions::Ask& ask) { return test::pairingModel(ask); };
    const auto film = test::makeDialogue(5, 3600);
    const auto cues = test::cuesFor(film, [](double s) { return (s + 7.3) * 1000; });
    EngineWindow w = test::windowOf(film, 1200, 120);
    w.lang = QStringLiteral("en");
    const Judge::Row row = runTask(Judge::llmRow(cues, w, std::nullopt, &ledger, CancelToken(), &clock));
    EXPECT_TRUE(row.usable);
    EXPECT_EQ(row.score, 1.0);
    EXPECT_NEAR(double(row.offsetMs.value_or(0)), 7200, 2);
    EXPECT_EQ(row.pairs, qint64(w.segments.size()));

    ASSERT_EQ(world.chat.asks.size(), 2);
    QList<double> temperatures{world.chat.asks[0].temperature, world.chat.asks[1].temperature};
    std::sort(temperatures.begin(), temperatures.end());
    EXPECT_EQ(temperatures, (QList<double>{0.1, 0.6}));
    EXPECT_EQ(world.chat.asks[0].maxTokens, 1500);
    EXPECT_TRUE(world.chat.asks[0].prompt.startsWith(QStringLiteral(
        "Align a speech transcript with subtitle cues from the same scene. The transcript is in English; "
        "the cues are in the subtitle language.")));
    EXPECT_EQ(ledger.llmCalls, 2);
}

TEST_F(Pairing, NoTextEmptyAnswersAndTooFewSegments) {
    const QList<EngineCue> cues = numbered(8, 103000);
    // Two segments: not asked at all.
    EXPECT_EQ(runTask(Judge::llmRow(cues, windowWith(2), std::nullopt, &ledger, CancelToken(), &clock)),
              (Judge::Row{false, {}, {}, {}, {}, {}, 100}));
    EXPECT_TRUE(world.chat.asks.isEmpty());

    // A blank first try is logged and the same backend asked again; an answer without pairs ends the
    // sweep, and the warmer second sweep answers.
    world.chat.scripted = {
        Answer::text(QStringLiteral("  ")), Answer::text(QStringLiteral("{\"pairs\": []}")),
        Answer::text(QStringLiteral(
            "{\"pairs\": [{\"seg\": 0, \"cue\": 1}, {\"seg\": 1, \"cue\": 2}, {\"seg\": 2, \"cue\": 3}]}"))};
    const auto map = runTask(Judge::askPairs(QStringLiteral("segs"), QStringLiteral("cues"),
                                             QStringLiteral("English"), 0.1, &ledger, CancelToken(), &clock));
    EXPECT_EQ(map.size(), 3);
    EXPECT_EQ(ledger.log, QStringList{QStringLiteral("llm cerebras returned no text (try 1)")});
    ASSERT_EQ(world.chat.asks.size(), 3);
    EXPECT_EQ(world.chat.asks[1].temperature, 0.1);
    EXPECT_DOUBLE_EQ(world.chat.asks[2].temperature, 0.4);

    // Without any backend the row is usable with nothing paired.
    qunsetenv("QUILLMOOR_CEREBRAS_API_KEY");
    EXPECT_EQ(runTask(Judge::llmRow(cues, windowWith(8), std::nullopt, &ledger, CancelToken(), &clock)),
              (Judge::Row{true, 0.0, std::nullopt, 0, std::nullopt, std::nullopt, 100}));
}
