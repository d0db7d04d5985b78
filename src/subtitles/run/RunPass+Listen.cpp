// Listening rounds: the spots of a batch heard at once (or taken from the window cache), the audio
// language pinned from what was heard, a late search in that language, and the judging that closes a
// round.
#include "subtitles/run/RunPass.h"

#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <algorithm>

#include "core/JsonEncode.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Tasks.h"
#include "subtitles/judge/Text.h"
#include "subtitles/sources/LanguageCodes.h"
#include "subtitles/sources/SubtitleLimits.h"

namespace qm {

namespace {

const QString kNoText = QStringLiteral("no text");

std::optional<ASR::Window> cachedWindow(const QString& path) {
    const FileRead read = readWholeFile(path);
    if (read.status != FileRead::Status::Read) return std::nullopt;
    try {
        return ASR::Window::fromJson(json::parseObject(read.bytes));
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

QString summary(const EngineWindow& window) {
    return clockTime(windowStart(window)) + QStringLiteral(": ") + QString::number(perceivedLength(window.text)) +
           QStringLiteral(" chars/") + QString::number(window.segments.size()) + QStringLiteral(" segs");
}

} // namespace

QCoro::Task<bool> RunPass::asrRound() {
    const qsizetype heard = transcripts.size();
    QStringList starts;
    for (const Windows::Spot& spot : batch)
        starts.append(srtTimestamp(spot.startS * 1000));
    step(QStringLiteral("ASR round ") + QString::number(heard + 1) + u'\u2013' + QString::number(heard + batch.size()) +
         QStringLiteral(" of ") + QString::number(kWindowBudget) + QStringLiteral(": ") +
         starts.join(QStringLiteral(", ")) + QStringLiteral(" (pinned ") + srcLang.value_or(QStringLiteral("auto")) +
         QStringLiteral(")\u2026"));

    // What a key met is this round's alone: a refusal one spot met while others were heard with the same
    // key stops nothing, and each stop line names what its own round met.
    keyFault.reset();
    const BatchHeard heardNow = co_await listenBatch();
    const QList<EngineWindow>& windows = heardNow.windows;
    const bool allUnspoken =
        !batch.isEmpty() && std::all_of(batch.cbegin(), batch.cend(),
                                        [&](const Windows::Spot& s) { return unspoken.contains(s.startS); });
    if (windows.isEmpty() && allUnspoken) {
        // The audio came and nobody speaks there: no failure of the stream, only film to hear elsewhere.
        emptyRounds = 0;
        step(QStringLiteral("  nothing spoken there \u2014 listening elsewhere"));
        decideNext(VerdictFit{best.value_or(Judge::Verdict{}), bestFit});
        co_return true;
    }
    if (windows.isEmpty() && keyFault) {
        // No stall to wait out: hearing the same spots again would meet the same missing or refused key,
        // however long the job waits.
        step(QStringLiteral("  \u2717 ") + faultText(*keyFault) + QStringLiteral(" \u2014 stopping"));
        stopped = ListeningStop{keyFault};
        co_return false;
    }
    if (windows.isEmpty()) {
        ++emptyRounds;
        // Once more with the same spots: a stream may stall once.
        if (emptyRounds < 2) co_return true;
        step(QStringLiteral("  \u2717 audio extraction failed ") + QString::number(emptyRounds) +
             QStringLiteral(" rounds in a row (") + firstAudioError.value_or(QStringLiteral("see above")) +
             QStringLiteral(") \u2014 stopping, check the stream URL / audio track"));
        stopped = ListeningStop{};
        co_return false;
    }
    emptyRounds = 0;
    firstAudioError.reset();
    QStringList summaries;
    for (const EngineWindow& window : windows)
        summaries.append(summary(window));
    step(QStringLiteral("  \u2192 ") + summaries.join(QStringLiteral("; ")));
    if (!srcLang) co_await autoDetectAudio(windows);
    transcripts.append(windows);

    // Physics first: a proven line leaves the judge only the windows it could not measure.
    const bool proven = co_await physicsStep();
    co_await judgeRound(proven);
    physicsVerdicts();
    holdVerdictsToWhatWasHeard();
    std::optional<VerdictFit> top;
    for (const VerdictFit& entry : verdicts)
        if (!top || Funnel::verdictRank(entry.first.verdict) > Funnel::verdictRank(top->first.verdict)) top = entry;
    if (top) {
        best = top->first;
        bestFit = top->second;
    }
    QStringList described;
    for (const VerdictFit& entry : verdicts) {
        QString text = entry.first.verdict;
        if (!entry.first.settled) text += QStringLiteral("?(") + entry.first.timingWhy + u')';
        described.append(text);
    }
    step(QStringLiteral("  verdicts: ") + described.join(QStringLiteral("; ")));
    decideNext(top.value_or(VerdictFit{}));
    // The windows this round heard were judged (those sent were paid for). Every later upload would meet
    // the same want of credit; and a key refused, or missing, in a round the service heard nothing of was
    // never taken, whatever the window cache held.
    if (keyFault && (keyFault->wantsCredit() || heardNow.reused == windows.size())) {
        step(QStringLiteral("  \u2717 ") + faultText(*keyFault) + QStringLiteral(" \u2014 stopping"));
        stopped = ListeningStop{keyFault};
        batch.clear();
        co_return false;
    }
    co_return true;
}

QCoro::Task<RunPass::BatchHeard> RunPass::listenBatch() {
    const Hearing hearing{req.url, srcLang, req.audioIndex, asset, cache, geometry().windowS};
    TaskGroup<SpotResult> group(int(std::max<qsizetype>(batch.size(), 1)), token);
    for (const Windows::Spot& spot : batch)
        group.add([spot, hearing, c = &clock](CancelToken t) { return listenSpot(spot, hearing, std::move(t), c); });

    QList<EngineWindow> windows;
    QList<std::pair<qint64, QString>> failures;
    int reused = 0;
    while (std::optional<SpotResult> result = co_await group.next(token)) {
        if (!result->window) {
            // A missing key is told before a refusal.
            if (result->keyFault && (!keyFault || result->keyFault->errorCase() == ASR::Err::Case::noKey))
                keyFault = result->keyFault;
            failures.append({result->spot.startS, leftPerceived(result->error, 120)});
            continue;
        }
        if (result->fromCache) {
            ++reused;
        } else {
            ledger->asrSeconds += result->window->asrSeconds;
            ledger->asrUSD += result->window->asrUSD;
        }
        if (result->window->chars < 1) {
            failures.append({result->spot.startS, kNoText});
            unspoken.insert(result->spot.startS);
        } else
            windows.append(result->window->window);
    }
    if (reused > 0)
        step(QStringLiteral("  ") + QString::number(reused) +
             QStringLiteral(" window(s) reused from a previous run \u2014 $0, no wait"));
    std::stable_sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [start, message] : failures) {
        if (!firstAudioError && message != kNoText) firstAudioError = message;
        step(QStringLiteral("  \u2717 ") + clockTime(start) + QStringLiteral(": ") + message);
    }
    std::stable_sort(windows.begin(), windows.end(),
                     [](const EngineWindow& a, const EngineWindow& b) { return a.startS < b.startS; });
    co_return BatchHeard{windows, reused};
}

QCoro::Task<RunPass::SpotResult> RunPass::listenSpot(Windows::Spot spot, Hearing hearing, CancelToken token,
                                                     Clock* clock) {
    SpotResult result;
    result.spot = spot;
    const QString path = Run::windowCachePath(hearing.cacheFolder, hearing.asset, spot.startS, hearing.lang);
    // The cache is read and written on the thread pool: a write's fsync held the window for up to 650 ms
    // on a busy disk.
    // (Each future is named before it is awaited: the compiler mishandles a lambda made inside co_await.)
    QFuture<std::optional<ASR::Window>> reading = QtConcurrent::run([path] { return cachedWindow(path); });
    if (std::optional<ASR::Window> cached = co_await reading) {
        result.window = std::move(cached);
        result.fromCache = true;
        co_return result;
    }
    try {
        const ASR::Window window = co_await ASR::listen(hearing.url, double(spot.startS), hearing.windowS, hearing.lang,
                                                        hearing.audioIndex, token, clock);
        result.window = window;
    } catch (const Cancelled&) {
        throw;
    } catch (const ASR::Err& error) {
        result.error = error.text();
        if (isKeyFault(error)) result.keyFault = error;
        co_return result;
    } catch (...) {
        result.error = Run::errorText(std::current_exception());
        co_return result;
    }
    if (result.window->chars >= 1) {
        QFuture<void> writing = QtConcurrent::run([path, window = *result.window] {
            try {
                writeFileAtomically(path, encodeJsonCompact(toJson(window)));
            } catch (const std::exception&) {
                // The window is used all the same, only not kept for a later pass.
            }
        });
        co_await writing;
    }
    co_return result;
}

QString RunPass::refusalOf(const ASR::Err& refused) {
    return QStringLiteral("the speech-to-text service refused OPENROUTER_KEY") +
           (refused.wantsCredit() ? QStringLiteral(" for want of credit") : QString());
}

bool RunPass::isKeyFault(const ASR::Err& error) {
    return error.errorCase() == ASR::Err::Case::noKey || error.refusesKey() || error.wantsCredit();
}

QString RunPass::faultText(const ASR::Err& fault) {
    if (fault.errorCase() == ASR::Err::Case::noKey)
        return QStringLiteral("nothing to listen with \u2014 no OPENROUTER_KEY set and no relay in use");
    return refusalOf(fault) + QStringLiteral(" (answered ") + QString::number(fault.code()) + u')';
}

bool RunPass::listeningEnded() {
    if (!stopped) return false;
    if (!stopTold) {
        step(QStringLiteral("  no more windows heard \u2014 ") + stopCause());
        stopTold = true;
    }
    return true;
}

QString RunPass::stopCause() const {
    if (!stopped) return QString();
    if (!stopped->fault)
        return QStringLiteral("audio extraction failed ") + QString::number(emptyRounds) +
               QStringLiteral(" rounds in a row");
    if (stopped->fault->errorCase() == ASR::Err::Case::noKey) return QStringLiteral("no speech-to-text key");
    if (stopped->fault->wantsCredit()) return QStringLiteral("the speech-to-text service wants credit");
    return QStringLiteral("the speech-to-text service refused the key");
}

QCoro::Task<void> RunPass::autoDetectAudio(QList<EngineWindow> windows) {
    if (windows.isEmpty()) co_return;
    const QString transcript = windows.first().text;
    std::optional<QString> language;
    try {
        const QString answer = co_await LLM::identifyLanguage(transcript, ledger.get(), token, &clock);
        if (answer == QLatin1String("auto"))
            language = guess;
        else
            language = answer;
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        language = guess;
    }
    srcLang = language;
    if (!language) {
        step(QStringLiteral("  ASR detection inconclusive \u2014 staying unpinned"));
        co_return;
    }
    step(QStringLiteral("  audio auto-detected: ") + Run::languageName(*language) + QStringLiteral(" (") + *language +
         u')');
    const QString code = ASR::iso3(language);
    if (!wantLangs.contains(code)) co_await lateGather(code);
}

QCoro::Task<void> RunPass::lateGather(QString language) {
    const QStringList languages{language};
    const Search search = co_await searchSources(languages);
    const QList<Providers::Candidate> ranked = Providers::ranked(search.candidates);
    int added = 0;
    for (const Providers::Candidate& candidate : ranked.mid(0, 3)) {
        const bool known = std::any_of(cands.cbegin(), cands.cend(),
                                       [&](const Run::WorkRef& w) { return w->row.fileId == candidate.fileId; });
        if (known) continue;
        const Run::Fetched fetched = co_await fetchOne(candidate, cache, dur, token);
        if (fetched.failedToArrive) {
            step(QStringLiteral("  \u2717 download failed \u2014 ") + Run::note(candidate, *fetched.why));
            neverArrived.append(Run::named(candidate));
            continue;
        }
        const Run::WorkRef work = judging(fetched);
        if (!work) continue;
        cands.append(work);
        if (work->endsEarly) sayEndsEarly(*work);
        ++added;
    }
    if (added > 0)
        step(QStringLiteral("  late gather: +") + QString::number(added) + u' ' + language +
             QStringLiteral(" candidate(s) (audio lang was not gathered)"));
}

} // namespace qm
