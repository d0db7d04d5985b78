// The entry lists the engines serve, built from the library; the entries files written from them, the
// reload that follows a change, and the Plex sync passes through which every apply is set off.
#include <QPointer>

#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "engine/EngineLog.h"
#include "engine/EngineStatusClient.h"
#include "engine/EngineSupervisor.h"
#include "platform/Files.h"

namespace qm {

namespace {

qint64 mtimeOf(const std::optional<QDateTime>& resolvedAt) {
    return resolvedAt ? resolvedAt->toMSecsSinceEpoch() / 1000 : 1;
}

bool verified(const std::optional<bool>& sizeVerified, qint64 size) {
    return sizeVerified.value_or(false) && size != AltStreamVersion::kEstimatedSize;
}

} // namespace

std::pair<QList<EngineEntry>, QList<EngineEntry>> EngineSupervisor::buildEntries() const {
    std::pair<QList<EngineEntry>, QList<EngineEntry>> lists;
    appendEntries(&lists.first, &lists.second);
    return lists;
}

QList<EngineEntry> EngineSupervisor::buildEntries(Kind kind) const {
    QList<EngineEntry> list;
    if (kind == Kind::movie)
        appendEntries(&list, nullptr);
    else
        appendEntries(nullptr, &list);
    return list;
}

void EngineSupervisor::appendEntries(QList<EngineEntry>* films, QList<EngineEntry>* series) const {
    const bool companions = config_.companionVersions();
    // The library keeps its addresses without the Real-Debrid key; the engine gets them with today's.
    const QString key = config_.addressKey();
    for (const LibraryTitle& stored : store_.titles()) {
        const bool episode = stored.season.has_value();
        QList<EngineEntry>* const list = episode ? series : films;
        if (!list || stored.url.isEmpty()) continue;
        const LibraryTitle title = stored.withKey(key);
        // Without a catalog store no title is held back from Plex.
        const bool hidden = catalogStore_ && catalogStore_->isHeldBackByStaging(title);

        EngineEntry main;
        main.name = title.name;
        main.url = title.url;
        main.size = title.size;
        main.mtime = mtimeOf(title.resolvedAt);
        main.rdLink = title.rdLink.value_or(QString());
        main.resolveURL = title.resolveURL.value_or(QString());
        main.hidden = hidden;
        main.sizeVerified = verified(title.sizeVerified, title.size);
        main.altSources = title.mirrorURLs;
        list->append(main);

        if (!episode && companions && title.altVersion && !title.altVersion->resolveURL.isEmpty()) {
            const AltStreamVersion& alt = *title.altVersion;
            EngineEntry companion;
            companion.name = alt.name;
            companion.size = alt.size;
            companion.mtime = mtimeOf(alt.resolvedAt);
            companion.resolveURL = alt.resolveURL;
            companion.hidden = hidden;
            companion.sizeVerified = verified(alt.sizeVerified, alt.size);
            companion.lazy = true;
            list->append(companion);
        }
        if (title.subtitlePath) {
            EngineEntry sidecar;
            const qsizetype dot = title.name.lastIndexOf(u'.');
            const qsizetype slash = title.name.lastIndexOf(u'/');
            const QString stem = dot > slash ? title.name.left(dot) : title.name;
            sidecar.name =
                stem + u'.' + title.subtitleLang.value_or(QStringLiteral("en")) + QStringLiteral(".srt");
            sidecar.mtime = main.mtime;
            sidecar.local = *title.subtitlePath;
            sidecar.hidden = hidden;
            list->append(sidecar);
        }
    }
}

void EngineSupervisor::writeEntriesFile(const EngineInstance& instance, const QList<EngineEntry>& entries) {
    // Its addresses can carry the Real-Debrid key: owner-only, and never seen half-written by the engine.
    writeFileAtomically(instance.configURL, encodeEngineConfig(entries), kPrivateFile);
}

QCoro::Task<bool> EngineSupervisor::writeConfig(Instance instance, QList<EngineEntry> entries) {
    QPointer<EngineSupervisor> self(this);
    const QString fingerprint = configFingerprint(entries);
    if (instance->lastConfigFingerprint == fingerprint) co_return false;
    try {
        writeEntriesFile(*instance, entries);
    } catch (const FileError& e) {
        log_->append(instance->label + QStringLiteral(" config write failed: ") +
                     QString::fromLocal8Bit(e.what()));
        co_return false;
    }
    const QString visible = visibleConfigFingerprint(entries);
    const bool visibleChanged = instance->lastVisibleConfigFingerprint != visible;
    instance->lastConfigFingerprint = fingerprint;
    instance->lastVisibleConfigFingerprint = visible;
    const int count = int(entries.size());
    setEntryCount(count, *instance);
    if (instance->state == State::starting) {
        // The engine its start launched may have read the earlier file already and is not reloaded yet:
        // the list goes again with the first apply that finds it running, reported to Plex then.
        instance->lastConfigFingerprint.reset();
        instance->scanWhenApplied = instance->scanWhenApplied || visibleChanged;
        co_return false;
    }
    if (instance->state != State::running) co_return visibleChanged;

    const auto reply = co_await EngineStatusClient::reload(instance->controlURL, &http_, life_);
    if (!self) co_return false;
    if (!reply || reply->status < 200 || reply->status > 299) {
        // The engine still serves its old list: send this one again with the next apply, and report the
        // change to Plex only once a reload has gone through.
        if (instance->lastConfigFingerprint == fingerprint) instance->lastConfigFingerprint.reset();
        instance->scanWhenApplied = instance->scanWhenApplied || visibleChanged;
        log_->append(
            instance->label + QStringLiteral(" engine reload failed (") +
            (reply ? QStringLiteral("HTTP ") + QString::number(reply->status) : QStringLiteral("no answer")) +
            QStringLiteral(") — the entries go again with the next apply"));
        co_return false;
    }
    log_->append(instance->label + QStringLiteral(" reloaded engine (") + QString::number(count) +
                 QStringLiteral(" titles)"));
    const qint64 deferred = reply->deferred.value_or(0);
    if (deferred <= 0) {
        const bool report = visibleChanged || instance->scanWhenApplied;
        instance->scanWhenApplied = false;
        co_return report;
    }
    log_->append(instance->label + u' ' + QString::number(deferred) +
                 QStringLiteral(" changed title(s) in use — applying after playback"));
    instance->lastConfigFingerprint.reset();
    if (visibleChanged) instance->scanWhenApplied = true;
    scheduleResend(instance);
    co_return false;
}

void EngineSupervisor::scheduleResend(Instance instance) {
    if (instance->resendScheduled) return;
    instance->resendScheduled = true;
    QPointer<EngineSupervisor> self(this);
    TaskHandle::start(
        [self, instance](CancelToken) {
            return ifAlive(self, [instance](EngineSupervisor& s) { return s.resendAfterPlayback(instance); });
        },
        life_);
}

QCoro::Task<void> EngineSupervisor::resendAfterPlayback(Instance instance) {
    QPointer<EngineSupervisor> self(this);
    Clock* clock = clock_;
    const CancelToken life = life_;
    do {
        co_await clock->sleep(kResendPause, life);
    } while (playbackActive());
    instance->resendScheduled = false;
    if (self) requestPlexSync();
}

QCoro::Task<EngineApplyResult> EngineSupervisor::applyConfig() {
    QPointer<EngineSupervisor> self(this);
    EngineApplyResult result;
    result.movieVisibleChanged = co_await writeConfig(movie_, buildEntries(Kind::movie));
    if (!self) co_return result;

    // While the launch reclaim runs, the series engine is its business: a series engine an earlier run
    // left may still be waiting to be taken back, and starting one here would end it (a film engine's
    // adoption asks for a Plex pass, which applies the configuration, before the series engine's turn).
    // The passes after the reclaim start or stop it as the library asks.
    if (reclaiming_ && (!tvInstance_ || tvInstance_->state != State::running)) co_return result;
    // Read only now: the film engine's reload may have taken a while, and the series engine is started,
    // fed or stopped for the library as it is, never with episodes that went (or without ones that came)
    // meanwhile.
    QList<EngineEntry> series = buildEntries(Kind::tv);
    if (!series.isEmpty()) {
        if (!tvInstance_) setTvInstance(makeInstance(Kind::tv));
        const Instance tv = tvInstance_;
        if (tv->state == State::stopped || tv->state == State::failed) {
            co_await startEngine(tv, std::move(series));
            result.tvVisibleChanged = result.tvActive = tv->state == State::running;
            co_return result;
        }
        result.tvVisibleChanged = co_await writeConfig(tv, std::move(series));
        result.tvActive = tv->state == State::running;
        co_return result;
    }
    const Instance tv = tvInstance_;
    if (tv && (tv->state == State::starting || tv->state == State::running)) {
        log_->append(
            QStringLiteral("[tv-supervisor] no episodes remain in the library — stopping TV engine"));
        co_await stopEngine(tv);
        if (!self) co_return result;
        sendCacheBudget();
    }
    co_return result;
}

void EngineSupervisor::requestPlexSync() {
    coordinator_->requestPass();
}

} // namespace qm
