/*
 * Plays the relay between a client and three subtitle services. The store routes write JSON
 * entries into the public maps `assets` and `translations`, and lookup() reads them back, going
 * from an asset to its winner's file id and from there to the translations. The forwarding routes
 * call answer() on the other fakes directly, not over HTTP. Those fakes are held by plain pointers
 * that this class doesn't own; they are read at each request, so a test can set or clear them
 * after construction, but they must outlive the requests.
 */
#include "support/FakeSubtitleRelay.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "support/FakeOpenSubtitles.h"
#include "support/FakeSpeechServices.h"

namespace qm::test {

namespace {
using Reply = FakeHttpServer::Reply;

Reply badRequest() {
    return Reply::json(QByteArrayLiteral("{\"error\":\"bad request\"}"), 400);
}
} // namespace

FakeSubtitleRelay::FakeSubtitleRelay(Clock* clock) : server_(clock) {
    server_.on("POST", QStringLiteral("/subs/lookup")).handle([this](const auto& r) { return lookup(r); });
    server_.on("POST", QStringLiteral("/subs/store/asset")).handle([this](const FakeHttpServer::Request& r) {
        const QJsonObject body = QJsonDocument::fromJson(r.body).object();
        // A body that isn't a JSON object was parsed to an empty one, so it fails this check as
        // well and gets the 400.
        if (!body.value(QStringLiteral("asset")).isString() ||
            !body.value(QStringLiteral("entry")).isObject())
            return badRequest();
        assets[body.value(QStringLiteral("asset")).toString()] =
            body.value(QStringLiteral("entry")).toObject();
        return Reply::json(QByteArrayLiteral("{\"ok\":true}"));
    });
    server_.on("POST", QStringLiteral("/subs/store/translation"))
        .handle([this](const FakeHttpServer::Request& r) {
            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
            if (!body.value(QStringLiteral("fileId")).isString() ||
                !body.value(QStringLiteral("entry")).isObject())
                return badRequest();
            // The same "fileId|target" key that lookup() builds, such as "77|de". Storing the pair
            // again replaces its entry.
            translations[body.value(QStringLiteral("fileId")).toString() + u'|' +
                         body.value(QStringLiteral("target")).toString()] =
                body.value(QStringLiteral("entry")).toObject();
            return Reply::json(QByteArrayLiteral("{\"ok\":true}"));
        });
    server_.onPrefix("", QStringLiteral("/subs/opensubtitles/"))
        .handle([this](const FakeHttpServer::Request& r) {
            if (!openSubtitles) return Reply::withStatus(502, "no upstream");
            // As a relay fetching upstream does, it follows the service's own redirects (to a query in its
            // canonical form) and answers with where they lead.
            FakeHttpServer::Request upstream = r;
            // The prefix is cut without its last slash, so "/subs/opensubtitles/subtitles" becomes
            // "/subtitles".
            QString path = r.path.mid(int(qstrlen("/subs/opensubtitles")));
            for (int hop = 0;; ++hop) {
                Reply reply = openSubtitles->answer(upstream, path, false);
                QByteArray location;
                for (const auto& [name, value] : reply.headers)
                    if (name.compare("Location", Qt::CaseInsensitive) == 0) location = value;
                // Only a redirect within the service's own "/api/v1/" is followed; one to another
                // place, or a 3xx without Location, goes back to the caller as it is. At most five
                // are followed: the sixth reply is returned even if it redirects again, so a loop
                // ends.
                if (reply.status / 100 != 3 || !location.startsWith("/api/v1/") || hop == 5) return reply;
                const QUrl next(QString::fromUtf8(location));
                path = next.path().mid(int(qstrlen("/api/v1")));
                // Both forms of the query must move on together, or the next answer could be
                // computed from the query before the redirect. The method, headers and body stay
                // those of the caller.
                upstream.rawQuery = next.query(QUrl::FullyEncoded);
                upstream.query = QUrlQuery(next.query(QUrl::FullyEncoded));
            }
        });
    server_.on("POST", QStringLiteral("/subs/asr")).handle([this](const FakeHttpServer::Request& r) {
        if (!speechToText) return Reply::withStatus(502, "no upstream");
        // False turns off the service's key check, as the caller sends no key of its own.
        return speechToText->answer(r, false);
    });
    server_.on("POST", QStringLiteral("/subs/llm")).handle([this](const FakeHttpServer::Request& r) {
        if (!chat) return Reply::withStatus(502, "no upstream");
        return chat->answer(r, false);
    });
}

QString FakeSubtitleRelay::origin() const {
    QString url = server_.url(QStringLiteral("/")).toString();
    // Drops the trailing slash, so that paths like "/subs/lookup" can be appended.
    url.chop(1);
    return url;
}

// An unknown asset gets {"translations":{}} and no "asset" member, with status 200.
Reply FakeSubtitleRelay::lookup(const FakeHttpServer::Request& request) {
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString key = body.value(QStringLiteral("asset")).toString();
    QJsonObject reply{{QStringLiteral("translations"), QJsonObject()}};
    if (!assets.contains(key)) return Reply::json(QJsonDocument(reply));
    const QJsonObject asset = assets.value(key);
    reply.insert(QStringLiteral("asset"), asset);
    const QString fileId =
        asset.value(QStringLiteral("winner")).toObject().value(QStringLiteral("fileId")).toString();
    QJsonObject found;
    for (const auto& target : body.value(QStringLiteral("targets")).toArray()) {
        const QString id = fileId + u'|' + target.toString();
        // Targets without a stored translation are left out: asked for "de" and "fr" with only
        // "77|de" stored, the reply holds "de" alone.
        if (translations.contains(id)) found.insert(target.toString(), translations.value(id));
    }
    reply.insert(QStringLiteral("translations"), found);
    return Reply::json(QJsonDocument(reply));
}

} // namespace qm::test
