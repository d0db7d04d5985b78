/*
 * Fetches one page of a catalog over HTTP and turns its JSON into items with typed year, rating,
 * runtime and release stamp. The fetch builds the address, sends the request and passes the body
 * to the page decoder, which decodes entry by entry and drops those it cannot read. Within an
 * item, a wrongly typed id, name, poster, release information or genre list rejects the item,
 * while an unusable year, rating, runtime or date just leaves that value empty or falls back.
 * Failures are returned as pages that are not ok.
 */
#include "playground/PlaygroundCatalog.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>

#include <cmath>

#include "platform/Clock.h"
#include "resolve/StremioUrls.h"

namespace qm::playground {

using namespace Qt::StringLiterals;

namespace {

// A string, or nothing for a missing key or null; another type marks the item unreadable.
bool optionalText(const QJsonObject& object, const char* key, std::optional<QString>& out) {
    // For a missing key or null, out keeps what it had, so callers pass an empty optional.
    const QJsonValue value = object.value(QLatin1StringView(key));
    if (value.isUndefined() || value.isNull()) return true;
    if (!value.isString()) return false;
    out = value.toString();
    return true;
}

// The text under a key when it is one; any other value counts as none.
std::optional<QString> looseText(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1StringView(key));
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

bool multiplyFits(qint64 a, qint64 b, qint64& out) {
    // The builtin returns true on overflow, hence the negation; out then holds a wrapped product
    // and must not be used.
    return !__builtin_mul_overflow(a, b, &out);
}

struct NumberRun {
    qint64 value = 0;
    QString unit; // the letters right after the number (spaces skipped), lower case
};

// The runs of ASCII digits of a text with the word that follows each; runs too long for 64 bits are
// dropped, as any run that is no number.
std::vector<NumberRun> numberRuns(const QString& lowered) {
    // "2h 16min" gives {2, "h"} and {16, "min"}; "142" gives {142, ""}. Callers pass lower-case
    // text, since units are stored as found.
    std::vector<NumberRun> runs;
    const qsizetype n = lowered.size();
    qsizetype i = 0;
    while (i < n) {
        if (!(lowered[i] >= u'0' && lowered[i] <= u'9')) {
            ++i;
            continue;
        }
        const qsizetype start = i;
        while (i < n && lowered[i] >= u'0' && lowered[i] <= u'9')
            ++i;
        bool ok = false;
        const qint64 value = QStringView(lowered).mid(start, i - start).toLongLong(&ok);
        qsizetype j = i;
        while (j < n && lowered[j].isSpace())
            ++j;
        const qsizetype unitStart = j;
        while (j < n && lowered[j].isLetter())
            ++j;
        if (ok) runs.push_back({value, lowered.mid(unitStart, j - unitStart)});
    }
    return runs;
}

// The caller makes sure that from + count lies within the bytes. On false, out may hold the digits
// read so far.
bool asciiDigits(const QByteArray& bytes, qsizetype from, qsizetype count, int& out) {
    out = 0;
    for (qsizetype k = from; k < from + count; ++k) {
        const char c = bytes[k];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

} // namespace

QUrl catalogPageUrl(const QUrl& base, const QString& catalog, const std::optional<QString>& extra,
                    const QString& type, qint64 skip) {
    // The address builder is given an int, so a larger skip is held at the int maximum instead of
    // wrapping to a negative one.
    const int pageSkip = skip > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(skip);
    return stremioUrls::catalogPage(base, type, catalog, extra, pageSkip);
}

// The arguments are taken by value because the coroutine may still need them after it has been
// suspended and the caller's temporaries are gone.
QCoro::Task<PlaygroundCatalogPage> fetchCatalog(QUrl base, QString catalog, std::optional<QString> extra,
                                                QString type, qint64 skip, Clock* clock, CancelToken token) {
    using Kind = CatalogTrouble::Kind;
    const QUrl url = catalogPageUrl(base, catalog, extra, type, skip);
    if (!url.isValid())
        co_return PlaygroundCatalogPage::failed(CatalogTrouble{Kind::other, u"no valid address"_s});
    HttpClient http(nullptr, clock);
    HttpRequest request(url, kCatalogPageLimits);
    const QString host = HttpClient::describe(url);
    try {
        const HttpResponse response = co_await http.send(std::move(request), token);
        // Any status but 200 fails, other 2xx replies included. From 500 up it counts as a server
        // error, so 503 does and 404 does not.
        if (response.status != 200)
            co_return PlaygroundCatalogPage::failed(
                CatalogTrouble{response.status >= 500 ? Kind::serverError : Kind::other,
                               u"%1 answered HTTP %2"_s.arg(host).arg(response.status)});
        PlaygroundCatalogPage page = decodeCatalogPage(response.body);
        // The decoder knows no host, so the reason for an unreadable body is added here.
        if (!page.ok) page.trouble = CatalogTrouble{Kind::other, u"%1 sent no catalog reply"_s.arg(host)};
        co_return page;
    } catch (const HttpError& error) {
        co_return PlaygroundCatalogPage::failed(CatalogTrouble::of(error));
    } catch (const Cancelled&) {
        co_return PlaygroundCatalogPage::failed();
    }
}

PlaygroundCatalogPage decodeCatalogPage(const QByteArray& body) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return PlaygroundCatalogPage::failed();
    const QJsonValue metas = document.object().value(QLatin1StringView("metas"));
    if (!metas.isArray()) return PlaygroundCatalogPage::failed();
    const QJsonArray array = metas.toArray();
    PlaygroundCatalogPage page;
    page.ok = true;
    // Counts the entries sent, not those kept: 50 entries with 3 unreadable ones give received 50
    // and 47 items. The corpus tool takes fewer than 50 received as the end of a list, so counting
    // kept items would stop it early.
    page.received = array.size();
    page.items.reserve(array.size());
    for (const QJsonValue& value : array)
        if (auto item = decodeCatalogItem(value)) page.items.push_back(std::move(*item));
    return page;
}

// Only the id is required. A single genre that is no string rejects the whole item, whereas
// missing or null genres leave the field empty, distinct from an empty list.
std::optional<PlaygroundCatalogItem> decodeCatalogItem(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    PlaygroundCatalogItem item;
    const QJsonValue id = object.value(QLatin1StringView("id"));
    if (!id.isString()) return std::nullopt;
    item.id = id.toString();
    std::optional<QString> releaseInfo;
    if (!optionalText(object, "name", item.name) || !optionalText(object, "poster", item.poster) ||
        !optionalText(object, "releaseInfo", releaseInfo))
        return std::nullopt;
    const QJsonValue genres = object.value(QLatin1StringView("genres"));
    if (!genres.isUndefined() && !genres.isNull()) {
        if (!genres.isArray()) return std::nullopt;
        QStringList names;
        for (const QJsonValue& genre : genres.toArray()) {
            if (!genre.isString()) return std::nullopt;
            names.append(genre.toString());
        }
        item.genres = std::move(names);
    }
    // Read before the stamp, which is checked against this year and falls back to it.
    item.yearValue = readYear(object.value(QLatin1StringView("year")), releaseInfo);
    item.ratingValue = readRating(object.value(QLatin1StringView("imdbRating")));
    item.runtimeValue = readRuntime(looseText(object, "runtime"));
    item.stampValue = readStamp(looseText(object, "released"), item.yearValue);
    return item;
}

bool isCatalogYear(qint64 year) {
    return year >= kEarliestYear && year <= kLatestYear;
}

bool isReleaseStamp(qint64 stamp) {
    if (stamp < 0) return false;
    // Splits yyyymmdd: 20240517 gives 2024, 5 and 17. Month and day both 0 stand for a known year
    // without a date, so 20240000 passes, but 20240500 and 20240230 do not.
    const qint64 year = stamp / 10000, month = (stamp / 100) % 100, day = stamp % 100;
    if (!isCatalogYear(year)) return false;
    if (month == 0 && day == 0) return true;
    return QDate(int(year), int(month), int(day)).isValid();
}

std::optional<qint64> yearOfText(const QString& text) {
    if (text.size() < 4) return std::nullopt;
    bool ok = false;
    // Just the first four characters count, so a span such as "2019-2022" is read as 2019.
    const qint64 year = QStringView(text).left(4).toLongLong(&ok);
    if (!ok || !isCatalogYear(year)) return std::nullopt;
    return year;
}

std::optional<qint64> readYear(const QJsonValue& year, const std::optional<QString>& releaseInfo) {
    if (year.isDouble()) {
        // A whole number within the years a text may give; a fraction, 0 or 12019 is no year, and the
        // release information may still give one.
        const double value = year.toDouble();
        // The range is checked before the cast, as converting a double that does not fit qint64 is
        // undefined.
        if (value == std::floor(value) && value >= double(kEarliestYear) && value <= double(kLatestYear))
            return qint64(value);
    } else if (year.isString()) {
        // Text that gives no year does not end the search; the release information is tried next.
        if (auto fromText = yearOfText(year.toString())) return fromText;
    }
    if (releaseInfo) return yearOfText(*releaseInfo);
    return std::nullopt;
}

// Takes a JSON number or a string such as "7.8". No scale is enforced: any finite value passes,
// negative ones too.
std::optional<double> readRating(const QJsonValue& value) {
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (std::isfinite(number)) return number;
        return std::nullopt;
    }
    if (!value.isString()) return std::nullopt;
    // A plain decimal number, whole: no spaces, no words ("N/A", "inf", "nan"), no hexadecimal form.
    static const QRegularExpression decimal(
        QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    const QString text = value.toString();
    if (!decimal.match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    // The C locale keeps the dot as decimal point whatever the user's settings. Text like "1e999"
    // fits the pattern but not a double, and is refused below.
    const double number = QLocale::c().toDouble(text, &ok);
    if (!ok || !std::isfinite(number)) return std::nullopt;
    return number;
}

// "2h 16min" gives 2 × 60 + 16 = 136 and "142 min" gives 142. Text without a usable number gives
// nothing.
std::optional<qint64> readRuntime(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const std::vector<NumberRun> runs = numberRuns(text->toLower());
    if (runs.empty()) return std::nullopt;
    // "2h 16min", "1 hr 30", "2 hours": the first number counts hours when its word says so, and a
    // second number adds minutes. A unit further on ("142 min (theatrical)") changes nothing.
    if (runs.front().unit.startsWith(u'h')) {
        qint64 minutes = 0;
        if (!multiplyFits(runs.front().value, 60, minutes)) return std::nullopt;
        // The second number is added whatever its unit, which is how "1 hr 30" becomes 90.
        if (runs.size() > 1 && __builtin_add_overflow(minutes, runs[1].value, &minutes)) return std::nullopt;
        if (minutes < 1) return std::nullopt;
        return minutes;
    }
    const qint64 minutes = runs.front().value;
    // The upper limit of 600 holds for this form alone; a text that starts with hours is not
    // capped.
    if (minutes < 1 || minutes > 600) return std::nullopt;
    return minutes;
}

// Without a year there is no stamp, even when a release date is given. With year 2020,
// "2019-12-27" is within one year and gives 20191227, while "2010-05-01" is too far off and gives
// 20200000.
std::optional<qint64> readStamp(const std::optional<QString>& released, std::optional<qint64> year) {
    if (!year) return std::nullopt;
    if (released && released->size() >= 10) {
        // The date only when it is one (no 30 February) and a stamp the snapshot takes back.
        const QByteArray bytes = released->toUtf8();
        int y = 0, m = 0, d = 0;
        // Month and day must be at least 1 here because isReleaseStamp accepts 00 for both;
        // otherwise "2019-00-00" would yield 20190000 in place of the item's own year.
        if (bytes.size() >= 10 && asciiDigits(bytes, 0, 4, y) && asciiDigits(bytes, 5, 2, m) &&
            asciiDigits(bytes, 8, 2, d) && m >= 1 && d >= 1 && std::llabs(qint64(y) - *year) <= 1) {
            const qint64 stamp = qint64(y) * 10000 + m * 100 + d;
            if (isReleaseStamp(stamp)) return stamp;
        }
    }
    // The fallback is the year alone, with month and day 0.
    qint64 stamp = 0;
    if (!multiplyFits(*year, 10000, stamp)) return std::nullopt;
    return stamp;
}

} // namespace qm::playground
