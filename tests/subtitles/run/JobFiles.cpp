/*
 * Makes subtitle files out of a synthetic film's known lines, offers them to a test job, and
 * checks what the job did with them. The offers start from the film's cues, shift, drop, merge or
 * split some of them, and pass through offerFormed, which adds caption and credits, numbers and
 * translates the cues and hands the SRT text to the job's world. Another group of functions
 * replaces the one callback that decides what the fake speech-to-text hears, so the last one
 * called before the job wins. The checks read the finished run, its log and its stores, so they
 * belong after the job has ended.
 */
#include "JobFiles.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "subtitles/sources/Funnel.h"

using namespace Qt::StringLiterals;

namespace qm::test {

// A file that can't be opened reads as an empty string, so the checks built on this see no cues
// rather than an error.
QString readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// Writes each cue with the number it holds, so cues must be numbered beforehand; offerFormed does
// that just before calling this.
QString srtOf(const QList<EngineCue>& cues) {
    QString srt;
    for (const EngineCue& cue : cues)
        srt += QString::number(cue.n) + u'\n' + srtTimestamp(cue.startMs) + QStringLiteral(" --> ") +
               srtTimestamp(cue.endMs) + u'\n' + cue.text + QStringLiteral("\n\n");
    return srt;
}

namespace {

// For each part of a film's line (a subject, a verb, a thing and a place), every way the film says it and
// how another language says it.
using Parts = std::vector<std::vector<std::pair<QString, QString>>>;

// The film's line put into another language part by part, each as a whole; a brisk line has no place. Any
// other text as it is.
QString rendered(const QString& line, const Parts& parts) {
    // Text is eaten from the front of `rest`, one part per round, while `out` gathers the
    // translation. "The captain found the silver key near the river" loses "The captain", then
    // "found", then "the silver key", then "near the river", and in French comes out as "Le
    // capitaine a trouvé la clé d'argent près de la rivière".
    QString rest = line, out;
    // Part 3 is the place, so the four lists must stay in the order subject, verb, thing, place.
    // Text that runs out before the place is a brisk line and ends the loop; text that runs out
    // sooner finds no choice below and comes back untouched.
    for (size_t part = 0; part < parts.size() && !(part == 3 && rest.isEmpty()); ++part) {
        const auto& choices = parts[part];
        // The first choice that begins the text is taken, so a choice added later must not come
        // after a shorter one it begins with, or the shorter one would match first and leave a
        // stray remainder.
        const auto said = std::find_if(choices.cbegin(), choices.cend(),
                                       [&](const auto& choice) { return rest.startsWith(choice.first); });
        if (said == choices.cend()) return line; // not one of the film's lines
        out += (out.isEmpty() ? QString() : QStringLiteral(" ")) + said->second;
        // Trimming drops the space between parts; without it the next part would start with a
        // blank and match nothing.
        rest = rest.mid(said->first.size()).trimmed();
    }
    // Words left over after the place mean the text only began like a film line, so it is returned
    // whole instead of half translated.
    return rest.isEmpty() ? out : line;
}

} // namespace

// The English halves must match the film's wording letter for letter: a phrase missing here leaves
// its whole line in English. The table is built on the first call and kept for later ones.
QString inFrench(const QString& line) {
    static const Parts parts = {
        {{u"The captain"_s, u"Le capitaine"_s},
         {u"My brother"_s, u"Mon fr\u00E8re"_s},
         {u"Old Martha"_s, u"La vieille Martha"_s},
         {u"The doctor"_s, u"Le m\u00E9decin"_s},
         {u"Your sister"_s, u"Ta s\u0153ur"_s},
         {u"The stranger"_s, u"L'\u00E9tranger"_s},
         {u"Young Peter"_s, u"Le jeune Peter"_s},
         {u"The baker"_s, u"Le boulanger"_s},
         {u"Our teacher"_s, u"Notre professeur"_s},
         {u"The sailor"_s, u"Le marin"_s},
         {u"The farmer"_s, u"Le fermier"_s},
         {u"Little Anna"_s, u"La petite Anna"_s}},
        {{u"found"_s, u"a trouv\u00E9"_s},
         {u"hid"_s, u"a cach\u00E9"_s},
         {u"sold"_s, u"a vendu"_s},
         {u"painted"_s, u"a peint"_s},
         {u"carried"_s, u"a port\u00E9"_s},
         {u"dropped"_s, u"a l\u00E2ch\u00E9"_s},
         {u"burned"_s, u"a br\u00FBl\u00E9"_s},
         {u"opened"_s, u"a ouvert"_s},
         {u"stole"_s, u"a vol\u00E9"_s},
         {u"fixed"_s, u"a r\u00E9par\u00E9"_s},
         {u"buried"_s, u"a enterr\u00E9"_s},
         {u"counted"_s, u"a compt\u00E9"_s}},
        {{u"the silver key"_s, u"la cl\u00E9 d'argent"_s},
         {u"a broken lantern"_s, u"une lanterne cass\u00E9e"_s},
         {u"the old map"_s, u"la vieille carte"_s},
         {u"seven letters"_s, u"sept lettres"_s},
         {u"the red boat"_s, u"le bateau rouge"_s},
         {u"a wooden box"_s, u"une bo\u00EEte en bois"_s},
         {u"the iron gate"_s, u"la grille de fer"_s},
         {u"two horses"_s, u"deux chevaux"_s},
         {u"the last candle"_s, u"la derni\u00E8re bougie"_s},
         {u"a golden ring"_s, u"une bague en or"_s},
         {u"the green bottle"_s, u"la bouteille verte"_s},
         {u"the heavy coat"_s, u"le manteau lourd"_s}},
        {{u"near the river"_s, u"pr\u00E8s de la rivi\u00E8re"_s},
         {u"behind the mill"_s, u"derri\u00E8re le moulin"_s},
         {u"before sunrise"_s, u"avant l'aube"_s},
         {u"at the harbour"_s, u"au port"_s},
         {u"under the bridge"_s, u"sous le pont"_s},
         {u"in the cellar"_s, u"dans la cave"_s},
         {u"after the storm"_s, u"apr\u00E8s l'orage"_s},
         {u"by the chapel"_s, u"devant la chapelle"_s},
         {u"on the hill"_s, u"sur la colline"_s},
         {u"across the field"_s, u"\u00E0 travers le champ"_s},
         {u"inside the barn"_s, u"dans la grange"_s},
         {u"at midnight"_s, u"\u00E0 minuit"_s}},
    };
    return rendered(line, parts);
}

// Parts are joined by a space with nothing adjusted between them, so each verb has to read
// correctly before each of the things and after each of the subjects.
QString inSpanish(const QString& line) {
    static const Parts parts = {
        {{u"The captain"_s, u"El capit\u00E1n"_s},
         {u"My brother"_s, u"Mi hermano"_s},
         {u"Old Martha"_s, u"La vieja Martha"_s},
         {u"The doctor"_s, u"El m\u00E9dico"_s},
         {u"Your sister"_s, u"Tu hermana"_s},
         {u"The stranger"_s, u"El forastero"_s},
         {u"Young Peter"_s, u"El joven Peter"_s},
         {u"The baker"_s, u"El panadero"_s},
         {u"Our teacher"_s, u"Nuestro profesor"_s},
         {u"The sailor"_s, u"El marinero"_s},
         {u"The farmer"_s, u"El granjero"_s},
         {u"Little Anna"_s, u"La peque\u00F1a Anna"_s}},
        {{u"found"_s, u"encontr\u00F3"_s},
         {u"hid"_s, u"escondi\u00F3"_s},
         {u"sold"_s, u"vendi\u00F3"_s},
         {u"painted"_s, u"pint\u00F3"_s},
         {u"carried"_s, u"llev\u00F3"_s},
         {u"dropped"_s, u"dej\u00F3 caer"_s},
         {u"burned"_s, u"quem\u00F3"_s},
         {u"opened"_s, u"abri\u00F3"_s},
         {u"stole"_s, u"rob\u00F3"_s},
         {u"fixed"_s, u"arregl\u00F3"_s},
         {u"buried"_s, u"enterr\u00F3"_s},
         {u"counted"_s, u"cont\u00F3"_s}},
        {{u"the silver key"_s, u"la llave de plata"_s},
         {u"a broken lantern"_s, u"una linterna rota"_s},
         {u"the old map"_s, u"el mapa viejo"_s},
         {u"seven letters"_s, u"siete cartas"_s},
         {u"the red boat"_s, u"el barco rojo"_s},
         {u"a wooden box"_s, u"una caja de madera"_s},
         {u"the iron gate"_s, u"la puerta de hierro"_s},
         {u"two horses"_s, u"dos caballos"_s},
         {u"the last candle"_s, u"la \u00FAltima vela"_s},
         {u"a golden ring"_s, u"un anillo de oro"_s},
         {u"the green bottle"_s, u"la botella verde"_s},
         {u"the heavy coat"_s, u"el abrigo pesado"_s}},
        {{u"near the river"_s, u"cerca del r\u00EDo"_s},
         {u"behind the mill"_s, u"detr\u00E1s del molino"_s},
         {u"before sunrise"_s, u"antes del amanecer"_s},
         {u"at the harbour"_s, u"en el puerto"_s},
         {u"under the bridge"_s, u"bajo el puente"_s},
         {u"in the cellar"_s, u"en el s\u00F3tano"_s},
         {u"after the storm"_s, u"despu\u00E9s de la tormenta"_s},
         {u"by the chapel"_s, u"junto a la capilla"_s},
         {u"on the hill"_s, u"en la colina"_s},
         {u"across the field"_s, u"a trav\u00E9s del campo"_s},
         {u"inside the barn"_s, u"dentro del granero"_s},
         {u"at midnight"_s, u"a medianoche"_s}},
    };
    return rendered(line, parts);
}

// The things are written as objects of the verb ("den silbernen Schlüssel", "einen Goldreif"),
// because they are joined to it as they stand.
QString inGerman(const QString& line) {
    // No word the film's English lines hold ("in", "ring"), but for the names.
    static const Parts parts = {
        {{u"The captain"_s, u"Der Kapit\u00E4n"_s},
         {u"My brother"_s, u"Mein Bruder"_s},
         {u"Old Martha"_s, u"Die alte Martha"_s},
         {u"The doctor"_s, u"Der Arzt"_s},
         {u"Your sister"_s, u"Deine Schwester"_s},
         {u"The stranger"_s, u"Der Fremde"_s},
         {u"Young Peter"_s, u"Der junge Peter"_s},
         {u"The baker"_s, u"Der B\u00E4cker"_s},
         {u"Our teacher"_s, u"Unser Lehrer"_s},
         {u"The sailor"_s, u"Der Seemann"_s},
         {u"The farmer"_s, u"Der Bauer"_s},
         {u"Little Anna"_s, u"Die kleine Anna"_s}},
        {{u"found"_s, u"fand"_s},
         {u"hid"_s, u"versteckte"_s},
         {u"sold"_s, u"verkaufte"_s},
         {u"painted"_s, u"malte"_s},
         {u"carried"_s, u"trug"_s},
         {u"dropped"_s, u"verlor"_s},
         {u"burned"_s, u"verbrannte"_s},
         {u"opened"_s, u"\u00F6ffnete"_s},
         {u"stole"_s, u"stahl"_s},
         {u"fixed"_s, u"reparierte"_s},
         {u"buried"_s, u"begrub"_s},
         {u"counted"_s, u"z\u00E4hlte"_s}},
        {{u"the silver key"_s, u"den silbernen Schl\u00FCssel"_s},
         {u"a broken lantern"_s, u"eine kaputte Laterne"_s},
         {u"the old map"_s, u"die alte Karte"_s},
         {u"seven letters"_s, u"sieben Briefe"_s},
         {u"the red boat"_s, u"das rote Boot"_s},
         {u"a wooden box"_s, u"eine Holzkiste"_s},
         {u"the iron gate"_s, u"das eiserne Tor"_s},
         {u"two horses"_s, u"zwei Pferde"_s},
         {u"the last candle"_s, u"die letzte Kerze"_s},
         {u"a golden ring"_s, u"einen Goldreif"_s},
         {u"the green bottle"_s, u"die gr\u00FCne Flasche"_s},
         {u"the heavy coat"_s, u"den schweren Mantel"_s}},
        {{u"near the river"_s, u"am Fluss"_s},
         {u"behind the mill"_s, u"hinter der M\u00FChle"_s},
         {u"before sunrise"_s, u"vor Sonnenaufgang"_s},
         {u"at the harbour"_s, u"im Hafen"_s},
         {u"under the bridge"_s, u"unter der Br\u00FCcke"_s},
         {u"in the cellar"_s, u"im Keller"_s},
         {u"after the storm"_s, u"nach dem Sturm"_s},
         {u"by the chapel"_s, u"bei der Kapelle"_s},
         {u"on the hill"_s, u"auf dem H\u00FCgel"_s},
         {u"across the field"_s, u"\u00FCber das Feld"_s},
         {u"inside the barn"_s, u"drinnen im Stall"_s},
         {u"at midnight"_s, u"um Mitternacht"_s}},
    };
    return rendered(line, parts);
}

namespace {

// The language a file of this form is written in, and how it writes the film's lines when not in the film's.
std::pair<QString, QString (*)(const QString&)> languageOf(const FileForm& form) {
    // The flags are tried in this order, so a form with several set is written in the first of
    // them. With none set the file is in English and the null function means its text stays as it
    // is.
    if (form.french) return {u"fr"_s, inFrench};
    if (form.spanish) return {u"es"_s, inSpanish};
    if (form.german) return {u"de"_s, inGerman};
    return {u"en"_s, nullptr};
}

// The film's line (or any other text) as a file of this form writes it.
QString writtenIn(const FileForm& form, const QString& text) {
    const auto say = languageOf(form).second;
    return say ? say(text) : text;
}

} // namespace

// The last step of every offer here. The cues come by value, so the caller's list is left alone,
// and their numbers don't matter because they are given anew below. An empty list gets neither
// caption nor credits.
void offerFormed(JobWorld& j, qint64 fileId, const QString& release, QList<EngineCue> cues,
                 const FileForm& form) {
    // A caption before the first line and credits after the last, 3 s each, the form's gaps apart.
    if (form.caption && !cues.isEmpty()) {
        // The caption lasts 3 s and ends the gap before the first line: with a line at 10000 ms
        // and a gap of 2 s it runs from 5000 to 8000. It can't start below zero, so before an
        // early first line the gap shrinks.
        const qint64 at = std::max<qint64>(0, cues.first().startMs - 3000 - qint64(form.captionGapS * 1000));
        cues.prepend(EngineCue{0, at, at + 3000, QStringLiteral("Harbourtown, autumn 1921")});
    }
    static const QString credits[] = {QStringLiteral("Captioning sponsored by Northgate Pictures"),
                                      QStringLiteral("Subtitles: Harbourtown Caption Works")};
    for (int i = 0; i < form.credits && !cues.isEmpty(); ++i) {
        // Measured from the last cue in the list, which after the first round is the previous
        // credit. With a gap of 5 s and a last line ending at 100000 ms, the credits start at
        // 105000 and 113000.
        const qint64 at = cues.last().endMs + qint64(form.creditGapS * 1000);
        // A form asking for more credits than there are texts repeats the last text.
        cues.append(EngineCue{0, at, at + 3000, credits[std::min<size_t>(size_t(i), std::size(credits) - 1)]});
    }
    // Numbering waits until the caption and credits are in, since a caption put first moves all
    // the others by one. Translation changes only whole film lines, so the caption, the credits
    // and cues a caller has already translated, merged or split pass through as they are.
    for (qsizetype i = 0; i < cues.size(); ++i) {
        cues[i].n = i + 1;
        cues[i].text = writtenIn(form, cues[i].text);
    }
    const auto [language, say] = languageOf(form);
    // Tells the job's world how the cues are worded. An English file leaves an earlier setting in
    // place, so among several offers the last translated one decides.
    if (say) j.cuesSay = say;
    j.offerFile(fileId, release, language, 900, srtOf(cues));
}

// The cues are the film's times less lateMs: with 2000, a line spoken at 60000 ms has its cue at
// 58000, and the film runs 2 s behind the file.
void offerRight(JobWorld& j, qint64 fileId, const FileForm& form, qint64 lateMs) {
    offerFormed(j, fileId, kRightRelease, parseSRT(subtitleFile(j.film(), lateMs, 1.0)), form);
}

// Needs a film of at least two lines. The merged cue starts with the earlier line and ends with
// the later one, as a dialogue of two dashes.
void offerLastTwoInOneCue(JobWorld& j, const FileForm& form) {
    QList<EngineCue> cues = parseSRT(subtitleFile(j.film(), kRightLateMs, 1.0));
    const EngineCue second = cues.takeLast();
    EngineCue& first = cues.last();
    // Both lines are translated here, before they are joined, because the joined text is no longer
    // a film line and offerFormed would leave it in English.
    first.text = QStringLiteral("- ") + writtenIn(form, first.text) + QStringLiteral("\n- ") +
                 writtenIn(form, second.text);
    first.endMs = second.endMs;
    offerFormed(j, 101, kRightRelease, cues, form);
}

// Splits the last line at about two thirds of its words, at the moment the voice would reach that
// word if it spoke them evenly.
void offerLastLineInTwoCues(JobWorld& j, const FileForm& form) {
    QList<EngineCue> cues = parseSRT(subtitleFile(j.film(), kRightLateMs, 1.0));
    const SyntheticFilm::Line& line = j.film().lines.last();
    const EngineCue whole = cues.takeLast();
    // Translated before the split, as neither half would be recognised as a film line afterwards.
    // The share is then counted in the words of the file's own language.
    const QStringList words = writtenIn(form, whole.text).split(u' ');
    // Two thirds of the words, rounded up: 9 words give 20 / 3 = 6 and 7 words give 16 / 3 = 5.
    const qsizetype before = (2 * words.size() + 2) / 3;
    // The share is taken of the time the line is spoken, not of the time its cue is shown, which
    // may differ. It is added to the cue's own start, so the file's lateness is kept: 6 of 9 words
    // in a line spoken for 3 s break it 2000 ms after that start.
    const qint64 breakMs = whole.startMs + std::llround((line.endS - line.startS) * 1000 * double(before) /
                                                        double(words.size()));
    cues.append({0, whole.startMs, breakMs, words.first(before).join(u' ') + QStringLiteral("...")});
    cues.append({0, breakMs, whole.endMs, QStringLiteral("...") + words.sliced(before).join(u' ')});
    offerFormed(j, 101, kRightRelease, cues, form);
}

// Takes removedS seconds out of the film at cutS. With 600 and 60, a cue starting at 590 s stays,
// one at 630 s is dropped and one at 700 s moves to 640 s.
void offerAnotherCut(JobWorld& j, qint64 cutS, qint64 removedS, qint64 fileId, const FileForm& form) {
    QList<EngineCue> cues;
    const qint64 cutMs = cutS * 1000, removedMs = removedS * 1000;
    for (const EngineCue& cue : parseSRT(subtitleFile(j.film(), 0, 1.0))) {
        // Only a cue's start decides, so one that starts before the cut and runs past it is kept
        // at full length.
        if (cue.startMs < cutMs) {
            cues.append(cue);
        } else if (cue.startMs >= cutMs + removedMs) {
            cues.append(EngineCue{cues.size() + 1, cue.startMs - removedMs, cue.endMs - removedMs, cue.text});
        }
    }
    offerFormed(j, fileId, kCutRelease, cues, form);
}

// A negative removal adds time: every cue at or after the cut passes the second test and moves
// later by addedS, and none is dropped.
void offerLongerCut(JobWorld& j, qint64 atS, qint64 addedS, qint64 fileId, const FileForm& form) {
    offerAnotherCut(j, atS, -addedS, fileId, form);
}

// Puts the cut at the first whole second after the last opening line to keep: if that line ends at
// 41.2 s, the cut is at 42 s. `kept` must be at least 1, and a next line starting before that
// second is kept too.
void offerOpeningCut(JobWorld& j, qsizetype kept, qint64 removedS, qint64 fileId, const FileForm& form) {
    offerAnotherCut(j, qint64(std::ceil(j.film().lines[kept - 1].endS)), removedS, fileId, form);
}

// Counts back from the closing lines so that the removed stretch ends at least a second before the
// first one kept. If that line starts at 1700.6 s and 60 s go, the cut is at 1639 s, the stretch
// ends at 1699 s and the line moves to 1640.6 s. `kept` must be at least 1.
void offerClosingCut(JobWorld& j, qsizetype kept, qint64 removedS, qint64 fileId, const FileForm& form) {
    const auto& lines = j.film().lines;
    offerAnotherCut(j, qint64(std::floor(lines[lines.size() - kept].startS)) - removedS - 1, removedS, fileId,
                    form);
}

// Moves the cues that start from fromS up to, but not including, toS; a negative byMs moves them
// earlier. The rest keep the film's own times, and cues are not put back in order if the move
// takes some past others.
void offerMoved(JobWorld& j, double fromS, double toS, qint64 byMs, const FileForm& form, bool lacksLast) {
    QList<EngineCue> cues = parseSRT(subtitleFile(j.film(), 0, 1.0));
    if (lacksLast) cues.removeLast();
    for (EngineCue& cue : cues)
        if (double(cue.startMs) >= fromS * 1000 && double(cue.startMs) < toS * 1000) {
            cue.startMs += byMs;
            cue.endMs += byMs;
        }
    offerFormed(j, 101, kCutRelease, cues, form);
}

// Needs at least two lines. The last cue keeps its length and only its place changes: after a cue
// ending at 90000 ms, with afterMs 200, a cue of 3000 ms runs from 90200 to 93200.
void offerLastLineRightAfterTheOneBefore(JobWorld& j, qint64 afterMs, const FileForm& form) {
    QList<EngineCue> cues = parseSRT(subtitleFile(j.film(), 0, 1.0));
    EngineCue& last = cues.last();
    const qint64 lasts = last.endMs - last.startMs;
    last.startMs = cues[cues.size() - 2].endMs + afterMs;
    last.endMs = last.startMs + lasts;
    offerFormed(j, 101, kCutRelease, cues, form);
}

// Leaves the given lines, by their index in the film, out of every window heard. They are matched
// by text, which works because the film's lines are distinct.
void missesLines(JobWorld& j, const QList<qsizetype>& lines) {
    QSet<QString> missed;
    for (const qsizetype line : lines)
        missed.insert(j.film().lines.at(line).text);
    // The callback holds a reference to the job's world, so that world must live as long as the
    // callback may be called; the set of texts is copied into it.
    j.speech.stt.hears = [&j, missed](const FakeSpeechToText::Heard& h) {
        QList<FakeSpeechToText::Segment> heard = heardIn(j.film(), h.audio, h.format);
        heard.removeIf(
            [&](const FakeSpeechToText::Segment& segment) { return missed.contains(segment.text); });
        return heard;
    };
}

// Makes the film's last two lines, or its first two, come back as one segment, as when the service
// doesn't break between them.
void hearsEndLineMerged(JobWorld& j, bool last) {
    j.speech.stt.hears = [&j, last](const FakeSpeechToText::Heard& h) {
        QList<FakeSpeechToText::Segment> heard = heardIn(j.film(), h.audio, h.format);
        const auto& lines = j.film().lines;
        if (lines.size() < 2) return heard;
        // The earlier of the two lines, and the later one.
        const QString& earlier = lines.at(last ? lines.size() - 2 : 0).text;
        const QString& later = lines.at(last ? lines.size() - 1 : 1).text;
        for (qsizetype i = 0; i + 1 < heard.size(); ++i) {
            // Joined only where both lines are heard one right after the other; a window that
            // holds just one of them is left alone.
            if (heard[i].text != earlier || heard[i + 1].text != later) continue;
            // The joined segment spans both lines and the pause between them: 3.0 to 5.0 s and 7.0
            // to 9.5 s become 3.0 to 9.5 s.
            heard[i] = {earlier + u' ' + later, heard[i].start, heard[i + 1].end};
            heard.removeAt(i + 1);
            break;
        }
        return heard;
    };
}

// Draws out the end of each segment and leaves its start, so a segment may run into the next one.
void hearsPastTheVoice(JobWorld& j, double seconds) {
    j.speech.stt.hears = [&j, seconds](const FakeSpeechToText::Heard& h) {
        QList<FakeSpeechToText::Segment> heard = heardIn(j.film(), h.audio, h.format);
        for (FakeSpeechToText::Segment& segment : heard)
            segment.end += seconds;
        return heard;
    };
}

namespace {

// How far the written file's cues lie from where their lines are spoken, at worst: each cue found among
// the film's lines by its text (the source line of a translated or merged cue).
double writtenWorstS(JobWorld& j) {
    // The caller must make sure there is an output file, since its path is read unchecked. Only
    // starts are compared, and a cue whose text is no film line, such as a caption or credit, is
    // passed over; if none matches, the result is zero.
    QHash<QString, double> spokenAt;
    for (const auto& line : j.film().lines)
        spokenAt.insert(line.text, line.startS);
    double worst = 0;
    for (const EngineCue& cue : parseSRT(readFile(*j.run->output()))) {
        QString text = cue.text.section(u'\n', 0, 0);
        text.remove(u'\u01A1'); // the model's Vietnamese marks every word
        if (const auto at = spokenAt.constFind(text); at != spokenAt.cend())
            worst = std::max(worst, std::abs(double(cue.startMs) / 1000 - *at));
    }
    return worst;
}

} // namespace

::testing::AssertionResult judgedTheFile(JobWorld& j, const QString& release) {
    // The stages are checked in the order the job goes through them, so the message names the
    // first one that failed, followed by the whole log.
    const auto failure = [&j](const char* what) {
        return ::testing::AssertionFailure() << what << "\n" << j.run->lines().join(u'\n').toStdString();
    };
    // The counts are part of the text looked for, so this suits only a job with a single file that
    // passes the gates.
    if (!j.logged(QStringLiteral(
            "1 candidates passed shape gates (coverage, junk, encoding); 0 rejected, 0 never arrived")))
        return failure("the file offered did not arrive whole");
    if (!j.logged(QStringLiteral("  \u2192 "))) return failure("no window was heard");
    if (!j.logged(QStringLiteral("  verdicts: "))) return failure("no judge round gave the file a verdict");
    const QString outcome = j.run->outcome();
    if (outcome == QLatin1String("ok")) {
        if (j.run->winnerRelease() != release) return failure("another file won");
        return ::testing::AssertionSuccess();
    }
    if (outcome == QLatin1String("no-match")) return ::testing::AssertionSuccess();
    return failure("the job ended on no verdict");
}

// Holds the job to the error it states for its own timing. There is nothing to check when the
// timing wasn't settled or no file was written.
void boundKept(JobWorld& j) {
    if (!j.run->timingSettled() || !j.run->output()) return;
    // A verdict remembered by an earlier run was held to its bound by that run.
    if (j.run->timingWhy().isEmpty() && j.logged(QStringLiteral("cache HIT"))) return;
    static const QRegularExpression stated(QStringLiteral("\u00B1(\\d+) ms"));
    // The first "±N ms" in the explanation is the bound: "±350 ms" allows the worst cue to lie
    // 0.35 s off. An explanation without one fails the test, as there would be nothing to measure
    // against.
    const QRegularExpressionMatch m = stated.match(j.run->timingWhy());
    ASSERT_TRUE(m.hasMatch()) << j.run->timingWhy().toStdString();
    EXPECT_LE(writtenWorstS(j), m.captured(1).toDouble() / 1000) << j.run->timingWhy().toStdString();
}

// For files offered under kRightRelease. Lines before firstLine are left out of the count: 300
// lines with firstLine 2 must give 298 cues. A failed outcome ends this function but not the test
// that called it.
void shippedRight(JobWorld& j, double withinS, qsizetype firstLine) {
    ASSERT_EQ(j.run->outcome(), QStringLiteral("ok"));
    EXPECT_EQ(j.run->winnerRelease(), kRightRelease);
    const auto t = j.timing(readFile(j.subsFile(QStringLiteral(".vi.srt"))), firstLine);
    EXPECT_EQ(t.cues, j.film().lines.size() - firstLine);
    EXPECT_LT(t.worstS, withinS) << j.run->timingWhy().toStdString();
    boundKept(j);
}

// Looks in both places a winner could be kept, the job's own cache file and the entries shared
// through the relay. Entries may be there as long as they name no winner.
void noWinnerRemembered(JobWorld& j) {
    const Funnel::Store<AssetEntry> assets{j.dir.filePath(QStringLiteral("subtitle-cache/assets.json"))};
    for (const AssetEntry& entry : assets.load())
        EXPECT_FALSE(entry.winner) << entry.winner->release.toStdString();
    for (const QJsonObject& shared : j.speech.relay.assets)
        EXPECT_FALSE(shared.contains(QStringLiteral("winner")))
            << QJsonDocument(shared).toJson().toStdString();
}

// The run must report no output, no Vietnamese file may lie on disk, and no winner may be
// remembered that a later job could take up.
void neverShipped(JobWorld& j) {
    EXPECT_EQ(j.run->output(), std::nullopt);
    EXPECT_FALSE(QFile::exists(j.subsFile(QStringLiteral(".vi.srt"))));
    noWinnerRemembered(j);
}

} // namespace qm::test
