#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <utility>

#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "core/PlexArtworkPath.h"
#include "platform/Http.h"
#include "plex/LibraryKind.h"
#include "plex/PlexResponses.h"

namespace qm {

class AppConfig;

// Everything the program asks of the user's Plex Media Server, over its HTTP API. A plain value (base
// address, account token, client identifier), copied freely; it keeps no state between requests and
// never retries or logs: callers decide what a failure means.
//
// Every request carries "Accept", "X-Plex-Token", "X-Plex-Product" and "X-Plex-Client-Identifier".
// Reads are GET with 8 s; changes by PUT or POST use 15 s and carry the token again as the last query
// pair; deletions use 15 s and the header only. The time-out is both the longest silence and the whole
// request's deadline, on the client's clock, and every reply has a byte cap fitting it. Redirects are
// not followed (a 3xx is a bad status), so the token never travels to another address.
//
// Failures: PMSError (no token, a status outside 200…299), HttpError (transport, time-out, a reply over
// its cap), Cancelled, and json::JsonError where an operation passes a reply that does not decode on.
// Operations are coroutines; each copies the client before its first suspension.
class PMSClient {
  public:
    class PMSError : public std::exception {
      public:
        enum class Case { badStatus, noToken, incompleteList };
        static PMSError badStatus(int status) { return PMSError(Case::badStatus, status); }
        static PMSError noToken() { return PMSError(Case::noToken, 0); }
        static PMSError incompleteList() { return PMSError(Case::incompleteList, 0); }

        Case errorCase() const { return case_; }
        int status() const { return status_; } // badStatus
        // "PMS returned HTTP 401", "No Plex token configured", "PMS returned an incomplete list".
        QString description() const;
        const char* what() const noexcept override { return text_.constData(); }

      private:
        PMSError(Case c, int status);
        Case case_;
        int status_;
        QByteArray text_;
    };

    using Query = QList<std::pair<QString, QString>>;

    // A library section: its key and its type ("" when the server gives none).
    struct Section {
        QString key;
        QString type;
        friend bool operator==(const Section&, const Section&) = default;
    };
    struct Identity {
        static inline const QString kNoMachine = QStringLiteral("\u2014");
        QString machineIdentifier; // kNoMachine ("—") when neither the root nor /identity names one
        std::optional<QString> myPlexUsername;
        bool namesMachine() const { return machineIdentifier != kNoMachine; }
    };
    // Map from a file's name (the last component of its path) to the whole item that holds it.
    using FileIndex = QHash<QString, SectionItemsResponse::Item>;
    // What the poster code reads of an item, by IMDb id.
    struct PosterData {
        std::optional<QString> thumb; // a server path, never an address with a token
        QString title;
        QString year; // decimal, or ""
        friend bool operator==(const PosterData&, const PosterData&) = default;
    };
    // The first playable file of an item, with the item's position and length (ms).
    struct PlaybackItem {
        QString file;
        std::optional<qint64> viewOffset;
        std::optional<qint64> duration;
        friend bool operator==(const PlaybackItem&, const PlaybackItem&) = default;
    };
    struct CollectionEntry {
        QString name;
        QString ratingKey;
        bool smart = false;
        friend bool operator==(const CollectionEntry&, const CollectionEntry&) = default;
    };
    // One playback on the server, in the order of its session list.
    struct PlaySession {
        std::optional<QString> sessionKey;
        std::optional<QString> ratingKey; // the played item (its file is looked up when `file` is absent)
        std::optional<QString> title;
        std::optional<QString> file; // the first file of its parts; an empty text counts
        std::optional<QString> playerState;
        std::optional<QString> playerProduct;
        std::optional<QString> playerTitle;
        std::optional<qint64> viewOffsetMs;
        std::optional<qint64> durationMs;
        std::optional<double> transcodeSpeed;
        std::optional<bool> transcodeThrottled;
        std::optional<QString> transcodeProtocol;
        std::optional<QString> transcodeVideoDecision;
        friend bool operator==(const PlaySession&, const PlaySession&) = default;
    };

    static constexpr Millis kReadTimeout{8000};
    static constexpr Millis kWriteTimeout{15000};
    // Byte caps: a section's item list may run to tens of thousands of items; everything else is small.
    static constexpr qint64 kSmallReplyCap = 4 * 1024 * 1024;
    static constexpr qint64 kItemListCap = 96 * 1024 * 1024;
    static constexpr qint64 kWriteReplyCap = 1024 * 1024;
    // Labels travel up to this many rating keys in one request.
    static constexpr int kLabelBatch = 50;
    // A section's list is read this many items at a time.
    static constexpr int kListPage = 1000;

    // `clock` null: Clock::shared() at each request.
    PMSClient(QUrl baseURL, QString token, QString clientIdentifier, Clock* clock = nullptr);

    const QUrl& baseURL() const { return baseURL_; }
    const QString& token() const { return token_; }
    const QString& clientIdentifier() const { return clientIdentifier_; }
    Clock* clock() const { return clock_; }

    // ---- the request core

    // `path` (beginning with "/") appended to the base address's path; the query only when it has pairs.
    // The body of a 2xx reply (possibly empty).
    QCoro::Task<QByteArray> request(QString path, QByteArray method, Query query, Millis timeout,
                                    qint64 maxBytes = kSmallReplyCap, CancelToken cancel = {}) const;
    // PUT / POST with "X-Plex-Token" appended as the last query pair, 15 s; the body is dropped.
    QCoro::Task<void> put(QString path, Query query, CancelToken cancel = {}) const;
    QCoro::Task<void> post(QString path, Query query, CancelToken cancel = {}) const;
    // The address a request for `path` and `query` goes to (no token in it unless the query has one).
    QUrl address(const QString& path, const Query& query = {}) const;
    // Artwork of this server, for an image loader keyed by address. artworkAddress gives the address of a
    // checked artwork path (no token in it), through the server's photo transcoder for a square of `side`
    // pixels when a side is given. artworkRequest gives the request with the token (in a header, never in
    // the address; redirects not followed) for exactly such an address, and none for any other: another
    // server, another path, another query. So only artwork is ever asked for with the token, whatever text
    // an outside poster holds.
    static constexpr int kMaxArtworkSide = 4096;
    QUrl artworkAddress(const PlexArtworkPath& artwork, std::optional<int> side = std::nullopt) const;
    std::optional<HttpRequest> artworkRequest(const QUrl& address) const;

    // ---- sections (a folder path is matched exactly against the sections' locations)

    // GET "/", and GET "/identity" for the machine identifier when the root names none; a failure of
    // that second read leaves the identifier unknown.
    QCoro::Task<Identity> identity(CancelToken cancel = {}) const;
    QCoro::Task<std::optional<Section>> sectionKey(QString path, CancelToken cancel = {}) const;
    // Creates a section of `kind` on the folder unless some section already lists it.
    QCoro::Task<void> ensureSection(QString name, QString path, LibraryKind kind,
                                    CancelToken cancel = {}) const;
    QCoro::Task<void> refreshSection(QString path, CancelToken cancel = {}) const;
    // Turns off the section's heavy media analysis and the server's deep analysis, one preference per
    // request; never throws. The preferences the server refused, each with the reason
    // ("enableAdMarkerGeneration (PMS returned HTTP 400)"), for the caller to log.
    QCoro::Task<QStringList> disableSectionAnalysis(QString path, CancelToken cancel = {}) const;
    QCoro::Task<void> emptyTrash(QString section, CancelToken cancel = {}) const;

    // ---- items of a folder's section

    // Every entry of a section's list ("/library/sections/<key>/all" with `query`), read in pages of
    // kListPage ("X-Plex-Container-Start"/"-Size" headers) until the count the server gives: a list that
    // comes back shorter than its count fails (PMSError incompleteList) rather than passing for a whole
    // one. A server that answers unpaged gives its list whole; a first page that does not decode is the
    // empty list.
    QCoro::Task<QList<SectionItemsResponse::Item>> sectionList(QString sectionKey, Query query,
                                                               CancelToken cancel = {}) const;

    QCoro::Task<QList<SectionItemsResponse::Item>> allItems(QString path, CancelToken cancel = {}) const;
    QCoro::Task<FileIndex> fileIndex(QString path, CancelToken cancel = {}) const;
    // Asks the server to refresh the item holding `file` (a path or a name). A failed refresh does not
    // throw: its description is returned (none when refreshed, or when no item holds the file).
    QCoro::Task<std::optional<QString>> refreshItem(QString file, QString path,
                                                    CancelToken cancel = {}) const;
    // Items added before `since` that still have a medium without a duration, in reply order.
    QCoro::Task<QStringList> recentItems(QString path, QDateTime since, CancelToken cancel = {}) const;
    // Poster data by IMDb id (from the "{imdb-…}" tag of each item's first file).
    QCoro::Task<QHash<QString, PosterData>> sectionItems(QString path, CancelToken cancel = {}) const;
    QCoro::Task<QSet<QString>> shows(QString path, CancelToken cancel = {}) const;
    // Episode ratingKey → its show's ratingKey.
    QCoro::Task<QHash<QString, QString>> episodes(QString path, CancelToken cancel = {}) const;
    QCoro::Task<std::optional<PlaybackItem>> item(QString ratingKey, CancelToken cancel = {}) const;
    QCoro::Task<QList<PlaySession>> sessions(CancelToken cancel = {}) const;

    // ---- labels and collections of a section (by section key)

    // Label text → label id.
    QCoro::Task<QHash<QString, QString>> labels(QString section, CancelToken cancel = {}) const;
    QCoro::Task<QSet<QString>> items(QString labelId, QString section, CancelToken cancel = {}) const;
    QCoro::Task<void> addLabel(QString label, QStringList ratingKeys, QString section,
                               CancelToken cancel = {}) const;
    // Takes the label off each item; the label may hold no comma (see labelFor).
    QCoro::Task<void> removeLabel(QString label, QStringList ratingKeys, CancelToken cancel = {}) const;
    // The label the program gives the films of a list: the list's name with each comma made a low comma
    // ("‚", U+201A), since the server reads a comma in a label's removal as a separator between labels.
    static QString labelFor(const QString& listName);
    // A reply that does not decode throws (JsonError); one without "Metadata" is the empty list.
    QCoro::Task<QList<CollectionEntry>> collections(QString section, CancelToken cancel = {}) const;
    // A smart collection of the films carrying the label, newest first; its ratingKey, or none.
    QCoro::Task<std::optional<QString>> createSmartCollection(QString title, QString labelId, QString section,
                                                              QString machineIdentifier,
                                                              CancelToken cancel = {}) const;
    QCoro::Task<void> deleteCollection(QString ratingKey, CancelToken cancel = {}) const;
    // Deletes the first collection of the section with that title (nothing when there is none).
    QCoro::Task<void> deleteCollection(QString title, QString section, CancelToken cancel = {}) const;

    // The exact query text of a smart collection's creation (every byte but A–Z a–z 0–9 - . _ ~ escaped).
    static QString smartCollectionQuery(const QString& title, const QString& labelId, const QString& section,
                                        const QString& machineIdentifier, const QString& token);
    // The last component of a path ("a/b/c.mkv" → "c.mkv"; a trailing "/" is ignored).
    static QString lastPathComponent(const QString& path);

  private:
    QUrl baseURL_;
    QString token_;
    QString clientIdentifier_;
    Clock* clock_;
};

// The client for the server in the settings: none when the address does not parse or no token is set.
std::optional<PMSClient> pmsClient(const AppConfig& config, Clock* clock = nullptr);

} // namespace qm
