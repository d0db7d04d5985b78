// The end of a pass: the winner, its verdict remembered here and shared, its timing checked at the ends
// of the film, and the text emitted.
#include "subtitles/run/RunPass.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <limits>

#include "subtitles/judge/Levels.h"
#include "subtitles/judge/Pairing.h"
#include "subtitles/judge/Text.h"
#include "subtitles/sources/LanguageCodes.h"
#include "subtitles/sources/Providers.h"
#include "subtitles/sources/Relay.h"

namespace qm {

namespace {

constexpr qsizetype kNoMatchWindows = 4;

bool isMatch(const Judge::Verdict& verdict) {
    return verdict.verdict == QLatin1String("match") || verdict.verdict == QLatin1String("rate-mismatch");
}

QString timingWord(bool settled, const QString& otherwise) {
    return settled ? QStringLiteral("settled") : otherwise;
}

// Film seconds of the file's last line, as its timing puts it.
double lastLineS(const Run::Work& work, const LagFit& fit) {
    return (fit.scale * double(work.cues.last().endMs) + double(fit.offsetMs)) / 1000.0;
}

} // namespace

QCoro::Task<Run::Outcome> RunPass::finish() {
    if (token.isCancelled()) co_return Run::Outcome::with(QStringLiteral("stopped"), QStringLiteral("stopped"));
    if (transcripts.isEmpty()) co_return endOnTheStop();
    std::optional<Winner> winner = pickWinner();
    QSet<QString> speechPastTheEnd;
    while (winner && winner->work->endsEarly) {
        const std::optional<QString> partial = co_await holdToTheSpeech(winner->work, winner->fit);
        if (!partial) break;
        if (shortOfTheSpeech(*winner->work, winner->fit)) speechPastTheEnd.insert(winner->work->row.fileId);
        step(QStringLiteral("  \u2717 ends early \u2014 ") + Run::note(winner->work->row, *partial));
        refusedOnCoverage.append(Run::named(winner->work->row));
        Judge::Verdict refused;
        refused.verdict = QStringLiteral("no-match");
        refused.timingWhy = *partial;
        verdicts.insert(winner->work->row.fileId, VerdictFit{refused, std::nullopt});
        winner = pickWinner();
    }
    // Listening that stopped before a winner could be named is no verdict on the files, unless what was
    // heard refuted every one of them.
    if (!winner && stopped && !everyFileRefuted(speechPastTheEnd)) co_return endOnTheStop();
    if (!winner) co_return co_await cacheNoMatch();

    const Providers::Candidate& row = winner->work->row;
    step(QStringLiteral("WINNER: ") + row.lang + u' ' + leftPerceived(row.release, 70) + QStringLiteral(" \u2014 ") +
         winner->verdict.verdict + QStringLiteral(", offset ") + QString::number(winner->fit.offsetMs) +
         QStringLiteral(" ms, scale ") + Run::shortestDouble(winner->fit.scale) + QStringLiteral(" \u2014 timing ") +
         timingWord(winner->verdict.settled, QStringLiteral("UNSETTLED")) + QStringLiteral(" (") +
         winner->verdict.timingWhy + u')');

    const QString bibleTarget = LLM::bibleTarget(row.lang, req.lang1, req.lang2);
    const QString source = ASR::iso3(row.lang);
    step(QStringLiteral("building bible ") + Run::languageName(source) + QStringLiteral(" \u2192 ") +
         Run::languageName(bibleTarget) + QStringLiteral("\u2026"));
    QString bible;
    try {
        const QList<EngineCue> sample = winner->work->cues;
        const LLM::Answer answer = co_await LLM::buildBible(sample, source, bibleTarget, ledger.get(), token, &clock);
        bible = answer.text;
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        // Without a bible the translation still runs, only with less to go on.
    }

    Judge::Verdict verdict = winner->verdict;
    LagFit fit = winner->fit;
    if (isMatch(verdict)) {
        const Refined refined = co_await refineEnds(winner->work, verdict, fit);
        if (!isMatch(refined.verdict)) {
            // Only a winner remembered by an earlier run ("Try again") is replaced whatever the no-match
            // rests on.
            const std::optional<AssetEntry> remembered = co_await assets.fetch(asset);
            co_return co_await cacheNoMatch(remembered && remembered->winner);
        }
        verdict = refined.verdict;
        fit = refined.fit;
        // The ends' windows may hear speech past a file that ends early.
        if (winner->work->endsEarly) {
            if (const std::optional<QString> partial = shortOfTheSpeech(*winner->work, fit)) {
                step(QStringLiteral("the ends refute the winner \u2014 ") + *partial);
                refusedOnCoverage.append(Run::named(row));
                co_return co_await cacheNoMatch();
            }
        }
        // A timing is proven only where it was heard: the file may begin or end otherwise than the film, so
        // its own first and last lines must be heard where the timing puts them.
        if (verdict.settled) {
            if (const std::optional<QString> unheard = endNotHeard(*winner->work, fit)) {
                verdict.settled = false;
                verdict.timingWhy += QStringLiteral("; ") + *unheard;
            }
        }
    }
    // Remembered, and shared, only once the ends were heard: the shared cache cannot take back a winner the
    // ends refute. A timing not proven (on the words alone, or a line through two windows) is no verdict on
    // the film: the next run, and "Try again", judge the files again.
    if (verdict.settled) {
        co_await storeWinner(winnerEntry(*winner->work, verdict, fit, bible, bibleTarget), true);
        step(QStringLiteral("verdict cached \u2014 everyone after this pays $0 for this title"));
    } else {
        step(QStringLiteral("verdict not cached \u2014 timing unsettled (") + verdict.timingWhy +
             QStringLiteral("); the next run judges again"));
    }
    const QList<EngineCue> cues = winner->work->cues;
    const QString lang = row.lang;
    const QString fileId = row.fileId;
    const Emitted emitted = co_await emit(cues, fit, lang, bible, fileId);

    Run::Outcome outcome = Run::Outcome::with(QStringLiteral("ok"));
    outcome.srt = emitted.srt;
    outcome.coverage = emitted.coverage;
    outcome.winner = row;
    outcome.verdict = verdict;
    outcome.timingSettled = verdict.settled;
    co_return outcome;
}

Run::Outcome RunPass::endOnTheStop() {
    const std::optional<ASR::Err> fault = stopped ? stopped->fault : std::nullopt;
    const QString failure = firstAudioError.value_or(QStringLiteral("ffmpeg produced no audio"));
    if (transcripts.isEmpty() && !fault) {
        step(QStringLiteral("no audio extracted \u2014 stopping (nothing cached)"));
        return Run::Outcome::with(QStringLiteral("no-audio"),
                                  QStringLiteral("audio extraction failed on every window (") + failure +
                                      QStringLiteral(") \u2014 no transcript to judge with; check the stream URL / "
                                                     "audio track"));
    }
    const QString windows = QString::number(transcripts.size()) + QStringLiteral(" window(s)");
    const QString heard =
        transcripts.isEmpty() ? QStringLiteral("nothing heard") : QStringLiteral("listening stopped after ") + windows;
    step(heard + QStringLiteral(" \u2014 ") + stopCause() + QStringLiteral(" \u2014 stopping (nothing cached)"));
    if (!fault)
        return Run::Outcome::with(QStringLiteral("no-audio"),
                                  QStringLiteral("audio extraction failed ") + QString::number(emptyRounds) +
                                      QStringLiteral(" rounds in a row (") + failure + QStringLiteral(") after ") +
                                      windows +
                                      QStringLiteral(" heard \u2014 too little to judge with; check the stream URL / "
                                                     "audio track"));
    if (fault->errorCase() == ASR::Err::Case::noKey)
        return Run::Outcome::with(QStringLiteral("no-asr-key"),
                                  QStringLiteral("no OPENROUTER_KEY set and no relay in use \u2014 nothing to "
                                                 "transcribe the film's audio with"));
    const QString code = fault->wantsCredit() ? QStringLiteral("asr-no-credit") : QStringLiteral("asr-key-refused");
    return Run::Outcome::with(code, refusalOf(*fault) + QStringLiteral(": ") + leftPerceived(fault->text(), 120));
}

bool RunPass::refutedByWhatWasHeard(const Run::Work& work) const {
    const auto held = verdicts.constFind(work.row.fileId);
    if (held == verdicts.cend()) return false;
    const QString& verdict = held->first.verdict;
    return verdict == QLatin1String("different-cut") || verdict == QLatin1String("no-match");
}

QString RunPass::heldVerdict(const Run::Work& work) const {
    const auto held = verdicts.constFind(work.row.fileId);
    return held == verdicts.cend() ? QStringLiteral("no verdict") : held->first.verdict;
}

bool RunPass::everyFileRefuted(const QSet<QString>& speechPastTheEnd) const {
    return std::all_of(cands.cbegin(), cands.cend(), [&](const Run::WorkRef& work) {
        return speechPastTheEnd.contains(work->row.fileId) || heldVerdict(*work) == QLatin1String("different-cut");
    });
}

std::optional<RunPass::Winner> RunPass::pickWinner() const {
    QList<Winner> taken;
    QList<Funnel::JudgedPair> pairs;
    for (const Run::WorkRef& work : cands) {
        const auto entry = verdicts.constFind(work->row.fileId);
        if (entry == verdicts.cend() || !entry->second) continue;
        taken.append(Winner{entry->first, work, *entry->second});
        pairs.append({entry->first, work->row});
    }
    const std::optional<Funnel::JudgedPair> picked = Funnel::pickWinner(pairs, srcLang);
    if (!picked) return std::nullopt;
    for (const Winner& w : taken)
        if (w.work->row.fileId == picked->second.fileId) return w;
    return std::nullopt;
}

QCoro::Task<Run::Outcome> RunPass::cacheNoMatch(bool replacing) {
    const bool onTwoWindows = std::any_of(cands.cbegin(), cands.cend(), [&](const Run::WorkRef& work) {
        const auto held = verdicts.constFind(work->row.fileId);
        return held != verdicts.cend() && cutOnTwoWindows(*work, held->first);
    });
    const auto notRefuted = [&](const Run::WorkRef& work) { return !refutedByWhatWasHeard(*work); };
    // Refused by a refutation of this kind, and by nothing since.
    const auto refutedBy = [&](const QMap<QString, Judge::Verdict>& refutations, const Run::WorkRef& work) {
        const auto held = verdicts.constFind(work->row.fileId);
        const auto by = refutations.constFind(work->row.fileId);
        return held != verdicts.cend() && by != refutations.cend() && held->first == *by;
    };
    // Refused by one of its own end lines heard off the line alone.
    const auto atTheEndsAlone = [&](const Run::WorkRef& work) { return refutedBy(refutedAtTheEnds, work); };
    // Measured where its words do not confirm it, and refused on more than its lines heard off the line.
    const auto unconfirmed = [&](const Run::WorkRef& work) {
        return !refutedBy(refutedByLinesOff, work) && unconfirmedWindow(*work);
    };
    // Windows its lines' words put it in that no measurement reached, and no line of its timing.
    const auto notMeasured = [&](const Run::WorkRef& work) {
        return !work->unmeasured.isEmpty() && !Phys::fitLag(Run::physicsPoints(work->phys)).fit;
    };
    if (transcripts.size() < kNoMatchWindows && !replacing) {
        step(QStringLiteral("no candidate verified \u2014 stopping (audio cap respected)"));
    } else if (!neverArrived.isEmpty()) {
        // A file never judged may be the film's, however well the others were heard.
        step(QStringLiteral("no-match not cached \u2014 ") + QString::number(neverArrived.size()) +
             QStringLiteral(" candidate(s) never arrived (") + neverArrived.join(QStringLiteral("; ")) +
             QStringLiteral("); the next run tries again"));
    } else if (!unanswered.isEmpty()) {
        // A provider that did not answer may have the film's file.
        step(QStringLiteral("no-match not cached \u2014 not every provider answered (") +
             unanswered.join(QStringLiteral("; ")) + QStringLiteral("); the next run tries again"));
    } else if (!refusedOnCoverage.isEmpty()) {
        // A file refused for where it ends, not for what was heard of it.
        step(QStringLiteral("no-match not cached \u2014 ") + refusedOnCoverage.join(QStringLiteral("; ")) +
             QStringLiteral(" refused on its coverage alone; the next run tries again"));
    } else if (const auto unjudged = std::find_if(cands.cbegin(), cands.cend(), notRefuted);
               unjudged != cands.cend() && !replacing) {
        // What was heard never judged the file (too few windows of use): no verdict on the film.
        step(QStringLiteral("no-match not cached \u2014 ") + Run::named((*unjudged)->row) +
             QStringLiteral(" never judged by what was heard (") + heldVerdict(**unjudged) +
             QStringLiteral("); the next run listens again"));
    } else if (onTwoWindows && !replacing) {
        // Two lags and no line through them may be one window misheard: not worth remembering.
        step(QStringLiteral("no-match not cached \u2014 another cut on two windows' timing alone; the next "
                            "run listens again"));
    } else if (const auto ends = std::find_if(cands.cbegin(), cands.cend(), atTheEndsAlone);
               ends != cands.cend() && !replacing) {
        // One line heard off the line is all that refuted the file.
        step(QStringLiteral("no-match not cached \u2014 ") + Run::named((*ends)->row) +
             QStringLiteral(" refuted by ") + refutedAtTheEnds.value((*ends)->row.fileId).timingWhy +
             QStringLiteral(" alone; the next run listens again"));
    } else if (const auto unmeasured = std::find_if(cands.cbegin(), cands.cend(), notMeasured);
               unmeasured != cands.cend() && !replacing) {
        // Its lines' words put the file where no measurement reached: a failure to measure, not a verdict.
        step(QStringLiteral("no-match not cached \u2014 ") + Run::named((*unmeasured)->row) +
             QStringLiteral(" not measured where its lines put it (") +
             clockTime(
                 *std::min_element((*unmeasured)->unmeasured.cbegin(), (*unmeasured)->unmeasured.cend())) +
             QStringLiteral("); the next run listens again"));
    } else if (const auto misheard = std::find_if(cands.cbegin(), cands.cend(), unconfirmed);
               misheard != cands.cend() && !replacing) {
        // A lag its own words do not confirm may be a false one (the file's lines beyond the words'
        // reach): a failure to measure, not a verdict.
        step(QStringLiteral("no-match not cached \u2014 ") + Run::named((*misheard)->row) +
             QStringLiteral(" measured where its own words do not confirm it (") +
             clockTime(*unconfirmedWindow(**misheard)) + QStringLiteral("); the next run listens again"));
    } else {
        AssetEntry entry;
        entry.kind = req.kind;
        entry.imdb = imdb;
        entry.outcome = QStringLiteral("no-match");
        entry.why = QStringLiteral("no candidate produced a global fit");
        entry.createdAt = double(clock.now().toMSecsSinceEpoch()) / 1000.0;
        // Kept on this machine only: another machine's candidates may differ.
        co_await assets.store(asset, entry);
        step(QStringLiteral("no-match cached \u2014 retries pay $0 until subs change"));
    }
    co_return Run::Outcome::with(QStringLiteral("no-match"), QStringLiteral("no candidate produced a global fit"));
}

std::optional<QString> RunPass::shortOfTheSpeech(const Run::Work& work, const LagFit& fit) const {
    double speechEndS = 0;
    for (const EngineWindow& window : transcripts)
        for (const EngineWindow::Segment& segment : window.segments)
            speechEndS = std::max(speechEndS, window.startS + segment.endS);
    const double lastS = lastLineS(work, fit);
    if (speechEndS <= 0 || lastS >= Providers::kLowestCoverage * speechEndS) return std::nullopt;
    return Providers::coverageText(lastS / speechEndS) +
           QStringLiteral(" of the speech heard (partial or wrong film)");
}

QCoro::Task<std::optional<QString>> RunPass::holdToTheSpeech(Run::WorkRef work, LagFit fit) {
    if (std::optional<QString> partial = shortOfTheSpeech(*work, fit)) co_return partial;
    // Speech from here on would make the file partial; a window heard there, or starting within the near
    // gap before it, tells whether there is any.
    const qint64 lastS = qint64(lastLineS(*work, fit));
    const qint64 spot = std::clamp<qint64>(qint64(double(lastS) / Providers::kLowestCoverage), 0,
                                           geometry().lastStartS);
    const QString unheard = QStringLiteral("nothing heard past its last line (") + clockTime(lastS) + u')';
    const auto heardThere = [&] {
        const auto there = [&](qint64 start) { return start >= spot - kNearGapS; };
        return std::any_of(unspoken.cbegin(), unspoken.cend(), there) ||
               std::any_of(transcripts.cbegin(), transcripts.cend(),
                           [&](const EngineWindow& window) { return there(windowStart(window)); });
    };
    if (!heardThere()) {
        // Past the job's deadline, or once the listening was stopped, nothing more is heard, as in the rounds
        // and at the ends.
        if (elapsedSeconds() > kJobDeadlineS || listeningEnded()) co_return unheard;
        step(QStringLiteral("hearing past the last line of ") + Run::named(work->row) + QStringLiteral(" (") +
             clockTime(lastS) + QStringLiteral("): ") + clockTime(spot));
        co_await edgeWindow(spot, work, fit);
        if (std::optional<QString> partial = shortOfTheSpeech(*work, fit)) co_return partial;
        if (!heardThere()) co_return unheard;
    }
    step(QStringLiteral("the film's speech heard ends with ") + Run::named(work->row) + QStringLiteral(" (") +
         clockTime(lastS) + QStringLiteral(") \u2014 not partial"));
    co_return std::nullopt;
}

QCoro::Task<void> RunPass::storeWinner(AssetEntry entry, bool share) {
    co_await assets.store(asset, entry);
    if (!share || !Relay::inUse()) co_return;
    const QString key = asset;
    try {
        co_await Relay::storeAsset(key, entry, token);
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        // The shared cache only saves others work; its failures change nothing here.
    }
}

AssetEntry RunPass::winnerEntry(const Run::Work& work, const Judge::Verdict& verdict, const LagFit& fit,
                                const QString& bible, const QString& bibleTarget) const {
    AssetEntry entry;
    entry.kind = req.kind;
    entry.imdb = imdb;
    entry.title = req.title.value_or(QString());
    entry.winner = AssetEntry::Winner{work.row.fileId, work.row.release, work.row.lang, verdict.verdict, work.row.rank};
    entry.fit = AssetEntry::Fit::from(fit);
    QList<AssetEntry::Cue> cues;
    cues.reserve(work.cues.size());
    for (const EngineCue& cue : work.cues)
        cues.append(AssetEntry::Cue::from(cue));
    entry.cues = cues;
    entry.timing = AssetEntry::Timing{verdict.settled, verdict.timingWhy, verdict.matched};
    entry.bible = AssetEntry::Bible{bible, bibleTarget};
    entry.createdAt = double(clock.now().toMSecsSinceEpoch()) / 1000.0;
    return entry;
}

QList<qint64> RunPass::unheardEnds(const Run::Work& work, const LagFit& fit) const {
    const Windows::Geometry g = geometry();
    // A file in another language is heard at its ends by the timing of the speech alone: a caption or a
    // credit, known by its words, places no window.
    QList<EngineCue> lines = work.cues;
    if (srcLang && *srcLang != ASR::asrLanguage(work.row.lang)) lines = withoutCreditsAndCaptions(lines);
    const auto [firstMs, lastMs] = Judge::firstSpokenCueMs(lines.isEmpty() ? work.cues : lines);
    const auto filmS = [&](double cueMs) { return (fit.scale * cueMs + double(fit.offsetMs)) / 1000; };
    const double first = filmS(firstMs), last = filmS(lastMs), end = double(g.lastStartS + g.windowS);
    // A window over the file's first line must reach well before it (or to the film's start), and one over
    // its last line well after it (or to the film's end): another cut's lines beyond its cut lie there,
    // seconds or a minute from where the fit puts them.
    const double reach = g.windowS / 3.0;
    const auto hears = [&](qint64 start, double from, double to) {
        return double(start) <= std::max(0.0, from) && double(start + g.windowS) >= std::min(end, to);
    };
    const auto hearsFirst = [&](qint64 start) { return hears(start, first - reach, first + reach / 2); };
    const auto hearsLast = [&](qint64 start) { return hears(start, last - reach / 2, last + reach); };
    QSet<qint64> heard = unspoken;
    for (const EngineWindow& window : transcripts)
        heard.insert(windowStart(window));
    const auto place = [&](double startS) {
        return std::clamp<qint64>(qint64(std::floor(startS)), 0, g.lastStartS);
    };
    // A window at the film's own start (or end) that hears the line as well goes there: lines nobody says
    // at that end are passed over only once the film's own first (or last) minutes were heard.
    QList<qint64> ends;
    if (std::none_of(heard.cbegin(), heard.cend(), hearsFirst))
        ends.append(hearsFirst(0) ? 0 : place(first + reach - g.windowS));
    if (std::none_of(heard.cbegin(), heard.cend(), hearsLast) && (ends.isEmpty() || !hearsLast(ends.first())))
        ends.append(hearsLast(g.lastStartS) ? g.lastStartS : place(last - reach));
    // The film's own ends too, where the lines beyond a longer cut are spoken, unless a window heard or to
    // be heard reaches as far.
    QList<qint64> reached(heard.cbegin(), heard.cend());
    reached.append(ends);
    for (qint64 spot : Funnel::edgeSpots(heard, dur, g.windowS, kNearGapS)) {
        const bool atStart = double(spot) < dur / 2;
        const bool asFar = std::any_of(reached.cbegin(), reached.cend(), [&](qint64 s) {
            return atStart ? s <= spot + kNearGapS : s >= spot - kNearGapS;
        });
        if (!asFar) ends.append(spot);
    }
    std::sort(ends.begin(), ends.end());
    return ends;
}

QCoro::Task<RunPass::Refined> RunPass::refineEnds(Run::WorkRef work, Judge::Verdict verdict, LagFit fit) {
    // Lines nobody was heard saying at an end of the file count as no one's only where the film from its
    // own start (or end) to the line heard in was heard: the windows that takes, as many as the ends may
    // spend; beyond that the end stays unheard, and the timing unsettled.
    qsizetype stretchWindows = 0;
    QList<qint64> further;
    const auto stretches = [&] {
        QList<qint64> wanted = stretchesWanted(*work, fit, &further);
        if (stretchWindows + wanted.size() > kStretchWindows) {
            step(QStringLiteral("the film beyond the lines passed over at the file's ends needs ") +
                 QString::number(wanted.size()) + QStringLiteral(" more windows \u2014 not heard"));
            wanted.clear();
        }
        stretchWindows += wanted.size();
        return wanted;
    };
    QList<qint64> edges = unheardEnds(*work, fit);
    if (edges.isEmpty()) edges = stretches();
    const auto usable = std::count_if(work->phys.cbegin(), work->phys.cend(),
                                      [](const PhysicsMeasurement& m) { return m.usable; });
    if (edges.isEmpty() || elapsedSeconds() > kJobDeadlineS || listeningEnded()) {
        step(QStringLiteral("refinement skipped before spending \u2014 ") + QString::number(usable) +
             QStringLiteral(" usable physics point(s), ") + QString::number(edges.size()) +
             QStringLiteral(" edge window(s), timing ") + timingWord(verdict.settled, QStringLiteral("already final")));
        co_return Refined{verdict, fit};
    }
    QStringList times;
    for (qint64 edge : edges)
        times.append(clockTime(edge));
    step(QStringLiteral("verifying timing at the ends: ") + times.join(QStringLiteral(", ")));
    for (qint64 edge : edges)
        co_await edgeWindow(edge, work, fit);
    for (qint64 edge : stretches()) {
        if (elapsedSeconds() > kJobDeadlineS || listeningEnded()) break;
        step((further.contains(edge) ? QStringLiteral("hearing more of the file's lines about its end: ")
                                     : QStringLiteral("hearing the film beyond the lines passed over: ")) +
             clockTime(edge));
        co_await edgeWindow(edge, work, fit);
    }
    const Refined refined = refit(*work, verdict, fit);
    if (isMatch(refined.verdict))
        step(QStringLiteral("refined timing \u2014 ") +
             timingWord(refined.verdict.settled, QStringLiteral("still UNSETTLED")) + QStringLiteral(" (") +
             refined.verdict.timingWhy + u')');
    co_return refined;
}

QCoro::Task<void> RunPass::edgeWindow(qint64 startS, Run::WorkRef work, LagFit fit) {
    if (listeningEnded()) co_return;
    ASR::Window heard;
    try {
        const QString url = req.url;
        const std::optional<QString> lang = srcLang;
        const std::optional<int> audioIndex = req.audioIndex;
        const int windowS = geometry().windowS;
        heard = co_await ASR::listen(url, double(startS), windowS, lang, audioIndex, token, &clock);
    } catch (const Cancelled&) {
        throw;
    } catch (const ASR::Err& error) {
        QString line = QStringLiteral("  edge window ") + clockTime(startS) + QStringLiteral(" failed");
        // Every later upload would meet the same key fault: the job hears nothing more.
        if (isKeyFault(error)) {
            line += QStringLiteral(" \u2014 ") + faultText(error);
            stopped = ListeningStop{error};
        }
        step(line);
        co_return;
    } catch (...) {
        step(QStringLiteral("  edge window ") + clockTime(startS) + QStringLiteral(" failed"));
        co_return;
    }
    ledger->asrSeconds += heard.asrSeconds;
    ledger->asrUSD += heard.asrUSD;
    transcripts.append(heard.window);

    const double lagS = expectedLagS(startS, heard.window.durS, fit);
    const EngineWindow window = heard.window;
    const QList<EngineCue> cues = work->cues;
    const double scale = fit.scale;
    QFuture<Measured> measuring =
        QtConcurrent::run([cues, window, lagS, scale] { return measureWindow(cues, window, lagS, scale); });
    const Measured measured = co_await measuring;
    keepMeasurement(*work, startS, measured); // an edge window is never cached
    if (!worthJudging(heard.window)) co_return;
    const std::optional<qint64> expected = Levels::truncated(-lagS * 1000);
    if (srcLang && *srcLang == ASR::asrLanguage(work->row.lang)) {
        QFuture<Judge::Row> judged =
            QtConcurrent::run([window, cues, expected] { return Judge::row(window, cues, expected); });
        const Judge::Row row = co_await judged;
        work->parts.insert(startS, row);
    } else {
        const Judge::Row row = co_await Judge::llmRow(cues, window, expected, ledger.get(), token, &clock);
        work->parts.insert(startS, row);
    }
}

RunPass::Refined RunPass::refit(const Run::Work& work, const Judge::Verdict& verdict, const LagFit& fit) {
    const Refined refined = refitTiming(work, verdict, fit);
    // The ends may hear what the middle of the film did not: another cut, or another film.
    if (const std::optional<Refutation> instead = refutation(work, {refined.verdict, refined.fit})) {
        step(QStringLiteral("the ends refute the winner \u2014 ") + instead->verdict.verdict +
             QStringLiteral(" (") + instead->verdict.timingWhy + u')');
        refute(work, *instead);
        return Refined{instead->verdict, refined.fit};
    }
    return refined;
}

RunPass::Refined RunPass::refitTiming(const Run::Work& work, const Judge::Verdict& verdict,
                                      const LagFit& fit) {
    const std::vector<std::pair<qint64, qint64>> points = Run::physicsPoints(work.phys);
    // A timing that begins fewer of the heard lines than the one in hand fits what was heard worse, however
    // it was come to (a line through a window measured at its own lag, as over a cold open a few seconds
    // off): it is not taken.
    const qsizetype begunBefore = linesBegunBy(work, fit);
    const auto fitsWorse = [&](const LagFit& instead, const QString& what) {
        const qsizetype begun = linesBegunBy(work, instead);
        if (begun >= begunBefore) return false;
        step(what + QStringLiteral(" \u2014 not adopted: it begins %1 of the heard lines, the timing in hand %2")
                        .arg(begun)
                        .arg(begunBefore));
        return true;
    };
    // Three windows that agree on one line prove the timing, as they do in the rounds; a line through
    // two is still provisional.
    if (points.size() >= 3) {
        const Phys::LineFit physics = Phys::fitLag(points);
        const auto line = [&] {
            return QStringLiteral("refinement: ") + QString::number(points.size()) +
                   QStringLiteral(" physics pts -> scale ") + Run::shortestDouble(physics.fit->scale) +
                   QStringLiteral(", offset ") + QString::number(physics.fit->offsetMs);
        };
        if (proven(physics.fit) && !fitsWorse(*physics.fit, line())) {
            step(line() + QStringLiteral(" \u2014 ADOPTED"));
            // The reason of the fit adopted, over every point, the ends' included.
            Judge::Verdict adopted = verdict;
            timeByLine(adopted, work, *physics.fit, physics.why);
            return Refined{adopted, *physics.fit};
        }
    }
    const auto [anchored, anchorFit] = Judge::verdict(judgedRows(work), Judge::firstSpokenCueMs(work.cues));
    bool improves = false;
    if (verdict.residMs)
        improves = anchored.residMs.value_or(std::numeric_limits<qint64>::max()) < *verdict.residMs;
    else
        improves = anchored.residMs.has_value();
    Refined refined{verdict, fit};
    if (!anchorFit || (!anchored.settled && !improves)) {
        step(QStringLiteral("end anchors did not improve \u2014 keeping the mid-film timing"));
    } else if (!fitsWorse(*anchorFit, QStringLiteral("end anchors -> scale ") + Run::shortestDouble(anchorFit->scale) +
                                          QStringLiteral(", offset ") + QString::number(anchorFit->offsetMs))) {
        step(QStringLiteral("end anchors: ") + anchored.verdict + QStringLiteral(", ") +
             QString::number(anchored.matched) + QStringLiteral(" windows over ") +
             QString::number(anchored.spanS) + QStringLiteral("s, ") + anchored.timingWhy +
             QStringLiteral(" -> scale ") + Run::shortestDouble(anchorFit->scale) +
             QStringLiteral(", offset ") + QString::number(anchorFit->offsetMs) +
             QStringLiteral(" \u2014 ADOPTED"));
        refined = Refined{anchored, *anchorFit};
    }
    return refined;
}

} // namespace qm
