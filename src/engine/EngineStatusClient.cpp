#include "engine/EngineStatusClient.h"

#include "platform/Http.h"
#include "platform/Json.h"

namespace qm::EngineStatusClient {

QUrl appendingPath(const QUrl& base, const QString& path) {
    QUrl url = base;
    QString basePath = url.path();
    if (!basePath.endsWith(QLatin1Char('/'))) basePath += QLatin1Char('/');
    url.setPath(basePath + path);
    return url;
}

QCoro::Task<std::optional<EngineStatusPayload>> status(std::optional<QUrl> controlURL, HttpClient* http) {
    if (!controlURL || !controlURL->isValid()) co_return std::nullopt;
    HttpRequest request(appendingPath(*controlURL, QStringLiteral("status")),
                        HttpLimits{Millis(kStatusTimeoutMs), kStatusMaxBytes});
    try {
        HttpClient fallback;
        HttpClient& client = http ? *http : fallback;
        const HttpResponse response = co_await client.send(std::move(request));
        co_return EngineStatusPayload::fromJson(response.body);
    } catch (const std::exception&) {
        // Transport failures, time-outs and undecodable bodies all mean "no status".
    }
    co_return std::nullopt;
}

} // namespace qm::EngineStatusClient
