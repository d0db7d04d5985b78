#include <gtest/gtest.h>

#include "SubtitleFixtures.h"
#include "subtitles/sources/Cues.h"
#include "subtitles/sources/Emit.h"
#include "subtitles/sources/Providers.h"
#include "subtitles/sources/SubtitleText.h"

using namespace qm;
using qm::test::testData;

namespace {

QString utf8(const char* text) {
    return QString::fromUtf8(text);
}

// A file of two lines of text in one code page, with the language it is marked with and what it says.
struct Encoded {
    const char* file;
    const char* language;
    const char* first;
    const char* second;
};

const Encoded kCodePages[] = {
    {"rus-cp1251", "rus", "Привет, как дела?", "Ты где был вчера?"},
    {"ukr-cp1251", "ukr", "Добрий вечір, друже.", "Їжак іде додому."},
    {"kor-cp949", "kor", "똠방각하, 안녕하세요?", "잘 지냈어요?"},
    {"kor-euc-kr", "korean", "안녕하세요?", "잘 지냈어요?"},
    {"zho-gb18030", "zho", "你好，世界。", "今天天气很好。"},
    {"zho-big5", "cmn", "你好，世界。", "今天天氣很好。"}, // pairs GB 18030 leaves unmapped
    {"jpn-shift-jis", "jpn", "こんにちは、元気ですか？", "はい、元気です。"},
    {"jpn-euc-jp", "jpn", "こんにちは、元気ですか？", "はい、元気です。"},
    {"vie-cp1258", "vie", "Đây là đâu?", "Tôi ăn cơm."},
    {"ara-cp1256", "ara", "مرحبا بك", "كيف حالك؟"},
    {"fas-cp1256", "fas", "سلام دوست من", "چه خبر؟"},
    {"ell-cp1253", "ell", "Γειά σου κόσμε", "Τι κάνεις;"},
    {"heb-cp1255", "heb", "שלום עולם", "מה שלומך?"},
    {"tha-cp874", "tha", "สวัสดีครับ", "คุณสบายดีไหม"},
    {"tur-cp1254", "tur", "Günaydın, nasılsın?", "Şimdi geliyorum."},
    {"pol-cp1250", "pol", "Zażółć gęślą jaźń", "Dzień dobry."},
    {"ces-cp1250", "ces", "Příliš žluťoučký kůň", "Úpěl ďábelské ódy."},
    {"hun-cp1250", "hun", "Árvíztűrő tükörfúrógép", "Jó napot!"},
    {"ron-cp1250", "ron", "Bună dimineaţa", "Şi tu?"},
    {"fra-cp1252", "fra", "Ça va très bien, merci.", "Où est la gare ? « Là-bas » — dit-il…"},
};

// An SRT file of 60 cues in the file's encoding: ASCII numbers and timings around its encoded lines,
// one cue every 100 s.
QByteArray srtAround(const QList<QByteArray>& lines) {
    QByteArray out;
    for (int i = 0; i < 60; ++i) {
        const qint64 start = qint64(i) * 100000;
        out += QByteArray::number(i + 1) + "\r\n" + srtTimestamp(start).toLatin1() + " --> " +
               srtTimestamp(start + 2000).toLatin1() + "\r\n" + lines.at(i % lines.size()) + "\r\n\r\n";
    }
    return out;
}

} // namespace

TEST(DecodeSubtitleText, EachLegacyCodePageOfItsLanguage) {
    for (const auto& c : kCodePages) {
        const QByteArray bytes =
            testData(QStringLiteral("subtitles/codepages/%1.txt").arg(QLatin1String(c.file)));
        const QString expected = utf8(c.first) + u'\n' + utf8(c.second) + u'\n';
        EXPECT_EQ(decodeSubtitleText(bytes, QString::fromLatin1(c.language)), expected) << c.file;
        EXPECT_EQ(decodeSubtitleText(bytes, QString::fromLatin1(c.language).toUpper()), expected) << c.file;
    }
}

TEST(DecodeSubtitleText, TheLadderDecidesWhenPagesOverlap) {
    // KOI8-R bytes also decode as Windows-1251, which comes first and yields Cyrillic letters too.
    const QByteArray koi8 = testData(QStringLiteral("subtitles/codepages/rus-koi8-r.txt"));
    const QString asWindows = decodeSubtitleText(koi8, QStringLiteral("rus"));
    EXPECT_NE(asWindows, utf8("Привет, как дела?\nТы где был вчера?\n"));
    EXPECT_TRUE(Cues::hasScriptLetter(asWindows, *Cues::scriptTest(QStringLiteral("rus"))));

    // Windows-1252 bytes of a file marked Korean fail the Hangul test in every page: UTF-8 with
    // replacement characters.
    const QByteArray western("Caf\xE9 cr\xE8me");
    EXPECT_EQ(decodeSubtitleText(western, QStringLiteral("kor")), utf8("Caf\xEF\xBF\xBD cr\xEF\xBF\xBDme"));

    // Without a language (or one with no row): UTF-8 when valid, else Windows-1252, else Latin-1 for
    // the bytes Windows-1252 leaves undefined.
    EXPECT_EQ(decodeSubtitleText(QByteArray("Caf\xC3\xA9"), std::nullopt), utf8("Café"));
    EXPECT_EQ(decodeSubtitleText(western, std::nullopt), utf8("Café crème"));
    EXPECT_EQ(decodeSubtitleText(QByteArray("\x93Hi\x94"), QStringLiteral("fra")), utf8("“Hi”"));
    EXPECT_EQ(decodeSubtitleText(QByteArray("caf\xE9\x81"), QStringLiteral("fra")),
              utf8("café") + QChar(0x81));
}

TEST(DecodeSubtitleText, Utf8AndItsByteOrderMark) {
    const QByteArray text = QByteArrayLiteral("1\n00:00:01,000 --> 00:00:02,000\n\xC3\xA9t\xC3\xA9\n");
    EXPECT_EQ(decodeSubtitleText("\xEF\xBB\xBF" + text, QStringLiteral("fra")), QString::fromUtf8(text));
    EXPECT_EQ(decodeSubtitleText(text, QStringLiteral("fra")), QString::fromUtf8(text));
    // Valid UTF-8 that holds U+FFFD itself is not taken as UTF-8: its bytes read as Windows-1252.
    EXPECT_EQ(decodeSubtitleText(QByteArray("don\xEF\xBF\xBDt"), std::nullopt), utf8("donï¿½t"));
}

TEST(DecodeSubtitleText, HugeAndHostileInputStaysBounded) {
    // 8 MiB of bytes no page but Latin-1 defines, marked with a scripted language: every rung fails and
    // the last one replaces them; the result is as long as the input, no longer.
    const QByteArray junk(8 * 1024 * 1024, '\xFF');
    const QString text = decodeSubtitleText(junk, QStringLiteral("kor"));
    EXPECT_EQ(text.size(), junk.size());
    EXPECT_TRUE(text.startsWith(QChar(0xFFFD)));
    EXPECT_EQ(decodeSubtitleText({}, QStringLiteral("rus")), QString());
}

TEST(CleanSubtitleText, RepairsMojibake) {
    const std::pair<const char*, const char*> cases[] = {
        {"CafÃ©, crÃ¨me, Ã§a, maÃ±ana", "Café, crème, ça, mañana"},
        {"itâ€™s â€œquotedâ€ â€˜singleâ€™ â€” dash â€“ and â€¦", "it’s “quoted” ‘single’ — dash – and …"},
        {"donï¿½t", "don't"},
        {"a ï¿½ b", "a  b"},
        {"lone \xEF\xBF\xBD here", "lone  here"},
        {"Ã¼ber Ã¶l Ã¤rger", "über öl ärger"},
    };
    for (const auto& [broken, clean] : cases)
        EXPECT_EQ(cleanSubtitleText(utf8(broken)), utf8(clean)) << broken;
}

TEST(SubtitleText, FromBytesToRetimedSrtInEveryCodePage) {
    for (const auto& c : kCodePages) {
        const QList<QByteArray> lines =
            testData(QStringLiteral("subtitles/codepages/%1.txt").arg(QLatin1String(c.file)))
                .trimmed()
                .split('\n');
        const QString text =
            cleanSubtitleText(decodeSubtitleText(srtAround(lines), QString::fromLatin1(c.language)));
        const QList<EngineCue> cues = parseSRT(text);
        ASSERT_EQ(cues.size(), 60) << c.file;
        EXPECT_EQ(cues.at(0).text, utf8(c.first)) << c.file;
        EXPECT_EQ(cues.at(59).text, utf8(c.second)) << c.file;
        EXPECT_EQ(Providers::shapeGate(cues, 6000), std::nullopt) << c.file;
        const QString srt = emitSRT(retime(cues, 1500, 1.0), {}, {});
        EXPECT_TRUE(
            srt.startsWith(QStringLiteral("1\n00:00:01,500 --> 00:00:03,500\n") + utf8(c.first) + u'\n'))
            << c.file;
        EXPECT_EQ(parseSRT(srt).size(), 60) << c.file;
    }

    // A UTF-8 file once read as Windows-1252: decoded as UTF-8, then repaired.
    const QByteArray mojibake = srtAround({QByteArray("CafÃ© â€œnoirâ€"), QByteArray("donï¿½t")});
    const auto cues = parseSRT(cleanSubtitleText(decodeSubtitleText(mojibake, QStringLiteral("fra"))));
    ASSERT_EQ(cues.size(), 60);
    EXPECT_EQ(cues.at(0).text, utf8("Café “noir”"));
    EXPECT_EQ(cues.at(1).text, utf8("don't"));
}
