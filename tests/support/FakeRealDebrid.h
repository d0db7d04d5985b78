#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

#include "support/FakeHttpServer.h"

namespace qm::test {

// Real-Debrid's REST API 1.0 on 127.0.0.1, answering with the shapes of the payloads in tests/data/realdebrid:
// Bearer check (401 bad_token), user, torrents/addMagnet (201), torrents/info with a scripted status
// sequence per torrent, torrents/selectFiles (204), unrestrict/link, torrents/delete (204), downloads.
// Failures on demand: failWith(status) answers every request with the service's error body for that
// status until cleared. Everything sent is recorded on server().
class FakeRealDebrid {
  public:
    explicit FakeRealDebrid(Clock* clock = nullptr);

    FakeHttpServer& server() { return server_; }
    // http://127.0.0.1:<port>/rest/1.0/
    QString base() const;

    QString token = QStringLiteral("RDTESTKEY");
    QJsonObject user; // reply of GET user (the recorded account by default)
    // The id the next added magnet gets; unless scripted, it waits for its files to be chosen, then is
    // downloaded.
    QString nextTorrentId = QStringLiteral("TORRENT1");
    // The id a magnet of one of these info hashes (lower case) gets, in place of nextTorrentId.
    QMap<QString, QString> torrentIds;

    // Torrent states: each info GET takes the next status of the sequence; the last one repeats.
    // Files default to the recorded season pack; links to one per selected file once downloaded.
    void scriptTorrent(const QString& id, QStringList statuses,
                       std::optional<QJsonArray> files = std::nullopt,
                       std::optional<QStringList> links = std::nullopt);
    int infoPolls(const QString& id) const { return polls_.value(id); }
    // The "files" field of every selectFiles POST, in order.
    QStringList selections;
    // Answers selectFiles with this status when set.
    std::optional<int> selectFilesStatus;
    // unrestrict/link: the download URL given to the link (a real-debrid download host by default) and
    // whether the reply carries a filesize.
    std::optional<QString> unrestrictDownload;
    bool unrestrictHasSize = true;
    // The filesize unrestrict/link gives these links, in place of the recorded one.
    QMap<QString, qint64> linkSizes;

    // Every request answered with the service's error for this status (nullopt: normal service).
    void failWith(std::optional<int> status) { failure_ = status; }

  private:
    struct Torrent {
        QStringList statuses;
        std::optional<QJsonArray> files;
        std::optional<QStringList> links;
    };
    FakeHttpServer::Reply handle(const FakeHttpServer::Request& request);
    FakeHttpServer::Reply info(const QString& id);

    FakeHttpServer server_;
    QMap<QString, Torrent> torrents_;
    QMap<QString, int> polls_;
    std::optional<int> failure_;
};

} // namespace qm::test
