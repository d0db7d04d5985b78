#pragma once

#include <QByteArray>
#include <QUrl>

#include <optional>

#include <QCoro/QCoroTask>

#include "platform/Cancel.h"
#include "platform/Http.h"

// The requests of the subtitle sources: on a network manager of their own that keeps nothing between
// requests (no cookies, cache or credentials). Their bounds are in SubtitleLimits.h.
namespace qm::subtitleHttp {

inline const QByteArray kUserAgent = QByteArrayLiteral("cuemill/0.2");

// Sends on the subtitle services' manager of the calling thread.
QCoro::Task<HttpResponse> send(HttpRequest request, CancelToken token = CancelToken());

// The first 300 bytes of a reply body as text, invalid UTF-8 replaced: what error texts quote.
QString bodyExcerpt(const QByteArray& body);

// Percent-escapes of URL text decoded as UTF-8; none for a broken escape or bytes that are not UTF-8.
std::optional<QString> percentDecoded(const QString& text);

} // namespace qm::subtitleHttp
