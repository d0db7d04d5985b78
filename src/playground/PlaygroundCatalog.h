#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>
#include <vector>

#include "core/CatalogTrouble.h"
#include "platform/Cancel.h"
#include "platform/Http.h"

namespace qm {

class Clock;

// One title of a Cinemeta catalog page, read from its loosely typed item.
struct PlaygroundCatalogItem {
    QString id;
    std::optional<QString> name;
    std::optional<QString> poster;
    std::optional<QStringList> genres;
    std::optional<qint64> yearValue;
    std::optional<double> ratingValue;  // finite
    std::optional<qint64> runtimeValue; // minutes
    std::optional<qint64> stampValue;   // year × 10000 + month × 100 + day
};

// What one catalog request gave. A page that could not be read (no answer, another status than 200, a
// body that is no catalog reply) is told apart from a page the catalog sent empty: the first is worth
// asking again, the second is the end of the catalog.
struct PlaygroundCatalogPage {
    bool ok = false;
    std::vector<PlaygroundCatalogItem> items; // the entries that could be read, in reply order
    qsizetype received = 0;                   // entries the catalog sent, unreadable ones included
    std::optional<CatalogTrouble> trouble;    // why a page that is not ok could not be read (none: cancelled)

    static PlaygroundCatalogPage failed(std::optional<CatalogTrouble> trouble = std::nullopt) {
        PlaygroundCatalogPage page;
        page.trouble = std::move(trouble);
        return page;
    }
};

namespace playground {

// A catalog page: 18 s for the whole reply, at most 8 MiB.
inline constexpr HttpLimits kCatalogPageLimits{std::chrono::seconds(18), 8 * 1024 * 1024};

// base/catalog/<type>/<catalog>[/genre=<extra>&skip=<skip>].json: the extra (a genre name, or a year for
// "year" pages) is sent as "genre="; a skip of 0 is left out.
QUrl catalogPageUrl(const QUrl& base, const QString& catalog, const std::optional<QString>& extra,
                    const QString& type, qint64 skip);

// One page of a catalog. Never throws: a failure (a cancelled request included) is a page that is not ok.
QCoro::Task<PlaygroundCatalogPage> fetchCatalog(QUrl base, QString catalog, std::optional<QString> extra,
                                                QString type, qint64 skip, Clock* clock, CancelToken token);

// The body of a catalog reply: an object whose "metas" is an array. An entry that cannot be read (not an
// object, no "id", a wrongly typed "name", "poster", "releaseInfo" or "genres") is left out; only a body
// that is not such an object fails the page.
PlaygroundCatalogPage decodeCatalogPage(const QByteArray& body);
// One entry; nothing when it cannot be read.
std::optional<PlaygroundCatalogItem> decodeCatalogItem(const QJsonValue& value);

// The years a title may have, 1880 to 2035, whether a catalog gives it as a number or as text.
inline constexpr qint64 kEarliestYear = 1880;
inline constexpr qint64 kLatestYear = 2035;
bool isCatalogYear(qint64 year);
// Whether a number is a release stamp: year × 10000 + month × 100 + day of a real date, or year × 10000
// alone (month and day unknown), with a year a title may have. Every stamp the catalog reader gives is
// one, and the wall snapshot takes back only these.
bool isReleaseStamp(qint64 stamp);

// The readings of one item's loose fields.
// "year" as an integral number within those years, or as text whose first four characters are one;
// otherwise the same reading of "releaseInfo".
std::optional<qint64> readYear(const QJsonValue& year, const std::optional<QString>& releaseInfo);
// The first four characters of a text as a year of 1880 to 2035.
std::optional<qint64> yearOfText(const QString& text);
// A number, or a text that is a plain decimal number as a whole; never one that is not finite.
std::optional<double> readRating(const QJsonValue& value);
// A running time in minutes, read by its units: "2h 16min" is 136, "1h" 60, "142 min (theatrical)" 142;
// a plain count of minutes must lie between 1 and 600.
std::optional<qint64> readRuntime(const std::optional<QString>& text);
// The release date of a "released" text when it is a date that falls within a year of the item's year
// (and is a release stamp); else the year alone (year × 10000); nothing without a year.
std::optional<qint64> readStamp(const std::optional<QString>& released, std::optional<qint64> year);

} // namespace playground

} // namespace qm
