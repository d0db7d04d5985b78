/*
 * Checks how SRT text becomes cues, how cues are shifted, scaled and written back, and how cues
 * that are not dialogue are recognised. Times are whole milliseconds throughout. The number a cue
 * gets when it is parsed is the key by which its translations are found on writing, though the
 * written file counts anew from one. Most tests are tables of input and expected result that print
 * the failing entry. They share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "SubtitleFixtures.h"
#include "subtitles/sources/Cues.h"
#include "subtitles/sources/Emit.h"

using namespace qm;

namespace qm {
// GoogleTest finds this function through the namespace of its argument, so it has to stay in qm
// beside the cue type. With it, a failed comparison of cue lists shows numbers, times and text
// instead of raw bytes.
void PrintTo(const EngineCue& cue, std::ostream* os) {
    *os << "{" << cue.n << ", " << cue.startMs << ", " << cue.endMs << ", \"" << cue.text.toStdString()
        << "\"}";
}
} // namespace qm

namespace {

// The name says which rule the entry tests and is printed when it fails. An empty cue list means
// that nothing in the text may be read as a cue.
struct ParseCase {
    const char* name;
    QString srt;
    QList<EngineCue> cues;
};

// Lets other scripts be written as UTF-16 escapes, whatever the encoding of the source file. It
// reads up to the terminating zero, so a text can't contain one.
QString u(const char16_t* text) {
    return QString::fromUtf16(text);
}

} // namespace

// The number of a cue counts the cues that were kept and ignores the one in the file, so a skipped
// block leaves no gap. Bad input is never an error: a block without a usable timing line, with no
// text left after markup is removed, or with an end not after its start is dropped, and reading
// goes on with the next.
TEST(ParseSRT, BlocksTimingsTrimsAndJunk) {
    // Fractions are padded to three digits on the right, so .5 is 500 ms and ,25 is 250 ms. Hours
    // and minutes have no upper limit: 75 minutes is 4500000 ms, and 123456 hours and 1 ms is
    // 444441600001, which needs 64 bits. Only a blank line separates blocks, so the timing of a
    // second cue without one in front becomes text of the first.
    const ParseCase cases[] = {
        {"two blocks, markup removed",
         QStringLiteral(
             "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\n<i>World</i>"),
         {{1, 1000, 2500, QStringLiteral("Hello")}, {2, 3000, 4000, QStringLiteral("World")}}},
        {"a block of markup only is skipped without a gap in n",
         QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\n<i></i>\n\n2\n00:00:03,000 --> 00:00:04,000\n"
                        "{\\an8}Top"),
         {{1, 3000, 4000, QStringLiteral("Top")}}},
        {"start equal to or after the end is skipped",
         QStringLiteral("00:00:02,000 --> 00:00:02,000\nSame\n\n00:00:03,000 --> 00:00:02,000\nBack\n\n"
                        "00:00:04,000 --> 00:00:05,000\nKept"),
         {{1, 4000, 5000, QStringLiteral("Kept")}}},
        {"one-digit minutes and seconds do not match", QStringLiteral("0:0:1,000 --> 0:0:2,000\nShort"), {}},
        {"full stop or comma, fractions padded on the right",
         QStringLiteral("00:00:01.5 --> 00:00:02,25\nX"),
         {{1, 1500, 2250, QStringLiteral("X")}}},
        {"text after the timing on its line leads the text",
         QStringLiteral("00:00:01,000 --> 00:00:02,000 X1:10 X2:20\nHi"),
         {{1, 1000, 2000, QStringLiteral("X1:10 X2:20\nHi")}}},
        {"two cues without a blank line are one",
         QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\nA\n2\n00:00:03,000 --> 00:00:04,000\nB"),
         {{1, 1000, 2000, QStringLiteral("A\n2\n00:00:03,000 --> 00:00:04,000\nB")}}},
        {"an empty line inside a cue cuts it",
         QStringLiteral("00:00:01,000 --> 00:00:02,000\nFirst\n\nLost"),
         {{1, 1000, 2000, QStringLiteral("First")}}},
        {"inner lines keep their own leading spaces",
         QStringLiteral("00:00:01,000 --> 00:00:02,000\n  A\n   B"),
         {{1, 1000, 2000, QStringLiteral("A\n   B")}}},
        {"a line of white space ends the block like an empty one",
         QStringLiteral("00:00:01,000 --> 00:00:02,000\nA\n \t\u00A0\nB\n"),
         {{1, 1000, 2000, QStringLiteral("A")}}},
        {"white space after the timing makes no line",
         QStringLiteral("00:00:01,000 --> 00:00:02,000 \t\nA"),
         {{1, 1000, 2000, QStringLiteral("A")}}},
        {"hours past 99 and minutes past 59 as written",
         QStringLiteral(
             "100:00:00,000 --> 123456:00:00,001\nLong\n\n00:75:00,000 --> 00:75:01,000\nSeventy-five"),
         {{1, 360000000, 444441600001LL, QStringLiteral("Long")},
          {2, 4500000, 4501000, QStringLiteral("Seventy-five")}}},
        {"digits of another script are not a time",
         u(u"\u0660\u0660:\u0660\u0660:\u0660\u0661,\u0660\u0660\u0660 --> "
           u"\u0660\u0660:\u0660\u0660:\u0660\u0662,\u0660\u0660\u0660\nX"),
         {}},
        {"junk without a timing line", QStringLiteral("WEBVTT\n\nNOTE nothing here\n\n<b>x</b>"), {}},
        {"empty", QString(), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseSRT(c.srt), c.cues) << c.name;
}

TEST(ParseSRT, LineEndsOfEveryKindReadAlike) {
    const QString lf =
        QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\nOne\nline two\n\n2\n00:00:03,000 --> "
                       "00:00:04,000\nThree\n");
    // Each variant is made from the same text, so any difference in the result comes from the line
    // ends alone. If the pair \r\n were read as two line ends, a blank line would follow every
    // line and cut the cues short.
    QString crlf = lf;
    crlf.replace(u'\n', QStringLiteral("\r\n"));
    QString cr = lf;
    cr.replace(u'\n', u'\r');
    // Checked first, and fatal when it fails: otherwise three empty lists would compare equal and
    // the test would pass without reading anything.
    ASSERT_EQ(parseSRT(lf).size(), 2);
    EXPECT_EQ(parseSRT(crlf), parseSRT(lf));
    EXPECT_EQ(parseSRT(cr), parseSRT(lf));
}

// 3723004 is 1 h, 2 min, 3 s and 4 ms, each part padded with zeros. A negative time becomes zero,
// because SRT has no sign for it, and the hours grow past two digits instead of wrapping.
TEST(SrtTimestamp, FormatsAndClamps) {
    EXPECT_EQ(srtTimestamp(3723004), QStringLiteral("01:02:03,004"));
    EXPECT_EQ(srtTimestamp(-5), QStringLiteral("00:00:00,000"));
    EXPECT_EQ(srtTimestamp(59999), QStringLiteral("00:00:59,999"));
    EXPECT_EQ(srtTimestamp(360000000), QStringLiteral("100:00:00,000"));
}

// A time is multiplied by the scale, cut to whole milliseconds, and only then moved by the offset.
// With 1.0427 and 10, 1001 becomes 1043.74, then 1043, then 1053; rounding would give 1054. Cue
// numbers and texts stay as they were.
TEST(Retime, IdentityShiftScaleAndClamp) {
    const QList<EngineCue> cues{{1, 2000, 3000, QStringLiteral("a")}, {2, 10000, 12000, QStringLiteral("b")}};
    EXPECT_EQ(retime(cues, 0, 1.0), cues);
    // The first cue would run from -3000 to -2000. Both ends are held at 0, and the cue stays in
    // the list with no length, so the list keeps its size.
    EXPECT_EQ(retime(cues, -5000, 1.0),
              (QList<EngineCue>{{1, 0, 0, QStringLiteral("a")}, {2, 5000, 7000, QStringLiteral("b")}}));
    // truncation toward zero of the scaled time, then the offset
    EXPECT_EQ(retime({{7, 1001, 2001, QStringLiteral("c")}}, 10, 1.0427),
              (QList<EngineCue>{{7, 1053, 2096, QStringLiteral("c")}}));
    // Hostile fits saturate instead of overflowing.
    const auto far =
        retime({{1, 1000, 2000, QStringLiteral("d")}}, std::numeric_limits<qint64>::max(), 1e300);
    // The scaled start is already far beyond 64 bits, and the offset is the largest value there
    // is. Both the conversion and the addition have to stop at the limit, since overflow in either
    // is undefined in C++.
    EXPECT_EQ(far.first().startMs, std::numeric_limits<qint64>::max());
    // A comparison with NaN is false, so limits alone wouldn't catch it before the conversion to
    // an integer. It has to be dealt with separately and gives 0.
    EXPECT_EQ(retime({{1, 1000, 2000, QStringLiteral("e")}}, 0, std::nan("")).first().endMs, 0);
}

// The cues are numbered 3, 7 and 9 on purpose. Translations are looked up by these numbers, while
// the output counts 1, 2, 3 by position, so mixing up the two shows at once.
TEST(EmitSRT, TextsFlattenedNumberedByPosition) {
    const QList<EngineCue> cues{{3, 1000, 2000, QStringLiteral("Hello\n  there")},
                                {7, 3000, 4000, QStringLiteral("Second")},
                                {9, 5000, 6000, QStringLiteral("Third")}};
    EXPECT_EQ(emitSRT(cues, {}, {}), QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\nHello there\n\n"
                                                    "2\n00:00:03,000 --> 00:00:04,000\nSecond\n\n"
                                                    "3\n00:00:05,000 --> 00:00:06,000\nThird\n"));
    // Covers the mixtures of two languages: cue 3 has both, cue 7 only spaces in the first, and
    // cue 9 only the second.
    const QHash<qint64, QString> first{{3, QStringLiteral("Bonjour\n  tout le monde")},
                                       {7, QStringLiteral("   ")}};
    const QHash<qint64, QString> second{{3, QStringLiteral("Hola")}, {9, QStringLiteral("Tercero")}};
    const QString both = emitSRT(cues, first, second);
    // Line breaks inside a translation are flattened, so with two languages each takes exactly one
    // line, the first above the second.
    EXPECT_TRUE(both.contains(QStringLiteral("00:00:02,000\nBonjour tout le monde\nHola\n\n2\n")));
    // With no usable translation in either language, the cue falls back to its own text instead of
    // being left out.
    EXPECT_TRUE(both.contains(QStringLiteral("00:00:04,000\nSecond\n\n3\n"))); // a text of spaces is ignored
    // One translation is enough to replace the cue's own text: Third doesn't appear beside it.
    EXPECT_TRUE(both.endsWith(QStringLiteral("00:00:06,000\nTercero\n")));
    EXPECT_EQ(emitSRT({}, {}, {}), QString());
}

TEST(JunkRate, SharesOfMarkedCues) {
    // Three marked cues among 300 give 0.01. The marker is written with BY in capitals, so letter
    // case must not matter.
    auto cues = test::cueRun(300);
    for (int i : {5, 100, 250})
        cues[i].text = QStringLiteral("Subtitles BY someone");
    EXPECT_DOUBLE_EQ(junkRate(cues, 300), 0.01);
    // Only the first N count; a marker inside a word ("vod" in "Vodka") counts too.
    const QList<EngineCue> three{
        {1, 0, 1, QStringLiteral("Vodka?")}, {2, 1, 2, QStringLiteral("x")}, {3, 2, 3, QStringLiteral("y")}};
    // The share is rounded to four places. The comparison allows only a few units in the last
    // binary place, so an unrounded third would fail.
    EXPECT_DOUBLE_EQ(junkRate(three, 300), 0.3333);
    // With a limit of 1 the share is of the one cue looked at, not of all three.
    EXPECT_DOUBLE_EQ(junkRate(three, 1), 1.0);
    // No cues means a share of zero, not a division by zero.
    EXPECT_DOUBLE_EQ(junkRate({}, 300), 0.0);
    // The markers are also known in Chinese, Korean and Arabic. Three of four cues carry one, and
    // the division is by the 4 cues present, not by the limit of 300.
    const QList<EngineCue> scripts{{1, 0, 1, u(u"\u5B57\u5E55\u7EC4 \u51FA\u54C1")},
                                   {2, 1, 2, u(u"\uC790\uB9C9 \uC81C\uC791")},
                                   {3, 2, 3, u(u"\u062A\u0631\u062C\u0645\u0629")},
                                   {4, 3, 4, QStringLiteral("plain")}};
    EXPECT_DOUBLE_EQ(junkRate(scripts, 300), 0.75);
}

// A description counts only when the brackets enclose the whole text, apart from spaces around it:
// bracketed words inside a sentence or followed by a spoken line don't. A speaker's label has to
// be in capitals and may hold a hyphen, space or apostrophe, yet OK before a colon is not taken
// for one.
TEST(NonSpeechCues, DescriptionsAndSpeakerLabels) {
    const std::pair<const char*, bool> cases[] = {
        {"[door slams]", true},        {"  (laughing)  ", true}, {"JOHN: Get down!", true},
        {"MARY-ANN O'NEIL: Hi", true}, {"Jo: hi", false},        {"He said [quietly] no", false},
        {"[music]\nand then", false},  {"OK: fine", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(isNonSpeechCue(QString::fromUtf8(text)), expected) << text;
}

TEST(CreditsAndCaptions, KnownByTheirShape) {
    // The false entries are near misses of the true ones. A credit's word needs a name behind it,
    // so Ripped by kalimba is a credit and Translated by a machine is not. A year alone is a
    // caption, but 1985 with a full stop is speech. Two entries also mark the border to the other
    // checks: the line with Vodka contains a junk marker, and JOHN: Get down! is a non-speech cue,
    // but neither is a credit or caption.
    const std::pair<const char*, bool> cases[] = {
        // Credits: a credit's word where the line begins, before a colon or before "by" and a name.
        {"Subtitles by Harbourtown Caption Works", true},
        {"Sous-titrage : Atelier Lumen", true},
        {"Synchro et corrections : kalimba", true},
        {"Subt\u00EDtulos: Estudio Norte", true},
        {"Traduction : Claire Morel", true},
        {"Captioning sponsored by Northgate Pictures", true},
        {"Traducido por Ana Ruiz", true},
        {"Traduit par Anne Roux", true},
        {"T\u0142umaczenie: Anna Nowak", true},
        {"Vertaling: Anne de Vries", true},
        {"Tradotto da Giulia Conti", true},
        {"\u00DCbersetzt von Jonas Weber", true},
        {"Traduzido por Ana Costa", true},
        {"Subs by n17t01", true},
        {"Ripped by kalimba", true},
        {"Synced by Northgate", true},
        {"English subtitles by Harbourtown", true},
        {"Sync and corrections by n17t01\nwww.harbourtown-subs.com", true},
        {"\u041F\u0435\u0440\u0435\u0432\u043E\u0434: \u0410\u043D\u043D\u0430", true},
        // A site's address or name, and the words the junk share counts.
        {"www.sous-titres-lumen.fr", true},
        {"Downloaded from opensubtitles", true},
        {"harbourtown-subs.com", true},
        {"Best films on YTS", true},
        {"\u062A\u0631\u062C\u0645\u0629 \u0623\u062D\u0645\u062F \u0639\u0644\u064A", true},
        {"\u5317\u6E2F\u5B57\u5E55\u7EC4 \u51FA\u54C1", true},
        {"\uC790\uB9C9 \uC81C\uC791: \uAE40\uBBFC\uC218", true},
        // Captions: a place and a date, a sign in capitals.
        {"Harbourtown, autumn 1921", true},
        {"Hill Valley, California, 1985", true},
        {"Rio de Janeiro, 1950", true},
        {"PARIS, 1944", true},
        {"1985", true},
        {"ROOM 1921", true},
        {"CARRETERA NORTE 8 KM", true},
        {"H\u00D4TEL DU LAC", true},
        // Lines someone says, a credit's word, a site's or a year in them or not.
        {"Lost in translation.", false},
        {"Synchronize your watches.", false},
        {"La traduction est mauvaise, capitaine", false},
        {"Subtitles? I never read them.", false},
        {"Traduit par qui ?", false},
        {"Translated by a machine", false},
        {"- Traducido por Ana.\n- \u00BFY qu\u00E9?", false},
        {"Il a traduit la lettre par erreur", false},
        {"Vodka, s'il vous pla\u00EEt", false},
        {"Back in 1985", false},
        {"It's 2045", false},
        {"1985.", false},
        {"Since 1985", false},
        {"Born in 1921, died in 1999", false},
        {"I was born in 1921.", false},
        {"- Where were you in 1944?\n- Out.", false},
        {"He moved to Paris in the spring of 1921 with his whole family", false},
        {"Le capitaine a trouv\u00E9 la cl\u00E9 d'argent", false},
        {"It's 19215 miles away", false},
        {"OK", false},
        {"HELP!", false},
        {"JOHN: Get down!", false},
        {"\u6211\u4EEC\u8D70\u5427", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(isCreditOrCaption(QString::fromUtf8(text)), expected) << text;
}

// A file written in capitals says its short lines in capitals too: only its credits and its dated captions
// are left out of what is said.
TEST(CreditsAndCaptions, ASignInCapitalsOnlyWhereTheFileIsNotWrittenSo) {
    // Builds one cue per text, numbered from 1, a second apart and 800 ms long: the second runs
    // from 1000 to 1800. The times are only there to be valid, as the texts decide.
    const auto cues = [](const QStringList& texts) {
        QList<EngineCue> out;
        for (const QString& text : texts)
            out.append({out.size() + 1, 1000 * out.size(), 1000 * out.size() + 800, text});
        return out;
    };
    // Reduces the result to its texts, so the tests below fix which cues remain and in what order,
    // but not their numbers or times.
    const auto texts = [](const QList<EngineCue>& said) {
        QStringList out;
        for (const EngineCue& cue : said)
            out << cue.text;
        return out;
    };
    // The spoken lines are in ordinary case here, so the line in capitals stands out as a sign and
    // goes, together with the credit.
    const QList<EngineCue> mixed = cues({QStringLiteral("Where were you?"), QStringLiteral("At the station."),
                                         QStringLiteral("CARRETERA NORTE 8 KM"), QStringLiteral("Traduit par Anne Roux")});
    EXPECT_EQ(texts(withoutCreditsAndCaptions(mixed)),
              (QStringList{QStringLiteral("Where were you?"), QStringLiteral("At the station.")}));
    // Here the dialogue itself is in capitals. LET'S GO NOW has no punctuation at its end and
    // would pass for a sign on its own, so the decision needs the whole file. The credit is in
    // mixed case and must not make the file count as mixed.
    const QList<EngineCue> capitals =
        cues({QStringLiteral("WHERE WERE YOU?"), QStringLiteral("AT THE STATION."), QStringLiteral("LET'S GO NOW"),
              QStringLiteral("PARIS, 1944"), QStringLiteral("Traduit par Anne Roux")});
    // PARIS, 1944 is still removed, because its year marks it as a caption whatever the case of
    // the rest.
    EXPECT_EQ(texts(withoutCreditsAndCaptions(capitals)),
              (QStringList{QStringLiteral("WHERE WERE YOU?"), QStringLiteral("AT THE STATION."),
                           QStringLiteral("LET'S GO NOW")}));
}
