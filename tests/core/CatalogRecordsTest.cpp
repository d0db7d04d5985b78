/*
 * Checks how catalog records are read from JSON and written back, and when a collection is due for
 * a refresh. Records take two ways in: fromJson on a parsed object, and decodeList or decodeMap
 * straight from a file's bytes. Both must accept the same values and report the same faults, the
 * second with the place in the file in front. Missing optional fields take defaults on reading,
 * and the round trips compare whole records so that a lost field shows up.
 */
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <limits>

#include "core/CatalogCollection.h"
#include "core/CatalogMeta.h"
#include "core/CatalogRecordError.h"
#include "core/JsonWriter.h"
#include "platform/StoreDate.h"

namespace qm {
namespace {

// Malformed text yields an empty object and no error, so a typing mistake in a test's JSON shows
// up later as a missing key.
QJsonObject parse(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Holds just the keys the tests treat as required. The id is in lower case and tt2 is pinned
// twice, to show that reading accepts the one and collapses the other into a set.
const char* kMinimal = R"({"id":"6f1c2a5e-0b7d-4a59-9d0e-2b1f3c4d5e6f","name":"Top",
    "source":{"kind":"manual"},"itemImdbIds":["tt1","tt2"],"pinnedImdbIds":["tt2","tt2"]})";

TEST(CatalogCollectionJson, MinimalRecordTakesDefaultsAndWritesThemBack) {
    const auto c = CatalogCollection::fromJson(parse(kMinimal));
    EXPECT_EQ(c.id, QUuid(QStringLiteral("{6F1C2A5E-0B7D-4A59-9D0E-2B1F3C4D5E6F}")));
    EXPECT_EQ(c.source, CollectionSource::manual());
    EXPECT_EQ(c.itemImdbIds, (QStringList{QStringLiteral("tt1"), QStringLiteral("tt2")}));
    EXPECT_EQ(c.pinnedImdbIds, QSet<QString>{QStringLiteral("tt2")});
    EXPECT_FALSE(c.lastSyncedAt || c.lastChangedAt || c.lastPublishedAt || c.plexRatingKey);
    EXPECT_FALSE(c.resolvePaused);
    EXPECT_EQ(c.maxItems, 40);
    EXPECT_EQ(c.refreshInterval, CatalogRefreshInterval::sixHours);

    const QJsonObject written = c.toJson();
    // Written in upper case without braces, whatever the case it was read in.
    EXPECT_EQ(written.value(QStringLiteral("id")).toString(),
              QStringLiteral("6F1C2A5E-0B7D-4A59-9D0E-2B1F3C4D5E6F"));
    // Defaults are written out in full, while the absent dates and the Plex key are left out and
    // not written as null. The interval is stored as its number of hours, 6.
    EXPECT_EQ(written.value(QStringLiteral("resolvePaused")), QJsonValue(false));
    EXPECT_EQ(written.value(QStringLiteral("maxItems")), QJsonValue(40));
    EXPECT_EQ(written.value(QStringLiteral("refreshInterval")), QJsonValue(6));
    for (const char* key : {"lastSyncedAt", "lastChangedAt", "lastPublishedAt", "plexRatingKey"})
        EXPECT_FALSE(written.contains(QLatin1String(key))) << key;
    EXPECT_EQ(CatalogCollection::fromJson(written), c);
}

TEST(CatalogCollectionJson, FullRecordRoundTrips) {
    CatalogCollection c;
    // A random id, so the comparisons must rest on what was written and not on a fixed text.
    c.id = QUuid::createUuid();
    c.name = QStringLiteral("Drama");
    c.source =
        CollectionSource::stremioCatalog(QStringLiteral("https://addon.example/x"), QStringLiteral("movie"),
                                         QStringLiteral("top"), QStringLiteral("Drama"));
    c.itemImdbIds = {QStringLiteral("tt3"), QStringLiteral("tt1")};
    c.pinnedImdbIds = {QStringLiteral("tt1")};
    // The half second has an exact binary form, so it can be compared as text below; a writer that
    // rounds to whole seconds would fail there.
    c.lastSyncedAt = fromStoreDate(738000000.5);
    c.lastChangedAt = fromStoreDate(738000001);
    c.lastPublishedAt = fromStoreDate(1);
    c.resolvePaused = true;
    c.maxItems = 7;
    c.refreshInterval = CatalogRefreshInterval::twelveHours;
    c.plexRatingKey = QStringLiteral("123");
    // Goes through real bytes, because comparing the QJsonObject alone would miss what is lost
    // when numbers become text.
    const QByteArray bytes = QJsonDocument(c.toJson()).toJson(QJsonDocument::Compact);
    EXPECT_TRUE(bytes.contains("\"lastSyncedAt\":738000000.5")) << bytes.constData();
    EXPECT_EQ(CatalogCollection::fromJson(QJsonDocument::fromJson(bytes).object()), c);

    // Caps at both ends of the 64-bit range read back exactly from the file's text.
    for (const qint64 cap : {std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min()}) {
        auto capped = c;
        capped.maxItems = cap;
        const QByteArray text = QJsonDocument(capped.toJson()).toJson(QJsonDocument::Compact);
        EXPECT_TRUE(text.contains("\"maxItems\":" + QByteArray::number(cap))) << text.constData();
        EXPECT_EQ(CatalogCollection::fromJson(QJsonDocument::fromJson(text).object()).maxItems, cap);
    }

    auto other = c;
    // Clearing a single optional date must change both equality and hash, which shows that this
    // field takes part in each.
    other.lastPublishedAt.reset();
    EXPECT_NE(other, c);
    EXPECT_NE(qHash(other), qHash(c));
}

TEST(CatalogCollectionJson, NullsTakeDefaults) {
    auto o = parse(kMinimal);
    // An explicit null counts as a missing key for these optional fields: the cap becomes 40, the
    // interval six hours, and the date stays unset.
    o.insert(QStringLiteral("maxItems"), QJsonValue::Null);
    o.insert(QStringLiteral("refreshInterval"), QJsonValue::Null);
    o.insert(QStringLiteral("lastSyncedAt"), QJsonValue::Null);
    const auto c = CatalogCollection::fromJson(o);
    EXPECT_EQ(c.maxItems, 40);
    EXPECT_EQ(c.refreshInterval, CatalogRefreshInterval::sixHours);
    EXPECT_FALSE(c.lastSyncedAt);
}

TEST(CatalogCollectionJson, BadRecordsFail) {
    struct Case {
        const char* what;
        const char* key;
        QJsonValue value; // Undefined removes the key
    };
    // Each row breaks one key of the minimal record. 1e300 is a valid number but no possible date,
    // and 9223372036854775808.0 is 2 to the power of 63, one more than a qint64 can hold. These
    // must be refused, not wrapped or cut to fit.
    const Case cases[] = {
        {"no pins", "pinnedImdbIds", QJsonValue(QJsonValue::Undefined)},
        {"no id", "id", QJsonValue(QJsonValue::Undefined)},
        {"interval 3", "refreshInterval", QJsonValue(3)},
        {"fractional cap", "maxItems", QJsonValue(12.5)},
        {"number as member", "itemImdbIds", QJsonArray{QStringLiteral("tt1"), 5}},
        {"bad uuid", "id", QJsonValue(QStringLiteral("nope"))},
        {"date as text", "lastChangedAt", QJsonValue(QStringLiteral("2026-01-01"))},
        {"date past the range", "lastChangedAt", QJsonValue(1e300)},
        {"date before the range", "lastSyncedAt", QJsonValue(-1e300)},
        {"cap past 64 bits", "maxItems", QJsonValue(9223372036854775808.0)},
    };
    for (const auto& tc : cases) {
        auto o = parse(kMinimal);
        if (tc.value.isUndefined())
            o.remove(QLatin1String(tc.key));
        else
            o.insert(QLatin1String(tc.key), tc.value);
        // Stays empty if nothing is thrown. An empty text does not start with the key, so a record
        // accepted by mistake fails the check below.
        QString fault;
        try {
            CatalogCollection::fromJson(o);
        } catch (const CatalogRecordError& e) {
            fault = e.description();
        }
        EXPECT_TRUE(fault.startsWith(QLatin1String(tc.key))) << tc.what << ": " << fault.toStdString();
        // collections.json is read on demand: the record fails there in the same words, under its index.
        try {
            // Reads the same record from bytes, the way the file is read, so the two readers can't
            // drift apart in what they refuse.
            CatalogCollection::decodeList(QJsonDocument(QJsonArray{o}).toJson());
            // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test at the
            // first one.
            ADD_FAILURE() << tc.what;
        } catch (const CatalogRecordError& e) {
            // For the row "no id", both texts begin at "id", and the list version puts "[0]."
            // before it.
            EXPECT_EQ(e.description(), QStringLiteral("[0].") + fault) << tc.what;
        }
    }
    auto o = parse(kMinimal);
    // The accepted side of the limits: 12.0 is a whole number and reads as 12, unlike 12.5 above.
    // An upper-case id is fine, and an unknown key is ignored.
    o.insert(QStringLiteral("maxItems"), 12.0);
    o.insert(QStringLiteral("id"), QStringLiteral("6f1c2a5e-0b7d-4a59-9d0e-2b1f3c4d5e6f").toUpper());
    o.insert(QStringLiteral("unknown"), 1);
    EXPECT_EQ(CatalogCollection::fromJson(o).maxItems, 12);
}

TEST(CollectionSourceJson, KindsAndPayload) {
    // A payload that does not belong to the kind is ignored: the genre is dropped, and the result
    // equals a plain watchlist.
    EXPECT_EQ(CollectionSource::fromJson(parse(R"({"kind":"watchlist","genre":"Drama"})")),
              CollectionSource::watchlist());
    try {
        // Kinds are matched with their exact case, and an unknown one is an error, not a fallback
        // to some default kind.
        CollectionSource::fromJson(parse(R"({"kind":"Watchlist"})"));
        FAIL() << "capital W accepted";
    } catch (const CatalogRecordError& e) {
        EXPECT_EQ(e.reason(), QStringLiteral("Unknown kind"));
        EXPECT_TRUE(e.key().endsWith(QStringLiteral("kind")));
    }
    // A catalog source needs its id as well as the base address and type; here the id is missing.
    EXPECT_THROW(CollectionSource::fromJson(parse(R"({"kind":"stremioCatalog","addonBaseURL":"https://a",
        "type":"movie"})")),
                 CatalogRecordError);
    EXPECT_THROW(CollectionSource::fromJson(parse(R"({"genre":"x"})")), CatalogRecordError);

    const auto noGenre = CollectionSource::stremioCatalog(QStringLiteral("https://a"),
                                                          QStringLiteral("movie"), QStringLiteral("top"));
    EXPECT_FALSE(noGenre.toJson().contains(QStringLiteral("genre")));
    EXPECT_EQ(CollectionSource::library().toJson(), parse(R"({"kind":"library"})"));
    auto emptyGenre = noGenre;
    // An empty genre is a value, and no genre is nullopt. The two must stay apart through equality
    // and JSON, so the empty one is written while the missing one is left out.
    emptyGenre.genre = QString();
    EXPECT_NE(emptyGenre, noGenre);
    EXPECT_EQ(CollectionSource::fromJson(emptyGenre.toJson()), emptyGenre);
}

TEST(CatalogCollection, IsDueForSync) {
    // The time is passed in, so each limit can be tested to the second without waiting.
    const QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC);
    const auto catalog = [](const char* base, CatalogRefreshInterval interval) {
        CatalogCollection c;
        c.source = CollectionSource::stremioCatalog(QLatin1String(base), QStringLiteral("movie"),
                                                    QStringLiteral("top"));
        c.refreshInterval = interval;
        return c;
    };
    const auto withSource = [](CollectionSource s) {
        CatalogCollection c;
        c.source = s;
        return c;
    };
    struct Case {
        const char* what;
        CatalogCollection collection;
        std::optional<qint64> syncedSecondsAgo;
        bool due;
    };
    const auto hourly = catalog("https://addon.example", CatalogRefreshInterval::oneHour);
    const auto twelve = catalog("https://addon.example", CatalogRefreshInterval::twelveHours);
    // A base that is not an address can't be fetched, so the collection is not due, even if it was
    // never synced or the last sync is long ago.
    const auto broken = catalog("not a url", CatalogRefreshInterval::oneHour);
    // The limits are inclusive: a watchlist is due at 15 seconds, an hourly catalog at 3600 and a
    // twelve-hour one at 43200, each with the second before as its counterpart. Never synced means
    // due at once for sources that can be fetched. Library and manual collections have nothing to
    // fetch, so they are not due at all.
    const Case cases[] = {
        {"watchlist 14 s", withSource(CollectionSource::watchlist()), 14, false},
        {"watchlist 15 s", withSource(CollectionSource::watchlist()), 15, true},
        {"watchlist never", withSource(CollectionSource::watchlist()), std::nullopt, true},
        {"catalog never", hourly, std::nullopt, true},
        {"catalog in the future", hourly, -10, false},
        {"hourly 3599 s", hourly, 3599, false},
        {"hourly 3600 s", hourly, 3600, true},
        {"twelve 43199 s", twelve, 43199, false},
        {"twelve 43200 s", twelve, 43200, true},
        {"bad base never synced", broken, std::nullopt, false},
        {"bad base long ago", broken, 1000000, false},
        {"empty base", catalog("", CatalogRefreshInterval::oneHour), std::nullopt, false},
        {"library", withSource(CollectionSource::library()), std::nullopt, false},
        {"manual", withSource(CollectionSource::manual()), 1000000, false},
    };
    // Copied by value, because the sync time is set on the case and the table is const.
    for (auto tc : cases) {
        // Negating the age puts 14 at 14 seconds before now, and -10 at 10 seconds after it. A
        // sync time in the future is therefore not due, as after the clock was set back.
        if (tc.syncedSecondsAgo) tc.collection.lastSyncedAt = now.addSecs(-*tc.syncedSecondsAgo);
        EXPECT_EQ(tc.collection.isDueForSync(now), tc.due) << tc.what;
    }
}

TEST(CollectionSource, Title) {
    const auto catalog = [](const char* type, const char* id, std::optional<QString> genre = std::nullopt) {
        return CollectionSource::stremioCatalog(QStringLiteral("https://a"), QLatin1String(type),
                                                QLatin1String(id), genre);
    };
    struct Case {
        CollectionSource source;
        QString title;
    };
    // Only the exact type "series" gives the wording for shows; an empty type and "Series" both
    // read as movies. A genre is added after a middle dot. An id without a title of its own is
    // shown with each word capitalised, so "tOP piCKS" becomes "Top Picks".
    const Case cases[] = {
        {CollectionSource::library(), QStringLiteral("All titles")},
        {CollectionSource::manual(), QStringLiteral("Manual")},
        {CollectionSource::watchlist(), QStringLiteral("Plex Watchlist")},
        {catalog("series", "top"), QStringLiteral("Popular shows")},
        {catalog("", "top"), QStringLiteral("Popular movies")},
        {catalog("Series", "top"), QStringLiteral("Popular movies")},
        {catalog("movie", "year", QStringLiteral("Drama")), QStringLiteral("New releases \u00B7 Drama")},
        {catalog("series", "year"), QStringLiteral("New shows")},
        {catalog("movie", "imdbRating"), QStringLiteral("Top rated")},
        {catalog("movie", "trending"), QStringLiteral("Trending")},
        {catalog("movie", "tOP piCKS"), QStringLiteral("Top Picks")},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(collectionSourceTitle(tc.source), tc.title);
}

TEST(CatalogMetaJson, RequiredAndOptionalFields) {
    // The null media type reads as absent, and the next check shows that it is not written back as
    // null.
    const auto m = CatalogMeta::fromJson(parse(R"({"id":"tt1","name":"A","year":"2020","mediaType":null})"));
    EXPECT_EQ(m.year, QStringLiteral("2020"));
    EXPECT_FALSE(m.mediaType || m.posterURL || m.released || m.onlyInCinemasAt);
    EXPECT_EQ(m.toJson(), parse(R"({"id":"tt1","name":"A","year":"2020"})"));
    // The year is required even though it is a text that may be empty, as in the full record
    // below.
    EXPECT_THROW(CatalogMeta::fromJson(parse(R"({"id":"tt1","name":"A"})")), CatalogRecordError);

    // The values follow the order of the fields in CatalogMeta. Several neighbours are texts, so
    // moving a field there would still compile and put values in the wrong place here.
    CatalogMeta full{QStringLiteral("tt2"),
                     QStringLiteral("B"),
                     QString(),
                     QStringLiteral("https://p/x.jpg"),
                     QStringLiteral("2026-05-01"),
                     QStringLiteral("series"),
                     fromStoreDate(800000000)};
    EXPECT_EQ(CatalogMeta::fromJson(full.toJson()), full);
    // Dropping the one date must break equality, which shows that the round trip above really
    // compared it.
    auto other = full;
    other.onlyInCinemasAt.reset();
    EXPECT_NE(other, full);
}

// collections.json and catalog-meta.json are read on demand: large files read whole, and a value of the
// wrong kind fails the file in the catalog's words, naming the place.
TEST(CatalogFiles, LargeFilesReadWholeAndWrongKindsFail) {
    CatalogCollection large = CatalogCollection::fromJson(parse(kMinimal));
    // Starts from the minimal record and replaces its two members with 200,000, so the size comes
    // from a single array inside one record.
    large.itemImdbIds.clear();
    for (int i = 0; i < 200'000; ++i)
        large.itemImdbIds.append(QStringLiteral("tt%1").arg(i));
    json::Writer w;
    w.beginArray();
    large.write(w);
    // Written twice so that the reader must end the first large record at the right place;
    // comparing the last one proves that it did.
    large.write(w);
    w.endArray();
    const QList<CatalogCollection> collections = CatalogCollection::decodeList(w.take());
    ASSERT_EQ(collections.size(), 2);
    EXPECT_EQ(collections.last(), large);

    QJsonObject metas;
    for (int i = 0; i < 50'000; ++i) {
        const QString id = QStringLiteral("tt%1").arg(i);
        CatalogMeta meta;
        meta.id = id;
        meta.name = QStringLiteral("T");
        meta.year = QStringLiteral("2020");
        // Each id is different, so no entry replaces another and the size after decoding must
        // match the loop's count exactly.
        metas.insert(id, meta.toJson());
    }
    EXPECT_EQ(CatalogMeta::decodeMap(QJsonDocument(metas).toJson()).size(), 50'000);

    // Returns the error's text, or an empty one if decoding succeeds, so an input accepted by
    // mistake fails the comparison. The decoder is a parameter because lists and maps are checked
    // alike.
    const auto fault = [](auto decode, const char* text) {
        try {
            decode(QByteArray(text));
        } catch (const json::JsonError& e) {
            return e.message();
        }
        return QString();
    };
    // A wrong outermost value has no place to name, so the message stands alone. Inside the file
    // the place comes first: the index for a list, as in "[0]", and the key for a map, as in
    // "tt1.name".
    EXPECT_EQ(fault(CatalogCollection::decodeList, "{}"), QStringLiteral("expected an array"));
    EXPECT_EQ(fault(CatalogCollection::decodeList, "[7]"),
              QStringLiteral("[0].collection: expected an object"));
    EXPECT_EQ(fault(CatalogMeta::decodeMap, "[]"), QStringLiteral("expected an object"));
    EXPECT_EQ(fault(CatalogMeta::decodeMap, R"({"tt1":{"id":"tt1","name":5,"year":"1"}})"),
              QStringLiteral("tt1.name: expected a string"));
    // Broken JSON is told apart from a wrong kind. Only the start of the message is compared, so
    // the detail after it may change.
    EXPECT_TRUE(fault(CatalogCollection::decodeList, "[").startsWith(QLatin1String("not valid JSON")));
}

} // namespace
} // namespace qm
