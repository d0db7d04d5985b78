// The Real-Debrid speed check: how fast the newest streams of the library deliver, and the quality level
// that speed fits.
#include "engine/EngineSupervisor.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "engine/EngineLog.h"
#include "publish/LinkSpeed.h"

namespace qm {

namespace {

constexpr int kLinksTried = 3;

// The newest streams first; a title never resolved counts as the oldest, and ties keep library order.
QList<QUrl> newestLinks(const QList<LibraryTitle>& titles, const QString& key) {
    // Pointers, not copies: the library may hold tens of thousands of titles, copied and sorted on the
    // main thread for three links.
    std::vector<const LibraryTitle*> withLinks;
    withLinks.reserve(std::size_t(titles.size()));
    for (const LibraryTitle& title : titles)
        if (!title.url.isEmpty()) withLinks.push_back(&title);
    std::stable_sort(withLinks.begin(), withLinks.end(), [](const LibraryTitle* a, const LibraryTitle* b) {
        if (!b->resolvedAt) return bool(a->resolvedAt);
        return a->resolvedAt && *a->resolvedAt > *b->resolvedAt;
    });
    QList<QUrl> links;
    for (std::size_t i = 0; i < std::min(withLinks.size(), std::size_t(kLinksTried)); ++i) {
        const QUrl url(withLinks[i]->withKey(key).url);
        if (url.isValid() && !url.isRelative()) links.append(url);
    }
    return links;
}

} // namespace

void EngineSupervisor::scheduleLinkCheck(double afterSeconds) {
    linkCheckTask.cancel();
    QPointer<EngineSupervisor> self(this);
    const Millis delay = millisFromSeconds(afterSeconds);
    Clock* clock = clock_;
    linkCheckTask = TaskHandle::start(
        [self, delay, clock](CancelToken token) -> QCoro::Task<void> {
            if (delay > Millis(0)) {
                try {
                    co_await clock->sleep(delay, token);
                } catch (const Cancelled&) {
                    // The check below sees the cancellation and ends.
                }
            }
            if (self) co_await self->runLinkCheck(token);
        },
        life_);
}

QCoro::Task<void> EngineSupervisor::runLinkCheck(CancelToken token) {
    QPointer<EngineSupervisor> self(this);
    // A skipped check is not retried: the next trigger runs a new one.
    if (token.isCancelled() || playbackActive()) co_return;
    const QList<QUrl> links = newestLinks(store_.titles(), config_.rdKey());
    if (links.isEmpty()) co_return;

    linkChecking = true;
    notifyJobsChanged();
    const std::optional<double> speed = co_await measureLinkSpeed(links, http_, clock_, token);
    if (!self) co_return;
    // A check that a newer one replaced leaves the newer one's state alone.
    const bool current = linkCheckTask.token() == token;
    if (!speed || token.isCancelled()) {
        log_->append(QStringLiteral("[quality] Real-Debrid speed check failed"));
    } else {
        linkMbps = speed;
        log_->append(linkSpeedLine(*speed));
    }
    if (current) {
        linkChecking = false;
        notifyJobsChanged();
    }
}

} // namespace qm
