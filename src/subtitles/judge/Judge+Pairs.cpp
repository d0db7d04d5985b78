/*
 * Measures how far a file's cues lie from a window's audio by asking a language model which cue
 * says the same as which transcript segment. llmRow leads the way: llmCues picks the cues near the
 * window, two askPairs tasks send them with the segments, parsePairs reads each reply, and
 * pairsRow weeds the pairs out and sums them up in a Row. Segment indexes and cue numbers are the
 * only link between prompt, reply and row, so they must mean the same throughout. Both asks write
 * to one ledger, which must be non-null and outlive them.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

#include "platform/Json.h"
#include "subtitles/judge/Levels.h"
#include "subtitles/judge/Pairing.h"
#include "subtitles/judge/Text.h"
#include "subtitles/sources/LanguageCodes.h"

namespace qm::Judge {

namespace {

// For a window the model was not asked about: all but the start keeps its default.
Row unjudged(const EngineWindow& window) {
    Row row;
    row.startS = window.startS;
    return row;
}

// For a window that was asked about but left fewer than two pairs, also when no ask brought an
// answer: score 0, no offset and no anchors.
Row nothingPaired(const EngineWindow& window) {
    Row row{true, 0.0, std::nullopt, 0, std::nullopt, std::nullopt, window.startS};
    return row;
}

// The name the prompt gives the window's language: "auto" without one.
QString languageNameOf(const std::optional<QString>& lang) {
    // A three-letter code is looked up as it is, others are first mapped to three letters; a code
    // neither table knows comes out as itself.
    QString code = lang.value_or(QStringLiteral("auto")).toLower();
    if (code.size() != 3) code = ASR::threeLetterCodes().value(code, code);
    code = code.toLower();
    return ASR::languageNames().value(code, code);
}

// Times before zero show as zero; 3723004 ms gives 01:02:03,004.
QString clockTime(qint64 ms) {
    ms = std::max<qint64>(ms, 0);
    return QString::asprintf("%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                             ms % 1000);
}

} // namespace

// Keeps the speech cues that overlap the window, moved by the lag (0 when unknown) and widened by
// the search span on both sides. With startS 600, durS 60, a lag of 2000 ms and a span of 30 s,
// that is 572000 to 692000 ms.
QList<EngineCue> llmCues(const QList<EngineCue>& cues, const EngineWindow& window,
                         std::optional<qint64> lagMs) {
    const double span = double(searchSpanS(lagMs.has_value(), window.startS)) * 1000;
    const double lag = double(lagMs.value_or(0));
    const double lo = lag + window.startS * 1000 - span;
    const double hi = lag + (window.startS + window.durS) * 1000 + span;
    QList<EngineCue> kept;
    for (const auto& cue : cues)
        if (lo <= double(cue.endMs) && hi >= double(cue.startMs) && !isNonSpeechCue(cue.text))
            kept.append(cue);
    if (kept.size() <= 160) return kept;
    // Too many cues: the 160 that start nearest the middle of the range stay, and the second sort
    // puts them back in order of time.
    const double centre = (lo + hi) / 2;
    std::stable_sort(kept.begin(), kept.end(), [&](const EngineCue& a, const EngineCue& b) {
        return std::abs(double(a.startMs) - centre) < std::abs(double(b.startMs) - centre);
    });
    kept.resize(160);
    std::stable_sort(kept.begin(), kept.end(),
                     [](const EngineCue& a, const EngineCue& b) { return a.startMs < b.startMs; });
    return kept;
}

// The reply form asked for here is the one parsePairs reads, so the keys "pairs", "seg" and "cue"
// must change in both places together.
QString pairPrompt(const QString& language, const QString& segmentLines, const QString& cueLines) {
    QString prompt =
        QStringList{
            QStringLiteral(
                "Align a speech transcript with subtitle cues from the same scene. The transcript is in "
                "{lang_a}; the cues are in {lang_b}. They may be different languages \u2014 match by "
                "MEANING."),
            QString(),
            QStringLiteral("TRANSCRIPT SEGMENTS (id, seconds relative to audio start, text):"),
            QStringLiteral("{segs}"),
            QString(),
            QStringLiteral("SUBTITLE CUES (number, absolute timestamp, text):"),
            QStringLiteral("{cues}"),
            QString(),
            QStringLiteral(
                "Return ONLY JSON: {\"pairs\": [{\"seg\": 0, \"cue\": 123}]} mapping each transcript segment "
                "to the cue that says the same thing. Omit unsure pairs."),
        }
            .join(u'\n');
    prompt.replace(QStringLiteral("{lang_a}"), language);
    prompt.replace(QStringLiteral("{lang_b}"), QStringLiteral("the subtitle language"));
    prompt.replace(QStringLiteral("{segs}"), segmentLines);
    prompt.replace(QStringLiteral("{cues}"), cueLines);
    return prompt;
}

// Reads only the part of the reply that matches as a JSON object, so words around it do no harm. A
// reply without one, or with one that does not parse, gives an empty map.
QMap<int, qint64> parsePairs(const QString& reply) {
    QMap<int, qint64> map;
    const auto match = LLM::jsonObjectRegex().match(reply);
    if (!match.hasMatch()) return map;
    try {
        const QJsonObject object = json::parseObject(match.captured(0).toUtf8());
        const QJsonArray pairs = json::optionalArray(object, QStringLiteral("pairs")).value_or(QJsonArray());
        for (const QJsonValue& entry : pairs) {
            if (!entry.isObject()) continue;
            const QJsonObject o = entry.toObject();
            std::optional<qint64> seg, cue;
            // Each number on its own: one written as text, or with a fraction, leaves its entry out.
            try {
                seg = json::optionalInteger(o, QStringLiteral("seg"));
                cue = json::optionalInteger(o, QStringLiteral("cue"));
            } catch (const json::JsonError&) {
                continue;
            }
            // A segment named twice keeps its last cue. Whether segment and cue exist is checked
            // in pairsRow, which knows them.
            if (seg && cue && *seg >= 0 && *seg <= INT_MAX) map.insert(int(*seg), *cue);
        }
    } catch (const json::JsonError&) {
        return {};
    }
    return map;
}

// The strings are taken by value because the coroutine suspends, and references could outlive what
// they refer to. The first reply with pairs ends the ask; an empty map means neither sweep found
// any.
QCoro::Task<QMap<int, qint64>> askPairs(QString segmentLines, QString cueLines, QString language,
                                        double temperature, Ledger* ledger, CancelToken token, Clock* clock) {
    Clock& c = clock ? *clock : Clock::shared();
    const QString prompt = pairPrompt(language, segmentLines, cueLines);
    // The second sweep asks 0.3 warmer, so a start at 0.2 is followed by 0.5. It is reached only
    // when the first brought no pairs.
    for (double sweepTemperature : {temperature, temperature + 0.3}) {
        QList<LLM::Backend> live;
        try {
            // Listed anew for each sweep, so that what the first put on the ledger can count in
            // the second.
            live = LLM::liveBackends(*ledger);
        } catch (const LLM::Err&) {
            continue;
        }
        bool sweepEnded = false;
        for (const LLM::Backend& backend : live) {
            for (int tryNumber = 1; tryNumber <= 3 && !sweepEnded; ++tryNumber) {
                const Millis started = c.monotonic();
                LLM::Reply reply;
                // The failure is carried out of the handler because co_await is not allowed inside
                // a catch block.
                std::exception_ptr failure;
                try {
                    reply = co_await LLM::postWithin(backend, prompt, 1500, sweepTemperature, token, &c);
                } catch (const Cancelled&) {
                    // Cancelling ends the whole ask and must not be counted as a failure of the
                    // backend.
                    throw;
                } catch (...) {
                    failure = std::current_exception();
                }
                const double elapsed = double((c.monotonic() - started).count()) / 1000.0;
                if (failure) {
                    const LLM::TryResult r = co_await LLM::attempt(backend, LLM::failureOf(failure), elapsed,
                                                                   tryNumber - 1, ledger, token, &c);
                    // Any other result uses up one of the three tries on this backend.
                    if (r.kind == LLM::TryResult::Kind::nextBackend) break;
                    continue;
                }
                // A slow reply costs its backend a strike but is still used.
                if (elapsed > 20.0)
                    ledger->strike(backend.name, QStringLiteral("%1s per call").arg(elapsed, 0, 'f', 1));
                if (reply.text.trimmed().isEmpty()) {
                    ledger->log.append(
                        QStringLiteral("llm %1 returned no text (try %2)").arg(backend.name).arg(tryNumber));
                    continue;
                }
                LLM::book(ledger, backend, reply, elapsed);
                ledger->llmCalls += 1;
                const QMap<int, qint64> map = parsePairs(reply.text);
                if (!map.isEmpty()) co_return map;
                // An answer without pairs: asking other backends the same would not do better.
                sweepEnded = true;
            }
            if (sweepEnded) break;
        }
    }
    co_return QMap<int, qint64>{};
}

// Turns the replies' pairs into one row: agreed pairs first, then those that exist, those in
// order, and those near the median offset. The offset is cue time minus audio time, positive where
// the cues come late.
Row pairsRow(const EngineWindow& window, const QList<EngineCue>& offered,
             const QList<QMap<int, qint64>>& maps) {
    QList<QMap<int, qint64>> kept;
    for (const auto& m : maps)
        if (!m.isEmpty()) kept.append(m);
    if (kept.isEmpty()) return nothingPaired(window);

    QMap<int, qint64> base = kept.first();
    // Of {0:10, 1:11, 2:15} and {0:10, 1:12, 2:15} only 0:10 and 2:15 stay. Without any agreement
    // the first map stands alone.
    if (kept.size() >= 2) {
        QMap<int, qint64> agreed;
        for (auto it = kept[0].cbegin(); it != kept[0].cend(); ++it)
            if (kept[1].contains(it.key()) && kept[1].value(it.key()) == it.value())
                agreed.insert(it.key(), it.value());
        if (!agreed.isEmpty()) base = agreed;
    }

    // The pointers lead into `offered`, which must stay unchanged while they are used. Of cues
    // sharing a number, the first counts.
    QHash<qint64, const EngineCue*> byNumber;
    for (const auto& cue : offered)
        if (!byNumber.contains(cue.n)) byNumber.insert(cue.n, &cue);
    std::vector<std::pair<int, qint64>> entries; // (segment, cue number), by segment
    for (auto it = base.cbegin(); it != base.cend(); ++it)
        if (it.key() >= 0 && size_t(it.key()) < window.segments.size() && byNumber.contains(it.value()))
            entries.emplace_back(it.key(), it.value());

    // Pairs out of order against most of the others are mistakes, unless too many are.
    if (entries.size() >= 6) {
        const qsizetype count = qsizetype(entries.size());
        std::vector<char> bad(entries.size(), 0);
        qsizetype badCount = 0;
        // With cues 10, 11, 40, 12, 13, 14 by segment, 40 is out of order against three of the
        // five others, more than 2.5, and is bad; 12 is so against one only. Two segments on the
        // same cue do not disagree.
        for (qsizetype i = 0; i < count; ++i) {
            qsizetype disagreements = 0;
            for (qsizetype j = 0; j < count; ++j)
                if (double(j - i) * double(entries[size_t(j)].second - entries[size_t(i)].second) < 0)
                    ++disagreements;
            if (double(disagreements) > double(count - 1) / 2) {
                bad[size_t(i)] = 1;
                ++badCount;
            }
        }
        // The half is rounded down: of seven pairs two bad ones are dropped, but with three all
        // seven stay.
        if (badCount < count / 2) {
            std::vector<std::pair<int, qint64>> good;
            for (size_t i = 0; i < entries.size(); ++i)
                if (!bad[i]) good.push_back(entries[i]);
            entries = std::move(good);
        }
    }

    std::vector<std::pair<qint64, qint64>> points; // (audio ms, cue ms)
    for (const auto& [segment, number] : entries)
        points.emplace_back(
            Levels::truncated((window.startS + window.segments[size_t(segment)].startS) * 1000),
            byNumber.value(number)->startMs);
    std::sort(points.begin(), points.end());
    if (points.size() >= 3) {
        std::vector<double> d;
        // d[i] belongs to points[i], so the points must not be reordered before the filter below.
        for (const auto& [audio, cue] : points)
            d.push_back(double(cue - audio));
        const double m = Levels::median(d);
        std::vector<std::pair<qint64, qint64>> close;
        // Offsets of 1000, 1200 and 9000 ms have the median 1200, and the third, 7800 away, is
        // dropped. Should fewer than two remain, all points are kept.
        for (size_t i = 0; i < points.size(); ++i)
            if (std::abs(d[i] - m) <= 3000) close.push_back(points[i]);
        if (close.size() >= 2) points = std::move(close);
    }
    const qint64 k = qint64(points.size());
    if (k < 2) return nothingPaired(window);
    std::vector<double> d, audio, cue;
    for (const auto& [a, c] : points) {
        d.push_back(double(c - a));
        audio.push_back(double(a));
        cue.push_back(double(c));
    }
    Row row;
    row.usable = true;
    // The share of the window's segments that were paired, to three decimals: 5 of 12 gives 0.417.
    // Each segment has one pair at most, so it stays within 1.
    row.score = std::round(double(k) / double(std::max<size_t>(window.segments.size(), 1)) * 1000) / 1000;
    // Two pairs give a score and anchors but no offset.
    if (k > 2) row.offsetMs = Levels::truncated(Levels::median(std::move(d)));
    row.pairs = k;
    // The two anchors are medians taken separately, so they need not come from the same pair.
    row.anchorAudioMs = Levels::truncated(Levels::median(std::move(audio)));
    row.anchorCueMs = Levels::truncated(Levels::median(std::move(cue)));
    row.startS = window.startS;
    return row;
}

QCoro::Task<Row> llmRow(QList<EngineCue> cues, EngineWindow window, std::optional<qint64> lagMs,
                        Ledger* ledger, CancelToken token, Clock* clock) {
    const QList<EngineCue> offered = llmCues(cues, window, lagMs);
    if (window.segments.size() < 3 || offered.isEmpty()) co_return unjudged(window);
    QStringList segmentLines;
    // The number printed is the index pairsRow looks the segment up by, so no segment may be
    // skipped or renumbered here.
    for (size_t i = 0; i < window.segments.size(); ++i) {
        const auto& s = window.segments[i];
        segmentLines.append(
            QStringLiteral("[%1] +%2s %3").arg(i).arg(s.startS, 0, 'f', 1).arg(leftPerceived(s.text, 140)));
    }
    QStringList cueLines;
    for (const auto& cue : offered)
        cueLines.append(
            QStringLiteral("%1 %2 %3").arg(cue.n).arg(clockTime(cue.startMs), leftPerceived(cue.text, 140)));
    const QString segs = segmentLines.join(u'\n');
    const QString cueText = cueLines.join(u'\n');
    const QString language = languageNameOf(window.lang);
    // Two asks at once, at two temperatures: pairs both agree on are the surest.
    auto cool = askPairs(segs, cueText, language, kPairTemperatures[0], ledger, token, clock);
    // A QCoro task starts when called, so this ask is under way before the first is awaited.
    auto warm = askPairs(segs, cueText, language, kPairTemperatures[1], ledger, token, clock);
    const QMap<int, qint64> first = co_await std::move(cool);
    const QMap<int, qint64> second = co_await std::move(warm);
    // Order matters: pairsRow falls back on the first map when the two agree on nothing.
    co_return pairsRow(window, offered, {first, second});
}

} // namespace qm::Judge
