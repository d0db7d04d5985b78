// The first steps of a pass: what the stream is (size, length, hash, audio language), and a verdict
// already reached for this file, in the shared cache or in the local one.
#include "subtitles/run/RunPass.h"

#include "subtitles/judge/Text.h"
#include "subtitles/judge/Translation.h"
#include "subtitles/sources/LanguageCodes.h"
#include "subtitles/sources/Probe.h"
#include "subtitles/sources/Relay.h"

namespace qm {

namespace {

// Either info is set, or error holds why ffprobe gave nothing; probe() tests info alone to tell
// the two apart.
struct Probed {
    std::optional<Probe::Info> info;
    QString error;
};

// Turns a Probe::Err into a plain value, so that probe() can still wind down the hash it has
// running before it reports the failure. Any other exception passes through to whoever awaits the
// task.
QCoro::Task<Probed> probeInfo(QString url, CancelToken token) {
    Probed probed;
    try {
        const QByteArray report = co_await Probe::ffprobe(url, token);
        probed.info = Probe::info(report, url);
    } catch (const Probe::Err& error) {
        probed.error = error.description();
    }
    co_return probed;
}

// A shared translation is kept only for the file it was made from, in the language it was made from,
// when it reads as a translation and covers as much as a translation this machine would keep.
bool sharedTranslationFits(const TranslationEntry& entry, const AssetEntry& local, const QString& target) {
    if (!local.winner || !local.cues) return false;
    if (entry.fileId != local.winner->fileId) return false;
    if (ASR::iso3(entry.src) != ASR::iso3(local.winner->lang)) return false;
    QList<EngineCue> cues;
    QSet<QString> numbers;
    // The translation map is keyed by cue number as text, so the numbers are gathered in that form
    // to be matched below.
    for (const AssetEntry::Cue& cue : *local.cues) {
        cues.append(cue.toEngineCue());
        numbers.insert(QString::number(cue.n));
    }
    // Needed before the share is measured: with no cues the test below would compare 0 with 0 and
    // let the entry through.
    if (cues.isEmpty()) return false;
    qsizetype covered = 0;
    for (auto it = entry.map.cbegin(); it != entry.map.cend(); ++it)
        if (numbers.contains(it.key()) && !it.value().trimmed().isEmpty()) ++covered;
    // Nine tenths in whole numbers, with blank lines and unknown cue numbers not counted. Of 15
    // cues, 13 covered gives 130 < 135 and is refused; 14 gives 140 and passes.
    if (covered * 10 < cues.size() * 9) return false;
    return !LLM::checkTranslation(cues, entry.map, ASR::iso3(target)).has_value();
}

} // namespace

// Returns an outcome only when the pass must end here; an empty result means go on. It must run
// before the lookups, which use the asset key and the duration set here.
QCoro::Task<std::optional<Run::Outcome>> RunPass::probe() {
    step(QStringLiteral("probing stream (ranges only)\u2026"));
    const QString url = req.url;
    // A child token lets the hash be cancelled alone, leaving the pass's own token untouched.
    CancelToken hashToken = token.child();
    // A QCoro task starts running when it is created, so ffprobe works while the length is
    // fetched. The hash needs that length and can only start after it.
    QCoro::Task<Probed> probing = probeInfo(url, token);
    const qint64 length = co_await Probe::head(url, token);
    QCoro::Task<std::optional<QString>> hashing = Probe::movieHash(url, length, hashToken);
    const Probed probed = co_await std::move(probing);
    if (!probed.info) {
        hashToken.cancel();
        // The result is dropped, but the wait makes sure the hashing has ended before this pass
        // returns.
        co_await std::move(hashing);
        // Nothing was asked of any provider: no finding about the film's subtitles.
        co_return Run::Outcome::with(QStringLiteral("unreadable"),
                                     QStringLiteral("ffprobe could not read the stream \u2014 ") + probed.error);
    }
    const std::optional<QString> hash = co_await std::move(hashing);
    // The members are written only once the probe has succeeded, so an unreadable stream leaves
    // them as they were.
    size = length;
    dur = probed.info->durationS;
    movieHash = hash;
    fileName = probed.info->fileName;
    pinAudioLanguage(probed.info->probedSourceLang);

    QString audio;
    if (srcLang)
        audio = QStringLiteral("pinned \"") + *srcLang + u'"';
    else
        audio = QStringLiteral("auto-detect (probe tag: ") + guess.value_or(QStringLiteral("und")) + u')';
    step(probed.info->durationH + QStringLiteral(", ") + QString::asprintf("%.2f", double(size) / 1e9) +
         QStringLiteral(" GB, hash ") + movieHash.value_or(QStringLiteral("n/a")) + QStringLiteral(", audio ") +
         audio);
    // Built from the size and hash assigned above, so it has to come after them.
    asset = Funnel::assetKey(req.kind, imdb, size, movieHash);
    co_return std::nullopt;
}

// Only the request can pin srcLang; the stream's own tag becomes no more than a guess, which
// autoDetectAudio() falls back on. If the request maps to "auto" and the tag to "en", srcLang
// stays empty and guess is "en". With a pin, both hold the pinned language.
void RunPass::pinAudioLanguage(const QString& probed) {
    srcLang.reset();
    if (req.srclang) {
        const QString pinned = ASR::asrLanguage(req.srclang);
        if (pinned != QLatin1String("auto")) srcLang = pinned;
    }
    const QString g = srcLang ? *srcLang : ASR::asrLanguage(probed);
    guess.reset();
    if (g != QLatin1String("auto") && g != QLatin1String("und")) guess = g;
}

// Copies what the relay knows into the local caches and returns nothing itself; localLookup()
// finds the entry there if it runs afterwards. A retry skips both lookups, so an earlier verdict
// is not simply repeated.
QCoro::Task<void> RunPass::sharedLookup() {
    if (!Relay::inUse() || req.retry) co_return;
    QStringList targets;
    if (req.merged) targets.append(ASR::iso3(req.lang1));
    targets.append(ASR::iso3(req.lang2));
    const QString key = asset;
    const Relay::Shared shared = co_await Relay::lookup(key, targets, token);
    if (shared.isEmpty()) co_return;
    co_await applySharedAsset(shared.asset);

    // Fetched after the shared entry was offered, because the one kept may be an older local entry
    // with a different winner. Translations are checked against the entry that is really in the
    // cache.
    const std::optional<AssetEntry> local = co_await assets.fetch(asset);
    if (!local || !local->winner) co_return;
    for (auto it = shared.translations.cbegin(); it != shared.translations.cend(); ++it) {
        // Another machine's translation of another file would put its cue numbers on this one.
        if (!sharedTranslationFits(it.value(), *local, it.key())) continue;
        const QString translationKey = Funnel::translationKey(asset, local->winner->fileId, it.key());
        const TranslationEntry entry = it.value();
        // A translation already held locally is kept, and then nothing is reported for that
        // language.
        if (!co_await translations.storeIfAbsent(translationKey, entry)) continue;
        step(QStringLiteral("shared cache: ") + Run::languageName(it.key().toLower()) +
             QStringLiteral(" translation from another Mac \u2014 $0"));
    }
}

// A local entry takes precedence, even one that records no match. A shared entry without a winner
// is ignored, so another machine's failure never ends this pass.
QCoro::Task<void> RunPass::applySharedAsset(std::optional<AssetEntry> entry) {
    if (co_await assets.fetch(asset)) co_return;
    if (!entry || !entry->winner) co_return;
    if (const auto reason = Run::checkSharedAsset(*entry, dur)) {
        step(QStringLiteral("shared cache: entry rejected \u2014 ") + *reason);
        co_return;
    }
    co_await assets.store(asset, *entry);
    step(QStringLiteral("shared cache: another Mac settled this file (") + leftPerceived(entry->winner->release, 50) +
         QStringLiteral(") \u2014 $0"));
}

// An empty result sends the pass on to do the work itself.
QCoro::Task<std::optional<Run::Outcome>> RunPass::localLookup() {
    if (req.retry) co_return std::nullopt;
    const std::optional<AssetEntry> entry = co_await assets.fetch(asset);
    if (!entry) co_return std::nullopt;
    // Tested before the winner, since this verdict is complete without winner, cues or fit.
    if (entry->outcome == QStringLiteral("no-match")) {
        step(QStringLiteral("cache HIT \u2014 a prior run verified no-match; $0 respent"));
        Run::Outcome outcome =
            Run::Outcome::with(QStringLiteral("no-match"), entry->why.value_or(QStringLiteral("no global fit (cached)")));
        outcome.cacheHit = true;
        co_return outcome;
    }
    // A winner without cues has nothing to write: the pass goes on as if nothing were cached.
    if (!entry->winner || !entry->cues || entry->cues->isEmpty() || !entry->fit) co_return std::nullopt;
    step(QStringLiteral("cache HIT \u2014 winner ") + leftPerceived(entry->winner->release, 60) +
         QStringLiteral(" (offset ") + QString::number(entry->fit->offsetMs) + QStringLiteral(" ms, scale ") +
         Run::shortestDouble(entry->fit->scale) + u')');
    QList<EngineCue> cues;
    for (const AssetEntry::Cue& cue : *entry->cues)
        cues.append(cue.toEngineCue());
    const LagFit fit = entry->fit->toLagFit();
    const QString lang = entry->winner->lang;
    const QString bible = entry->bible ? entry->bible->text : QString();
    const QString fileId = entry->winner->fileId;
    // The subtitle is produced anew from the stored cues and fit, so the current request's
    // settings apply to a cached winner too.
    const Emitted emitted = co_await emit(cues, fit, lang, bible, fileId);
    Run::Outcome outcome = Run::Outcome::with(QStringLiteral("ok"));
    outcome.srt = emitted.srt;
    outcome.coverage = emitted.coverage;
    // An entry that carries no timing record counts as unsettled.
    outcome.timingSettled = entry->timing && entry->timing->settled;
    outcome.cacheHit = true;
    co_return outcome;
}

} // namespace qm
