/*
 * Plays a debrid account over HTTP. Each request under the API prefix passes the token check, then
 * any forced failure, then a chain of method and path tests that ends in a 404. Torrents live in
 * one map by id, while a second map keeps the script each id started from, so an add after a
 * delete, or a repeated add, can start afresh. Adding puts a torrent on the account, choosing
 * files only notes the choice, and polling its info is what moves the status along.
 */
#include "support/FakeRealDebrid.h"

#include "support/TestData.h"

#include <QJsonDocument>
#include <QUrlQuery>

namespace qm::test {

namespace {

using Reply = FakeHttpServer::Reply;

// A recorded payload that does not parse to a JSON object comes out as an empty object, so callers
// can set fields on it without a check.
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
    // A status missing from the table still goes out as the HTTP status, with the fallback name
    // and code: error(500) sends 500 with "internal_error" and -1.
    return Reply::json(QJsonDocument(QJsonObject{{QStringLiteral("error"), QString::fromLatin1(name)},
                                                 {QStringLiteral("error_code"), code}}),
                       status);
}

// Parses the body as a query string. Percent escapes are decoded, a plus sign stays a plus, and a
// missing field gives an empty string.
QString formValue(const QByteArray& body, const QString& name) {
    return QUrlQuery(QString::fromUtf8(body)).queryItemValue(name, QUrl::FullyDecoded);
}

} // namespace

FakeRealDebrid::FakeRealDebrid(Clock* clock) : server_(clock) {
    user = payloadObject(QStringLiteral("user.json"));
    // The method is left empty here because handle() tells GET, POST and DELETE apart itself.
    server_.onPrefix(QByteArray(), QStringLiteral("/rest/1.0/")).handle([this](const auto& r) {
        return handle(r);
    });
}

QString FakeRealDebrid::base() const {
    return server_.url(QStringLiteral("/rest/1.0/")).toString();
}

void FakeRealDebrid::scriptTorrent(const QString& id, QStringList statuses, std::optional<QJsonArray> files,
                                   std::optional<QStringList> links) {
    torrents_[id] = Torrent{std::move(statuses), std::move(files), std::move(links), {}, {}};
    // A second copy, since info polls and file choices work on the account's torrent and a delete
    // removes it, while later adds need the script as it was given.
    scripts_[id] = torrents_[id];
    polls_[id] = 0;
    // With the id no longer marked as given, the next add takes this very torrent instead of
    // minting a new id.
    given_.remove(id);
}

void FakeRealDebrid::ownTorrent(const QString& hash, const QString& id, QJsonArray files, QStringList links) {
    torrents_[id] = Torrent{{QStringLiteral("downloaded")}, files, links, {}, {}};
    polls_[id] = 0;
    // Marked as given from the start, so that an add of the hash mints a new torrent and leaves
    // the user's own untouched.
    given_.insert(id);
    // Lower case, because handle() lowers the magnet's hash before it looks here.
    torrentIds[hash.toLower()] = id;
    // What an add of the hash gets: the same files, none chosen yet, each with its link.
    Torrent fresh{{QStringLiteral("waiting_files_selection"), QStringLiteral("downloaded")},
                  QJsonArray(),
                  std::nullopt,
                  {},
                  {}};
    // Links belong to selected files only, so the place moves on only at those: with files 1, 2,
    // 3, of which 1 and 3 are selected, and links A, B, file 1 gets A and file 3 gets B. File 2
    // gets no entry.
    qsizetype place = 0;
    for (const QJsonValue& value : files) {
        QJsonObject f = value.toObject();
        if (f.value(QStringLiteral("selected")).toInt() == 1)
            fresh.fileLinks[f.value(QStringLiteral("id")).toInteger()] = links.value(place++);
        f[QStringLiteral("selected")] = 0;
        fresh.files->append(f);
    }
    scripts_[id] = fresh;
}

Reply FakeRealDebrid::info(const QString& id) {
    const auto it = torrents_.constFind(id);
    if (it == torrents_.cend()) return error(404);
    // Counted only once the torrent is known, so a poll answered 404 leaves the count alone.
    const int poll = polls_[id]++;
    // The index stops at the last status: with two statuses, polls 0, 1, 2 and 3 read entries 0,
    // 1, 1 and 1. An empty list gives an empty status.
    const QString status = it->statuses.value(std::min<int>(poll, int(it->statuses.size()) - 1));
    // Start from the recorded shape of a torrent in a comparable state.
    QString shape = QStringLiteral("downloading");
    // A status outside this list, such as "queued", keeps the downloading shape and has only its
    // status text replaced below.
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
    // Only torrents made from an ownTorrent() script have links by file id. For them this replaces
    // the files and links set just above; the user's own torrent keeps its fixed lists.
    if (!it->fileLinks.isEmpty() && it->files) {
        // The files chosen are marked so, and once downloaded each has its link, in the files' order.
        QJsonArray files;
        QJsonArray links;
        for (const QJsonValue& value : *it->files) {
            QJsonObject f = value.toObject();
            const qint64 fileId = f.value(QStringLiteral("id")).toInteger();
            const bool chosen =
                it->chosen.contains(QStringLiteral("all")) || it->chosen.contains(QString::number(fileId));
            f[QStringLiteral("selected")] = chosen ? 1 : 0;
            files.append(f);
            if (chosen) links.append(it->fileLinks.value(fileId));
        }
        o[QStringLiteral("files")] = files;
        o[QStringLiteral("links")] = status == QLatin1String("downloaded") ? links : QJsonArray();
    }
    return Reply::json(QJsonDocument(o));
}

Reply FakeRealDebrid::handle(const FakeHttpServer::Request& request) {
    // Comes before the forced failure, so a wrong token gets 401 even while failWith() is in
    // force.
    if (request.header("Authorization") != "Bearer " + token.toUtf8()) return error(401);
    if (failure_) return error(*failure_);
    const QString path = request.path.mid(QStringLiteral("/rest/1.0/").size());
    const QByteArray& method = request.method;

    if (method == "GET" && path == QLatin1String("user")) return Reply::json(QJsonDocument(user));
    if (method == "POST" && path == QLatin1String("torrents/addMagnet")) {
        const QString magnet = formValue(request.body, QStringLiteral("magnet"));
        if (!magnet.startsWith(QLatin1String("magnet:?xt=urn:btih:"))) return error(400);
        const QString hash = magnet.mid(QStringLiteral("magnet:?xt=urn:btih:").size()).toLower();
        const QString wanted = torrentIds.value(hash, nextTorrentId);
        QString id = wanted;
        // With nextTorrentId left at TORRENT1, the first add gets TORRENT1 and the second
        // TORRENT1N1. The counter is shared by all ids, so a repeat of another id would then end
        // in N2.
        if (given_.contains(wanted)) {
            // A new torrent every time, of the script the hash has.
            do
                id = wanted + QStringLiteral("N") + QString::number(++minted_);
            while (torrents_.contains(id) || given_.contains(id));
            // The default serves an id that has no script of its own, such as a minted one that a
            // test then names as nextTorrentId.
            torrents_[id] = scripts_.value(
                wanted, Torrent{{QStringLiteral("waiting_files_selection"), QStringLiteral("downloaded")},
                                std::nullopt,
                                std::nullopt,
                                {},
                                {}});
            polls_[id] = 0;
        } else if (!torrents_.contains(id)) {
            // A hash the service knows waits for its files to be chosen, then is there at once.
            scriptTorrent(id, {QStringLiteral("waiting_files_selection"), QStringLiteral("downloaded")});
        }
        // Has to follow scriptTorrent(), which takes the id out of this set; the other way round,
        // a second add would get the same id again.
        given_.insert(id);
        added << id;
        addedHashes << hash;
        return Reply::json(QJsonDocument(QJsonObject{
                               {QStringLiteral("id"), id},
                               {QStringLiteral("uri"), base() + QStringLiteral("torrents/info/") + id}}),
                           201);
    }
    if (method == "GET" && path.startsWith(QLatin1String("torrents/info/")))
        return info(path.mid(QStringLiteral("torrents/info/").size()));
    if (method == "POST" && path.startsWith(QLatin1String("torrents/selectFiles/"))) {
        const QString files = formValue(request.body, QStringLiteral("files"));
        // Noted before either refusal below, so a test also sees the choices that were turned
        // down.
        selections << files;
        if (selectFilesStatus) return error(*selectFilesStatus);
        const auto it = torrents_.find(path.mid(QStringLiteral("torrents/selectFiles/").size()));
        if (it == torrents_.end()) return error(404);
        // "1,3" becomes two entries and "all" a single one, which info() looks for by name. The
        // status does not change here.
        it->chosen = files.split(QLatin1Char(','));
        return Reply::withStatus(204);
    }
    if (method == "DELETE" && path.startsWith(QLatin1String("torrents/delete/"))) {
        // The script and the given mark stay behind, so adding the same id again mints a new one.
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
        // Comes last, so that a size set for the link is dropped too when replies are to carry
        // none.
        if (!unrestrictHasSize) o.remove(QStringLiteral("filesize"));
        return Reply::json(QJsonDocument(o));
    }
    if (method == "GET" && path == QLatin1String("downloads")) {
        const QByteArray body = testData(QStringLiteral("realdebrid/downloads.json"));
        const auto count = QJsonDocument::fromJson(body).array().size();
        return Reply::json(body).header("X-Total-Count", QByteArray::number(count));
    }
    // A known path asked for with another method ends up here as well.
    return error(404);
}

} // namespace qm::test
