#include "resolve/StremioResolver.h"

#include "platform/Clock.h"
#include "platform/Http.h"
#include "resolve/RequestLimits.h"

namespace qm {

namespace {

using namespace std::chrono_literals;

} // namespace

QCoro::Task<QByteArray> StremioResolver::fetchCinemeta(QUrl url, Clock& clock, CancelToken token) {
    HttpClient http(nullptr, &clock);
    for (int attempt = 1;; ++attempt) {
        try {
            const HttpResponse response =
                co_await http.send(HttpRequest(url, requestLimits::cinemetaMeta), token);
            if (response.status == 200) co_return response.body;
            if (response.status == 404) throw ResolveError(ResolveError::Case::noMeta);
        } catch (const HttpError&) {
            // transport failure: retried below like a bad status
        }
        if (attempt == 2) throw ResolveError(ResolveError::Case::metaNetworkError);
        try {
            co_await clock.sleep(1500ms, token);
        } catch (const Cancelled&) {
            // an interrupted pause still leads to the second attempt, which ends on the token
        }
    }
}

QCoro::Task<QByteArray> StremioResolver::fetchCinemeta(QUrl url, CancelToken token) {
    return fetchCinemeta(std::move(url), Clock::shared(), std::move(token));
}

} // namespace qm
