#pragma once

// The rules of an HTTP exchange that hold whichever reader carries it (HttpConnectionPool, or the poster
// loader's QNetworkAccessManager): what a redirect may lead to, what goes on with it, what a header may
// hold, and how long a body is promised to be.
#include <QByteArray>
#include <QList>
#include <QUrl>

#include <optional>
#include <utility>

namespace qm {

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

namespace httpdetail {

bool isRedirect(int status);
bool isWebScheme(const QUrl& url);
// Scheme, host and port (the scheme's own when none is written) are the same.
bool sameOrigin(const QUrl& a, const QUrl& b);
// The first header of that name (case-insensitive); empty when absent.
QByteArray headerValue(const HttpHeaders& headers, QByteArrayView name);

// Why a redirect from `from` to `next` may not be followed.
enum class RedirectFault { None, NotWeb, Insecure };
RedirectFault redirectFault(const QUrl& from, const QUrl& next);
// The request as it goes on from `from` to `next` after a redirect of `status`: a 303, or a 301 or 302
// to a POST, asks again with a plain GET; what was meant for one peer (its credentials, its Host) is not
// handed to another (another host, or the same host on another port or scheme).
void redirectRequest(int status, const QUrl& from, const QUrl& next, QByteArray& method, QByteArray& body,
                     HttpHeaders& headers);

// A header that may go out as it is: a line break in it would start a header (or a request) of its own.
bool isSendable(const std::pair<QByteArray, QByteArray>& header);

// The proxy the environment names for a request to `url`: https_proxy for https (http_proxy when it names
// none), http_proxy for http, each read in lower case or else upper case. None for loopback (localhost, a
// loopback address), for a host no_proxy (or NO_PROXY) covers ("*", a name and the names under it), and for
// a proxy that is not an http:// address ("host:port" is one).
std::optional<QUrl> environmentProxy(const QUrl& url);

// Whether chunks frame an answer's body: the last coding its Transfer-Encoding lines list, taken
// together, is chunked.
bool framedByChunks(const HttpHeaders& headers);

// The length of a body as its answer frames it: its Content-Length, unless chunks frame it, which
// overrides any Content-Length beside them (RFC 9112 §6.3). None when not told or not a number.
std::optional<qint64> framedLength(const HttpHeaders& headers);

// The body an answer promises by its length (framedLength): none for an answer that has no body (to a
// HEAD, a 1xx, 204 or 304), and none for a content-encoded one, whose length is not that of what is read.
std::optional<qint64> promisedLength(const QByteArray& method, int status, const HttpHeaders& headers);

} // namespace httpdetail
} // namespace qm
