// Companion versions: while the quality level puts 4K first, the library's films that have no companion
// data yet are resolved again, one at a time, for a 1080p release to keep beside their 4K one.
#include "engine/EngineSupervisor.h"

#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "engine/EngineLog.h"
#include "release/QualitySettings.h"
#include "resolve/ResolveEnvironment.h"
#include "resolve/StreamResolver.h"

namespace qm {

namespace {

struct Backfill {
    QPointer<EngineSupervisor> self;
    QStringList films; // taken once at the start
    QUrl addon;
    ResolveEnvironment env;
    int found = 0;
};

// Stores the companion when the film is still in the library without one; true when the stored title
// keeps it (the library drops a companion that is no different from a release that is not 4K).
bool store(EngineSupervisor& supervisor, const QString& id, const AltStreamVersion& companion) {
    LibraryStore& library = supervisor.store();
    const auto it = library.titlesByImdb().constFind(id);
    if (it == library.titlesByImdb().cend() || it->altVersion) return false;
    LibraryTitle title = *it;
    title.altVersion = companion;
    return library.upsert(std::move(title)).altVersion.has_value();
}

QCoro::Task<void> backfill(std::shared_ptr<Backfill> run) {
    if (!run->self) co_return;
    const StreamRanker ranker = currentRanker(run->self->config());
    const CancelToken token = run->env.token;
    try {
        for (qsizetype i = 0; i < run->films.size(); ++i) {
            if (token.isCancelled() || !run->self || !run->self->config().companionVersions()) break;
            const QString id = run->films[i];
            const bool allowTS = run->self->config().allowTS();
            const std::optional<AltStreamVersion> companion =
                co_await StreamResolver::resolveCompanion(id, run->addon, ranker, allowTS, run->env);
            if (!run->self) co_return;
            if (companion && store(*run->self, id, *companion) &&
                ++run->found % EngineSupervisor::kCompanionSyncEvery == 0)
                run->self->requestPlexSync();
            if (i + 1 < run->films.size()) {
                try {
                    co_await run->env.timeSource().sleep(EngineSupervisor::kCompanionPause, token);
                } catch (const Cancelled&) {
                    // Seen before the next film.
                }
            }
        }
    } catch (const Cancelled&) {
        // A resolve cut short by turning the setting off: the summary still comes.
    }
    if (!run->self) co_return;
    EngineSupervisor& supervisor = *run->self;
    supervisor.log()->append(QStringLiteral("[companions] backfill done \u2014 ") +
                             QString::number(run->found) + u'/' + QString::number(run->films.size()) +
                             QStringLiteral(" got a 1080p version"));
    supervisor.requestPlexSync();
    supervisor.companionBackfillTask = TaskHandle();
    supervisor.notifyJobsChanged();
}

} // namespace

void EngineSupervisor::companionVersionsChanged() {
    requestPlexSync();
    if (config_.companionVersions())
        backfillCompanions();
    else
        companionBackfillTask.cancel(); // the task clears the field once it has ended
}

void EngineSupervisor::backfillCompanions() {
    if (!config_.companionVersions()) return;
    const std::optional<QUrl> addon = config_.streamAddonURL();
    if (!addon) return;
    if (!companionBackfillTask.isFinished()) return; // one runs, or a cancelled one has not ended yet
    const QStringList order = streamPreference(config_).resolutionOrder;
    if (order.isEmpty() || order.first() != QStringLiteral("4K")) {
        log_->append(
            QStringLiteral("[companions] backfill skipped \u2014 resolution order doesn't prefer 4K, so "
                           "no title can earn a 1080p companion"));
        return;
    }

    auto run = std::make_shared<Backfill>();
    const auto& films = store_.titlesByImdb();
    for (auto it = films.cbegin(); it != films.cend(); ++it)
        if (!it->altVersion) run->films.append(it.key());
    if (run->films.isEmpty()) {
        log_->append(QStringLiteral("[companions] backfill: every movie already carries its companion data"));
        requestPlexSync();
        return;
    }

    log_->append(QStringLiteral("[companions] backfilling 1080p versions for ") +
                 QString::number(run->films.size()) + QStringLiteral(" movie(s)"));
    run->self = this;
    run->addon = *addon;
    if (resolveEnvironment) run->env = *resolveEnvironment;
    if (!run->env.clock) run->env.clock = clock_;
    companionBackfillTask = TaskHandle::start([run](CancelToken token) {
        run->env.token = token;
        return backfill(run);
    });
    notifyJobsChanged();
}

} // namespace qm
