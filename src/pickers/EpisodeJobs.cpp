/*
 * Passes episode job queries and commands on to the watch-now service and merges two of its
 * signals into one changed signal. It keeps no job state, so each query asks the service afresh.
 * Without a service, queries come back empty and commands do nothing.
 */
#include "pickers/EpisodeJobs.h"

namespace qm::pickers {

WatchNowJobs::WatchNowJobs(WatchNowService& service, QObject* parent) : EpisodeJobs(parent), service_(&service) {
    connect(&service, &WatchNowService::jobsChanged, this, &EpisodeJobs::changed);
    connect(&service, &WatchNowService::lastStartedEpisodeChanged, this, &EpisodeJobs::changed);
}

QHash<QString, WatchNowJobs::Job> WatchNowJobs::jobs() const {
    return service_ ? service_->jobs() : QHash<QString, Job>();
}

std::optional<WatchNowJobs::Phase> WatchNowJobs::phase(const QString& jobId) const {
    // Nothing is also the answer without a service, so it does not prove that the job is absent.
    return service_ ? service_->phase(jobId) : std::nullopt;
}

std::optional<WatchNowJobs::Job> WatchNowJobs::activeEpisodeJob(const QString& seriesId) const {
    return service_ ? service_->activeEpisodeJob(seriesId) : std::nullopt;
}

std::optional<WatchNowJobs::ContinueTarget> WatchNowJobs::continueTarget(const QString& seriesId,
                                                                         const SeriesSkeleton& skeleton) const {
    return service_ ? service_->continueTarget(seriesId, skeleton) : std::nullopt;
}

void WatchNowJobs::watchEpisode(CatalogMeta series, SeriesSkeleton skeleton, EpisodeMeta episode) {
    // The arguments are this call's own copies, so they are moved along instead of being copied
    // again.
    if (service_) service_->watchEpisode(std::move(series), std::move(skeleton), std::move(episode));
}

void WatchNowJobs::open(const QString& jobId) {
    if (service_) service_->open(jobId);
}

void WatchNowJobs::cancel(const QString& jobId) {
    if (service_) service_->cancel(jobId);
}

void WatchNowJobs::forget(const QString& titleId) {
    if (service_) service_->forget(titleId);
}

} // namespace qm::pickers
