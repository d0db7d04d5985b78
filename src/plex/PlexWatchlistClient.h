#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>

#include "platform/Cancel.h"
#include "platform/Clock.h"

namespace qm {

// Reads the user's Plex watchlist from the Discover service, page by page, as titles keyed by IMDb id.
// Entries whose page gives no IMDb id are looked up one by one; the answers go into a cache that the
// caller owns and keeps between reads. A plain value (account token, client id); requests run one after
// another, 15 s each as a whole deadline on the client's clock, with a byte cap, redirects not followed.
// Failures: WatchlistError (an HTTP status, a reply that does not decode), HttpError, Cancelled.
class PlexWatchlistClient {
  public:
    struct Item {
        QString imdbId;
        QString title;                    // the IMDb id when the entry has none
        QString year;                     // decimal, or ""
        std::optional<QString> posterURL; // the entry's "thumb" when it is an http(s) address
        QString mediaType;                // "movie" or "series"
        friend bool operator==(const Item&, const Item&) = default;
    };

    class WatchlistError : public std::exception {
      public:
        enum class Case { http, decode };
        static WatchlistError http(int status) { return WatchlistError(Case::http, status); }
        static WatchlistError decode() { return WatchlistError(Case::decode, 0); }

        Case errorCase() const { return case_; }
        int status() const { return status_; }
        QString description() const;
        const char* what() const noexcept override { return text_.constData(); }

      private:
        WatchlistError(Case c, int status);
        Case case_;
        int status_;
        QByteArray text_;
    };

    // One watchlist entry as the page gives it.
    struct Entry {
        std::optional<QString> type;
        std::optional<QString> title;
        std::optional<qint64> year;
        QString ratingKey;
        QList<std::optional<QString>> guids; // each "Guid" entry's "id"
        std::optional<QString> thumb;
    };
    struct Page {
        std::optional<qint64> totalSize;
        std::optional<QList<Entry>> metadata;
    };

    // Entry ratingKey → IMDb id, answers of earlier lookups.
    using GuidCache = QHash<QString, QString>;

    static constexpr int kPageSize = 50;
    static constexpr Millis kTimeout{15000};
    static constexpr qint64 kPageCap = 8 * 1024 * 1024;
    static constexpr qint64 kMetadataCap = 4 * 1024 * 1024;

    // `clock` null: Clock::shared() at each request.
    PlexWatchlistClient(QString token, QString clientId, Clock* clock = nullptr);

    const QString& token() const { return token_; }
    const QString& clientId() const { return clientId_; }

    // At most `limit` items in watchlist order, one per IMDb id. Lookups add to `guidCache`, which keeps
    // what was added even when the fetch fails.
    QCoro::Task<QList<Item>> fetch(qint64 limit, std::shared_ptr<GuidCache> guidCache,
                                   CancelToken cancel = {}) const;
    QCoro::Task<Page> page(qint64 start, int size, CancelToken cancel = {}) const;
    // The IMDb id of one entry from its own metadata, or none.
    QCoro::Task<std::optional<QString>> metadata(QString ratingKey, CancelToken cancel = {}) const;
    // One GET of a Discover address, decoded.
    QCoro::Task<Page> get(QUrl url, qint64 maxBytes, CancelToken cancel = {}) const;

    // "imdb://tt123" among the ids, in order: "tt123"; none without such an id.
    static std::optional<QString> imdbId(const QList<std::optional<QString>>& guids);
    static Page decodePage(const QByteArray& body); // throws WatchlistError::decode

  private:
    QString token_;
    QString clientId_;
    Clock* clock_;
};

} // namespace qm
