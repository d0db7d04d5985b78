/*
 * Turns subtitle cues into numbered sentence units, has a language model translate them, and lays
 * the result back over the cues. A sample of the dialogue first yields a bible, whose text goes
 * into every chunk prompt. translate() cuts the units into chunks that run as a task group and
 * merges their answers by unit number. A unit keeps its cue numbers and lengths, which
 * spreadOverCues() takes to share a translated sentence among those cues. checkTranslation() comes
 * last and works on texts keyed by cue number, not by unit number.
 */
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <memory>

#include "platform/Tasks.h"
#include "subtitles/judge/Text.h"
#include "subtitles/judge/Translation.h"
#include "subtitles/sources/Emit.h"
#include "subtitles/sources/LanguageCodes.h"

namespace qm::LLM {

namespace {

// The English name the prompts use for a language code; a code not in the table stands for itself.
QString languageName(const QString& code) {
    // Lowercased for the fallback too, so an unlisted "XX-Yy" appears in the prompt as "xx-yy".
    const QString lower = code.toLower();
    return ASR::languageNames().value(lower, lower);
}

// Closing quotes, brackets and spaces may follow the end mark: `Go!")` matches, while "3.5 km"
// does not because letters follow the dot.
const QRegularExpression& sentenceEndRegex() {
    static const QRegularExpression pattern(QStringLiteral("[.!?\u2026][\\s'\")\\]]*$"));
    return pattern;
}

const QRegularExpression& whiteRunRegex() {
    static const QRegularExpression pattern(QStringLiteral("\\s{2,}"));
    return pattern;
}

// An empty bible yields no heading either, so the prompt then runs straight into its rules.
QString bibleBlock(const QString& bible) {
    if (bible.isEmpty()) return {};
    return QStringLiteral("TRANSLATION BIBLE (authoritative)\n") + bible + QStringLiteral("\n\n");
}

// Scripts written without spaces between words.
bool isUnspacedScript(QChar::Script script) {
    switch (script) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Thai:
    case QChar::Script_Lao:
    case QChar::Script_Khmer:
    case QChar::Script_Myanmar:
        return true;
    default:
        return false;
    }
}

// One character of such a script is enough, even in mixed text. Surrogate pairs are joined first
// because Han has characters beyond the 16-bit range, whose halves have no script of their own.
bool writtenWithoutSpaces(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char32_t c = text.at(i).isHighSurrogate() && i + 1 < text.size()
                               ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1))
                               : char32_t(text.at(i).unicode());
        if (isUnspacedScript(QChar::script(c))) return true;
    }
    return false;
}

// Cuts at grapheme boundaries rather than at code units, so a Thai vowel sign stays with its
// consonant and a surrogate pair is not split.
QStringList graphemes(const QString& text) {
    QStringList out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype from = 0;
    for (qsizetype to = finder.toNextBoundary(); to != -1; to = finder.toNextBoundary()) {
        out.append(text.mid(from, to - from));
        from = to;
    }
    return out;
}

// The outcome of one chunk: translations keyed by unit number written as text, and notes on what
// failed or is missing.
struct Chunk {
    QMap<QString, QString> texts;
    QStringList notes;
};

// Asks up to three times for one chunk and keeps the latest answer. The units and prompt are taken
// by value because the coroutine outlives the caller's loop step; the ledger and clock are plain
// pointers and must outlive it. Only Err is caught, so a cancellation passes through.
QCoro::Task<Chunk> translateChunk(QList<Unit> units, int index, QString prompt, Ledger* ledger,
                                  CancelToken token, Clock* clock) {
    QSet<QString> wanted;
    for (const auto& u : units)
        wanted.insert(QString::number(u.n));
    // Four fifths of the units, rounded down, are enough to stop asking: 8 of 10, 2 of 3. The
    // lower bound keeps a single unit from needing 0 and accepting an empty answer.
    const int need = std::max(1, int(double(units.size()) * 0.8));
    Chunk chunk;
    for (int round = 0; round < 3; ++round) {
        QMap<QString, QString> result;
        try {
            const Answer answer =
                co_await request(prompt, 4000, round == 0 ? 0.2 : 0.5, 3, ledger, token, clock);
            result = parseNumbered(answer.text, wanted);
        } catch (const Err& error) {
            // A failure in an earlier round is followed by another ask, so only the last one is
            // worth a note.
            if (round == 2)
                chunk.notes.append(
                    QStringLiteral("chunk %1: %2").arg(index + 1).arg(error.description().left(140)));
        }
        // The latest answer stands alone: lines are never pieced together from different asks.
        chunk.texts = result;
        if (chunk.texts.size() >= need) break;
    }
    QStringList missing;
    for (const auto& n : wanted)
        if (!chunk.texts.contains(n)) missing.append(n);
    // A QSet has no fixed order, so sorting keeps the note stable. The numbers are compared as
    // text: "10" comes before "9".
    std::sort(missing.begin(), missing.end());
    if (!missing.isEmpty())
        chunk.notes.append(QStringLiteral("chunk %1: missing %2")
                               .arg(index + 1)
                               .arg(missing.mid(0, 6).join(QStringLiteral(", "))));
    co_return chunk;
}

} // namespace

// Picks the language of the pair that is not the winner. With winner eng, first vie and second
// eng, the second equals the winner, so vie is taken. If both equal the winner, English falls back
// to Vietnamese and any other language to English.
QString bibleTarget(const QString& winner, const QString& first, const QString& second) {
    const QString w = ASR::iso3(winner);
    const QString candidate = ASR::iso3(second) == w ? first : second;
    const QString target = ASR::iso3(candidate);
    if (target != w) return target;
    return w == QStringLiteral("eng") ? QStringLiteral("vie") : QStringLiteral("eng");
}

QString dialogueSample(const QList<EngineCue>& cues) {
    constexpr qsizetype kLines = 220;
    QStringList lines;
    const qsizetype count = cues.size();
    for (qsizetype k = 0; k < std::min(count, kLines); ++k) {
        // Long films are sampled evenly, first and last cue included: with 1000 cues, k = 1 gives
        // 999 / 219 = 4 and k = 219 gives 999. Multiplying before dividing keeps the steps even.
        // Up to 220 cues are taken one by one.
        const qsizetype at = count <= kLines ? k : k * (count - 1) / (kLines - 1);
        lines.append(QString(cues.at(at).text).replace(u'\n', u' '));
    }
    return lines.join(u'\n');
}

QString biblePrompt(const QString& src, const QString& tgt, const QString& sample) {
    const QStringList lines{
        QStringLiteral("You are preparing a translation bible for subtitling a film from {src} into {tgt}."),
        QString(),
        QStringLiteral(
            "Below is a sample of the film's dialogue, in order. Read it and produce a compact reference "
            "that a translator will consult for every line."),
        QString(),
        QStringLiteral("Output these sections as plain text, nothing else:"),
        QString(),
        QStringLiteral("PREMISE: two sentences on setting and tone."),
        QStringLiteral("CHARACTERS: each named speaker, who they are, their age/status relative to others."),
        QStringLiteral(
            "ADDRESS MAP: for each ORDERED pair of characters who speak to each other, the exact {tgt} "
            "first/second person pronoun pair to use, e.g. \"A -> B: toi/cau\". Base it on their relative "
            "age, rank and intimacy. Never default to a neutral textbook pronoun; commit to a specific "
            "choice "
            "for every pair."),
        QStringLiteral(
            "REGISTER NOTES: any speech quirks that must survive translation (broken grammar, formality "
            "shifts, a character who refers to themselves in the third person, archaic or technical voice)."),
        QStringLiteral("GLOSSARY: recurring proper nouns and invented terms, with the {tgt} rendering to use "
                       "consistently."),
        QString(),
        QStringLiteral("DIALOGUE SAMPLE:"),
        QStringLiteral("{sample}"),
    };
    QString prompt = lines.join(u'\n');
    // The sample goes in last, so dialogue that happens to contain "{src}" or "{tgt}" is left as
    // it is.
    prompt.replace(QStringLiteral("{src}"), languageName(src));
    prompt.replace(QStringLiteral("{tgt}"), languageName(tgt));
    prompt.replace(QStringLiteral("{sample}"), sample);
    return prompt;
}

QCoro::Task<Answer> buildBible(QList<EngineCue> cues, QString src, QString tgt, Ledger* ledger,
                               CancelToken token, Clock* clock) {
    const QString prompt = biblePrompt(src, tgt, dialogueSample(cues));
    Answer answer = co_await request(prompt, 2200, 0.3, 3, ledger, token, clock);
    answer.text = answer.text.trimmed();
    co_return answer;
}

QList<Unit> sentenceUnits(const QList<EngineCue>& cues, int maxCues) {
    QList<Unit> units;
    // Points into the caller's list, which must not change while this runs.
    QList<const EngineCue*> pending;
    auto close = [&] {
        Unit unit;
        unit.n = int(units.size()) + 1;
        QStringList texts;
        for (const EngineCue* cue : pending) {
            texts.append(Emit::flatten(cue->text));
            unit.members.append(cue->n);
            // At least 1, so that a cue without visible text still has a weight when the
            // translation is shared out.
            unit.chars.append(int(std::max<qsizetype>(1, perceivedLength(cue->text))));
        }
        // Joining can leave double spaces, for instance around a cue that flattens to nothing.
        unit.text = texts.join(u' ').replace(whiteRunRegex(), QStringLiteral(" "));
        while (unit.text.startsWith(u' '))
            unit.text.remove(0, 1);
        while (unit.text.endsWith(u' '))
            unit.text.chop(1);
        units.append(unit);
        pending.clear();
    };
    for (const auto& cue : cues) {
        pending.append(&cue);
        if (sentenceEndRegex().match(cue.text.trimmed()).hasMatch() || pending.size() >= maxCues) close();
    }
    // Closing cues without an end mark still form a unit; otherwise their text would never be
    // translated.
    if (!pending.isEmpty()) close();
    return units;
}

QString chunkPrompt(const QString& src, const QString& tgt, const QString& bible, const QString& lines) {
    QString prompt =
        QStringList{
            QStringLiteral("Translate these film subtitle lines from {src} into {tgt}."),
            QString(),
            QStringLiteral("{bible_block}RULES"),
            QStringLiteral("- Return ONLY a JSON object mapping each given line number to its translation."),
            QStringLiteral("- Use exactly the line numbers you were given. Do not renumber, merge or split."),
            QStringLiteral("- Translate every line, even fragments; a line may continue the previous one."),
            QStringLiteral(
                "- Obey the ADDRESS MAP above for pronouns. Never fall back to a neutral pronoun."),
            QStringLiteral("- Preserve each character's register and any deliberate grammatical oddity."),
            QStringLiteral(
                "- Keep it speakable and short enough to read on screen. No notes, no romanisation."),
            QString(),
            QStringLiteral("LINES"),
            QStringLiteral("{lines}"),
        }
            .join(u'\n');
    // The language names are filled in before the bible and the lines, so the same marks inside
    // those texts stay untouched. The bible block brings its own blank line before RULES.
    prompt.replace(QStringLiteral("{src}"), languageName(src));
    prompt.replace(QStringLiteral("{tgt}"), languageName(tgt));
    prompt.replace(QStringLiteral("{bible_block}"), bibleBlock(bible));
    prompt.replace(QStringLiteral("{lines}"), lines);
    return prompt;
}

QCoro::Task<Translated> translate(QList<Unit> units, QString src, QString tgt, QString bible, int chunkSize,
                                  Ledger* ledger, CancelToken token, Clock* clock) {
    Translated out;
    // A size of 0 would keep the loop below from advancing.
    chunkSize = std::max(1, chunkSize);
    TaskGroup<Chunk> group(12, token);
    int index = 0;
    for (qsizetype from = 0; from < units.size(); from += chunkSize, ++index) {
        const QList<Unit> chunk = units.mid(from, chunkSize);
        QStringList lines;
        for (const auto& u : chunk)
            lines.append(QStringLiteral("%1: %2").arg(u.n).arg(u.text));
        const QString prompt = chunkPrompt(src, tgt, bible, lines.join(u'\n'));
        // The loop's locals are captured by value because the task may run after this step has
        // ended.
        group.add([chunk, index, prompt, ledger, clock](CancelToken t) {
            return translateChunk(chunk, index, prompt, ledger, t, clock);
        });
    }
    // Unit numbers are unique across the whole film, so chunks can be merged in whatever order
    // they arrive.
    while (auto chunk = co_await group.next(token)) {
        for (auto it = chunk->texts.cbegin(); it != chunk->texts.cend(); ++it)
            out.texts.insert(it.key(), it.value());
        out.notes += chunk->notes;
    }
    co_return out;
}

// Shares words by source length, and the last cue takes what is left: six words over lengths 10
// and 20 give 6 * 10 / 30 = 2 words, then 4. A single cue gets the text unchanged; blank text over
// several cues gives an empty map.
QMap<qint64, QString> spreadOverCues(const QString& text, const QList<qint64>& members,
                                     const QList<int>& chars) {
    QMap<qint64, QString> out;
    if (members.isEmpty()) return out;
    if (members.size() == 1) {
        out.insert(members.first(), text);
        return out;
    }
    QStringList pieces = text.split(u' ', Qt::SkipEmptyParts);
    if (pieces.isEmpty()) return out;
    QString joiner = QStringLiteral(" ");
    // Text without spaces between its words would land whole on the last cue and leave the others to
    // show their source text: share it out by characters instead.
    if (pieces.size() < members.size() && writtenWithoutSpaces(text)) {
        pieces = graphemes(text.trimmed());
        joiner.clear();
    }
    qint64 total = 0;
    for (qsizetype i = 0; i < members.size(); ++i)
        total += i < chars.size() ? std::max(1, chars[i]) : 1;
    const bool everyOneAPiece = joiner.isEmpty() && pieces.size() >= members.size();
    qsizetype at = 0;
    for (qsizetype i = 0; i < members.size(); ++i) {
        const qsizetype left = pieces.size() - at;
        qsizetype take = left;
        if (i + 1 < members.size()) {
            const int c = i < chars.size() ? std::max(1, chars[i]) : 1;
            take = std::min(left, qsizetype(double(pieces.size()) * c / double(total)));
            // Gives this cue at least one character and leaves one for each later cue. Four
            // characters over lengths 1, 1 and 18 split 1, 1, 2 instead of 0, 0, 4. The clamp
            // needs its upper bound to be at least 1, which holds only when there are as many
            // characters as cues.
            if (everyOneAPiece) take = std::clamp<qsizetype>(take, 1, left - (members.size() - 1 - i));
        }
        QString piece = pieces.mid(at, take).join(joiner);
        if (joiner.isEmpty()) piece = piece.trimmed();
        out.insert(members[i], piece);
        at += take;
    }
    return out;
}

// Returns the reason to reject a translation, or nothing when it passes. The keys of texts must be
// cue numbers, since they are looked up among the cues.
std::optional<QString> checkTranslation(const QList<EngineCue>& cues, const QMap<QString, QString>& texts,
                                        const QString& target) {
    if (texts.isEmpty()) return QStringLiteral("empty translation");
    if (const auto test = Cues::scriptTest(target.toLower())) {
        int taken = 0, marked = 0;
        for (auto it = texts.cbegin(); it != texts.cend() && taken < 200; ++it, ++taken)
            marked += Cues::hasScriptLetter(it.value(), *test);
        // At least 30% of up to 200 lines must contain a letter of the target's script: of 200, 60
        // pass and 59 fail. A target without a script test skips this step.
        if (marked < 0.3 * taken)
            return QStringLiteral("only %1/%2 lines look like %3").arg(marked).arg(taken).arg(target);
    }
    QHash<QString, QString> sources;
    for (const auto& cue : cues)
        sources.insert(QString::number(cue.n), cue.text);
    auto normal = [](const QString& s) { return s.trimmed().toLower().simplified(); };
    int same = 0;
    for (auto it = texts.cbegin(); it != texts.cend(); ++it)
        same += normal(it.value()) == normal(sources.value(it.key()));
    // Names and short cries may rightly stay the same, so only more than half counts as
    // untranslated: 6 of 10 is rejected, 5 is not.
    if (same > texts.size() / 2.0) return QStringLiteral("%1 lines equal the source").arg(same);
    return std::nullopt;
}

} // namespace qm::LLM
