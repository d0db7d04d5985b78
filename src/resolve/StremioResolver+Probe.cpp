/*
 * Checks that a web link leads to a file big enough to be the film, and returns the address it
 * ended at with its size, or -1 when no size is known. StremioResolver::probe drives it: a HEAD
 * request comes first, and a GET for one byte follows when the server refuses HEAD or announces no
 * length. The helpers read sizes out of headers and recognise placeholder addresses. A link to the
 * wrong thing ends in noPlayableStream, a server that gives no usable answer in cdnUnavailable.
 */
#include "resolve/StremioResolver.h"

#include "platform/Clock.h"
#include "platform/Http.h"
#include "resolve/RequestLimits.h"
#include "resolve/ResolveEndpoints.h"
#include "platform/WebUrl.h"

namespace qm {

namespace {

using ResolveError = StremioResolver::ResolveError;

// Anything up to this is a sample, a trailer or an error page, not the film.
constexpr qint64 kSmallestFilm = 100'000'000;

QString hostOf(const QUrl& url) {
    return url.host().isEmpty() ? QStringLiteral("?") : url.host();
}

QString lastPathComponent(const QUrl& url) {
    const QStringList parts = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

// The probe never takes more of a file than the headers of an answer to its first byte.
HttpRequest firstByte(QUrl url, Millis deadline) {
    HttpRequest request = requestLimits::headersOnly(std::move(url), deadline);
    // A server that honours the range names the full size in Content-Range. One that ignores it
    // starts sending the whole file, which is why only the headers are taken.
    request.header("Range", "bytes=0-0");
    return request;
}

// The announced length, -1 when there is none.
qint64 contentLength(const HttpResponse& response) {
    bool ok = false;
    const qint64 length = response.header("Content-Length").trimmed().toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

} // namespace

bool isPlaceholderLink(const QString& url) {
    // Both sides are lowercased, so the match ignores case. It runs over the whole address, not
    // just its path.
    const QString lower = url.toLower();
    return lower.contains(QLatin1String("/videos/")) ||
           lower.contains(resolveEndpoints::placeholderVideoHost().toLower());
}

// Finds the first path component made of exactly 40 hex digits, the written form of a BitTorrent
// SHA-1 hash, and returns it in lower case so that hashes compare equal. Text without a scheme is
// no link and gives nothing.
std::optional<QString> urlInfoHash(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
    for (const QString& component : url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (component.size() != 40) continue;
        bool hex = true;
        for (QChar c : component)
            hex = hex && ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                          (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')));
        if (hex) return component.toLower();
    }
    return std::nullopt;
}

std::optional<qint64> contentRangeTotal(const QByteArray& header) {
    const qsizetype slash = header.lastIndexOf('/');
    if (slash < 0) return std::nullopt;
    bool ok = false;
    const qint64 total = header.mid(slash + 1).trimmed().toLongLong(&ok);
    if (!ok || total <= 0) return std::nullopt;
    return total;
}

QCoro::Task<RangeProbe> rangeProbe(QUrl url, ResolveEnvironment env) {
    HttpClient http(nullptr, &env.timeSource());
    try {
        const HttpResponse response =
            co_await http.send(firstByte(url, requestLimits::linkRangeProbe), env.token);
        const auto total = contentRangeTotal(response.header("Content-Range"));
        co_return RangeProbe{response.finalUrl.toString(), total ? *total : contentLength(response)};
    } catch (const HttpError&) {
        // The missing address marks the failure, and probe looks at it before it reads the size.
        co_return RangeProbe{std::nullopt, 0};
    }
}

// Unlike rangeProbe, this never falls back to Content-Length. A failed request and an unstated
// total look the same to the caller: size unknown.
QCoro::Task<std::optional<qint64>> rangeTotal(QUrl url, ResolveEnvironment env) {
    HttpClient http(nullptr, &env.timeSource());
    try {
        const HttpResponse response =
            co_await http.send(firstByte(url, requestLimits::linkRangeTotal), env.token);
        co_return contentRangeTotal(response.header("Content-Range"));
    } catch (const HttpError&) {
        co_return std::nullopt;
    }
}

QCoro::Task<StremioResolver::ProbeResult> StremioResolver::probe(QString text) const {
    // Only a web link is probed, and so only a web link can be published.
    if (!isWebUrl(text)) throw ResolveError(ResolveError::Case::noPlayableStream);
    const QUrl url(text);
    // Only the host is logged here, since a debrid link can carry the user's key in its path.
    env.write(QStringLiteral("[resolve] probing ") + hostOf(url));

    HttpClient http(nullptr, &env.timeSource());
    std::optional<HttpResponse> head;
    try {
        head = co_await http.send(
            requestLimits::headersOnly(url, requestLimits::linkHead, QByteArrayLiteral("HEAD")), env.token);
    } catch (const HttpError&) {
    }
    if (!head) throw ResolveError(ResolveError::Case::cdnUnavailable);

    const QUrl final = head->finalUrl;
    const QString finalText = final.toString();
    // Tested ahead of the status, so a placeholder is refused whatever status it came with.
    if (isPlaceholderLink(finalText)) {
        env.write(QStringLiteral("[resolve] probe landed on a placeholder: ") + hostOf(final) +
                  QLatin1Char(' ') + lastPathComponent(final));
        throw ResolveError(ResolveError::Case::noPlayableStream);
    }
    const int status = head->status;
    // 405 and 501 reject the HEAD method and say nothing about the file. The GET starts again from
    // the original link, so the address it lands on needs its own placeholder test.
    if (status == 405 || status == 501) {
        const RangeProbe ranged = co_await rangeProbe(url, env);
        if (!ranged.finalUrl) throw ResolveError(ResolveError::Case::cdnUnavailable);
        // An unknown size (-1) passes. A known one must exceed the limit: 100,000,000 bytes is
        // refused, 100,000,001 is accepted.
        if (isPlaceholderLink(*ranged.finalUrl) || (ranged.size >= 0 && ranged.size <= kSmallestFilm))
            throw ResolveError(ResolveError::Case::noPlayableStream);
        co_return ProbeResult{*ranged.finalUrl, ranged.size};
    }
    if (status == 429 || (status >= 500 && status <= 599))
        throw ResolveError(ResolveError::Case::cdnUnavailable);
    if (status >= 200 && status <= 399) {
        const qint64 length = contentLength(*head);
        if (length < 0) {
            const auto total = co_await rangeTotal(final, env);
            // Not learning the size is no reason to refuse a link that answered.
            if (!total) co_return ProbeResult{finalText, -1};
            if (*total <= kSmallestFilm) {
                env.write(QStringLiteral("[resolve] probe returned %1 bytes — too small to be the film")
                              .arg(*total));
                throw ResolveError(ResolveError::Case::noPlayableStream);
            }
            co_return ProbeResult{finalText, *total};
        }
        if (length > kSmallestFilm) co_return ProbeResult{finalText, length};
        env.write(QStringLiteral("[resolve] probe returned %1 bytes — too small to be the film").arg(length));
        throw ResolveError(ResolveError::Case::noPlayableStream);
    }
    // Other client errors, such as 404, end here and are logged with their status.
    env.write(QStringLiteral("[resolve] probe got %1 from %2").arg(status).arg(hostOf(url)));
    throw ResolveError(ResolveError::Case::cdnUnavailable);
}

} // namespace qm
