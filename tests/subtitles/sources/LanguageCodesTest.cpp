/*
 * Checks the conversions between spellings of a language code, the lookup tables behind them, and
 * the input options added for web streams. One conversion gives a three-letter form and keeps what
 * it does not know, while the other gives a speech-to-text code and falls back to "auto". The
 * table test ties the lookups together, so a language added to one table alone makes it fail.
 */
#include <gtest/gtest.h>

#include "subtitles/sources/LanguageCodes.h"
#include "subtitles/sources/MediaTools.h"

using namespace qm;

TEST(LanguageCodes, ThreeLetterForm) {
    // Input is lower-cased but not trimmed, so " en" misses the table and comes back with its
    // space. "fre" is not rewritten to "fra", so callers comparing two results must allow for both
    // spellings of French.
    const std::pair<std::optional<QString>, QString> cases[] = {
        {QStringLiteral("EN"), QStringLiteral("eng")},
        {QStringLiteral("eng"), QStringLiteral("eng")},
        {QStringLiteral("fre"), QStringLiteral("fre")},
        {QStringLiteral("fr"), QStringLiteral("fra")},
        {QStringLiteral("xx"), QStringLiteral("xx")},
        {QStringLiteral("pt-BR"), QStringLiteral("pt-br")},
        {std::nullopt, QString()},
        {QStringLiteral(" en"), QStringLiteral(" en")},
    };
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(ASR::iso3(code), expected) << code.value_or(QStringLiteral("(none)")).toStdString();
}

TEST(LanguageCodes, SpeechToTextForm) {
    // Tabs, spaces and no-break spaces around the code are trimmed, but a line feed is not: "
    // ENG\t" becomes "eng" and then "en", while "eng\n" ends as "auto". Older spellings such as
    // "ger" and "rum" are understood, and an unfamiliar two-letter code passes through.
    const std::pair<std::optional<QString>, QString> cases[] = {
        {QStringLiteral("  ENG\t"), QStringLiteral("en")},
        {QStringLiteral("ger"), QStringLiteral("de")},
        {QStringLiteral("yue"), QStringLiteral("yue")},
        {QStringLiteral("xx"), QStringLiteral("xx")},
        {QStringLiteral("Unknown"), QStringLiteral("auto")},
        {QStringLiteral("pt-BR"), QStringLiteral("auto")},
        {std::nullopt, QStringLiteral("auto")},
        {QStringLiteral("und"), QStringLiteral("auto")},
        {QStringLiteral("cmn"), QStringLiteral("zh")},
        {QStringLiteral("eng\n"), QStringLiteral("auto")},
        {QStringLiteral("fr\n"), QStringLiteral("auto")},
        {QStringLiteral("\u00A0rum\u00A0"), QStringLiteral("ro")},
    };
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(ASR::asrLanguage(code), expected) << code.value_or(QStringLiteral("(none)")).toStdString();
}

TEST(LanguageCodes, TablesAgree) {
    EXPECT_EQ(ASR::threeLetterCodes().size(), 19);
    EXPECT_EQ(ASR::twoLetterCodes().size(), 19);
    EXPECT_EQ(ASR::languageNames().size(), 21);
    EXPECT_EQ(ASR::asrLanguageCodes().size(), 44);
    // Each three-letter code must lead back to the key it came from, so no two keys share one.
    // With both tables at 19 entries, that makes them exact inverses.
    for (auto it = ASR::threeLetterCodes().cbegin(); it != ASR::threeLetterCodes().cend(); ++it) {
        EXPECT_EQ(ASR::twoLetterCodes().value(it.value()), it.key());
        EXPECT_EQ(ASR::asrLanguageCodes().value(it.value()), it.key()) << it.value().toStdString();
        EXPECT_TRUE(ASR::languageNames().contains(it.value())) << it.value().toStdString();
    }
}

TEST(MediaTools, StreamInputOptionsOnlyForWebAddresses) {
    // The read timeout is in microseconds, so 30000000 is 30 s, while the longest reconnect delay
    // is in seconds.
    const QStringList ten{
        QStringLiteral("-user_agent"),          QStringLiteral("Mozilla/5.0 (Macintosh; cuemill/0.2)"),
        QStringLiteral("-rw_timeout"),          QStringLiteral("30000000"),
        QStringLiteral("-reconnect"),           QStringLiteral("1"),
        QStringLiteral("-reconnect_streamed"),  QStringLiteral("1"),
        QStringLiteral("-reconnect_delay_max"), QStringLiteral("10")};
    EXPECT_EQ(ASR::httpInputArgs(QStringLiteral("HTTPS://cdn.example/film.mkv")), ten);
    EXPECT_EQ(ASR::httpInputArgs(QStringLiteral("http://127.0.0.1:8/a")), ten);
    // These options belong to ffmpeg's HTTP input, and its tools refuse options that an input does
    // not know, so local paths and other schemes must get none.
    EXPECT_TRUE(ASR::httpInputArgs(QStringLiteral("/home/user/film.mkv")).isEmpty());
    EXPECT_TRUE(ASR::httpInputArgs(QStringLiteral("rtmp://host/live")).isEmpty());
}
