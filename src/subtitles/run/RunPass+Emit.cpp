// The winner's cues retimed, made into each written language (its own text, a remembered translation or
// a fresh one) and written as SRT text.
#include "subtitles/run/RunPass.h"

#include "subtitles/sources/Emit.h"
#include "subtitles/sources/LanguageCodes.h"
#include "subtitles/sources/Relay.h"

namespace qm {

namespace {
constexpr int kMaxCuesPerUnit = 4;
constexpr int kUnitsPerChunk = 30;
} // namespace

// Retiming comes first, and the sentence units are built once from the retimed cues and shared by
// each target language. The parameters are taken by value because a coroutine keeps its own copies
// across a suspension, where a reference could outlive what it refers to.
QCoro::Task<RunPass::Emitted> RunPass::emit(QList<EngineCue> cues, LagFit fit, QString sourceLang, QString bible,
                                            QString fileId) {
    const QList<EngineCue> retimed = retime(cues, fit.offsetMs, fit.scale);
    const QList<LLM::Unit> units = LLM::sentenceUnits(retimed, kMaxCuesPerUnit);
    step(QString::number(retimed.size()) + QStringLiteral(" cues \u2192 ") + QString::number(units.size()) +
         QStringLiteral(" sentence units"));
    QStringList targets;
    // The order matters: the first map handed to emitSRT is lang1's in a merged file and lang2's
    // otherwise.
    if (req.merged) targets.append(req.lang1);
    targets.append(req.lang2);
    const QString source = ASR::iso3(sourceLang);

    Emitted emitted;
    QList<QHash<qint64, QString>> maps;
    for (const QString& target : targets) {
        const CueTexts made = co_await translateAll(target, retimed, units, source, bible, fileId);
        maps.append(made.texts);
        // The less complete language decides: 0.95 for one holds the result to 0.95 at most,
        // however complete the other is.
        emitted.coverage = std::min(emitted.coverage, made.coverage);
    }
    // With a single target there is no second map, and QList::value then gives an empty one
    // instead of failing.
    emitted.srt = emitSRT(retimed, maps.value(0), maps.value(1));
    co_return emitted;
}

// Tries the cheapest source first: the winner's own text, then a remembered translation, then the
// language model. The texts are keyed by cue number, which ties them back to the retimed cues.
QCoro::Task<RunPass::CueTexts> RunPass::translateAll(QString target, QList<EngineCue> cues, QList<LLM::Unit> units,
                                                     QString sourceCode, QString bible, QString fileId) {
    const QString code = ASR::iso3(target);
    const QString name = Run::languageName(code);
    CueTexts out;
    // Both codes have been through ASR::iso3, so the comparison does not depend on how the request
    // or the candidate spelled the language.
    if (code == sourceCode) {
        step(name + QStringLiteral(": winner language \u2014 no translation"));
        for (const EngineCue& cue : cues)
            out.texts.insert(cue.n, cue.text);
        co_return out;
    }

    // The key names the film's asset, the winning file and the language, but not the fit: a new
    // timing of the same file can still use the remembered texts.
    const QString key = Funnel::translationKey(asset, fileId, code);
    if (const std::optional<TranslationEntry> hit = co_await translations.fetch(key)) {
        step(name + QStringLiteral(": translation cache hit (") + QString::number(hit->map.size()) +
             QStringLiteral(" cues)"));
        for (auto it = hit->map.cbegin(); it != hit->map.cend(); ++it) {
            bool number = false;
            const qint64 n = it.key().toLongLong(&number);
            // Keys are stored as text; one that is not a whole number belongs to no cue and is
            // skipped.
            if (number) out.texts.insert(n, it.value());
        }
        co_return out;
    }

    step(QStringLiteral("translating \u2192 ") + name + QStringLiteral("\u2026"));
    const LLM::Translated translated =
        co_await LLM::translate(units, sourceCode, code, bible, kUnitsPerChunk, ledger.get(), token, &clock);
    QMap<QString, QString> byNumber;
    for (const LLM::Unit& unit : units) {
        const auto text = translated.texts.constFind(QString::number(unit.n));
        // A unit without an answer leaves its cues out of both maps, which lowers the coverage
        // counted below.
        if (text == translated.texts.cend()) continue;
        const QMap<qint64, QString> pieces = LLM::spreadOverCues(*text, unit.members, unit.chars);
        for (auto it = pieces.cbegin(); it != pieces.cend(); ++it) {
            // Each piece is kept twice: by number for the SRT text, and by the number as text for
            // the check and the cache entry.
            out.texts.insert(it.key(), it.value());
            byNumber.insert(QString::number(it.key()), it.value());
        }
    }
    // A translation that yielded nothing is returned with coverage 0, not thrown, so the other
    // language of a merged file is still made.
    if (out.texts.isEmpty()) {
        step(name + QStringLiteral(": translation failed (") + QString::number(translated.notes.size()) +
             QStringLiteral(" failures) \u2014 original text kept"));
        out.coverage = 0;
        co_return out;
    }

    // A refusal only keeps the translation out of the caches; its texts are still returned and
    // written.
    const std::optional<QString> refusal = LLM::checkTranslation(cues, byNumber, code);
    // At least 1, so that the divisions below hold without cues.
    const qsizetype total = std::max<qsizetype>(cues.size(), 1);
    const qsizetype done = out.texts.size();
    out.coverage = double(done) / double(total);
    step(name + QStringLiteral(": ") + QString::number(done) + u'/' + QString::number(cues.size()) +
         QStringLiteral(" cues, gate ") + (refusal ? QStringLiteral("FAILED: ") + *refusal : QStringLiteral("ok")) +
         u')');
    // Only a clean translation of nearly every line is remembered; a retry gets a fresh one otherwise.
    if (refusal || done * 10 < total * 9) {
        // With 899 of 1000 cues, 8990 is below 9000, so nothing is stored and the line says 89%,
        // the fraction dropped; 900 cues would be enough.
        step(name + QStringLiteral(": not cached \u2014 ") + QString::number(done * 100 / total) +
             QStringLiteral("% covered, a retry gets a clean run"));
        co_return out;
    }
    const TranslationEntry entry{byNumber, sourceCode, code, fileId,
                                 double(clock.now().toMSecsSinceEpoch()) / 1000.0};
    // Stored here before the shared cache is tried, so a failure there cannot lose the entry.
    co_await translations.store(key, entry);
    if (Relay::inUse()) {
        try {
            co_await Relay::storeTranslation(fileId, code, entry, token);
        } catch (const Cancelled&) {
            // Cancellation has to pass the catch-all below, or a stopped job would carry on as if
            // only the sharing had failed.
            throw;
        } catch (...) {
            // The shared cache only saves others work; its failures change nothing here.
        }
    }
    co_return out;
}

} // namespace qm
