// What the user reads of a job: its percentage, stage, phase and facts, worked out from the wording of
// its progress lines, and the texts that explain how it ended.
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "subtitles/run/SubtitleRun.h"
#include "subtitles/sources/LanguageCodes.h"

namespace qm {

namespace {

// Ties a piece of progress wording to the bar. The text may stand anywhere in a line; percent is
// the least the bar shows once the line is seen, and stage is the step it belongs to.
struct StageMark {
    const char* text;
    int percent;
    int stage;
};
// Searched from the last row up: a line naming two marks takes the later one.
constexpr StageMark kStageMarks[] = {
    {"probing stream", 4, 0}, {"gathering candidates", 12, 1}, {"candidates from metadata", 18, 1},
    {"free rank", 24, 1},     {"shape gates", 30, 1},          {"ASR round", 38, 2},
    {"judge:", 52, 3},        {"WINNER", 66, 4},               {"verifying timing", 72, 4},
    {"building bible", 78, 5}, {"sentence units", 84, 5},       {"translating", 90, 5},
};

// Ties the opening words of a progress line to the phase shown to the user. Unlike a StageMark,
// the prefix has to stand at the very start of the text, once the seconds are cut off.
struct PhaseRow {
    const char* prefix;
    const char* phase; // null: the translating phase, which names the cue count
};
// Tried from the top, the first match winning. No prefix here begins another, so the order of the
// rows does not matter as long as that holds for new ones.
constexpr PhaseRow kPhases[] = {
    {"probing stream", "Reading the film's length and audio"},
    {"gathering candidates", "Searching for subtitle files"},
    {"judge:", "Comparing what was heard with each file"},
    {"identity settled, timing NOT", "Match found \u2014 checking the far end of the film"},
    {"WINNER", "Best match found"},
    {"building bible", "Learning the film's names and terms"},
    {"translating", nullptr},
};

// Hands out the compiled form of a pattern text, building it on first request. The lock covers the
// lookup and the insertion only; callers match after it is released, through a reference that
// stays valid because entries are never removed.
const QRegularExpression& pattern(const QString& source) {
    // Every pattern here is one of a handful of fixed texts; each is compiled once. A map: what it hands
    // out stays where it is while another thread adds a pattern.
    static std::mutex mutex;
    static std::map<QString, QRegularExpression> compiled;
    std::lock_guard lock(mutex);
    auto it = compiled.find(source);
    if (it == compiled.end()) it = compiled.emplace(source, QRegularExpression(source)).first;
    return it->second;
}

// The patterns the progress lines are read with.
namespace Patterns {
// The sign is part of the match, so a reader of the number has to drop one character first.
const QString bound = QStringLiteral("\u00B1\\d+");
const QString found = QStringLiteral("^\\d+ candidates from metadata");
const QString clock = QStringLiteral("\\d\\d:\\d\\d:\\d\\d");
// Meets a line such as "01:52:07,480, 4.2 GB": a length with milliseconds after a comma, then the
// size.
const QString film = QStringLiteral("^\\d\\d:\\d\\d:\\d\\d,\\d+, [\\d.]+ GB");
const QString passed = QStringLiteral("^\\d+ candidates passed shape gates");
const QString cues = QStringLiteral("^\\d+ cues \u2192");
} // namespace Patterns

} // namespace

// Does the costly first use of the patterns ahead of the first progress line. QRegularExpression
// compiles lazily, so each one is matched against an empty string rather than merely constructed.
// The two title helpers are likewise called for their effect alone and their results dropped.
void SubtitleRun::compilePatterns() {
    for (const QString* source :
         {&Patterns::bound, &Patterns::found, &Patterns::clock, &Patterns::film, &Patterns::passed, &Patterns::cues})
        (void)pattern(*source).match(QString());
    (void)cleanTitle(QStringLiteral("Film {imdb-tt0000001} (2000).mkv"));
    (void)titleYear(QStringLiteral("Film (2000)"));
}

// The list is built on the first call and shared by later ones, so the reference stays good for
// the life of the program.
const QList<SubtitleRun::Language>& SubtitleRun::languages() {
    static const QList<Language> list = [] {
        QList<Language> out;
        // The map's key is the three-letter code and its value leads to the name. A code without a
        // name is shown as itself in lower case.
        for (auto it = ASR::threeLetterCodes().cbegin(); it != ASR::threeLetterCodes().cend(); ++it)
            out.append(Language{it.key(), ASR::languageNames().value(it.value(), it.key().toLower())});
        // QString's plain comparison goes by code unit, not by locale, so a lower-case fallback
        // code sorts after names that begin with an ASCII capital.
        std::sort(out.begin(), out.end(), [](const Language& a, const Language& b) { return a.name < b.name; });
        return out;
    }();
    return list;
}

// An empty outcome does not count as a failure. Every other code except "ok" does, "stopped"
// included.
bool SubtitleRun::failed() const {
    return !outcome_.isEmpty() && outcome_ != QLatin1String("ok");
}

// Without merging, only lang2 is named and lang1 is ignored.
QString SubtitleRun::languageLabelOf(bool merged, const QString& lang1, const QString& lang2) {
    if (merged) return Run::languageName(lang1) + QStringLiteral(" + ") + Run::languageName(lang2);
    return Run::languageName(lang2);
}

QString SubtitleRun::languageLabel() const {
    return languageLabelOf(merged_, lang1_, lang2_);
}

// The whole log goes along because some codes are explained by wording found in the progress
// lines, not by the code alone.
QString SubtitleRun::outcomeDetail() const {
    return outcomeText(outcome_, lines_.join(u'\n'), result_);
}

// Only a failed translation has a checklist: it shows that the match and the timing were reached
// and that the last step alone is missing. The timing entry is ticked either way; its text tells a
// settled timing from one known only to within a bound.
QList<SubtitleRun::ChecklistEntry> SubtitleRun::checklist() const {
    if (outcome_ != QLatin1String("translation-failed")) return {};
    const ChecklistEntry timing = timingSettled_
                                      ? ChecklistEntry{QStringLiteral("Timing verified"), true}
                                      : ChecklistEntry{QStringLiteral("Timing ") + timingPhrase(timingWhy_), true};
    return {ChecklistEntry{QStringLiteral("Match found"), true}, timing,
            ChecklistEntry{QStringLiteral("Translation"), false}};
}

// The short title for an outcome code. The four codes for a film that could not be heard share one
// headline, and outcomeText tells them apart. A code without a row, such as "no-cues", gets the
// general text at the end.
QString SubtitleRun::outcomeHeadline(const QString& code) {
    static const QHash<QString, QString> headlines{
        {QStringLiteral("stopped"), QStringLiteral("Stopped")},
        {QStringLiteral("no-match"), QStringLiteral("None of the subtitle files match this film")},
        {QStringLiteral("no-audio"), QStringLiteral("Couldn't hear this film")},
        {QStringLiteral("no-asr-key"), QStringLiteral("Couldn't hear this film")},
        {QStringLiteral("asr-key-refused"), QStringLiteral("Couldn't hear this film")},
        {QStringLiteral("asr-no-credit"), QStringLiteral("Couldn't hear this film")},
        {QStringLiteral("none"), QStringLiteral("No subtitles exist for this film")},
        {QStringLiteral("translation-failed"), QStringLiteral("The translation didn't go through")},
        {QStringLiteral("write-failed"), QStringLiteral("Couldn't save the subtitle file")},
        {QStringLiteral("source-changed"),
         QStringLiteral("The source changed while subtitles were made \u2014 run again for the new one")},
        {QStringLiteral("title-gone"), QStringLiteral("Removed from Plex while subtitles were made")},
        {QStringLiteral("unreadable"), QStringLiteral("Couldn't read this film's stream")},
        {QStringLiteral("providers-down"), QStringLiteral("Couldn't reach the subtitle providers")},
        {QStringLiteral("download-failed"), QStringLiteral("Couldn't download the subtitle files")},
    };
    return headlines.value(code, QStringLiteral("Subtitles didn't finish"));
}

// Turns the bound stated in a verdict's reason into words: "±340" becomes 340 ms, then (340 + 99)
// / 100 = 4 tenths, so "within 0.4 s". A reason without a bound, or with one too large for an int,
// gives an empty string.
QString SubtitleRun::timingPhrase(const QString& why) {
    const QRegularExpressionMatch m = pattern(Patterns::bound).match(why);
    if (!m.hasMatch()) return QString();
    bool ok = false;
    const int ms = m.captured(0).mid(1).toInt(&ok);
    if (!ok) return QString();
    // Rounded up to the tenth: a bound said smaller than it is, or "within 0.0 s", would promise more
    // than was measured.
    const qint64 tenths = std::max<qint64>(1, (qint64(ms) + 99) / 100);
    return QString::asprintf("within %.1f s", double(tenths) / 10.0);
}

// Reads the number out of the first match of the pattern, as 12 out of "12 candidates from
// metadata". All digits of the match are joined, so a pattern used here must span a single number;
// two would run together. No match, or a number beyond int, gives none.
std::optional<int> SubtitleRun::firstNumber(const QString& text, const QString& regex) {
    const QRegularExpressionMatch m = pattern(regex).match(text);
    if (!m.hasMatch()) return std::nullopt;
    QString digits;
    for (const QChar c : m.captured(0))
        if (c >= u'0' && c <= u'9') digits.append(c);
    bool ok = false;
    const int n = digits.toInt(&ok);
    if (!ok) return std::nullopt;
    return n;
}

// The phase a progress line puts the job in, or none when the line says nothing about it, in which
// case onStep leaves the shown phase as it was. The fixed prefixes come first, then the two kinds
// of line whose phase is built from what they contain.
std::optional<QString> SubtitleRun::phaseText(const QString& text, int cueCount) {
    for (const PhaseRow& row : kPhases) {
        if (!text.startsWith(QLatin1String(row.prefix))) continue;
        // Decoded as UTF-8 because one of the phases holds a long dash, which Latin-1 cannot
        // carry.
        if (row.phase) return QString::fromUtf8(row.phase);
        return QStringLiteral("Translating ") + QString::number(cueCount) + QStringLiteral(" lines");
    }
    if (const auto found = firstNumber(text, Patterns::found))
        return QString::number(*found) + QStringLiteral(" subtitle files found");
    if (text.startsWith(QLatin1String("ASR round"))) {
        QStringList times;
        auto it = pattern(Patterns::clock).globalMatch(text);
        while (it.hasNext()) {
            QString time = it.next().captured(0);
            // Hours are dropped only when they are zero: starts at 00:12:00 and 01:05:30 read "Two
            // minutes at 12:00 and 01:05:30".
            if (time.startsWith(QLatin1String("00:"))) time.remove(0, 3);
            times.append(time);
        }
        if (times.isEmpty()) return QStringLiteral("Listening to the film");
        return QStringLiteral("Two minutes at ") + times.join(QStringLiteral(" and "));
    }
    return std::nullopt;
}

// Shortens the film line to length and size: "01:52:07,480, 4.2 GB" becomes "1h 52m · 4.2 GB", and
// a film under an hour shows minutes alone.
std::optional<QString> SubtitleRun::filmFact(const QString& text) {
    const QRegularExpressionMatch m = pattern(Patterns::film).match(text);
    if (!m.hasMatch()) return std::nullopt;
    // Splitting at a comma followed by a space leaves the comma before the milliseconds alone, so
    // the length stays in one piece.
    const QStringList parts = m.captured(0).split(QStringLiteral(", "));
    if (parts.size() < 2) return std::nullopt;
    // Only hours and minutes are read; the seconds are cut off, not rounded.
    const QStringList clock = parts.at(0).split(u':');
    const int hours = clock.value(0).toInt();
    const int minutes = clock.value(1).toInt();
    const QString length = hours < 1 ? QString::number(minutes) + u'm'
                                     : QString::number(hours) + QStringLiteral("h ") + QString::number(minutes) + u'm';
    return length + QStringLiteral(" \u00B7 ") + parts.at(1);
}

// Gathers the short results shown beside the stages, keyed by the stage numbers used in
// kStageMarks. It edits a copy and hands the map over whole, so the setter is called once per line
// whatever the line changed.
void SubtitleRun::recordFacts(const QString& text) {
    QMap<int, QString> facts = facts_;
    if (const auto film = filmFact(text)) facts.insert(0, *film);
    if (const auto passed = firstNumber(text, Patterns::passed))
        facts.insert(1, QString::number(*passed) + QStringLiteral(" worth checking"));
    if (text.startsWith(QLatin1String("WINNER"))) {
        facts.insert(2, QStringLiteral("Heard enough"));
        facts.insert(3, QStringLiteral("Best match found"));
    }
    if (text.startsWith(QLatin1String("timeline proven"))) facts.insert(4, QStringLiteral("Verified"));
    // Translation starting without a proven timeline means the timing was accepted as it stood.
    // The check for an empty entry keeps an earlier "Verified" from being overwritten.
    if (text.startsWith(QLatin1String("building bible")) && facts.value(4).isEmpty())
        facts.insert(4, QStringLiteral("Good enough to ship"));
    setFacts(facts);
    if (const auto cues = firstNumber(text, Patterns::cues); cues && *cues != cueCount_)
        setCueCount(*cues);
}

// Takes one progress line from the engine, keeps it in the log as shown, and works out percentage,
// stage, facts and phase from its wording. Rewording a progress line therefore changes what the
// user sees unless the tables and patterns above follow.
void SubtitleRun::onStep(const QString& raw) {
    const QString line = shown(raw);
    setLines(lines_ + QStringList{line});
    // Cuts the elapsed time off the front: "  12.3s  judge: ..." leaves "judge: ...". The prefixes
    // and most patterns are tied to the start of the text, so they would miss a line that kept it.
    // A line without the mark is used whole.
    const qsizetype prefixEnd = line.indexOf(QStringLiteral("s  "));
    const QString text = Run::trimmedBlanks(prefixEnd >= 0 ? line.mid(prefixEnd + 3) : line);
    for (auto mark = std::rbegin(kStageMarks); mark != std::rend(kStageMarks); ++mark) {
        if (!text.contains(QLatin1String(mark->text))) continue;
        // The percentage never falls here: a second listening round after judging keeps 52
        // although its own mark says 38, while the stage does return from 3 to 2.
        setPercent(std::max(percent_, mark->percent));
        // A new listening round goes back to listening; nothing else goes back.
        if (qstrcmp(mark->text, "ASR round") == 0)
            setStageIndex(mark->stage);
        else
            setStageIndex(std::max(stageIndex_, mark->stage));
        break;
    }
    // Has to come before phaseText: a line with a new cue count updates cueCount_ here, and the
    // translating phase names that count.
    recordFacts(text);
    if (const auto phase = phaseText(text, cueCount_)) setPhase(*phase);
}

// Settles the final code. A stop by the user outranks whatever the engine returned, even a
// finished result, and a code other than "ok" passes through unchanged.
QString SubtitleRun::classifyOutcome(const Run::Outcome& outcome, bool stopping) {
    if (stopping) return QStringLiteral("stopped");
    if (outcome.outcome != QLatin1String("ok")) return outcome.outcome;
    // "ok" with nothing to write is no success.
    if (outcome.srt.trimmed().isEmpty()) return QStringLiteral("no-cues");
    // Only a coverage of exactly zero counts as a failed translation; a partial one still ends as
    // "ok".
    if (outcome.coverage == 0.0) return QStringLiteral("translation-failed");
    return QStringLiteral("ok");
}

namespace {

// A reason's causes, parted where the files found but of no use begin: the text before them, and those
// files when the reason names any; neither with its closing full stop.
std::pair<QString, std::optional<QString>> unusableFilesApart(const QString& causes) {
    // Callers put these pieces into sentences of their own and add the full stop themselves, so
    // one left here would be doubled.
    const auto bare = [](QString text) {
        if (text.endsWith(u'.')) text.chop(1);
        return text;
    };
    const qsizetype at = causes.indexOf(Run::unusableFilesLead());
    if (at < 0) return {bare(causes), std::nullopt};
    return {bare(causes.left(at)), bare(causes.mid(at + Run::unusableFilesLead().size()))};
}

} // namespace

// The paragraph under the headline. It is given the code, the whole log as one text and the
// engine's own result; the log decides between explanations where one code has several causes.
QString SubtitleRun::outcomeText(const QString& code, const QString& lines, const QString& result) {
    if (code == QLatin1String("translation-failed")) {
        // The order decides when the log holds several errors: want of credit is named before rate
        // limits, and both before a missing service.
        if (lines.contains(QLatin1String("http 402")))
            return QStringLiteral("The translation service refused every request (out of credit). Nothing was added to Plex.");
        if (lines.contains(QLatin1String("http 429")))
            return QStringLiteral("The translation service was rate-limited for the whole run. Nothing was added to Plex.");
        if (lines.contains(QLatin1String("no LLM backend")) || lines.contains(QLatin1String("CEREBRAS")))
            return QStringLiteral("No translation service is set up. Nothing was added to Plex.");
        return QStringLiteral("Nothing was added to Plex.");
    }
    if (code == QLatin1String("no-asr-key"))
        return QStringLiteral("No speech-to-text service is set up: OPENROUTER_KEY is not set. Nothing was added to Plex.");
    if (code == QLatin1String("asr-key-refused"))
        return QStringLiteral("The speech-to-text service refused the key in OPENROUTER_KEY. Check the key. Nothing was "
                              "added to Plex.");
    if (code == QLatin1String("asr-no-credit")) {
        // Windows heard before the credit ran out: the service did answer, only not to the end.
        if (lines.contains(QLatin1String("listening stopped after ")))
            return QStringLiteral("The speech-to-text service stopped partway through: the account of OPENROUTER_KEY "
                                  "ran out of credit before enough of the film was heard to match a subtitle file. Add "
                                  "credit and try again. Nothing was added to Plex.");
        return QStringLiteral("The speech-to-text service refused every request: the account of OPENROUTER_KEY is out "
                              "of credit. Nothing was added to Plex.");
    }
    if (code == QLatin1String("no-audio")) {
        // The transcription service is blamed only if extraction failures were logged and none of
        // the log mentions ffmpeg. A single "(ffmpeg" anywhere turns the explanation to the
        // stream.
        if (lines.contains(QStringLiteral("\u2717 audio extraction failed")) && !lines.contains(QLatin1String("(ffmpeg")))
            return QStringLiteral("The film played fine, but the transcription service didn't answer. Try again in a while.");
        return QStringLiteral("The stream stalled every time the engine tried to listen. Try again once the file plays normally.");
    }
    if (code == QLatin1String("no-match"))
        return QStringLiteral("Every file found was for a different cut or edit. A different source might match.");
    if (code == QLatin1String("none")) return QStringLiteral("No provider has subtitles for this film in any language.");
    // The failures that kept the job from looking say their cause: the end of the result, after its
    // technical lead-in.
    const auto cause = [&result](std::initializer_list<QString> leads) {
        QString text = result;
        // Leads are tried in the order given, not by where they stand in the text. With "ffprobe
        // failed: " ahead of the dash, "no length — ffprobe failed: timed out." yields "timed
        // out". When no lead is found, the whole result is used.
        for (const QString& lead : leads)
            if (const qsizetype at = result.indexOf(lead); at >= 0) {
                text = result.mid(at + lead.size());
                break;
            }
        if (text.endsWith(u'.')) text.chop(1);
        return text;
    };
    if (code == QLatin1String("unreadable"))
        return QStringLiteral("The film's stream couldn't be read: ") +
               cause({QStringLiteral("ffprobe failed: "), QStringLiteral("\u2014 ")}) +
               QStringLiteral(". Try again once the film plays in Plex.");
    if (code == QLatin1String("providers-down")) {
        // The providers that did not answer, then the files the others offered, when none could be used.
        const auto [unanswered, files] = unusableFilesApart(cause({QStringLiteral("answered: ")}));
        QString text = QStringLiteral("Not every subtitle provider answered, so whether subtitles exist isn't known: ") +
                       unanswered + u'.';
        if (files) text += QStringLiteral(" The files the others offered couldn't be used: ") + *files + u'.';
        return text;
    }
    if (code == QLatin1String("download-failed")) {
        // The files that never came, then those that came and were turned away, when any did.
        const auto [failed, files] = unusableFilesApart(cause({QStringLiteral("downloaded: ")}));
        // No value here means the reason named no files that arrived and were turned away, so the
        // sentence must not speak of any.
        if (!files)
            return QStringLiteral("Subtitle files were found, but none could be downloaded: ") + failed +
                   QStringLiteral(". Try again in a while.");
        return QStringLiteral("Subtitle files were found, but some couldn't be downloaded: ") + failed +
               QStringLiteral(". The files that did download couldn't be used: ") + *files +
               QStringLiteral(". Try again in a while.");
    }
    // Codes without a text of their own, such as "write-failed" and "no-cues", show the engine's
    // result as it came.
    return result;
}

} // namespace qm
