/*
 * Checks how a JSON listing becomes Entry values and which entry fields feed contentIdentity().
 * The first test sends one listing through parseEntries() and looks at both results, accepted
 * entries and reported problems, then at input that is refused as a whole. The second compares
 * identities of copies that differ in a single field.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Entries.h"

using namespace qm::dmnfs;

TEST(EntriesTest, ParsesEveryFieldAndSkipsOnlyBadEntries) {
    const QByteArray json = R"({"entries":[
      {"name":"Show/Season 01/E01.mkv","url":"https://h/1","size":1610612736,"mtime":1700000000,"rd_link":"https://rd/d/A",
       "resolve_url":"","local":"","hidden":true,"size_verified":true,"lazy":false,
       "alt_sources":[{"resolve_url":"https://a/1"},{"resolve_url":"https://a/2"}]},
      {"name":"Film.mkv","url":"","size":12.0,"mtime":1,"rd_link":"","resolve_url":"https://r/x","local":"",
       "hidden":false,"size_verified":true,"lazy":true},
      {"name":"../escape.mkv","url":"https://h/2","size":1},
      {"name":"/absolute.mkv","url":"https://h/2","size":1},
      {"name":"a//b.mkv","url":"https://h/2","size":1},
      {"name":"Half.mkv","url":"https://h/2","size":12.5},
      {"name":"Typed.mkv","url":"https://h/2","size":1,"hidden":"yes"},
      7
    ]})";
    const EntriesFile file = parseEntries(json);
    ASSERT_EQ(file.entries.size(), 2);
    // Eight elements less two accepted: three bad names, a fractional size, a string for a boolean
    // and the bare 7.
    EXPECT_EQ(file.problems.size(), 6);
    const Entry& e = file.entries[0];
    EXPECT_EQ(e.name, QStringLiteral("Show/Season 01/E01.mkv"));
    EXPECT_TRUE(e.hidden);
    EXPECT_FALSE(e.sizeVerified) << "the placeholder size is never a verified size";
    EXPECT_EQ(e.altSources, (QStringList{QStringLiteral("https://a/1"), QStringLiteral("https://a/2")}));
    // A whole number written as 12.0 is accepted as 12, while 12.5 is refused.
    EXPECT_EQ(file.entries[1].size, 12);
    EXPECT_TRUE(file.entries[1].lazy);
    EXPECT_TRUE(file.entries[1].sizeVerified);

    // A wrong outer shape or broken JSON throws, where a bad entry only adds a problem.
    EXPECT_THROW(parseEntries("[]"), std::runtime_error);
    EXPECT_THROW(parseEntries("{\"entries\":{}}"), std::runtime_error);
    EXPECT_THROW(parseEntries("{"), std::runtime_error);
}

TEST(EntriesTest, ContentIdentityFollowsTheReleaseNotTheLink) {
    Entry a;
    a.name = QStringLiteral("Film.mkv");
    a.url = QStringLiteral("https://1.download/x");
    a.rdLink = QStringLiteral("https://rd/d/A");
    a.mtime = 100;
    // Each copy changes one field, so a failure points at that field.
    Entry refreshed = a;
    refreshed.url = QStringLiteral("https://2.download/y");
    Entry repicked = a;
    repicked.mtime = 200;
    Entry otherSource = a;
    otherSource.rdLink = QStringLiteral("https://rd/d/B");
    EXPECT_EQ(a.contentIdentity(), refreshed.contentIdentity());
    EXPECT_NE(a.contentIdentity(), repicked.contentIdentity());
    EXPECT_NE(a.contentIdentity(), otherSource.contentIdentity());
}
