#include "support/FakeRealDebrid.h"

#include "support/TestData.h"

#include <QJsonDocument>
#include <QUrlQuery>

namespace qm::test {

namespace {

using Reply = FakeHttpServer::Reply;

QJsonObject payloadObject(const QString& name) {
    return QJsonDocument::fromJson(testData(QStringLiteral("realdebrid/") + name)).object();
}

Reply error(int status) {
    // The service's own error bodies.
    static const QMap<int, std::pair<const char*, int>> bodies{
        {400, {"parameter_missing", 1}},   {401, {"bad_token", 8}},          {403, {"permission_denied", 9}},
        {404, {"unknown_ressource", 7}},   {429, {"too_many_requests", 34}}, {451, {"infringing_file", 35}},
        {503, {"service_unavailable", 25}}};
    // The service sends no Retry-After with 429 (nor any rate-limit header).
    const auto [name, code] = bodies.value(status, {"internal_error", -1});
    return Reply::json(QJsonDocument(QJsonObject{{QStringLiteral("error"), QString::fromLatin1(name)},
                                                 {QStringLiteral("error_code"), code}}),
                       status);
}

QString formValue(const QByteArray& body, const QString& name) {
    return QUrlQuery(QString::fromUtf8(body)).queryItemValue(name, QUrl::FullyDecoded);
}

} // namespace

FakeRealDebrid::FakeRealDebrid(Clock* clock) : server_(clock) {
    user = payloadObject(QStringLiteral("user.json"));
    server_.onPrefix(QByteArray(), QStringLiteral("/rest/1.0/")).handle([this](const auto& r) {
        return handle(r);
    });
}

QString FakeRealDebrid::base() const {
    return server_.url(QStringLiteral("/rest/1.0/")).toString();
}

void FakeRealDebrid::scriptTorrent(const QString& id, QStringList statuses, std::optional<QJsonArray> files,
                                   std::optional<QStringList> links) {
    torrents_[id] = Torrent{std::move(statuses), std::move(files), std::move(links)};
    polls_[id] = 0;
}

Reply FakeRealDebrid::info(const QString& id) {
    const auto it = torrents_.constFind(id);
    if (it == torrents_.cend()) return error(404);
    const int poll = polls_[id]++;
    const QString status = it->statuses.value(std::min<int>(poll, int(it->statuses.size()) - 1));
    // Start from the recorded shape of a torrent in a comparable state.
    QString shape = QStringLiteral("downloading");
    for (const auto* known : {"magnet_conversion", "waiting_files_selection", "downloaded", "magnet_error"})
        if (status == QLatin1String(known)) shape = status;
    QJsonObject o = payloadObject(QStringLiteral("torrents-info-%1.json").arg(shape));
    o[QStringLiteral("id")] = id;
    o[QStringLiteral("status")] = status;
    // Fields the service sends only in some states are absent (not null) in the others.
    static const QStringList moving{QStringLiteral("downloading"), QStringLiteral("compressing"),
                                    QStringLiteral("uploading")};
    if (!moving.contains(status)) o.remove(QStringLiteral("speed"));
    if (status != QLatin1String("downloading") && status != QLatin1String("magnet_conversion"))
        o.remove(QStringLiteral("seeders"));
    if (it->files) o[QStringLiteral("files")] = *it->files;
    if (it->links) o[QStringLiteral("links")] = QJsonArray::fromStringList(*it->links);
    return Reply::json(QJsonDocument(o));
}

Reply FakeRealDebrid::handle(const FakeHttpServer::Request& request) {
    if (request.header("Authorization") != "Bearer " + token.toUtf8()) return error(401);
    if (failure_) return error(*failure_);
    const QString path = request.path.mid(QStringLiteral("/rest/1.0/").size());
    const QByteArray& method = request.method;

    if (method == "GET" && path == QLatin1String("user")) return Reply::json(QJsonDocument(user));
    if (method == "POST" && path == QLatin1String("torrents/addMagnet")) {
        const QString magnet = formValue(request.body, QStringLiteral("magnet"));
        if (!magnet.startsWith(QLatin1String("magnet:?xt=urn:btih:"))) return error(400);
        const QString hash = magnet.mid(QStringLiteral("magnet:?xt=urn:btih:").size()).toLower();
        const QString id = torrentIds.value(hash, nextTorrentId);
        // A hash the service knows waits for its files to be chosen, then is there at once.
        if (!torrents_.contains(id))
            scriptTorrent(id, {QStringLiteral("waiting_files_selection"), QStringLiteral("downloaded")});
        return Reply::json(QJsonDocument(QJsonObject{
                               {QStringLiteral("id"), id},
                               {QStringLiteral("uri"), base() + QStringLiteral("torrents/info/") + id}}),
                           201);
    }
    if (method == "GET" && path.startsWith(QLatin1String("torrents/info/")))
        return info(path.mid(QStringLiteral("torrents/info/").size()));
    if (method == "POST" && path.startsWith(QLatin1String("torrents/selectFiles/"))) {
        selections << formValue(request.body, QStringLiteral("files"));
        if (selectFilesStatus) return error(*selectFilesStatus);
        if (!torrents_.contains(path.mid(QStringLiteral("torrents/selectFiles/").size()))) return error(404);
        return Reply::withStatus(204);
    }
    if (method == "DELETE" && path.startsWith(QLatin1String("torrents/delete/"))) {
        if (!torrents_.remove(path.mid(QStringLiteral("torrents/delete/").size()))) return error(404);
        return Reply::withStatus(204);
    }
    if (method == "POST" && path == QLatin1String("unrestrict/link")) {
        const QString link = formValue(request.body, QStringLiteral("link"));
        if (link.isEmpty()) return error(400);
        QJsonObject o = payloadObject(QStringLiteral("unrestrict-link.json"));
        o[QStringLiteral("link")] = link;
        if (unrestrictDownload) o[QStringLiteral("download")] = *unrestrictDownload;
        if (linkSizes.contains(link)) o[QStringLiteral("filesize")] = double(linkSizes.value(link));
        if (!unrestrictHasSize) o.remove(QStringLiteral("filesize"));
        return Reply::json(QJsonDocument(o));
    }
    if (method == "GET" && path == QLatin1String("downloads")) {
        const QByteArray body = testData(QStringLiteral("realdebrid/downloads.json"));
        const auto count = QJsonDocument::fromJson(body).array().size();
        return Reply::json(body).header("X-Total-Count", QByteArray::number(count));
    }
    return error(404);
}

} // namespace qm::test
