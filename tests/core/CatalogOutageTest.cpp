#include <gtest/gtest.h>

#include "core/ActivityLog.h"
#include "core/CatalogOutage.h"

namespace qm::test {
namespace {

using Kind = ActivityLog::Event::Kind;

// Every load that fails while the catalog is out of reach says nothing more than the first: one entry
// when the spell starts, with the cause its requests met, and one when a load is answered again.
TEST(CatalogOutageTest, OneEntryWhenAnOutageStartsNamingItsCauseAndOneWhenItEnds) {
    VirtualClock clock;
    ActivityLog log(std::nullopt, clock);
    CatalogOutage outage(log);
    outage.answered(); // nothing was out
    EXPECT_TRUE(log.events().isEmpty());

    const CatalogTrouble refused{
        CatalogTrouble::Kind::unreachable,
        QStringLiteral("Could not reach catalog.example: Host catalog.example not found")};
    outage.failed(refused);
    outage.failed(
        CatalogTrouble{CatalogTrouble::Kind::timedOut, QStringLiteral("catalog.example took too long")});
    EXPECT_TRUE(outage.underWay());
    outage.answered();
    outage.answered();
    EXPECT_FALSE(outage.underWay());
    outage.failed(CatalogTrouble{CatalogTrouble::Kind::serverError, {}});

    ASSERT_EQ(log.events().size(), 3);
    EXPECT_EQ(log.events()[0].kind, Kind::Warning);
    EXPECT_EQ(log.events()[0].title, QStringLiteral("Can’t reach the catalog service"));
    EXPECT_EQ(log.events()[0].detail, refused.reason);
    EXPECT_EQ(log.events()[1].kind, Kind::Finished);
    EXPECT_EQ(log.events()[1].title, QStringLiteral("The catalog service answers again"));
    EXPECT_EQ(log.events()[2].title, QStringLiteral("The catalog service has a problem"));
    EXPECT_FALSE(log.events()[2].detail);
}

} // namespace
} // namespace qm::test
