/*
 * Checks how release dates are read and how they decide whether a title is still to come. Parsing
 * accepts a full ISO time or a bare date and yields an instant; the release check prefers that
 * instant and uses the year text only when there is no readable date. The current time is passed
 * in, so results don't depend on the day the tests run.
 */
#include <gtest/gtest.h>

#include "release/ReleaseDates.h"
#include "support/Printers.h"

namespace qm {
namespace {

QDateTime utc(int y, int m, int d, int h = 0, int min = 0, int sec = 0, int ms = 0) {
    return QDateTime(QDate(y, m, d), QTime(h, min, sec, ms), Qt::UTC);
}

// Offsets are taken out to reach UTC: 02:00 at +0200 is 00:00, and 00:00 at -01:30 is 01:30. A
// bare date means midnight UTC. Impossible dates such as 30 February are refused, not rolled over.
TEST(ReleaseDatesTest, ParsesISODates) {
    struct Case {
        const char* text;
        std::optional<QDateTime> expected;
    } const cases[] = {
        {"2010-07-16T00:00:00.000Z", utc(2010, 7, 16)},
        {"2010-07-16T00:00:00Z", utc(2010, 7, 16)},
        {"  2010-07-16T13:45:10.250Z\n", utc(2010, 7, 16, 13, 45, 10, 250)},
        {"2010-07-16T02:00:00+0200", utc(2010, 7, 16)},
        {"2010-07-16T00:00:00-01:30", utc(2010, 7, 16, 1, 30)},
        {"2010-07-16", utc(2010, 7, 16)},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"2010-13-01T00:00:00Z", std::nullopt},
        {"2010-02-30T00:00:00Z", std::nullopt},
        {"2010-07-16T25:00:00Z", std::nullopt},
        {"2010-07-16 00:00:00", std::nullopt},
        {"16/07/2010", std::nullopt},
        {"2010", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<QDateTime> got = parseISODate(QString::fromUtf8(c.text));
        // Once both sides agree on having a value, a present result makes reading the expected one
        // valid.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->toMSecsSinceEpoch(), c.expected->toMSecsSinceEpoch()) << c.text;
        }
    }
}

TEST(ReleaseDatesTest, TellsWhetherATitleIsOutYet) {
    // Mid-year, so the local year is the UTC year in any time zone.
    const QDateTime now = utc(2026, 6, 15, 10, 30);
    // A date is compared with the start of the current UTC day, not the hour: at 10:30, 00:00:01
    // the same day still counts as unreleased. By year alone, a later one is unreleased, 2025 is
    // out, and the current year stays undecided.
    struct Case {
        std::optional<QString> released;
        const char* year;
        std::optional<bool> expected;
    } const cases[] = {
        {QStringLiteral("2099-01-01T00:00:00.000Z"), "", true},
        {QStringLiteral("2026-06-15T00:00:00.000Z"), "", false}, // midnight UTC today counts as out
        {QStringLiteral("2026-06-15T00:00:01Z"), "", true},
        {QStringLiteral("2026-06-14T23:59:59Z"), "2099", false},
        {std::nullopt, "2099", true},
        {std::nullopt, "2027–", true},
        {std::nullopt, "2025", false},
        {std::nullopt, "2026", std::nullopt},
        {std::nullopt, "1899", std::nullopt},
        {std::nullopt, "1900", std::nullopt},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, "20x9", std::nullopt},
        {QStringLiteral("soon"), "2099", true}, // an unreadable date falls back to the year
    };
    for (const Case& c : cases)
        EXPECT_EQ(isUnreleased(c.released, QString::fromUtf8(c.year), now), c.expected)
            << c.released.value_or(QStringLiteral("-")).toStdString() << " " << c.year;
}

} // namespace
} // namespace qm
