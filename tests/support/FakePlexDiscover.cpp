/*
 * Serves a paged watchlist and single metadata entries over HTTP from in-memory collections that a
 * test fills. A catch-all route passes requests to handle(), which checks the token, then the
 * method, then the path. Replies are built from the public fields as they stand at that moment, so
 * a test can change them between requests. entry() makes the objects for those collections, and
 * the key from ratingKey() links an entry to its metadata path.
 */
#include "support/FakePlexDiscover.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace qm::test {

namespace {

using Reply = FakeHttpServer::Reply;

QString text(const char* s) {
    return QString::fromLatin1(s);
}

// The query wins over the header. An empty query value counts as absent, so "X-Plex-Token=" in the
// query still falls back to the header.
QString param(const FakeHttpServer::Request& request, const char* name) {
    const QString fromQuery = request.queryValue(text(name));
    return fromQuery.isEmpty() ? QString::fromUtf8(request.header(name)) : fromQuery;
}

Reply unauthorized() {
    return Reply::json(QJsonDocument(QJsonObject{
                           {text("errors"),
                            QJsonArray{QJsonObject{{text("code"), 1001},
                                                   {text("message"), text("User could not be authenticated")},
                                                   {text("status"), 401}}}}}),
                       401);
}

} // namespace

FakePlexDiscover::FakePlexDiscover(Clock* clock) : server_(clock) {
    server_.onPrefix(QByteArray(), text("/")).handle([this](const auto& r) { return handle(r); });
}

QUrl FakePlexDiscover::baseURL() const {
    QUrl url = server_.url();
    // Without a path the result is only scheme, host and port, since handle() matches paths from
    // the root.
    url.setPath(QString());
    return url;
}

QString FakePlexDiscover::ratingKey(int seed) {
    // Four fixed characters plus the seed in hex, zero-padded to 20 digits: seed 255 gives "5d77",
    // eighteen zeros, then "ff".
    return QStringLiteral("5d77%1").arg(seed, 20, 16, QLatin1Char('0'));
}

QJsonObject FakePlexDiscover::entry(const QString& type, const QString& title, std::optional<int> year,
                                    int seed, const std::optional<QString>& imdbId) {
    const QString key = ratingKey(seed);
    QJsonObject o{{text("guid"), text("plex://%1/%2").arg(type, key)},
                  {text("key"), text("/library/metadata/") + key},
                  {text("ratingKey"), key},
                  {text("type"), type},
                  {text("title"), title},
                  {text("thumb"), text("https://metadata-static.plex.tv/1/gracenote/%1.jpg").arg(key)},
                  {text("publicPagesURL"), text("https://watch.plex.tv/%1/%2").arg(type, key)},
                  {text("userState"), true}};
    if (year) o.insert(text("year"), *year);
    // The seed also serves as the tmdb number, so the list is never empty. An IMDb id, when given,
    // comes first.
    QJsonArray guids;
    if (imdbId) guids.append(QJsonObject{{text("id"), text("imdb://") + *imdbId}});
    guids.append(QJsonObject{{text("id"), text("tmdb://%1").arg(seed)}});
    o.insert(text("Guid"), guids);
    return o;
}

Reply FakePlexDiscover::handle(const FakeHttpServer::Request& request) {
    // Comes before the method and path checks, so a wrong token gets 401 even for an unknown path.
    if (param(request, "X-Plex-Token") != token) return unauthorized();
    if (request.method != "GET") return Reply::withStatus(405);
    const bool guids = request.queryValue(text("includeGuids")) == QLatin1String("1");
    // Takes the entry by value, so removing "Guid" leaves the stored one intact.
    const auto shaped = [guids](QJsonObject o) {
        if (!guids) o.remove(text("Guid"));
        return o;
    };
    if (request.path == QLatin1String("/library/sections/watchlist/all")) {
        const int total = int(watchlist.size());
        // A negative or non-numeric start becomes 0.
        const int start = ignoreStart ? 0 : std::max(0, param(request, "X-Plex-Container-Start").toInt());
        const QString sizeText = param(request, "X-Plex-Container-Size");
        // With no size given the page holds maxPageSize entries, and a larger request is cut to
        // it. With 250 entries, start 200 and size 100, the loop covers 200 to 249 and yields 50.
        // A non-numeric size reads as 0 and yields an empty page.
        const int size = std::min(sizeText.isEmpty() ? maxPageSize : sizeText.toInt(), maxPageSize);
        QJsonArray page;
        for (int i = start; i < std::min(total, start + size); ++i)
            page.append(shaped(watchlist[i]));
        QJsonObject body{{text("librarySectionID"), text("watchlist")},
                         {text("librarySectionTitle"), text("Watchlist")},
                         {text("identifier"), text("tv.plex.provider.discover")},
                         {text("offset"), start},
                         {text("size"), int(page.size())}};
        if (sendTotalSize) body.insert(text("totalSize"), total);
        if (!page.isEmpty()) body.insert(text("Metadata"), page);
        Reply reply = Reply::json(QJsonDocument(QJsonObject{{text("MediaContainer"), body}}));
        // Reports the start actually used, which is 0 under ignoreStart whatever the client asked.
        reply.header("X-Plex-Container-Start", QByteArray::number(start));
        if (sendTotalSize) reply.header("X-Plex-Container-Total-Size", QByteArray::number(total));
        return reply;
    }
    static const QString metadataPrefix = text("/library/metadata/");
    if (request.path.startsWith(metadataPrefix)) {
        const QString key = request.path.mid(metadataPrefix.size());
        std::optional<QJsonObject> found;
        // An entry in metadata takes precedence; otherwise the first watchlist entry with this key
        // is used.
        if (metadata.contains(key)) found = metadata.value(key);
        for (const auto& e : watchlist)
            if (!found && e.value(text("ratingKey")).toString() == key) found = e;
        if (!found) return Reply::withStatus(404, "{}");
        return Reply::json(QJsonDocument(QJsonObject{
            {text("MediaContainer"), QJsonObject{{text("offset"), 0},
                                                 {text("totalSize"), 1},
                                                 {text("identifier"), text("tv.plex.provider.discover")},
                                                 {text("size"), 1},
                                                 {text("Metadata"), QJsonArray{shaped(*found)}}}}}));
    }
    return Reply::withStatus(404, "{}");
}

} // namespace qm::test
