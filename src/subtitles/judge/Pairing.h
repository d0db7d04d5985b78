#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

#include "subtitles/judge/Judge.h"
#include "subtitles/judge/LLM.h"

// The judge's second way: the language model pairs transcript segments with the cues that say the same
// thing, so a window is judged even when audio and subtitle are in different languages.
namespace qm::Judge {

// The two temperatures of the two concurrent asks.
inline constexpr double kPairTemperatures[] = {0.1, 0.6};

// The cues offered to the model: the spoken ones within the search span around the window (shifted by
// lagMs when known), at most 160, those nearest the span's centre.
QList<EngineCue> llmCues(const QList<EngineCue>& cues, const EngineWindow& window,
                         std::optional<qint64> lagMs);
// The prompt with its placeholders filled.
QString pairPrompt(const QString& language, const QString& segmentLines, const QString& cueLines);
// A reply's segment-to-cue map; empty when it holds no readable JSON object.
QMap<int, qint64> parsePairs(const QString& reply);
// One ask: two sweeps over the live backends (the second 0.3 warmer); an empty map when nothing usable
// came back. Never fails but with Cancelled.
QCoro::Task<QMap<int, qint64>> askPairs(QString segmentLines, QString cueLines, QString language,
                                        double temperature, Ledger* ledger, CancelToken token = CancelToken(),
                                        Clock* clock = nullptr);
// The row from the asks' maps (ask 0 first): pairs the two agree on, else the first answer.
Row pairsRow(const EngineWindow& window, const QList<EngineCue>& offered,
             const QList<QMap<int, qint64>>& maps);
// The window judged by pairing. Never fails: a failed model gives a usable row with score 0.
QCoro::Task<Row> llmRow(QList<EngineCue> cues, EngineWindow window, std::optional<qint64> lagMs,
                        Ledger* ledger, CancelToken token = CancelToken(), Clock* clock = nullptr);

} // namespace qm::Judge
