// Published collections in the films section: labels on the films, a smart collection per label, adoption
// and replacement of what Plex already holds, and retirement of what the program made and nothing claims.
#include "PlexSyncFixture.h"

namespace qm::test {
namespace {

using Reply = FakeHttpServer::Reply;

class PlexSyncCollectionsTest : public PlexSyncFixture {
  protected:
    PlexSyncCollectionsTest() { section = filmsSection(); }

    // Films 1…n in the library, on disk and indexed.
    void indexFilms(int n) {
        for (int i = 1; i <= n; ++i)
            addFilm(i);
        pms.scan(section);
    }
    // A published (materialised, not staged) collection of the given films.
    QUuid publish(const QString& name, QList<int> members, std::optional<QString> plexRatingKey = std::nullopt) {
        CatalogCollection c;
        c.id = QUuid::createUuid();
        c.name = name;
        c.source = CollectionSource::stremioCatalog(QStringLiteral("https://addon.example"), QStringLiteral("movie"),
                                                    name.toLower());
        for (int n : members)
            c.itemImdbIds.append(filmId(n));
        c.maxItems = 500;
        c.plexRatingKey = std::move(plexRatingKey);
        catalog->upsertCollection(c);
        catalog->materialiseWithoutStaging(c.id);
        return c.id;
    }
    QStringList filmsLabelled(const QString& label) {
        QStringList keys;
        for (const auto& item : pms.items(section))
            if (item.labels.contains(label)) keys.append(item.ratingKey);
        return keys;
    }
    // Labels a film in Plex as the user (or an earlier run) did.
    void label(int film, const QString& name) {
        pms.itemByFileName(filmName(film))->labels.append(name);
        pms.labelId(name);
    }
    // A smart collection over the label, made in Plex; its ratingKey.
    QString smartCollection(const QString& title) {
        const PMSClient client(pms.baseURL(), pms.token, QStringLiteral("client-1"), &clock);
        return *runTask(client.createSmartCollection(title, pms.labelId(title), section, pms.machineIdentifier));
    }
    std::optional<FakePlexServer::Collection> plexCollection(const QString& title) {
        for (const auto& c : pms.collections())
            if (c.title == title) return c;
        return std::nullopt;
    }
    QString quoted(const char* name) { return u'"' + QLatin1String(name) + u'"'; }

    QString section;
};

TEST_F(PlexSyncCollectionsTest, APublishedCollectionBecomesALabelAndASmartCollection) {
    indexFilms(120);
    QList<int> all;
    for (int n = 1; n <= 120; ++n)
        all.append(n);
    const QUuid noir = publish(QStringLiteral("Noir"), all);

    EXPECT_FALSE(pass());
    // Labels go out in batches of 50.
    const auto labelling = requests("PUT", QStringLiteral("/library/sections/%1/all").arg(section));
    ASSERT_EQ(labelling.size(), 3);
    QList<int> batch;
    for (const auto& r : labelling)
        batch.append(int(r.queryValue(QStringLiteral("id")).split(u',').size()));
    EXPECT_EQ(batch, (QList<int>{50, 50, 20}));
    EXPECT_EQ(filmsLabelled(QStringLiteral("Noir")).size(), 120);
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] labelled 120 title(s) into ") + quoted("Noir")));

    // The smart collection, made in the same pass once the label is listed, with the exact query.
    const auto created = requests("POST", QStringLiteral("/library/collections"));
    ASSERT_EQ(created.size(), 1);
    EXPECT_EQ(created[0].rawQuery,
              PMSClient::smartCollectionQuery(QStringLiteral("Noir"), pms.labelId(QStringLiteral("Noir")), section,
                                              pms.machineIdentifier, pms.token));
    const auto smart = plexCollection(QStringLiteral("Noir"));
    ASSERT_TRUE(smart);
    EXPECT_TRUE(smart->smart);
    EXPECT_EQ(catalog->collection(noir)->plexRatingKey, smart->ratingKey);
    EXPECT_TRUE(catalog->ownedGroupings().contains(QStringLiteral("Noir")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] created smart collection ") + quoted("Noir")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] reconciled 1 collection(s) in ") + films));

    // Twenty films leave the list. During the warm-up their labels stay and the pass asks for a retry.
    QStringList kept;
    for (int n = 1; n <= 100; ++n)
        kept.append(filmId(n));
    catalog->setItems(kept, noir);
    sync->warmupUntil = clock.now().addSecs(120);
    forgetRequests();
    EXPECT_TRUE(pass());
    EXPECT_EQ(filmsLabelled(QStringLiteral("Noir")).size(), 120);

    // After it, they lose the label (one request per film) and the section is scanned so Plex re-evaluates.
    clock.inner.advance(Millis(120'000));
    forgetRequests();
    lines.clear();
    EXPECT_FALSE(pass());
    EXPECT_EQ(filmsLabelled(QStringLiteral("Noir")).size(), 100);
    EXPECT_EQ(requests("PUT", QStringLiteral("/library/metadata/\\d+")).size(), 20);
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] unlabelled 20 title(s) from ") + quoted("Noir")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] requested Plex library scan for ") + films +
                               QStringLiteral(" (smart collections re-evaluate)")));
    EXPECT_TRUE(requests("POST", QStringLiteral("/library/collections")).isEmpty());
}

// Plex takes a comma in a label's removal for a separator: the label of a list whose name holds one has a
// low comma in its place, so it comes off whole when a film leaves the list.
TEST_F(PlexSyncCollectionsTest, ANameWithACommaIsALabelThatComesOffWhole) {
    indexFilms(2);
    const QUuid list = publish(QStringLiteral("Rock, Paper"), {1, 2});
    const QString label = QStringLiteral("Rock\u201A Paper");
    EXPECT_FALSE(pass());
    EXPECT_EQ(filmsLabelled(label).size(), 2);
    ASSERT_TRUE(plexCollection(QStringLiteral("Rock, Paper")));
    EXPECT_EQ(plexCollection(QStringLiteral("Rock, Paper"))->labelId, pms.labelId(label));

    catalog->setItems({filmId(1)}, list);
    EXPECT_FALSE(pass());
    EXPECT_EQ(filmsLabelled(label).size(), 1);
}

TEST_F(PlexSyncCollectionsTest, WhatPlexHoldsUnderTheNameIsAdoptedOrReplaced) {
    indexFilms(3);
    label(1, QStringLiteral("Noir"));
    const QString adopted = smartCollection(QStringLiteral("Noir"));
    const QString plain = pms.addCollection(section, QStringLiteral("Westerns"), {});
    const QUuid noir = publish(QStringLiteral("Noir"), {1});
    const QUuid westerns = publish(QStringLiteral("Westerns"), {2});
    const QUuid stale = publish(QStringLiteral("Heists"), {3}, QStringLiteral("99999"));

    EXPECT_FALSE(pass());
    EXPECT_EQ(catalog->collection(noir)->plexRatingKey, adopted);
    EXPECT_FALSE(catalog->ownedGroupings().contains(QStringLiteral("Noir")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] replaced plain collection ") + quoted("Westerns") +
                               QStringLiteral(" with a smart one")));
    const auto replacement = plexCollection(QStringLiteral("Westerns"));
    ASSERT_TRUE(replacement);
    EXPECT_TRUE(replacement->smart);
    EXPECT_NE(replacement->ratingKey, plain);
    EXPECT_EQ(catalog->collection(westerns)->plexRatingKey, replacement->ratingKey);
    const auto remade = plexCollection(QStringLiteral("Heists"));
    ASSERT_TRUE(remade);
    EXPECT_EQ(catalog->collection(stale)->plexRatingKey, remade->ratingKey);
    // One identity read served both creations.
    EXPECT_EQ(requests("GET", QStringLiteral("/")).size(), 1);

    // The adopted one is never retired, even once nothing claims it.
    catalog->dematerialise(noir);
    EXPECT_FALSE(pass());
    EXPECT_TRUE(plexCollection(QStringLiteral("Noir")));
}

TEST_F(PlexSyncCollectionsTest, OnlyWhatTheProgramMadeIsRetired) {
    indexFilms(3);
    label(1, QStringLiteral("Gone"));
    label(2, QStringLiteral("Gone"));
    label(3, QStringLiteral("Mine"));
    smartCollection(QStringLiteral("Gone"));
    smartCollection(QStringLiteral("Mine"));
    pms.addCollection(section, QStringLiteral("Favourites"), {pms.itemByFileName(filmName(3))->ratingKey});
    catalog->addOwnedGrouping(QStringLiteral("Gone"));
    // A staged collection with nothing revealed yet still claims its name.
    label(3, QStringLiteral("Staged"));
    smartCollection(QStringLiteral("Staged"));
    catalog->addOwnedGrouping(QStringLiteral("Staged"));
    const QUuid staged = publish(QStringLiteral("Staged"), {9});
    catalog->stage(staged);
    // Another section of the user's own, on a folder of its own.
    const QString home = pms.addSection(QStringLiteral("movie"), QStringLiteral("Home"), {data + QStringLiteral("/home")});
    const QString homeItem = pms.addItem(home, data + QStringLiteral("/home/Birthday.mkv"));

    sync->warmupUntil = clock.now().addSecs(120);
    EXPECT_FALSE(pass());
    EXPECT_EQ(pms.collections().size(), 4);

    clock.inner.advance(Millis(120'000));
    lines.clear();
    EXPECT_FALSE(pass());
    EXPECT_FALSE(plexCollection(QStringLiteral("Gone")));
    EXPECT_TRUE(filmsLabelled(QStringLiteral("Gone")).isEmpty());
    EXPECT_FALSE(catalog->ownedGroupings().contains(QStringLiteral("Gone")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] retired orphaned collection ") + quoted("Gone") +
                               QStringLiteral(" \u2014 nothing here claims it")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] stripped ") + quoted("Gone") + QStringLiteral(" from 2 title(s)")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] reconciled 1 collection(s) in ") + films));
    // The user's own collections, labels and items stay as they were.
    EXPECT_TRUE(plexCollection(QStringLiteral("Mine")));
    EXPECT_TRUE(plexCollection(QStringLiteral("Favourites")));
    EXPECT_TRUE(plexCollection(QStringLiteral("Staged")));
    EXPECT_EQ(filmsLabelled(QStringLiteral("Mine")).size(), 1);
    EXPECT_EQ(filmsLabelled(QStringLiteral("Staged")).size(), 1);
    EXPECT_NE(pms.item(homeItem), nullptr);
    for (const auto& r : pms.server().requests())
        EXPECT_FALSE(r.path.startsWith(QStringLiteral("/library/sections/") + home)) << r.path.toStdString();
}

TEST_F(PlexSyncCollectionsTest, FailuresAreLoggedAndRetried) {
    indexFilms(2);
    publish(QStringLiteral("Noir"), {1, 2});
    pms.script("PUT", QStringLiteral("/library/sections/%1/all").arg(section), Reply::withStatus(500));
    EXPECT_TRUE(pass());
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] labelling into ") + quoted("Noir") +
                               QStringLiteral(" failed (will retry): PMS returned HTTP 500")));
    EXPECT_TRUE(pms.collections().isEmpty()); // no label yet, so no smart collection either

    pms.script("GET", QStringLiteral("/"), Reply::withStatus(503));
    EXPECT_TRUE(pass()); // labelled now, but the server identity did not come
    EXPECT_EQ(filmsLabelled(QStringLiteral("Noir")).size(), 2);
    EXPECT_TRUE(pms.collections().isEmpty());

    EXPECT_FALSE(pass());
    EXPECT_EQ(pms.collections().size(), 1);
}

// The smart collection's filter names the server. Without a machine identifier at the root it comes from
// /identity; a server that names none anywhere gets no collection the server would refuse, and that is
// said once, not at every pass.
TEST_F(PlexSyncCollectionsTest, ASmartCollectionNeedsTheServersMachineIdentifier) {
    indexFilms(1);
    publish(QStringLiteral("Noir"), {1});
    pms.rootNamesMachine = false;
    pms.script("GET", QStringLiteral("/identity"), Reply::json(R"({"MediaContainer":{"size":0}})"), 2);
    const QString unnamed = QStringLiteral(
        "[sync] the server names no machine identifier \u2014 no smart collection can be made on it");
    EXPECT_FALSE(pass());
    EXPECT_FALSE(pass());
    EXPECT_TRUE(requests("POST", QStringLiteral("/library/collections")).isEmpty());
    EXPECT_EQ(lines.count(unnamed), 1);

    EXPECT_FALSE(pass());
    const auto created = requests("POST", QStringLiteral("/library/collections"));
    ASSERT_EQ(created.size(), 1);
    EXPECT_EQ(created[0].rawQuery,
              PMSClient::smartCollectionQuery(QStringLiteral("Noir"), pms.labelId(QStringLiteral("Noir")),
                                              section, pms.machineIdentifier, pms.token));
    EXPECT_TRUE(plexCollection(QStringLiteral("Noir")));
}

// A server that leaves "smart" out of its collection list: the sync knows its own collection by the rating
// key it recorded, so later passes neither delete nor make it again.
TEST_F(PlexSyncCollectionsTest, ItsOwnCollectionIsKnownByTheRatingKeyItRecorded) {
    indexFilms(1);
    const QUuid noir = publish(QStringLiteral("Noir"), {1});
    pms.listsSmartMark = false;
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(pass());
    EXPECT_EQ(requests("POST", QStringLiteral("/library/collections")).size(), 1);
    EXPECT_TRUE(requests("DELETE", QStringLiteral("/library/collections/.*")).isEmpty());
    ASSERT_EQ(pms.collections().size(), 1);
    EXPECT_EQ(catalog->collection(noir)->plexRatingKey, pms.collections().front().ratingKey);
}

// The section's collection list fails (500) or answers with a body that does not decode (200): that pass
// makes and removes nothing from it, and the next, with a good answer, makes only what is missing.
class UnreadableCollectionList : public PlexSyncCollectionsTest, public ::testing::WithParamInterface<int> {};

TEST_P(UnreadableCollectionList, NothingIsMadeAgainFromIt) {
    indexFilms(2);
    label(1, QStringLiteral("Noir"));
    publish(QStringLiteral("Noir"), {1}, smartCollection(QStringLiteral("Noir")));
    publish(QStringLiteral("Westerns"), {2});
    forgetRequests();
    pms.script("GET", QStringLiteral("/library/sections/%1/collections").arg(section),
               Reply::withStatus(GetParam(), "<html>busy</html>"));

    EXPECT_TRUE(pass());
    EXPECT_TRUE(requests("POST", QStringLiteral("/library/collections")).isEmpty());
    EXPECT_TRUE(requests("DELETE", QStringLiteral(".*")).isEmpty());
    const QString failed = QStringLiteral("[sync] listing collections failed (will retry): ");
    EXPECT_EQ(
        std::count_if(lines.cbegin(), lines.cend(), [&](const QString& l) { return l.startsWith(failed); }),
        1);

    EXPECT_FALSE(pass());
    EXPECT_EQ(requests("POST", QStringLiteral("/library/collections")).size(), 1);
    EXPECT_EQ(pms.collections().size(), 2);
    EXPECT_TRUE(plexCollection(QStringLiteral("Westerns")));
}

INSTANTIATE_TEST_SUITE_P(FailedOrUndecodable, UnreadableCollectionList, ::testing::Values(500, 200));

} // namespace
} // namespace qm::test
