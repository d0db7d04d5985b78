// The disk budget: each running engine's share of the cache limit the user chose.
#include <QPointer>

#include "core/AppConfig.h"
#include "engine/EngineStatusClient.h"
#include "engine/EngineSupervisor.h"

namespace qm {

void EngineSupervisor::sendCacheBudget() {
    const double limit = double(config_.cacheLimitGB());
    std::optional<QUrl> films;
    if (movie_->state == State::running) films = movie_->controlURL;
    const Instance series = tvInstance_ && tvInstance_->state == State::running ? tvInstance_ : nullptr;
    const std::optional<QUrl> seriesURL = series ? series->controlURL : std::nullopt;
    QPointer<EngineSupervisor> self(this);
    // Both requests in one task, films first; answers and failures are not looked at.
    TaskHandle::start(
        [self, limit, films, seriesURL, both = bool(series)](CancelToken token) -> QCoro::Task<void> {
            const auto budget = [](const QUrl& base) {
                return EngineStatusClient::appendingPath(base, QStringLiteral("control/budget"));
            };
            if (films && self)
                co_await EngineStatusClient::postBudget(budget(*films), both ? (limit + limit) / 3 : limit,
                                                        self->http(), token);
            if (seriesURL && self)
                co_await EngineStatusClient::postBudget(budget(*seriesURL), limit / 3, self->http(), token);
        },
        life_);
}

} // namespace qm
