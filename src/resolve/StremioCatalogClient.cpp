/*
 * Fetches addon replies over HTTP and turns them into catalog records or stills. Each network
 * operation builds its URL with stremioUrls, sends it under its own entry in requestLimits and
 * hands the body to a decoder from StremioReplies. All but the manifest read go through get200, so
 * transport errors, cancellation and bad statuses arrive as one empty optional, and a JsonError
 * from decoding gives the same empty result. The only state that lasts between calls is the search
 * delay.
 */
#include "resolve/StremioCatalogClient.h"

#include <QRegularExpression>

#include <cmath>

#include "platform/Clock.h"
#include "platform/Http.h"
#include "platform/Json.h"
#include "resolve/RequestLimits.h"
#include "resolve/ResolveEndpoints.h"
#include "resolve/StremioUrls.h"

namespace qm::StremioCatalogClient {

namespace {

using namespace std::chrono_literals;

Clock& clockOf(Clock* clock) {
    return clock ? *clock : Clock::shared();
}

// A bounded GET; the body, or nothing for a transport failure (time-out and a reply over the cap
// included) or a status other than 200.
QCoro::Task<std::optional<QByteArray>> get200(QUrl url, HttpLimits limits, Clock* clock, CancelToken token) {
    HttpClient http(nullptr, clock);
    HttpRequest request(std::move(url), limits);
    try {
        const HttpResponse response = co_await http.send(std::move(request), token);
        // Any other status, 204 as much as 404, counts as a failure, so an error body never
        // reaches a decoder.
        if (response.status != 200) co_return std::nullopt;
        co_return response.body;
    } catch (const HttpError&) {
        co_return std::nullopt;
    } catch (const Cancelled&) {
        co_return std::nullopt; // a cancelled request fails like a transport error
    }
}

} // namespace

QUrl cinemetaBase() {
    return resolveEndpoints::cinemetaBase();
}

// Skips get200 so that the caller can tell failures apart by exception type; an error page without
// a "catalogs" array ends in JsonError.
QCoro::Task<StremioManifest> manifest(QUrl base, Clock* clock, CancelToken token) {
    HttpClient http(nullptr, clock);
    HttpRequest request(stremioUrls::manifest(base), requestLimits::manifest);
    const HttpResponse response = co_await http.send(std::move(request), token);
    co_return StremioManifest::decode(response.body);
}

QStringList genreOptions(const std::optional<std::vector<StremioManifest::CatalogEntry::ExtraField>>& extra) {
    if (!extra) return {};
    // The first match decides: a "genre" field without options gives an empty list even if a later
    // one has some.
    for (const auto& field : *extra)
        if (field.name == QLatin1String("genre")) return field.options.value_or(QStringList());
    return {};
}

// The parameters are copies because the coroutine uses them after it suspends, when the caller's
// own may be gone. The clock stays a raw pointer and must outlive the task.
QCoro::Task<std::optional<std::vector<CatalogMeta>>> catalog(QUrl base, QString type, QString id,
                                                             std::optional<QString> genre, int skip,
                                                             Clock* clock, CancelToken token) {
    const QUrl url = stremioUrls::catalogPage(base, type, id, genre, skip);
    // An unreadable body uses up an attempt just as a failed request does: at most two requests,
    // with one pause between them.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (attempt == 2) {
            try {
                co_await clockOf(clock).sleep(1500ms, token);
            } catch (const Cancelled&) {
                // a cancelled pause does not stop the retry
            }
        }
        const auto body = co_await get200(url, requestLimits::catalogPage, clock, token);
        if (!body) continue;
        try {
            // A page with no items is a success: it returns an empty vector at once and is not
            // retried, unlike the nullopt after two failures.
            co_return CatalogResponse::decode(*body).toCatalogMetas(type);
        } catch (const json::JsonError&) {
            continue;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<CatalogMeta>> meta(QUrl base, QString type, QString id, Clock* clock,
                                             CancelToken token) {
    const auto body =
        co_await get200(stremioUrls::meta(base, type, id), requestLimits::singleMeta, clock, token);
    if (!body) co_return std::nullopt;
    try {
        co_return SingleMetaResponse::decode(*body).toCatalogMeta(type);
    } catch (const json::JsonError&) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<Stills>> stills(QString type, QString id, Clock* clock, CancelToken token) {
    const auto body =
        co_await get200(stremioUrls::meta(cinemetaBase(), type, id), requestLimits::stills, clock, token);
    if (!body) co_return std::nullopt;
    try {
        const auto reply = StillsMetaResponse::decode(*body);
        co_return Stills{reply.background, reply.trailerIds};
    } catch (const json::JsonError&) {
        co_return std::nullopt;
    }
}

std::optional<double> parseSlowSearchDelay(const QByteArray& value) {
    static const QRegularExpression decimal(
        QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    const QString text = QString::fromLatin1(value);
    // The pattern keeps "inf", "nan" and "1,5" from the conversion; "1e999" matches but overflows
    // and is refused by the test below. A negative number is accepted here, and search ignores it.
    if (!decimal.match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    const double seconds = QLocale::c().toDouble(text, &ok);
    if (!ok || !std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

namespace {
// The environment is read on first use, even when that use is setSlowSearchDelay, which then
// overwrites the value through this reference. Text that does not parse means no delay.
std::optional<double>& slowSearchDelayValue() {
    static std::optional<double> delay = [] {
        if (!qEnvironmentVariableIsSet("QM_SLOW_SEARCH")) return std::optional<double>();
        return parseSlowSearchDelay(qgetenv("QM_SLOW_SEARCH"));
    }();
    return delay;
}
} // namespace

std::optional<double> slowSearchDelay() {
    return slowSearchDelayValue();
}
void setSlowSearchDelay(std::optional<double> seconds) {
    slowSearchDelayValue() = seconds;
}

QCoro::Task<std::vector<CatalogMeta>> search(QUrl base, QString type, QString query, Clock* clock,
                                             CancelToken token) {
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty()) co_return {};
    const QUrl url = stremioUrls::search(base, type, trimmed);
    if (const auto delay = slowSearchDelay(); delay && *delay > 0) {
        try {
            co_await clockOf(clock).sleep(millisFromSeconds(*delay), token);
        } catch (const Cancelled&) {
            // the request is still sent
        }
    }
    // One attempt only, and the caller cannot tell a failure from a search without hits.
    const auto body = co_await get200(url, requestLimits::search, clock, token);
    if (!body) co_return {};
    try {
        co_return CatalogResponse::decode(*body).toCatalogMetas(type);
    } catch (const json::JsonError&) {
        co_return {};
    }
}

QCoro::Task<std::vector<CatalogMeta>> search(QUrl base, QString query, Clock* clock, CancelToken token) {
    // Both halves start at once (tasks run eagerly up to their first wait).
    auto films = search(base, QStringLiteral("movie"), query, clock, token);
    auto shows = search(base, QStringLiteral("series"), query, clock, token);
    // Awaiting films first fixes the order, whichever half ends first. With a delay of 2 s both
    // halves wait together, about 2 s and not 4.
    std::vector<CatalogMeta> out = co_await std::move(films);
    std::vector<CatalogMeta> more = co_await std::move(shows);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    co_return out;
}

} // namespace qm::StremioCatalogClient

namespace qm {

bool isResolveStale(const std::optional<LibraryTitle>& title, const QDateTime& now) {
    if (!title) return true;
    if (!title->resolvedAt) return true;
    // The comparison is strict: at 12:00 a title resolved at 10:00 is still fresh and one from
    // 09:59 is stale. A date in the future counts as fresh.
    return *title->resolvedAt < now.addSecs(-7200);
}

bool isResolveStale(const std::optional<LibraryTitle>& title) {
    return isResolveStale(title, Clock::shared().now());
}

} // namespace qm
