// Language identification, numbered replies, the bible, sentence units, chunked translation against the
// chat fake, sharing a translation out over cues, and the gate.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "SpeechWorld.h"
#include "subtitles/judge/Translation.h"
#include "support/RunTask.h"

using namespace qm;
using namespace std::chrono_literals;
using qm::test::runTask;
using qm::test::startTask;
using Answer = qm::test::FakeChatCompletions::Answer;

namespace {

// Cues numbered from 1, each starting on its own second and lasting 800 ms: cue 3 runs from 3000
// to 3800. The number is also in the text, so tests can tell which cues were picked.
QList<EngineCue> cues(int count) {
    QList<EngineCue> out;
    for (int i = 1; i <= count; ++i)
        out.append({i, i * 1000, i * 1000 + 800, QStringLiteral("Line %1.").arg(i)});
    return out;
}

// The numbered lines of a chunk prompt, answered as a translator would: "T" before each text.
Answer translator(const test::FakeChatCompletions::Ask& ask) {
    // The 6 is the length of "LINES\n". Everything after that heading is taken as numbered lines,
    // so they have to be the last part of the prompt.
    const QString lines = ask.prompt.mid(ask.prompt.indexOf(QStringLiteral("LINES\n")) + 6);
    QJsonObject out;
    for (const QString& line : lines.split(u'\n')) {
        // Splits at the first colon and space, so a later one stays in the text: "61: Hello 61" is
        // answered under "61" with "T Hello 61".
        const qsizetype colon = line.indexOf(QStringLiteral(": "));
        out.insert(line.left(colon), QStringLiteral("T ") + line.mid(colon + 2));
    }
    // The words before the object make each answer also test that the reader finds JSON inside
    // chatter.
    return Answer::text(QStringLiteral("Here you go:\n") + QString::fromUtf8(QJsonDocument(out).toJson()));
}

// Each unit covers the single cue of its own number, so the keys in a reply can be checked against
// the count.
QList<LLM::Unit> units(int count) {
    QList<LLM::Unit> out;
    for (int i = 1; i <= count; ++i)
        out.append({i, QStringLiteral("Hello %1").arg(i), {i}, {7}});
    return out;
}

// Time is virtual, so a delayed answer arrives only when a test advances the clock. The ledger is
// new for each test and counts its model calls, and a backend retired in it stays out for later
// calls that are given the same ledger.
class Translation : public ::testing::Test {
  protected:
    VirtualClock clock;
    test::SpeechWorld world{clock};
    Ledger ledger;
};

} // namespace

TEST_F(Translation, LanguageOfATranscript) {
    // The first two-letter word of the reply is taken, in lower case: "en-US" gives en, and "It is
    // ko" gives it, not ko. "Korean" has no such word and falls back to auto.
    for (const auto& [reply, code] :
         {std::pair{"EN", "en"}, {"en-US", "en"}, {"Korean", "auto"}, {"It is ko", "it"}}) {
        world.chat.scripted = {Answer::text(QString::fromUtf8(reply))};
        EXPECT_EQ(runTask(LLM::identifyLanguage(QStringLiteral("hello"), &ledger, CancelToken(), &clock)),
                  QString::fromUtf8(code))
            << reply;
    }
    // One call for each reply in the loop; the call below comes after this check.
    EXPECT_EQ(ledger.llmCalls, 4);
    // 5000 characters, with the letter changing after 1200, so the end of the prompt shows where
    // the transcript was cut.
    const QString transcript = QString(1200, u'a') + QString(3800, u'b');
    runTask(LLM::identifyLanguage(transcript, &ledger, CancelToken(), &clock));
    const QString prompt = world.chat.asks.last().prompt;
    EXPECT_TRUE(
        prompt.startsWith(QStringLiteral("Identify the language of this film-dialogue transcript. Reply with "
                                         "ONLY the ISO 639-1 two-letter code, e.g. en, ko, es.\n\n")));
    EXPECT_TRUE(prompt.endsWith(QString(1200, u'a')));
    EXPECT_EQ(world.chat.asks.last().maxTokens, 50);
}

TEST(NumberedReplies, ReadWhatTheModelWrote) {
    const QSet<QString> wanted{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")};
    using Pairs = std::vector<std::pair<const char*, const char*>>;
    // A reply whose braces hold valid JSON is read as JSON; otherwise the pairs are picked out one
    // by one. That second way turns an escaped quote or \n into the character and leaves other
    // escapes, such as \t, as written. Values that are not strings, and numbers nobody asked for,
    // are left out. Text of spaces alone is dropped, while line breaks alone give an empty text.
    const std::pair<const char*, Pairs> cases[] = {
        {"Sure! {\"1\": \" Hi \", \"2\": \"Yo\"} Hope it helps", {{"1", "Hi"}, {"2", "Yo"}}},
        // Two objects make one match that is no JSON: the pairs of both are read one by one.
        {"{\"1\": \"a\"} and {\"2\": \"b\"}", {{"1", "a"}, {"2", "b"}}},
        {"{\"1\": \"say \\\"hi\\\"\" \"2\": \"two\\nlines\", stray}",
         {{"1", "say \"hi\""}, {"2", "two\nlines"}}},
        {"{\"1\": \"a\\\\nb\", \"2\": \"tab\\tkept\" oops}", {{"1", "a\\\nb"}, {"2", "tab\\tkept"}}},
        {"{\"1\": 5, \"2\": null, \"3\": {\"x\": 1}}", {}},
        {"{\"1\": \"   \", \"2\": \"\\n\\n\", \"9\": \"unwanted\"}", {{"2", ""}}},
        {"no braces at all", {}},
    };
    for (const auto& [reply, pairs] : cases) {
        QMap<QString, QString> expected;
        for (const auto& [n, text] : pairs)
            expected.insert(QString::fromUtf8(n), QString::fromUtf8(text));
        EXPECT_EQ(LLM::parseNumbered(QString::fromUtf8(reply), wanted), expected) << reply;
    }
    // With no numbers wanted, even a well-formed reply gives nothing.
    EXPECT_TRUE(LLM::parseNumbered(QStringLiteral("{\"1\": \"a\"}"), {}).isEmpty());
}

TEST(Bible, TargetSampleAndPrompt) {
    // The third language is the target if it differs from the first, otherwise the second. Here
    // the third is English like the first, so vi is chosen and written in its three-letter form.
    EXPECT_EQ(LLM::bibleTarget(QStringLiteral("en"), QStringLiteral("vi"), QStringLiteral("en")),
              QStringLiteral("vie"));
    // When all three are the same language a fixed choice steps in: Vietnamese for English, and
    // English for Korean below.
    EXPECT_EQ(LLM::bibleTarget(QStringLiteral("eng"), QStringLiteral("eng"), QStringLiteral("en")),
              QStringLiteral("vie"));
    EXPECT_EQ(LLM::bibleTarget(QStringLiteral("kor"), QStringLiteral("kor"), QStringLiteral("ko")),
              QStringLiteral("eng"));
    // Both the second and the third differ from the first here, and the third wins.
    EXPECT_EQ(LLM::bibleTarget(QStringLiteral("eng"), QStringLiteral("fr"), QStringLiteral("de")),
              QStringLiteral("deu"));

    EXPECT_EQ(LLM::dialogueSample(cues(150)).split(u'\n').size(), 150);
    // 150 cues were all kept, but 1000 are thinned to 220. The first and last must be among them,
    // so the sample spans the whole film.
    const QStringList sample = LLM::dialogueSample(cues(1000)).split(u'\n');
    EXPECT_EQ(sample.size(), 220);
    EXPECT_EQ(sample.first(), QStringLiteral("Line 1."));
    EXPECT_EQ(sample.last(), QStringLiteral("Line 1000."));
    // A line break inside a cue becomes a space, which keeps the sample at one line per cue and
    // makes the counts by line above valid.
    EXPECT_EQ(LLM::dialogueSample({{1, 0, 1, QStringLiteral("two\nlines")}}), QStringLiteral("two lines"));

    const QString prompt =
        LLM::biblePrompt(QStringLiteral("eng"), QStringLiteral("vie"), QStringLiteral("A\nB"));
    EXPECT_TRUE(
        prompt.startsWith(QStringLiteral("You are preparing a translation bible for subtitling a film from "
                                         "English into Vietnamese.\n\n")));
    EXPECT_EQ(prompt.count(QStringLiteral("Vietnamese")), 3);
    EXPECT_TRUE(prompt.endsWith(QStringLiteral("DIALOGUE SAMPLE:\nA\nB")));
    // A code without a known name goes into the prompt as the code itself, in lower case, so FRE
    // is written as fre.
    EXPECT_TRUE(LLM::biblePrompt(QStringLiteral("xx"), QStringLiteral("FRE"), {})
                    .contains(QStringLiteral("from xx into fre.")));

    // With an empty bible the rules follow the target language directly, and no heading is left
    // standing over nothing.
    EXPECT_TRUE(LLM::chunkPrompt(QStringLiteral("eng"), QStringLiteral("fra"), {}, QStringLiteral("1: Hi"))
                    .contains(QStringLiteral("into French.\n\nRULES\n")));
    EXPECT_TRUE(
        LLM::chunkPrompt(QStringLiteral("eng"), QStringLiteral("fra"), QStringLiteral("PREMISE: x"),
                         QStringLiteral("1: Hi"))
            .contains(QStringLiteral("\n\nTRANSLATION BIBLE (authoritative)\nPREMISE: x\n\nRULES\n")));
}

TEST_F(Translation, BuildsTheBible) {
    // The blanks and line breaks around the reply are there to be trimmed from the stored bible.
    world.chat.scripted = {Answer::text(QStringLiteral("\n PREMISE: a heist. \n"))};
    const auto bible = runTask(LLM::buildBible(cues(3), QStringLiteral("eng"), QStringLiteral("vie"), &ledger,
                                               CancelToken(), &clock));
    EXPECT_EQ(bible.text, QStringLiteral("PREMISE: a heist."));
    EXPECT_EQ(bible.backend, QStringLiteral("cerebras"));
    EXPECT_EQ(world.chat.asks.last().maxTokens, 2200);
    EXPECT_EQ(world.chat.asks.last().temperature, 0.3);
}

TEST(SentenceUnits, CuesJoinUntilASentenceEnds) {
    const QList<EngineCue> list{
        {1, 0, 1, QStringLiteral("Are you \"sure?\"")}, {2, 0, 1, QStringLiteral("Wait...")},
        {3, 0, 1, QStringLiteral("I went,")},           {4, 0, 1, QStringLiteral("and")},
        {5, 0, 1, QStringLiteral("then   I\n  came")},  {6, 0, 1, QStringLiteral("back")},
        {7, 0, 1, QStringLiteral("Two\nlines")},
    };
    // At most 4 cues may join. Cue 1 ends its sentence although a quotation mark follows the
    // question mark, and cue 2 ends with its dots. Cues 3 to 6 never end one and are closed by the
    // limit, and cue 7 is closed by the end of the list.
    const QList<LLM::Unit> got = LLM::sentenceUnits(list, 4);
    ASSERT_EQ(got.size(), 4);
    EXPECT_EQ(got[0], (LLM::Unit{1, QStringLiteral("Are you \"sure?\""), {1}, {15}}));
    EXPECT_EQ(got[1].members, (QList<qint64>{2}));
    // The text has its runs of blanks collapsed, but the lengths are those of the cues as written:
    // "then   I\n  came" counts 15, not the 11 of its collapsed form.
    EXPECT_EQ(got[2],
              (LLM::Unit{3, QStringLiteral("I went, and then I came back"), {3, 4, 5, 6}, {7, 3, 15, 4}}));
    // Units are numbered by themselves, so the fourth unit holds cue 7; members is what leads back
    // to the cues.
    EXPECT_EQ(got[3], (LLM::Unit{4, QStringLiteral("Two lines"), {7}, {9}}));
}

TEST_F(Translation, ChunksAnsweredInFull) {
    world.chat.respond = translator;
    // 61 units in chunks of 30 make chunks of 30, 30 and 1, hence the three requests below.
    const auto out = runTask(LLM::translate(units(61), QStringLiteral("eng"), QStringLiteral("fra"), {}, 30,
                                            &ledger, CancelToken(), &clock));
    EXPECT_EQ(out.texts.size(), 61);
    EXPECT_EQ(out.texts.value(QStringLiteral("61")), QStringLiteral("T Hello 61"));
    EXPECT_TRUE(out.notes.isEmpty());
    EXPECT_EQ(world.chat.asks.size(), 3);
    EXPECT_EQ(ledger.llmCalls, 3);
    for (const auto& ask : world.chat.asks) {
        // 0.2 is the temperature of a first request; a repeated one is sent at 0.5, as the test of
        // partial answers shows.
        EXPECT_EQ(ask.temperature, 0.2);
        EXPECT_EQ(ask.maxTokens, 4000);
    }
}

TEST_F(Translation, AtMostTwelveChunksAtOnce) {
    world.chat.respond = [](const test::FakeChatCompletions::Ask& ask) {
        Answer a = translator(ask);
        // The delay runs on the virtual clock, so every request stays open until the test moves
        // time, and the number under way can be counted.
        a.delay = 1s;
        return a;
    };
    // 100 units in chunks of 5 make 20 chunks, more than may run together.
    auto running = startTask(LLM::translate(units(20 * 5), QStringLiteral("eng"), QStringLiteral("fra"), {},
                                            5, &ledger, CancelToken(), &clock));
    ASSERT_TRUE(test::spinUntil([&] { return world.chat.asks.size() == 12; }));
    // Gives a thirteenth request the chance to show itself before the count is checked again.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(world.chat.asks.size(), 12);
    // The first twelve chunks went first.
    for (const auto& ask : world.chat.asks) {
        // Reads the number that opens the prompt's last line, the highest in its chunk. Twelve
        // chunks of five reach 60, so a higher number would mean a later chunk had gone ahead.
        const qsizetype colon = ask.prompt.lastIndexOf(u'\n') + 1;
        EXPECT_LE(ask.prompt.mid(colon, ask.prompt.indexOf(u':', colon) - colon).toInt(), 60);
    }
    // Lets the first twelve answers arrive, which frees room for the remaining eight; those need a
    // second of their own.
    clock.advance(1s);
    ASSERT_TRUE(test::spinUntil([&] { return world.chat.asks.size() == 20; }));
    clock.advance(1s);
    EXPECT_EQ(running.result().texts.size(), 100);
}

TEST_F(Translation, AChunkAskedAgainKeepsTheLastAnswer) {
    // 30 lines need 24 back: 23, then 20 — the chunk keeps the 20 and lists six of the missing ten.
    auto partial = [](int count) {
        QJsonObject o;
        for (int i = 1; i <= count; ++i)
            o.insert(QString::number(i), QStringLiteral("x"));
        return Answer::text(QString::fromUtf8(QJsonDocument(o).toJson()));
    };
    // Three answers, all under 24 lines, use up the attempts: the chunk is asked at most three
    // times.
    world.chat.scripted = {partial(23), partial(20), partial(20)};
    const auto out = runTask(LLM::translate(units(30), QStringLiteral("eng"), QStringLiteral("fra"), {}, 30,
                                            &ledger, CancelToken(), &clock));
    EXPECT_EQ(out.texts.size(), 20);
    EXPECT_EQ(out.notes, QStringList{QStringLiteral("chunk 1: missing 21, 22, 23, 24, 25, 26")});
    ASSERT_EQ(world.chat.asks.size(), 3);
    EXPECT_EQ(world.chat.asks[1].temperature, 0.5);
    EXPECT_EQ(world.chat.asks[2].temperature, 0.5);

    // With every backend out, a chunk notes why and what is missing.
    ledger.retire(QStringLiteral("cerebras"), QStringLiteral("http 402"));
    const auto none = runTask(LLM::translate(units(61).mid(60), QStringLiteral("eng"), QStringLiteral("fra"),
                                             {}, 30, &ledger, CancelToken(), &clock));
    EXPECT_TRUE(none.texts.isEmpty());
    EXPECT_EQ(none.notes,
              (QStringList{
                  QStringLiteral("chunk 1: all LLM backends failed; last: every backend is out for this job"),
                  QStringLiteral("chunk 1: missing 61")}));
    // No units means no chunks, so there is nothing to note even though the backend is still
    // retired.
    EXPECT_TRUE(runTask(LLM::translate({}, QStringLiteral("eng"), QStringLiteral("fra"), {}, 30, &ledger))
                    .notes.isEmpty());
}

TEST(SpreadOverCues, WordsByLengthAndCharactersWhereThereAreNoSpaces) {
    using M = QMap<qint64, QString>;
    // Cue 4 has 3 of the 12 in length, a quarter, which is too little for a whole word here. It
    // stays in the result with an empty text, and cue 5 takes all three words.
    EXPECT_EQ(LLM::spreadOverCues(QStringLiteral("one two three"), {4, 5}, {3, 9}),
              (M{{4, QString()}, {5, QStringLiteral("one two three")}}));
    EXPECT_EQ(LLM::spreadOverCues(QStringLiteral(" a b c d "), {1, 2}, {5, 5}),
              (M{{1, QStringLiteral("a b")}, {2, QStringLiteral("c d")}}));
    // For a unit of one cue there is nothing to divide, and the text is passed on as it is, blanks
    // included.
    EXPECT_EQ(LLM::spreadOverCues(QStringLiteral("  whole  "), {7}, {1}),
              (M{{7, QStringLiteral("  whole  ")}}));
    // Blank text for several cues gives no entries at all, unlike the empty share of cue 4 above.
    EXPECT_TRUE(LLM::spreadOverCues(QStringLiteral("   "), {1, 2}, {1, 1}).isEmpty());

    // Chinese, Japanese and Thai are written without spaces: every cue of the unit gets its share.
    for (const char* text :
         {"我们明天早上在河边见面吧", "明日の朝、川のそばで会いましょう", "พรุ่งนี้เช้าเจอกันที่ริมแม่น้ำนะ"}) {
        const QString t = QString::fromUtf8(text);
        const M spread = LLM::spreadOverCues(t, {1, 2, 3}, {10, 10, 20});
        ASSERT_EQ(spread.size(), 3) << text;
        QString joined;
        // QMap goes through its keys in ascending order, so the pieces are joined in cue order.
        for (const auto& piece : spread) {
            EXPECT_FALSE(piece.isEmpty()) << text;
            joined += piece;
        }
        // No character may be lost, repeated or added at the cuts, not even a space.
        EXPECT_EQ(joined, t);
    }
    // A Thai vowel sign stays with its letter.
    const M thai = LLM::spreadOverCues(QString::fromUtf8("กิน"), {1, 2}, {1, 1});
    // The word is three code points but two visible letters, the first carrying its vowel sign.
    // The equal lengths therefore split it two and one.
    EXPECT_EQ(thai.value(1), QString::fromUtf8("กิ"));
    EXPECT_EQ(thai.value(2), QString::fromUtf8("น"));
}

TEST(TranslationGate, EmptyWrongScriptOrSource) {
    const QList<EngineCue> source = cues(200);
    EXPECT_EQ(LLM::checkTranslation(source, {}, QStringLiteral("vie")), QStringLiteral("empty translation"));
    // The first marked lines carry Vietnamese letters and the others are the same words in plain
    // ASCII, so marked sets exactly how many count as Vietnamese.
    auto vietnamese = [&](int marked) {
        QMap<QString, QString> texts;
        for (int i = 1; i <= 200; ++i)
            texts.insert(QString::number(i),
                         i <= marked ? QStringLiteral("Đi nào") : QStringLiteral("Di nao"));
        return texts;
    };
    // 59 of 200 is 29.5 per cent and fails, while the 60 below is 30 per cent and passes, so the
    // limit itself is enough.
    EXPECT_EQ(LLM::checkTranslation(source, vietnamese(59), QStringLiteral("vie")),
              QStringLiteral("only 59/200 lines look like vie"));
    EXPECT_EQ(LLM::checkTranslation(source, vietnamese(60), QStringLiteral("vie")), std::nullopt);
    // Without a single accented letter French still passes, so this check is not applied to every
    // target language.
    EXPECT_EQ(LLM::checkTranslation(source, vietnamese(0), QStringLiteral("fre")), std::nullopt);

    // Ten translated lines against 200 source cues. The copies differ from the source in case and
    // spacing only, and still count as equal.
    QMap<QString, QString> echo;
    for (int i = 1; i <= 10; ++i)
        echo.insert(QString::number(i),
                    i <= 5 ? QStringLiteral("  LINE   %1. ").arg(i) : QStringLiteral("Zeile"));
    EXPECT_EQ(LLM::checkTranslation(source, echo, QStringLiteral("deu")), std::nullopt);
    // Overwrites one "Zeile", which moves the copies from five of ten, still accepted, to six.
    echo.insert(QStringLiteral("6"), QStringLiteral("line 6."));
    EXPECT_EQ(LLM::checkTranslation(source, echo, QStringLiteral("deu")),
              QStringLiteral("6 lines equal the source"));
}
