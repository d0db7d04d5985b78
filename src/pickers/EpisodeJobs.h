#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>

#include <optional>

#include "playback/WatchNowService.h"

namespace qm::pickers {

// What the episode picker reads and asks of the watch-now jobs: the job table, the phase of one job, the
// series' job in flight and its continue target, and starting, opening, cancelling and forgetting jobs.
// `changed` follows every change of the table or of the last started episodes. Main thread.
class EpisodeJobs : public QObject {
    Q_OBJECT
  public:
    using Job = WatchNowService::Job;
    using Phase = WatchNowService::Phase;
    using ContinueTarget = WatchNowService::ContinueTarget;
    using QObject::QObject;

    virtual QHash<QString, Job> jobs() const = 0;
    virtual std::optional<Phase> phase(const QString& jobId) const = 0;
    virtual std::optional<Job> activeEpisodeJob(const QString& seriesId) const = 0;
    virtual std::optional<ContinueTarget> continueTarget(const QString& seriesId,
                                                         const SeriesSkeleton& skeleton) const = 0;
    virtual void watchEpisode(CatalogMeta series, SeriesSkeleton skeleton, EpisodeMeta episode) = 0;
    virtual void open(const QString& jobId) = 0;
    virtual void cancel(const QString& jobId) = 0;
    virtual void forget(const QString& titleId) = 0;

  Q_SIGNALS:
    void changed();
};

// The program's watch-now service as the picker's jobs.
class WatchNowJobs final : public EpisodeJobs {
    Q_OBJECT
  public:
    explicit WatchNowJobs(WatchNowService& service, QObject* parent = nullptr);

    QHash<QString, Job> jobs() const override;
    std::optional<Phase> phase(const QString& jobId) const override;
    std::optional<Job> activeEpisodeJob(const QString& seriesId) const override;
    std::optional<ContinueTarget> continueTarget(const QString& seriesId,
                                                 const SeriesSkeleton& skeleton) const override;
    void watchEpisode(CatalogMeta series, SeriesSkeleton skeleton, EpisodeMeta episode) override;
    void open(const QString& jobId) override;
    void cancel(const QString& jobId) override;
    void forget(const QString& titleId) override;

  private:
    QPointer<WatchNowService> service_;
};

} // namespace qm::pickers
