/*
 * Presents a SubtitleRun through the SubtitleJob interface, so that the sheet can work with a run
 * shared with other parts of the program. Getters and setters forward to the run and keep no copy
 * of its state. In the other direction, the run's separate change signals are all turned into the
 * single changed() signal, after which a listener reads the fields again. Starting also needs an
 * engine and a config; the rest works without them.
 */
#include "settings/SharedSubtitleJob.h"

#include "core/AppConfig.h"
#include "engine/EngineSupervisor.h"
#include "subtitles/run/SubtitleRun.h"

namespace qm::settings {

// The run is held by reference, as a QObject cannot be copied, so it has to outlive this job. The
// engine and config may be null; start() checks for that.
SharedSubtitleJob::SharedSubtitleJob(SubtitleRun& run, EngineSupervisor* engine, AppConfig* config, QObject* parent)
    : SubtitleJob(parent), run_(run), engine_(engine), config_(config) {
    // Every field the sheet reads announces its change.
    const auto changed = [this] { Q_EMIT SubtitleJob::changed(); };
    // One lambda without parameters serves every signal, whatever arguments the signal carries.
    // Nothing is batched: a step that changes both the phase and the lines emits changed() twice.
    // A new field the sheet reads needs its own connection in this list, or the sheet will not
    // hear of its changes.
    connect(&run, &SubtitleRun::mergedChanged, this, changed);
    connect(&run, &SubtitleRun::lang1Changed, this, changed);
    connect(&run, &SubtitleRun::lang2Changed, this, changed);
    connect(&run, &SubtitleRun::recentsChanged, this, changed);
    connect(&run, &SubtitleRun::titleNameChanged, this, changed);
    connect(&run, &SubtitleRun::titleIdChanged, this, changed);
    connect(&run, &SubtitleRun::runningChanged, this, changed);
    connect(&run, &SubtitleRun::stoppingChanged, this, changed);
    connect(&run, &SubtitleRun::phaseChanged, this, changed);
    connect(&run, &SubtitleRun::linesChanged, this, changed);
    connect(&run, &SubtitleRun::resultChanged, this, changed);
    connect(&run, &SubtitleRun::outcomeChanged, this, changed);
    connect(&run, &SubtitleRun::stageIndexChanged, this, changed);
    connect(&run, &SubtitleRun::factsChanged, this, changed);
    connect(&run, &SubtitleRun::startedAtChanged, this, changed);
    connect(&run, &SubtitleRun::endedAtChanged, this, changed);
    connect(&run, &SubtitleRun::winnerReleaseChanged, this, changed);
    connect(&run, &SubtitleRun::timingSettledChanged, this, changed);
    connect(&run, &SubtitleRun::timingWhyChanged, this, changed);
    connect(&run, &SubtitleRun::coverageChanged, this, changed);
}

// Values are fetched from the run at the moment of the call, so a listener that reacts to
// changed() sees the current state.
bool SharedSubtitleJob::merged() const { return run_.merged(); }
QString SharedSubtitleJob::lang1() const { return run_.lang1(); }
QString SharedSubtitleJob::lang2() const { return run_.lang2(); }
QStringList SharedSubtitleJob::recents() const { return run_.recents(); }
// The setters write into the shared run, so its other users see the new choice too. They do not
// emit changed() themselves; that follows from the run's own signal.
void SharedSubtitleJob::setMerged(bool value) { run_.setMerged(value); }
void SharedSubtitleJob::setLang1(const QString& value) { run_.setLang1(value); }
void SharedSubtitleJob::setLang2(const QString& value) { run_.setLang2(value); }
QString SharedSubtitleJob::titleName() const { return run_.titleName(); }
QString SharedSubtitleJob::titleId() const { return run_.titleId(); }
bool SharedSubtitleJob::running() const { return run_.running(); }
bool SharedSubtitleJob::stopping() const { return run_.stopping(); }
QString SharedSubtitleJob::phase() const { return run_.phase(); }
QString SharedSubtitleJob::outcome() const { return run_.outcome(); }
int SharedSubtitleJob::stageIndex() const { return run_.stageIndex(); }
QMap<int, QString> SharedSubtitleJob::facts() const { return run_.facts(); }
QDateTime SharedSubtitleJob::startedAt() const { return run_.startedAt(); }
std::optional<QDateTime> SharedSubtitleJob::endedAt() const { return run_.endedAt(); }
QString SharedSubtitleJob::winnerRelease() const { return run_.winnerRelease(); }
bool SharedSubtitleJob::timingSettled() const { return run_.timingSettled(); }
QString SharedSubtitleJob::timingWhy() const { return run_.timingWhy(); }
double SharedSubtitleJob::coverage() const { return run_.coverage(); }
// This and the three getters after it have no signal of their own among the connections above. A
// listener learns of a new value through the signals of the other fields.
bool SharedSubtitleJob::failed() const { return run_.failed(); }
QString SharedSubtitleJob::languageLabel() const { return run_.languageLabel(); }
QString SharedSubtitleJob::outcomeDetail() const { return run_.outcomeDetail(); }

QList<SubtitleJob::ChecklistEntry> SharedSubtitleJob::checklist() const { return run_.checklist(); }

// With no engine or no config the request is dropped silently: the run is not touched and no
// signal is sent from here. The check has to come first because the run takes both by reference.
void SharedSubtitleJob::start(const LibraryTitle& title, bool retry) {
    if (!engine_ || !config_) return;
    run_.start(title, *engine_, *config_, retry);
}

// Needs neither engine nor config, so there is no check. Callers follow the progress of the stop
// through stopping() and running().
void SharedSubtitleJob::stop() {
    run_.stop();
}

} // namespace qm::settings
