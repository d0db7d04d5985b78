/*
 * Answers an addon client's GET requests from maps that a test fills. The constructor loads the
 * recorded manifest and metas and routes the requests to handle(), which picks the resource by the
 * shape of the path and wraps the stored JSON in an envelope. The setters and handle() build the
 * same "type/id" keys, so a change to one side must be made on the other. The static row builders
 * stand apart from that state: they turn a described release into JSON rows fit for setStreams(),
 * and offerRow() joins such a row with the link from offerLinkPath().
 */
#include "support/FakeStremioAddon.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include "support/TestData.h"

namespace qm::test {

namespace {

using Reply = FakeHttpServer::Reply;

// A recording that doesn't parse, or has no "meta", gives an empty object here rather than an
// error.
QJsonObject recordedMeta(const char* name) {
    return QJsonDocument::fromJson(testData(QStringLiteral("stremio/") + QString::fromLatin1(name)))
        .object()
        .value(QStringLiteral("meta"))
        .toObject();
}

// The reply is an object with this one key, such as {"streams": […]}. The header lets a web page
// of another origin read it.
Reply envelope(const char* key, const QJsonValue& value) {
    return Reply::json(QJsonDocument(QJsonObject{{QString::fromLatin1(key), value}}))
        .header("Access-Control-Allow-Origin", "*");
}

} // namespace

FakeStremioAddon::FakeStremioAddon(Clock* clock) : server_(clock) {
    manifest = testData(QStringLiteral("stremio/manifest-catalog-addon.json"));
    setMeta(QStringLiteral("movie"), QStringLiteral("tt9100001"), recordedMeta("meta-movie.json"));
    setMeta(QStringLiteral("series"), QStringLiteral("tt9200002"), recordedMeta("meta-series.json"));
    // The handler captures this, so the object must stay at its address as long as the server
    // answers. Registered here, the catch-all comes before any route a test adds.
    server_.onRegex("GET", QStringLiteral(".*")).handle([this](const auto& r) { return handle(r); });
}

QUrl FakeStremioAddon::base(const QString& config) const {
    QUrl url = server_.url(QStringLiteral("/"));
    // An empty path leaves no trailing slash, so a client that appends "/manifest.json" doesn't
    // produce the "//" that handle() answers with 404.
    url.setPath(config.isEmpty() ? QString() : QLatin1Char('/') + config);
    return url;
}

void FakeStremioAddon::setCatalog(const QString& type, const QString& id, QJsonArray items,
                                  const std::optional<QString>& genre) {
    // The key is "movie/top" for the plain catalog and "movie/top/Drama" for a genre. The two are
    // separate entries, and setting one doesn't change the other.
    catalogs_[type + QLatin1Char('/') + id + (genre ? QLatin1Char('/') + *genre : QString())] =
        std::move(items);
}

void FakeStremioAddon::setSearch(const QString& type, const QString& query, QJsonArray items) {
    // No catalog id in the key: a search finds the same items through whichever catalog of the
    // type it is sent to.
    searchResults_[type + QLatin1Char('/') + query] = std::move(items);
}

void FakeStremioAddon::setMeta(const QString& type, const QString& id, QJsonObject meta) {
    metas_[type + QLatin1Char('/') + id] = std::move(meta);
}

void FakeStremioAddon::setStreams(const QString& type, const QString& id, QJsonArray rows) {
    streams_[type + QLatin1Char('/') + id] = std::move(rows);
}

void FakeStremioAddon::setSubtitles(const QString& type, const QString& id, QJsonArray rows) {
    subtitles_[type + QLatin1Char('/') + id] = std::move(rows);
}

// Tries the resources in turn and the first pattern that matches answers. An unknown meta or path
// is a 404, while a title without streams or subtitles, or an unknown catalog or search, gets a
// 200 with an empty array.
Reply FakeStremioAddon::handle(const FakeHttpServer::Request& request) {
    const QString& path = request.path;
    // Like the addon SDK's router: a path with an empty segment ("//catalog/…") matches no resource.
    if (request.rawPath.mid(1).split(QLatin1Char('/')).contains(QString()))
        return Reply::withStatus(404, "Not Found");
    if (path.endsWith(QLatin1String("/manifest.json"))) return Reply::json(manifest);

    static const QRegularExpression stream(QStringLiteral("^(.*)/stream/([^/]+)/([^/]+)\\.json$"));
    if (const auto m = stream.match(path); m.hasMatch()) {
        // The capture keeps its leading slash, which mid(1) drops:
        // "/realdebrid=KEY/stream/movie/tt1.json" records "realdebrid=KEY". It is recorded even
        // when no rows are stored for the title.
        streamConfigs << m.captured(1).mid(1);
        return envelope("streams", streams_.value(m.captured(2) + QLatin1Char('/') + m.captured(3)));
    }
    // The optional last segment takes the extras and is ignored, so "/subtitles/movie/tt1.json"
    // and "/subtitles/movie/tt1/filename=a.json" find the same rows.
    static const QRegularExpression subtitles(
        QStringLiteral("^(.*)/subtitles/([^/]+)/([^/]+?)(?:/[^/]*)?\\.json$"));
    if (const auto m = subtitles.match(path); m.hasMatch())
        return envelope("subtitles", subtitles_.value(m.captured(2) + QLatin1Char('/') + m.captured(3)));
    static const QRegularExpression meta(QStringLiteral("^(.*)/meta/([^/]+)/([^/]+)\\.json$"));
    if (const auto m = meta.match(path); m.hasMatch()) {
        const QString key = m.captured(2) + QLatin1Char('/') + m.captured(3);
        if (!metas_.contains(key)) return Reply::withStatus(404, "Not Found");
        return envelope("meta", metas_.value(key));
    }
    static const QRegularExpression catalog(
        QStringLiteral("^(.*)/catalog/([^/]+)/([^/]+?)(?:/(.*))?\\.json$"));
    // Like a real addon, read the extras as a query string: split at "&" and "=" as sent and only then
    // decode each part (a raw "+" is a space), so a genre or query holding an encoded "&", "=", "/" or "+"
    // arrives whole.
    if (const auto m = catalog.match(request.rawPath); m.hasMatch()) {
        // The plus signs must go before the percent decoding: "a%2Bb+c" becomes "a+b c", while the
        // other order would turn the encoded plus into a space too.
        auto decoded = [](QString part) {
            return QUrl::fromPercentEncoding(part.replace(QLatin1Char('+'), QLatin1Char(' ')).toUtf8());
        };
        const QString type = decoded(m.captured(2));
        const QString id = decoded(m.captured(3));
        QMap<QString, QString> extras;
        for (const QString& pair : m.captured(4).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
            const auto eq = pair.indexOf(QLatin1Char('='));
            // Without "=" the index is -1, for which left() returns the whole part, so the name is
            // kept with an empty value.
            extras.insert(decoded(pair.left(eq)), eq < 0 ? QString() : decoded(pair.mid(eq + 1)));
        }
        // A search takes precedence over genre and skip: its results come whole, not cut into
        // pages.
        if (extras.contains(QStringLiteral("search"))) {
            searches << extras.value(QStringLiteral("search"));
            return envelope("metas", searchResults_.value(type + QLatin1Char('/') +
                                                          extras.value(QStringLiteral("search"))));
        }
        QString key = type + QLatin1Char('/') + id;
        if (extras.contains(QStringLiteral("genre")))
            key += QLatin1Char('/') + extras.value(QStringLiteral("genre"));
        // A genre that was not set gives an empty page; it doesn't fall back to the catalog
        // without a genre.
        if (!catalogs_.contains(key)) return envelope("metas", QJsonArray());
        const QJsonArray all = catalogs_.value(key);
        // A missing or non-numeric skip counts as 0. With 250 items and pages of 100, skip=200
        // gives the items 200 to 249, and skip=300 gives an empty page.
        const int skip = extras.value(QStringLiteral("skip")).toInt();
        QJsonArray page;
        for (int i = skip; i < all.size() && i < skip + catalogPageSize; ++i)
            page.append(all.at(i));
        return envelope("metas", page);
    }
    return Reply::withStatus(404, "Not Found");
}

// The cached state shows only in the name's first line ("[RD+]" or "[RD download]"), and the size
// only as text in the title: this row has no field with the exact bytes. The release is joined on
// after the arg() calls, so a "%1" within it stays as it is.
QJsonObject FakeStremioAddon::torrentioRow(const QString& release, const QString& quality,
                                           const QString& size, int seeders, bool cached,
                                           const QString& url) {
    return QJsonObject{
        {QStringLiteral("name"),
         (cached ? QStringLiteral("[RD+] Torrentio\n") : QStringLiteral("[RD download] Torrentio\n")) +
             quality},
        {QStringLiteral("title"),
         release + QStringLiteral("\n👤 %1 💾 %2 ⚙️ ThePirateBay").arg(seeders).arg(size)},
        {QStringLiteral("url"), url},
        {QStringLiteral("behaviorHints"),
         QJsonObject{{QStringLiteral("bingeGroup"), QStringLiteral("torrentio|") + quality},
                     {QStringLiteral("filename"), release}}}};
}

QJsonObject FakeStremioAddon::cometRow(const QString& release, const QString& quality, qint64 bytes,
                                       int seeders, bool cached, const QString& infoHash,
                                       const QString& url) {
    return QJsonObject{
        {QStringLiteral("name"),
         (cached ? QStringLiteral("[RD⚡] Comet ") : QStringLiteral("[RD⬇️] Comet ")) + quality},
        {QStringLiteral("description"), QStringLiteral("📄 %1\n👤 %2 💾 %3 GB 🔎 ThePirateBay")
                                            .arg(release)
                                            .arg(seeders)
                                            .arg(double(bytes) / 1073741824.0, 0, 'f', 1)},
        {QStringLiteral("url"), url},
        {QStringLiteral("behaviorHints"),
         QJsonObject{{QStringLiteral("bingeGroup"), QStringLiteral("comet|") + infoHash},
                     {QStringLiteral("videoSize"), double(bytes)},
                     {QStringLiteral("filename"), release}}}};
}

QJsonObject FakeStremioAddon::mediafusionRow(const QString& release, const QString& quality, qint64 bytes,
                                             int seeders, bool cached, const QString& url) {
    // "MediaFusion RD 4K ⚡️": resolution upper-cased, the cached marker last; sizes in binary units.
    const double gib = double(bytes) / 1073741824.0;
    // Below one binary gigabyte the text changes unit and precision: 734003200 bytes read "700.0
    // MB", 2147483648 bytes "2.00 GB".
    const QString size = gib >= 1 ? QStringLiteral("%1 GB").arg(gib, 0, 'f', 2)
                                  : QStringLiteral("%1 MB").arg(double(bytes) / 1048576.0, 0, 'f', 1);
    return QJsonObject{
        {QStringLiteral("name"),
         QStringLiteral("MediaFusion RD %1 %2")
             .arg(quality.toUpper(), cached ? QStringLiteral("⚡️") : QStringLiteral("⏳"))},
        {QStringLiteral("description"),
         QStringLiteral("📂 %1\n💾 %2 👤 %3\n🔗 ThePirateBay").arg(release, size).arg(seeders)},
        {QStringLiteral("url"), url},
        {QStringLiteral("behaviorHints"),
         QJsonObject{{QStringLiteral("bingeGroup"), QStringLiteral("MediaFusion--") + quality.toUpper()},
                     {QStringLiteral("filename"), release},
                     {QStringLiteral("videoSize"), double(bytes)},
                     {QStringLiteral("notWebReady"), true}}}};
}

// The name is percent-encoded and so full of "%20" and the like, which arg() could take for place
// markers. It is therefore filled in by the last arg() call of each form, after which nothing more
// is substituted.
QString FakeStremioAddon::offerLinkPath(Form form, const TorrentOffer& offer) {
    const QString name = QString::fromUtf8(QUrl::toPercentEncoding(offer.release));
    switch (form) {
    case Form::torrentio:
        return QStringLiteral("/resolve/realdebrid/%1/%2/null/%3/%4")
            .arg(offer.debridKey, offer.infoHash)
            .arg(offer.fileIndex)
            .arg(name);
    case Form::comet:
        return QStringLiteral("/comet/playback/%1/realdebrid/%2/0/0/%3")
            .arg(offer.infoHash)
            .arg(offer.fileIndex)
            .arg(name);
    case Form::mediafusion:
        // Leaves the switch for the return below it, so the function ends in a return for any
        // value of form.
        break;
    }
    return QStringLiteral("/streaming_provider/S/playback/realdebrid/%1/%2").arg(offer.infoHash, name);
}

// The path begins with a slash, so `linkBase` must not end with one: the doubled slash would
// change the link's path.
QJsonObject FakeStremioAddon::offerRow(Form form, const TorrentOffer& offer, const QString& linkBase) {
    const QString url = linkBase + offerLinkPath(form, offer);
    // Used by the Torrentio and Comet forms only. For a 2 GiB file in a 20 GiB torrent Torrentio
    // shows "2.00 GB", or "20.00 GB" with `showsTorrentSize`; MediaFusion shows "20.00 GB" either
    // way.
    const qint64 shown = offer.showsTorrentSize ? offer.torrentBytes : offer.fileBytes;
    QJsonObject row;
    switch (form) {
    case Form::torrentio:
        // Torrentio writes binary gigabytes under the decimal name.
        row = torrentioRow(offer.release, offer.quality,
                           QStringLiteral("%1 GB").arg(double(shown) / 1073741824.0, 0, 'f', 2),
                           offer.seeders, offer.cached, url);
        break;
    case Form::comet:
        row = cometRow(offer.release, offer.quality, shown, offer.seeders, offer.cached, offer.infoHash, url);
        break;
    case Form::mediafusion: {
        row = mediafusionRow(offer.release, offer.quality, offer.torrentBytes, offer.seeders, offer.cached,
                             url);
        // This form's link has no file index, unlike the other two, so the row itself has to say
        // which file of the torrent is meant.
        row.insert(QStringLiteral("fileIdx"), offer.fileIndex);
        break;
    }
    }
    return row;
}

} // namespace qm::test
