/*
 * Checks the parts around the resolver that need no fixture, network or clock: reading runtime
 * text, the wording of errors, finding a key inside an addon address, and candidate ids.
 */
#include <gtest/gtest.h>

#include "resolve/StremioResolver.h"

using namespace qm;
using Error = StremioResolver::ResolveError;

TEST(StremioResolver, RuntimeMinutes) {
    struct Case {
        const char* text; // nullptr: absent
        std::optional<int> minutes;
    };
    // Hours and minutes are read separately and added, so "1h 30m" is 60 + 30, and a total of 0
    // counts as absent. The last rows sit at the int limit: 35791394 × 60 + 7 is exactly
    // 2147483647, while 71582789 × 60 is 4294967340, which would wrap to a believable 44 in 32
    // bits.
    const Case cases[] = {
        {"90 min", 90},
        {"2 h", 120},
        {"1h 30m", 90},
        {"2h 28min", 148},
        {"148 min", 148},
        {"0 min", std::nullopt},
        {"N/A", std::nullopt},
        {"90 MIN", std::nullopt},
        {"45m", 45},
        {nullptr, std::nullopt},
        {"35791394h 7m", 2147483647},
        {"71582789h", std::nullopt},
    };
    for (const auto& c : cases) {
        // fromUtf8 on a null pointer gives a null string, not an absent one, so nullopt is made
        // here.
        const auto text = c.text ? std::optional<QString>(QString::fromUtf8(c.text)) : std::nullopt;
        EXPECT_EQ(StremioResolver::runtimeMinutes(text), c.minutes) << (c.text ? c.text : "(absent)");
    }
    // 0 covers both no number before the unit and one too large for an int.
    EXPECT_EQ(StremioResolver::numberBefore(QLatin1Char('m'), QStringLiteral("no digits m")), 0);
    EXPECT_EQ(StremioResolver::numberBefore(QLatin1Char('m'), QStringLiteral("99999999999999m")), 0);
}

TEST(StremioResolver, ErrorDescriptions) {
    EXPECT_EQ(Error(Error::Case::badLink).description(),
              QStringLiteral("Couldn't find a Stremio title id in that link"));
    EXPECT_EQ(Error(Error::Case::metaNetworkError).description(),
              QStringLiteral("Couldn't reach Cinemeta — check your internet connection and try again"));
    EXPECT_EQ(
        QString::fromUtf8(Error(Error::Case::onlyRecordings).what()),
        QStringLiteral("Only camera recordings so far. Turn on \"Allow camera recordings\" in Settings → "
                       "Quality to see them."));
    // The date and year travel with the error but leave its text alone, so both descriptions
    // match.
    const auto a = Error::notReleasedYet(QStringLiteral("2030-01-01T00:00:00Z"), QStringLiteral("2030"));
    const auto b = Error::notReleasedYet(std::nullopt, QString());
    EXPECT_EQ(a.description(), QStringLiteral("This title hasn't been released yet"));
    EXPECT_EQ(a.description(), b.description());
    EXPECT_EQ(a.year(), QStringLiteral("2030"));
}

TEST(StremioResolver, RealDebridKeyInAddonUrl) {
    struct Case {
        const char* url;
        std::optional<const char*> key;
    };
    // The key runs up to the next slash or pipe, and a pipe written as %7C counts too. An empty
    // value gives no key, and the first of two keys wins.
    const Case cases[] = {
        {"https://t.example/realdebrid=ABC123/", "ABC123"},
        {"https://t.example/sort=qualitysize|realdebrid=ABC123/manifest.json", "ABC123"},
        {"https://t.example/providers=yts|qualityfilter=cam%7Crealdebrid=K9", "K9"},
        {"https://t.example/realdebrid=/", std::nullopt},
        {"https://t.example/", std::nullopt},
        {"https://t.example/x/realdebrid=FIRST|realdebrid=SECOND", "FIRST"},
    };
    for (const auto& c : cases) {
        const auto key = realDebridKey(QUrl(QString::fromUtf8(c.url)));
        if (c.key)
            EXPECT_EQ(key, QString::fromUtf8(*c.key)) << c.url;
        else
            EXPECT_FALSE(key) << c.url;
    }
}

TEST(StreamCandidate, EveryCandidateGetsAFreshId) {
    EXPECT_NE(StreamCandidate().id, StreamCandidate().id);
}
