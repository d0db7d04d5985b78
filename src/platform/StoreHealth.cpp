/*
 * Keeps one record per file whose saves fail and retries those saves with growing pauses until one
 * succeeds. reportFailure opens or updates the record, then startRetries runs one retryLoop
 * coroutine for it on the object's thread; reportSaved removes the record, which the loop notices
 * at its next wake-up. The mutex guards the records, since reports come from any thread, and is
 * released before signals and retries run, so these may call back in. Destruction cancels the
 * loops through lifetime_.
 */
#include "platform/StoreHealth.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <atomic>

#include "platform/Clock.h"
#include "platform/Tasks.h"

Q_LOGGING_CATEGORY(lcStoreHealth, "qm.platform.store")

namespace qm {

namespace {

// `next` gives the retry to run now, or none when the spell is over or has no retry (the loop then ends);
// `ended` is told when the loop ends in any way, so a later failure starts a new one.
QCoro::Task<void> retryLoop(QPointer<StoreHealth> self, Clock* clock, CancelToken token,
                            std::function<std::function<void()>()> next, std::function<void()> ended) {
    // Runs on each way out, including an exception out of the sleep or the retry, so the spell's
    // retrying flag is cleared.
    struct EndGuard {
        std::function<void()> ended;
        ~EndGuard() { ended(); }
    } guard{std::move(ended)};
    Millis delay(StoreHealth::kFirstRetryMs);
    for (;;) {
        co_await clock->sleep(delay, token);
        if (!self) co_return;
        const std::function<void()> retry = next();
        if (!retry) co_return;
        retry();
        // The pauses run 5, 10, 20, 40, 80 and 160 s; the next doubling, 320 s, is cut to 300 s
        // and stays there.
        delay = std::min(delay * 2, Millis(StoreHealth::kLongestRetryMs));
    }
}

std::atomic<quint64> nextSpellId{1};
std::atomic<StoreHealth*> sharedOverride{nullptr};

} // namespace

StoreHealth::StoreHealth(Clock* clock, QObject* parent) : QObject(parent), clock_(clock) {}

StoreHealth::~StoreHealth() {
    lifetime_.cancel();
}

StoreHealth& StoreHealth::shared() {
    if (StoreHealth* health = sharedOverride.load(std::memory_order_acquire)) return *health;
    // The instance is never deleted, so a report late in the process's exit still finds it.
    static StoreHealth* const instance = [] {
        auto* health = new StoreHealth();
        // Retries wait on the main thread's clock, whichever thread reported first.
        if (QCoreApplication* app = QCoreApplication::instance(); app && health->thread() != app->thread())
            health->moveToThread(app->thread());
        return health;
    }();
    return *instance;
}

void StoreHealth::setShared(StoreHealth* health) {
    sharedOverride.store(health, std::memory_order_release);
}

void StoreHealth::reportFailure(const QString& path, const QString& reason, std::function<void()> retry) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        auto it = spells_.find(path);
        first = it == spells_.end();
        if (first) it = spells_.insert(path, Spell{reason, {}, false, nextSpellId++});
        it->reason = reason;
        it->retry = std::move(retry);
    }
    // Outside the lock, because a listener that asks failingFiles() or isFailing() locks the same
    // non-recursive mutex.
    if (first) {
        qCWarning(lcStoreHealth).noquote()
            << QStringLiteral("[store] couldn't save %1 (%2); it keeps its last saved content")
                   .arg(QFileInfo(path).fileName(), reason);
        Q_EMIT saveFailed(path, reason);
    }
    // Done on every failure, not just the first: a spell that began without a retry gets its loop
    // when one arrives. startRetries returns early if a loop already runs.
    if (QThread::currentThread() == thread())
        startRetries(path);
    else
        QMetaObject::invokeMethod(
            this, [this, path] { startRetries(path); }, Qt::QueuedConnection);
}

void StoreHealth::reportSaved(const QString& path) {
    {
        std::lock_guard lock(mutex_);
        if (spells_.isEmpty() || spells_.remove(path) == 0) return;
    }
    qCInfo(lcStoreHealth).noquote()
        << QStringLiteral("[store] %1 saved again").arg(QFileInfo(path).fileName());
    Q_EMIT saveRecovered(path);
}

QHash<QString, QString> StoreHealth::failingFiles() const {
    std::lock_guard lock(mutex_);
    QHash<QString, QString> failing;
    for (auto it = spells_.cbegin(); it != spells_.cend(); ++it)
        failing.insert(it.key(), it->reason);
    return failing;
}

bool StoreHealth::isFailing(const QString& path) const {
    std::lock_guard lock(mutex_);
    return spells_.contains(path);
}

void StoreHealth::startRetries(const QString& path) {
    quint64 spell = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = spells_.find(path);
        if (it == spells_.end() || it->retrying || !it->retry) return;
        it->retrying = true;
        spell = it->id;
    }
    const QPointer<StoreHealth> self(this);
    auto next = [self, path, spell]() -> std::function<void()> {
        if (!self) return {};
        std::lock_guard lock(self->mutex_);
        auto it = self->spells_.find(path);
        // A save followed by a new failure during the sleep leaves a different id under the same
        // path; the old loop then ends here instead of running beside the new spell's loop.
        if (it == self->spells_.end() || it->id != spell) return {};
        return it->retry;
    };
    auto ended = [self, path, spell] {
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if (auto it = self->spells_.find(path); it != self->spells_.end() && it->id == spell)
            it->retrying = false;
    };
    Clock* clock = clock_ ? clock_ : &Clock::shared();
    TaskHandle::start(
        [self, clock, next, ended](CancelToken token) {
            return retryLoop(self, clock, std::move(token), next, ended);
        },
        lifetime_);
}

} // namespace qm
