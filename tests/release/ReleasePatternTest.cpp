#include <gtest/gtest.h>

#include "release/ReleasePattern.h"

namespace qm::ReleaseParser {
namespace {

// What the reader takes as required from each kind of piece; "" = no filter at all.
TEST(ReleasePatternTest, RequiredLiterals) {
    struct Case {
        const char16_t* pattern;
        const char* literals; // sorted, "|"-joined
    } const cases[] = {
        {uR"(\bATMOS\b)", "ATMOS"},
        // Optional pieces join what follows them, and longer spellings that hold a shorter one go.
        {uR"(\b(?:HD|UHD)?216[0O][PI]?\b)", "2160|216O"},
        {uR"(\b(?:X265|H ?265|HEVC)(?:10BIT)?\b)", "H 265|H265|HEVC|X265"},
        // A class of any digit says nothing, so the longer fixed run wins.
        {uR"(\b(?:10\s?BIT|HI10P?)\b)", "BIT|HI10"},
        {uR"(WATCH .* FREE)", "WATCH "},
        // Lookarounds consume nothing: their text is not required.
        {uR"(\bMULTI\d?\b(?! SUBS?\b))", "MULTI"},
        {uR"((?<!NAPISY )\bPL\b|\bPOL\b)", "PL|POL"},
        {uR"([._\-()\[\]]+)", "(|)|-|.|[|]|_"},
        {uR"(A{2}B+)", "AA"},
        {uR"((?:AB)*C)", "C"},
        // A surrogate pair is one character under a quantifier.
        {u"\U0001F3AC?X", "X"},
        // One branch that may match anything leaves no filter.
        {uR"(\bDTS\b|\d+)", ""},
        {uR"([^A]BC)", "BC"},
        {uR"(\p{L}+)", ""},
        // Syntax the reader does not know leaves no filter rather than a wrong one.
        {uR"((?i)ATMOS)", ""},
        {uR"(\x41TMOS)", ""},
        {uR"((A)\1)", ""},
        {uR"([[:alpha:]]X)", ""},
        {uR"(A{,2}B)", ""},
    };
    for (const Case& c : cases) {
        const QString pattern = QString::fromUtf16(c.pattern);
        EXPECT_EQ(requiredLiterals(pattern).join(QLatin1Char('|')), QString::fromUtf8(c.literals))
            << qPrintable(pattern);
    }
}

TEST(ReleasePatternTest, FilterAnswersAsTheEngine) {
    const ReleasePattern p(QStringLiteral(R"(\b(?:DOLBY VISION|DOVI|DV)\b)"));
    struct Case {
        const char* text;
        bool mayMatch;
        bool matches;
    } const cases[] = {
        {"FILM 2019 DOLBY VISION", true, true}, {"FILM 2019 DV HDR", true, true},
        {"FILM 2019 DVD", true, false}, // the literal is there, the engine says no
        {"FILM 2019 HDR", false, false},        {"", false, false},
    };
    for (const Case& c : cases) {
        const PreparedText text(QString::fromUtf8(c.text));
        EXPECT_EQ(p.mayMatch(text), c.mayMatch) << c.text;
        EXPECT_EQ(p.matches(text), c.matches) << c.text;
        EXPECT_EQ(p.match(text).hasMatch(), c.matches) << c.text;
    }
    EXPECT_EQ(p.replacedWithSpace(QStringLiteral("A DV B DOVI")), QStringLiteral("A   B  "));
    EXPECT_EQ(p.replacedWithSpace(QStringLiteral("A HDR B")), QStringLiteral("A HDR B"));
}

} // namespace
} // namespace qm::ReleaseParser
