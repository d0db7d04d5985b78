// Taking a collection out of Plex at once, and opening a title in the web app, against the fake server.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "PlexTestData.h"
#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "core/LogFile.h"
#include "plex/PlexEndpoints.h"
#include "plex/PlexQuickActions.h"

namespace qm::test {
namespace {

using Reply = FakeHttpServer::Reply;

// Runs both actions against the fake server with real settings, secrets and library stores kept in
// a temporary folder. The helpers wait for each action to finish, so a test can check the server's
// collections, labels and request list straight after the call.
class PlexQuickActionsTest : public ::testing::Test, public PlexServerFixture {
  protected:
    // The members are built before this body runs, so `config` can already take the fake server's
    // address and token. The web app address isn't held by the fixture, so the destructor has to
    // put it back.
    PlexQuickActionsTest() {
        plexEndpoints::setWebApp(QStringLiteral("https://app.example"));
        config.setPmsURLString(pms.baseURL().toString());
        config.setToken(pms.token);
        // The films section has to be added first: the tests below address it by the literal key 1
        // in their request paths.
        films = pms.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"),
                               {libraryFolderPath(LibraryKind::movie)});
        series = pms.addSection(QStringLiteral("show"), QStringLiteral("Quillmoor TV"),
                                {libraryFolderPath(LibraryKind::tv)});
    }
    // Without the reset the example address would outlive the fixture, and the PlexWebLink test,
    // which has no fixture and expects the default one, would fail when run in the same process.
    ~PlexQuickActionsTest() override { plexEndpoints::resetToDefaults(); }

    // Indexes a file directly under the films folder and returns its ratingKey. The labels are set
    // on the fake's item itself, so no labelling request is recorded.
    QString film(const QString& file, const QStringList& labels = {}) {
        const QString rk = pms.addItem(films, libraryFolderPath(LibraryKind::movie) + u'/' + file);
        pms.item(rk)->labels = labels;
        return rk;
    }
    // Waits for pending lines first, or a check could read the file before they arrive. A file
    // that can't be opened reads as empty text.
    QString logText() {
        LogFile::shared().waitUntilWritten();
        QFile f(LogFile::shared().fileURL());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // With no ratingKey the collection is looked up by its title; with one, that key is the one
    // deleted.
    void retire(const QString& name, std::optional<QString> ratingKey = std::nullopt) {
        runTask(retireCollectionNow(name, std::move(ratingKey), config, &clock));
    }
    // The callback writes to a local by reference, so the task must be joined before this returns.
    // A result of nullopt means the callback was never called.
    std::optional<QUrl> open(const QString& imdbId, bool isShow) {
        std::optional<QUrl> opened;
        const TaskHandle task = openInPlex(
            imdbId, isShow, config, library, [&](const QUrl& u) { opened = u; }, &clock);
        runTask(task.join());
        return opened;
    }

    // Must stay the first member: the stores below build their paths from it, and members are
    // destroyed in reverse order, so the folder outlives them.
    QTemporaryDir tmp;
    std::shared_ptr<DefaultsStore> defaults =
        std::make_shared<DefaultsStore>(tmp.path() + QStringLiteral("/settings.json"));
    SecretStore secrets{nullptr, tmp.path() + QStringLiteral("/secrets.json")};
    AppConfig config{defaults, secrets};
    LibraryStore library{tmp.path() + QStringLiteral("/library.json"), clock};
    QString films;
    QString series;
};

TEST_F(PlexQuickActionsTest, RetiringDeletesTheCollectionAndTakesTheLabelOff) {
    const QString a = film(QStringLiteral("A.mkv"), {QStringLiteral("Noir"), QStringLiteral("Other")});
    const QString b = film(QStringLiteral("B.mkv"), {QStringLiteral("Noir")});
    film(QStringLiteral("C.mkv"), {QStringLiteral("Other")});
    // Added before the smart collection of the same title, which makes it the first match when no
    // ratingKey is given.
    const QString plain = pms.addCollection(films, QStringLiteral("Noir"), {a});
    runTask(client.createSmartCollection(QStringLiteral("Noir"), pms.labelId(QStringLiteral("Noir")), films,
                                         pms.machineIdentifier));

    // Without a recorded ratingKey, the first collection of that title goes: here the plain one.
    retire(QStringLiteral("Noir"));
    // One of the two collections is left, and it must be the smart one. The assertion also guards
    // the index on the next line.
    ASSERT_EQ(pms.collections().size(), 1);
    EXPECT_NE(pms.collections()[0].ratingKey, plain);
    EXPECT_EQ(pms.item(a)->labels, QStringList{QStringLiteral("Other")});
    EXPECT_TRUE(pms.item(b)->labels.isEmpty());

    // A recorded ratingKey that is gone already: the deletion fails quietly and the labels still go.
    pms.item(a)->labels.append(QStringLiteral("Noir"));
    retire(QStringLiteral("Noir"), QStringLiteral("999999"));
    EXPECT_EQ(pms.item(a)->labels, QStringList{QStringLiteral("Other")});
    retire(QStringLiteral("Noir"), pms.collections()[0].ratingKey);
    EXPECT_TRUE(pms.collections().isEmpty());
    // Neither a successful retirement nor a ratingKey that is already gone writes a line with the
    // collection's name.
    EXPECT_FALSE(logText().contains(QStringLiteral("Noir")));
}

TEST_F(PlexQuickActionsTest, RetiringStopsAtTheFirstFailureWithOneLogLine) {
    film(QStringLiteral("A.mkv"), {QStringLiteral("Westerns")});
    // The label list is what fails here, so the retirement can't learn the label's id and must end
    // before it looks for films.
    pms.script("GET", QStringLiteral("/library/sections/1/label"), Reply::withStatus(500));
    retire(QStringLiteral("Westerns"));
    EXPECT_TRUE(logText().contains(QStringLiteral(
        "[plex] couldn't retire \u201cWesterns\u201d now (the reconcile will): PMS returned HTTP 500")));
    EXPECT_TRUE(pms.server().requestsTo(QStringLiteral("/library/sections/1/all")).isEmpty());

    // A label no film carries: the collection goes and nothing else is asked.
    pms.addCollection(films, QStringLiteral("Empty"), {});
    pms.server().clearRequests();
    retire(QStringLiteral("Empty"));
    EXPECT_TRUE(pms.collections().isEmpty());
    EXPECT_TRUE(pms.server().requestsTo(QStringLiteral("/library/sections/1/all")).isEmpty());

    // No token: not a single request.
    config.setToken(QString());
    pms.server().clearRequests();
    retire(QStringLiteral("Westerns"));
    EXPECT_EQ(pms.server().requestCount(), 0);
}

TEST_F(PlexQuickActionsTest, OpeningFindsTheIndexedFileAndOpensItsDetailsPage) {
    const QString name = QStringLiteral("Alpha (2019) {imdb-tt0000001}/Alpha (2019) {imdb-tt0000001}.mkv");
    // Only the name is filled in, so the id tt0000001 can be found nowhere but in the tag inside
    // it.
    library.upsert(LibraryTitle{.name = name});
    // The library's name has a folder in front, while Plex gets the bare file name under the
    // section folder. The link is still found, so the match goes by the last path component.
    const QString rk = film(PMSClient::lastPathComponent(name));
    EXPECT_EQ(open(QStringLiteral("tt0000001"), false),
              QUrl(QStringLiteral("https://app.example/desktop/#!/server/") + pms.machineIdentifier +
                   QStringLiteral("/details?key=%2Flibrary%2Fmetadata%2F") + rk));

    // Nothing opens for a title the library lacks, a server without an identifier or without a token.
    EXPECT_EQ(open(QStringLiteral("tt9999999"), false), std::nullopt);
    // Both replies have to lack the identifier: when the root names no machine, the identity
    // lookup goes on to /identity, which would otherwise supply it.
    pms.script("GET", QStringLiteral("/"), Reply::json(R"({"MediaContainer":{"size":0}})"));
    pms.script("GET", QStringLiteral("/identity"), Reply::json(R"({"MediaContainer":{"size":0}})"));
    EXPECT_EQ(open(QStringLiteral("tt0000001"), false), std::nullopt);
    config.setToken(QString());
    pms.server().clearRequests();
    EXPECT_EQ(open(QStringLiteral("tt0000001"), false), std::nullopt);
    EXPECT_EQ(pms.server().requestCount(), 0);
}

TEST_F(PlexQuickActionsTest, ASeriesOpensAtItsFirstStoredEpisodeOnly) {
    const QString show = QStringLiteral("Signals (2020) {imdb-tt0000009}/Season 01/");
    library.upsert(LibraryTitle{.name = show + QStringLiteral("Signals - S01E01.mkv"),
                                .seriesImdbId = QStringLiteral("tt0000009"),
                                .season = 1,
                                .episode = 1});
    library.upsert(LibraryTitle{.name = show + QStringLiteral("Signals - S01E02.mkv"),
                                .seriesImdbId = QStringLiteral("tt0000009"),
                                .season = 1,
                                .episode = 2});
    // Plex knows only episode 2 while the library holds both. Opening must not fall back to it.
    pms.addItem(series,
                libraryFolderPath(LibraryKind::tv) + u'/' + show + QStringLiteral("Signals - S01E02.mkv"));
    EXPECT_EQ(open(QStringLiteral("tt0000009"), true), std::nullopt); // the first episode is not indexed yet

    // Once episode 1 is indexed too, the same call gives a link, and its key is that of episode 1
    // although episode 2 was added to Plex earlier.
    const QString first = pms.addItem(series, libraryFolderPath(LibraryKind::tv) + u'/' + show +
                                                  QStringLiteral("Signals - S01E01.mkv"));
    const auto link = open(QStringLiteral("tt0000009"), true);
    ASSERT_TRUE(link.has_value());
    EXPECT_TRUE(link->toString().endsWith(QStringLiteral("%2Flibrary%2Fmetadata%2F") + first));
}

TEST(PlexWebLink, TheItemKeyTravelsEscapedInsideTheFragment) {
    // A raw & would end the key parameter early, so ? becomes %3F and & becomes %26. The
    // comparison uses the fully encoded form to keep those escapes visible.
    EXPECT_EQ(
        plexWebLink(QStringLiteral("abc"), QStringLiteral("4521?x&y"))->toString(QUrl::FullyEncoded),
        QStringLiteral(
            "https://app.plex.tv/desktop/#!/server/abc/details?key=%2Flibrary%2Fmetadata%2F4521%3Fx%26y"));
    // An em dash is what the identity lookup reports for an unnamed machine, so it gives no link,
    // just like an empty identifier.
    EXPECT_EQ(plexWebLink(QStringLiteral("\u2014"), QStringLiteral("1")), std::nullopt);
    EXPECT_EQ(plexWebLink(QString(), QStringLiteral("1")), std::nullopt);
}

} // namespace
} // namespace qm::test
