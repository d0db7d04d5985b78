/*
 * Sets up a pass over one film and gives its steps their shared helpers: progress lines stamped
 * with the seconds since construction, and the pairing of heard windows with a file's judge rows
 * by whole-second start.
 */
#include "subtitles/run/RunPass.h"

#include <QDir>

#include "subtitles/judge/Levels.h"

namespace qm {

// Members initialise in the header's declaration order: cache is ready before both stores build
// their paths from it, and clock is bound before t0 reads it.
RunPass::RunPass(Run::Request request, QString cacheFolder, std::shared_ptr<Ledger> jobLedger, StepSink sink,
                 CancelToken jobToken, Clock* passClock)
    : req(std::move(request)), cache(std::move(cacheFolder)), ledger(std::move(jobLedger)), onStep(std::move(sink)),
      token(std::move(jobToken)), clock(passClock ? *passClock : Clock::shared()), t0(clock.monotonic()),
      assets{QDir(cache).filePath(QStringLiteral("assets.json")), Funnel::kKeptVerdicts},
      translations{QDir(cache).filePath(QStringLiteral("translations.json")), Funnel::kKeptTranslations},
      imdb(req.imdb) {}

Windows::Geometry RunPass::geometry() const {
    return Windows::geometry(dur);
}

double RunPass::elapsedSeconds() const {
    return double((clock.monotonic() - t0).count()) / 1000.0;
}

void RunPass::step(const QString& text) {
    const QString line = QString::asprintf("%6.1fs  ", elapsedSeconds()) + text;
    log.append(line);
    if (onStep) onStep(line);
}

QList<Judge::Row> RunPass::judgedRows(const Run::Work& work) const {
    QList<Judge::Row> out;
    for (const EngineWindow& window : transcripts) {
        // A window this file has no row for is skipped, so the result can be shorter than
        // transcripts.
        const auto row = work.parts.constFind(windowStart(window));
        if (row != work.parts.cend()) out.append(*row);
    }
    return out;
}

qint64 windowStart(const EngineWindow& window) {
    return Levels::truncated(window.startS);
}

QString clockTime(qint64 seconds) {
    return srtTimestamp(seconds * 1000).left(8);
}

} // namespace qm
