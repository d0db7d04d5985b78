#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Cancel.h"

namespace qm {

class Clock;

// Reply of GET user.
struct RDUserInfo {
    QString type;       // "premium" when the account is subscribed
    qint64 premium = 0; // seconds of subscription left
    QString expiration; // ISO 8601 date-time as the service sends it

    static RDUserInfo decode(const QByteArray& body);
    friend bool operator==(const RDUserInfo&, const RDUserInfo&) = default;
};

// The one speaker of the Real-Debrid REST API 1.0. A small value holding the API token; every operation
// is a coroutine that returns the decoded reply or throws: RDError, HttpError (transport, time-out),
// json::JsonError (a reply that does not decode) or Cancelled. Nothing is cached or retried here.
// A coroutine keeps using the client it was called on: await it while the client lives.
class RDClient {
  public:
    class RDError : public std::exception {
      public:
        enum class Case { http, refused, noKey, noFile };
        static RDError http(int status) { return RDError(Case::http, status, {}); }
        static RDError refused(QString status) { return RDError(Case::refused, 0, std::move(status)); }
        static RDError noKey() { return RDError(Case::noKey, 0, {}); }
        // The torrent holds no file that plays what was asked for (a pack without the episode).
        static RDError noFile() { return RDError(Case::noFile, 0, {}); }

        Case errorCase() const { return case_; }
        int status() const { return status_; }                    // http
        const QString& torrentStatus() const { return torrent_; } // refused
        // True for a refusal, a torrent without the file asked for and a 4xx other than 401, 403 and
        // 429: a verdict on the release rather than trouble with the account or the service.
        bool refusesRelease() const;
        QString description() const;
        const char* what() const noexcept override { return text_.constData(); }

      private:
        RDError(Case c, int status, QString torrent);
        Case case_;
        int status_;
        QString torrent_;
        QByteArray text_;
    };

    struct TorrentFile {
        qint64 id = 0; // counts from 1 in the torrent's order
        qint64 bytes = 0;
        QString path;          // "/folder/name.mkv"; empty when the reply has none
        bool selected = false; // chosen for download: downloaded torrents have a link per selected file
    };
    // The file of a torrent to download: its id, or nothing when no file plays what is wanted. Asked
    // only of a non-empty list.
    using FileChooser = std::function<std::optional<qint64>(const std::vector<TorrentFile>& files)>;
    // The largest file (the first of several as large).
    static FileChooser largestFile();
    struct AddMagnetResp {
        QString id;
        static AddMagnetResp decode(const QByteArray& body);
    };
    struct TorrentInfo {
        QString status;
        std::optional<std::vector<TorrentFile>> files;
        std::optional<QStringList> links;
        static TorrentInfo decode(const QByteArray& body);
    };
    struct UnrestrictResp {
        QString download; // always an http(s) URL: anything else fails the decoding
        std::optional<qint64> filesize;
        static UnrestrictResp decode(const QByteArray& body);
    };
    struct Unrestricted {
        QString url;
        qint64 size = 0; // 0 when the reply has no size
    };

    using FormFields = QList<std::pair<QString, QString>>;

    // `clock` nullptr: Clock::shared() (time-outs, waits). The base is the REST base URL text; empty:
    // the configured one.
    explicit RDClient(QString key, Clock* clock = nullptr, QString base = QString());

    const QString& key() const { return key_; }

    // `method` on base + path, 15 s; the body of a 2xx reply (empty is fine).
    QCoro::Task<QByteArray> request(QString path, QByteArray method, CancelToken token = CancelToken()) const;
    // Form POST on base + path, 20 s.
    QCoro::Task<QByteArray> postForm(QString path, FormFields fields,
                                     CancelToken token = CancelToken()) const;

    QCoro::Task<RDUserInfo> user(CancelToken token = CancelToken()) const;
    // Adds "magnet:?xt=urn:btih:<hash>"; the torrent id. Every add makes a new torrent with an id of its
    // own, even of a hash the account holds already.
    QCoro::Task<QString> addMagnet(QString infoHash, CancelToken token = CancelToken()) const;
    QCoro::Task<TorrentInfo> torrentInfo(QString id, CancelToken token = CancelToken()) const;
    // Polls until the torrent is downloaded (its first link), refused (RDError refused) or the budget in
    // seconds is spent (nothing). Selects the files once when asked (the largest with pickLargest).
    QCoro::Task<std::optional<QString>> waitForLinks(QString id, bool pickLargest, double budgetSeconds,
                                                     CancelToken token = CancelToken()) const;
    // The same, selecting the one file `choose` picks (every file when the reply lists none) and giving
    // that file's link. RDError noFile when no file fits; nothing when the torrent was downloaded without
    // that file.
    QCoro::Task<std::optional<QString>> waitForLinks(QString id, FileChooser choose, double budgetSeconds,
                                                     CancelToken token = CancelToken()) const;
    // DELETE torrents/delete/<id> (15 s): removes a torrent from the account.
    QCoro::Task<void> deleteTorrent(QString id, CancelToken token = CancelToken()) const;
    // A hoster link as a direct download link with its size.
    QCoro::Task<Unrestricted> unrestrict(QString link, CancelToken token = CancelToken()) const;

    // The form body: name=value pairs, percent-encoded, joined by "&".
    static QByteArray formBody(const FormFields& fields);

  private:
    // The wait of both waitForLinks: `chosenFilesLink` gives the chosen file's link of a torrent
    // downloaded before any selection, else its first.
    QCoro::Task<std::optional<QString>> wait(QString id, FileChooser choose, bool chosenFilesLink,
                                             double budgetSeconds, CancelToken token) const;

    QString key_;
    Clock* clock_;
    QString base_;
};

// Statuses that end a wait with a refusal: magnet_error, error, virus, dead.
const QSet<QString>& refusedTorrentStatuses();

// The account's expiry as a medium-style date in the user's locale and time zone; the text unchanged
// when it is no ISO 8601 date-time.
QString rdExpiryText(const QString& expiration);

} // namespace qm
