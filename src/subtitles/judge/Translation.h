#pragma once

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>

#include "subtitles/judge/LLM.h"
#include "subtitles/sources/Cues.h"

// What the language model does with a subtitle's words: names the film's language, writes the
// translation bible, and translates the cues in numbered chunks, gated before use.
namespace qm::LLM {

// The language of a transcript (its first 1,200 characters): a two-letter code, or "auto" when the
// reply names none. Throws Err as request() does.
QCoro::Task<QString> identifyLanguage(QString transcript, Ledger* ledger, CancelToken token = CancelToken(),
                                      Clock* clock = nullptr);

// The wanted numbers' texts of a numbered reply (a JSON object of number to text, or pairs read one by
// one when it is not valid JSON), trimmed, the blank ones left out.
QMap<QString, QString> parseNumbered(const QString& reply, const QSet<QString>& wanted);
const QRegularExpression& numberedLineRegex();
const QRegularExpression& languageCodeRegex();

// One sentence of the film: consecutive cues merged.
struct Unit {
    int n = 0;             // from 1
    QString text;          // the cues' texts on one line
    QList<qint64> members; // the cues' numbers
    QList<int> chars;      // each member's text length (user-perceived characters, at least 1)
    friend bool operator==(const Unit&, const Unit&) = default;
};

// The bible's target: the second requested language unless it is the winner's, then the first; when
// that too is the winner's, English (Vietnamese for an English winner). Three-letter, lower case.
QString bibleTarget(const QString& winner, const QString& first, const QString& second);
// Up to 220 cue texts, the first and the last included, one per line.
QString dialogueSample(const QList<EngineCue>& cues);
// The bible prompt and the bible: returns its text and the backend that wrote it. Throws Err.
QString biblePrompt(const QString& src, const QString& tgt, const QString& sample);
QCoro::Task<Answer> buildBible(QList<EngineCue> cues, QString src, QString tgt, Ledger* ledger,
                               CancelToken token = CancelToken(), Clock* clock = nullptr);

// Cues merged into sentences of at most `maxCues` cues.
QList<Unit> sentenceUnits(const QList<EngineCue>& cues, int maxCues);

// The chunk prompt of numbered lines.
QString chunkPrompt(const QString& src, const QString& tgt, const QString& bible, const QString& lines);
struct Translated {
    QMap<QString, QString> texts; // by unit number
    QStringList notes;            // one per chunk problem, in the order chunks finished
};
// The units translated in chunks of chunkSize, at most 12 at once, each asked up to 3 times until it
// gets back 80 % of its lines. Never fails: problems become notes, unanswered lines stay out.
QCoro::Task<Translated> translate(QList<Unit> units, QString src, QString tgt, QString bible, int chunkSize,
                                  Ledger* ledger, CancelToken token = CancelToken(), Clock* clock = nullptr);

// A unit's translation shared out over its cues by their lengths: by words, or, for text written
// without spaces (Chinese, Japanese, Thai …), by characters, so that every cue gets a piece.
QMap<qint64, QString> spreadOverCues(const QString& text, const QList<qint64>& members,
                                     const QList<int>& chars);

// Why a translation must not be used, or none: empty, too few lines in the target's script, or most
// lines equal to their source.
std::optional<QString> checkTranslation(const QList<EngineCue>& cues, const QMap<QString, QString>& texts,
                                        const QString& target);

} // namespace qm::LLM
