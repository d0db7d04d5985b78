/*
 * Works out the fixed decisions around an HTTP request: which proxy to use, whether a redirect may
 * be followed and with what, and how long a body should be. Nothing here touches the network;
 * apart from the proxy lookup, which reads environment variables, results depend only on the
 * arguments. On a redirect, isRedirect picks the status, redirectFault judges the target, and
 * redirectRequest then rewrites the method, body and headers in place. For bodies, promisedLength
 * rests on framedLength, which in turn asks framedByChunks first.
 */
#include "platform/HttpRules.h"

#include <QHostAddress>

namespace qm::httpdetail {

namespace {

bool isScheme(const QUrl& url, QLatin1String scheme) {
    return url.scheme().compare(scheme, Qt::CaseInsensitive) == 0;
}

// A variable that is unset, empty or only blanks falls through to the upper-case name.
QByteArray environmentValue(const char* lower, const char* upper) {
    const QByteArray value = qgetenv(lower).trimmed();
    return value.isEmpty() ? qgetenv(upper).trimmed() : value;
}

bool isLoopback(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
        host.startsWith(QLatin1String("localhost."), Qt::CaseInsensitive))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool noProxyCovers(const QString& host, const QByteArray& list) {
    const QString name = host.toLower();
    for (const QByteArray& entry : list.split(',')) {
        QString token = QString::fromLatin1(entry.trimmed()).toLower();
        if (token == u'*') return true;
        // Both prefixes are stripped in turn, so "*.example.org", ".example.org" and "example.org"
        // end up the same. The dot put back below lets "api.example.org" match but not
        // "myexample.org".
        if (token.startsWith(QLatin1String("*."))) token.remove(0, 1);
        if (token.startsWith(u'.')) token.remove(0, 1);
        // An empty token comes from an empty list or a stray comma and must not match anything.
        if (!token.isEmpty() && (name == token || name.endsWith(u'.' + token))) return true;
    }
    return false;
}

} // namespace

std::optional<QUrl> environmentProxy(const QUrl& url) {
    if (isLoopback(url.host())) return std::nullopt;
    QByteArray named;
    if (isScheme(url, QLatin1String("https"))) named = environmentValue("https_proxy", "HTTPS_PROXY");
    if (named.isEmpty()) named = environmentValue("http_proxy", "HTTP_PROXY");
    if (named.isEmpty() || noProxyCovers(url.host(), environmentValue("no_proxy", "NO_PROXY")))
        return std::nullopt;
    // The scheme has to be there before parsing: in "proxy:3128" the parser would take "proxy" for
    // the scheme.
    if (!named.contains("://")) named.prepend("http://");
    const QUrl proxy = QUrl::fromEncoded(named);
    if (!proxy.isValid() || proxy.host().isEmpty() || !isScheme(proxy, QLatin1String("http")))
        return std::nullopt;
    return proxy;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isWebScheme(const QUrl& url) {
    return isScheme(url, QLatin1String("http")) || isScheme(url, QLatin1String("https"));
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    if (a.scheme().compare(b.scheme(), Qt::CaseInsensitive) != 0 ||
        a.host().compare(b.host(), Qt::CaseInsensitive) != 0)
        return false;
    const int defaultPort = isScheme(a, QLatin1String("https")) ? 443 : 80;
    return a.port(defaultPort) == b.port(defaultPort);
}

QByteArray headerValue(const HttpHeaders& headers, QByteArrayView name) {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

// `next` must already be resolved against `from`, since a relative target has no scheme and gives
// NotWeb. Going from http up to https is no fault.
RedirectFault redirectFault(const QUrl& from, const QUrl& next) {
    if (!isWebScheme(next)) return RedirectFault::NotWeb;
    if (isScheme(from, QLatin1String("https")) && isScheme(next, QLatin1String("http")))
        return RedirectFault::Insecure;
    return RedirectFault::None;
}

void redirectRequest(int status, const QUrl& from, const QUrl& next, QByteArray& method, QByteArray& body,
                     HttpHeaders& headers) {
    // Other cases keep method and body: a 307 or 308 repeats a POST as it was, and a PUT stays a
    // PUT after a 301.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body.clear();
        // With the body gone, its type would describe nothing.
        headers.removeIf(
            [](const auto& h) { return h.first.compare("Content-Type", Qt::CaseInsensitive) == 0; });
    }
    if (sameOrigin(next, from)) return;
    // The standard credentials, and the keys some services take in a header of their own.
    headers.removeIf([](const auto& h) {
        for (const char* name : {"Authorization", "Cookie", "Api-Key", "X-Plex-Token", "Host"})
            if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
        return false;
    });
}

bool isSendable(const std::pair<QByteArray, QByteArray>& header) {
    const auto breaks = [](const QByteArray& text) { return text.contains('\r') || text.contains('\n'); };
    return !breaks(header.first) && !breaks(header.second);
}

bool framedByChunks(const HttpHeaders& headers) {
    // The field may come on several lines: together they are one list of codings, in order, and the
    // last of them frames the body.
    QByteArray last;
    for (const auto& [key, value] : headers) {
        if (key.compare("Transfer-Encoding", Qt::CaseInsensitive) != 0) continue;
        for (QByteArray coding : value.split(',')) {
            if (const qsizetype parameters = coding.indexOf(';'); parameters >= 0)
                coding.truncate(parameters);
            // Empty list items are skipped, so "gzip, chunked," still ends in "chunked", while
            // "chunked, gzip" ends in "gzip".
            if (!coding.trimmed().isEmpty()) last = coding.trimmed();
        }
    }
    return last.compare("chunked", Qt::CaseInsensitive) == 0;
}

std::optional<qint64> framedLength(const HttpHeaders& headers) {
    if (framedByChunks(headers)) return std::nullopt;
    bool known = false;
    const qint64 length = headerValue(headers, "Content-Length").trimmed().toLongLong(&known);
    // The conversion fails on absent, non-numeric and overflowing text alike, so none of these
    // passes for a length of 0.
    if (!known || length < 0) return std::nullopt;
    return length;
}

std::optional<qint64> promisedLength(const QByteArray& method, int status, const HttpHeaders& headers) {
    // An answer to HEAD may carry the length a GET would have had, though no such bytes follow.
    if (method == "HEAD" || status < 200 || status == 204 || status == 304) return std::nullopt;
    const QByteArray encoding = headerValue(headers, "Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity") return std::nullopt;
    return framedLength(headers);
}

} // namespace qm::httpdetail
