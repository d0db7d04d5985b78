#pragma once

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

#include "core/CatalogCollection.h"
#include "engine/EngineSupervisor.h"
#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "platform/Http.h"

namespace qm {

class CatalogStore;

// Reveals a staged collection's files to Plex in waves while it resolves. Its files stay hidden until
// their keys are revealed; the flipper asks the engines to warm them and reveals the files whose probe
// cache an engine reports ready, all of them at once: 24 for the first wave, 48 for later ones, and the
// rest once the resolve is over and every one is ready. Files that never get ready are revealed anyway
// 600 s after the resolve ended (pushed back while Plex plays something).
//
// Main thread. One flipper per staged collection and pass, run by its own task beside the resolve; it
// holds the supervisor and the catalog store weakly and stops once either is gone.
class WaveFlipper {
  public:
    using BatchState = EngineSupervisor::ResolveBatchState;
    using Controller = EngineSupervisor::StagedWaveController;

    static constexpr Millis kTickPause{3000};
    static constexpr Millis kWarmInterval{10'000};
    static constexpr int kFirstWaveReady = 24;
    static constexpr int kLaterWaveReady = 48;
    static constexpr Millis kWarmDeadline{600'000};

    // One file not revealed yet: a film's (its IMDb id) or an episode's (its episode key).
    struct Unrevealed {
        QString id;
        QStringList movieNames; // the film's file name, or nothing for an episode
        QStringList tvNames;    // the episode's file name, or nothing for a film
        friend bool operator==(const Unrevealed&, const Unrevealed&) = default;
    };

    WaveFlipper(CatalogCollection collection, CatalogStore& catalogStore, std::shared_ptr<BatchState> batch,
                std::shared_ptr<Controller> controller, EngineSupervisor& supervisor);

    // The body of a flipper task: ticks, 3 s apart, until one says stop.
    static QCoro::Task<void> run(CatalogCollection collection, QPointer<CatalogStore> catalogStore,
                                 std::shared_ptr<BatchState> batch, std::shared_ptr<Controller> controller,
                                 QPointer<EngineSupervisor> supervisor, CancelToken token);

    // One look at the collection; false once the flipper is to stop.
    QCoro::Task<bool> tick(CancelToken token);
    QList<Unrevealed> unrevealed() const;
    QList<Unrevealed> unrevealedEntries(const QString& memberId, const QSet<QString>& revealed) const;
    // Asks each engine to warm its pending files, at most every 10 s.
    QCoro::Task<void> kickWarmPending(QList<Unrevealed> entries, CancelToken token);
    QCoro::Task<QSet<QString>> readyIds(QList<Unrevealed> entries, CancelToken token);
    // The names an engine reports with their probe cache ready; nothing when it does not answer.
    QCoro::Task<QSet<QString>> probeReadyNames(std::optional<QUrl> controlURL, CancelToken token);
    // Every ready id, or nothing: a wave is never part of what is ready.
    QSet<QString> nextWave(const QSet<QString>& ready, int unrevealed) const;
    void reveal(const QSet<QString>& ids);

    bool firstWave = true;
    QDateTime lastKick{QDate(1, 1, 1), QTime(0, 0), Qt::UTC}; // the distant past
    std::optional<QDateTime> resolveDoneAt;

  private:
    bool stopped() const;
    void log(const QString& line) const;

    const CatalogCollection collection_;
    QPointer<CatalogStore> catalogStore_;
    std::shared_ptr<BatchState> batch_;
    std::shared_ptr<Controller> controller_;
    QPointer<EngineSupervisor> supervisor_;
    Clock* clock_;
    HttpClient http_;
};

} // namespace qm
