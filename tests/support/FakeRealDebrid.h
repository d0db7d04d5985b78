#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QSet>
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
// As the service does, every add makes a new torrent with an id of its own, even of a hash the account
// holds already.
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
    // An id is given to one add: a later add that would get it (the same hash again, nextTorrentId
    // unchanged) gets a new id ("<id>N<n>"), a torrent of the same script with its polls counted anew.
    // Every id an add gave, in order, and the info hash (lower case) each add was of.
    QStringList added;
    QStringList addedHashes;

    // Torrent states: each info GET takes the next status of the sequence; the last one repeats.
    // Files default to the recorded season pack; links to one per selected file once downloaded.
    // Scripting an id makes it the next add's again.
    void scriptTorrent(const QString& id, QStringList statuses,
                       std::optional<QJsonArray> files = std::nullopt,
                       std::optional<QStringList> links = std::nullopt);
    // A torrent of `hash` the user had on the account before, downloaded: `links` are its selected
    // files' links, in their order. An add of the hash makes a new torrent of the same files, none
    // chosen, that is downloaded once one is chosen, with the links of the chosen files.
    void ownTorrent(const QString& hash, const QString& id, QJsonArray files, QStringList links);
    bool holds(const QString& id) const { return torrents_.contains(id); }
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
        // A link per file id, given for the files chosen (`chosen`, every file for "all") once downloaded.
        QMap<qint64, QString> fileLinks;
        QStringList chosen;
    };
    FakeHttpServer::Reply handle(const FakeHttpServer::Request& request);
    FakeHttpServer::Reply info(const QString& id);

    FakeHttpServer server_;
    QMap<QString, Torrent> torrents_; // on the account, by id
    QMap<QString, Torrent> scripts_;  // what an add of the id gets, kept once the torrent is deleted
    QSet<QString> given_;             // ids an add gave, and the user's own
    int minted_ = 0;
    QMap<QString, int> polls_;
    std::optional<int> failure_;
};

} // namespace qm::test
