#pragma once

#include <QHash>
#include <QStringList>

#include "pickers/EpisodeJobs.h"
#include "pickers/EpisodePickerModel.h"

namespace qm::test {

// A watch-now service double: a job table the test fills, a continue target it sets, and the calls the
// picker made. Each change of the table is announced as the service's are.
class FakeJobs final : public pickers::EpisodeJobs {
  public:
    QHash<QString, Job> table;
    std::optional<ContinueTarget> target;
    QStringList calls;

    void put(const QString& id, Phase phase, const QString& name = QStringLiteral("Show")) {
        table.insert(id, Job{id, name, phase, {}, {}});
        Q_EMIT changed();
    }
    void drop(const QString& id) {
        table.remove(id);
        Q_EMIT changed();
    }

    QHash<QString, Job> jobs() const override { return table; }
    std::optional<Phase> phase(const QString& id) const override {
        if (!table.contains(id)) return std::nullopt;
        return table.value(id).phase;
    }
    std::optional<Job> activeEpisodeJob(const QString& series) const override {
        for (const Job& job : table)
            if (job.id.startsWith(series + QLatin1Char(':')) && job.phase.inFlight()) return job;
        return std::nullopt;
    }
    std::optional<ContinueTarget> continueTarget(const QString&, const SeriesSkeleton&) const override {
        return target;
    }
    void watchEpisode(CatalogMeta, SeriesSkeleton, EpisodeMeta episode) override {
        calls << QStringLiteral("watch ") + pickers::EpisodeRow::number(episode);
    }
    void open(const QString& id) override { calls << QStringLiteral("open ") + id; }
    void cancel(const QString& id) override { calls << QStringLiteral("cancel ") + id; }
    void forget(const QString& id) override { calls << QStringLiteral("forget ") + id; }
};

} // namespace qm::test
