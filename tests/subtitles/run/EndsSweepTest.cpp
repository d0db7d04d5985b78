// The ends of a file in another language than the film's, whose words never meet what was heard, swept over
// layouts drawn with fixed seeds: only where the speech falls can prove the timing at an end. The files and
// the listener are drawn as real ones are: cues that hold two speakers, sentences over two cues, lines heard
// as two segments, interjections and songs no cue holds, captions and credits, lines the listener misses.
// A wrong file (its edge scene, its outermost few lines, or its last half-minute or more a few seconds off;
// lacking its outermost line, one line's interval off; or its outermost line right after the one before it,
// where the film's comes after a long silence) must never have its end proven, whatever the listener
// misses; the right file must, on every rhythm of dialogue where the film's outermost spoken line was
// heard, as often as today (the floors, a layout or two below today's figures). Where the timing cannot
// tell the right file from one a line off whose edge scene's opening line the listener missed, the wrong
// file wins: the right file's end goes unproven, which is bounded on its own, and the table shows how
// often. The layouts counted apart are held to floors (or, wrong, ceilings) of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "platform/Clock.h"
#include "subtitles/judge/EndProof.h"
#include "subtitles/run/RunPass.h"
#include "subtitles/sources/Cues.h"

namespace qm {
namespace {

// How the dialogue goes: each line this many seconds after the one before; at an even pace, on to the
// film's last half-minute.
struct Rhythm {
    const char* name;
    double leastS, mostS;
    bool even = false;
};
constexpr Rhythm kRhythms[] = {{"2-3 s", 2, 3}, {"3-5 s", 3, 5},   {"4-6 s", 4, 6},
                               {"6-9 s", 6, 9}, {"8-12 s", 8, 12}, {"2.8-3.2 s, even", 2.8, 3.2, true}};

enum class Family {
    Right,           // the film's own file, its cues within 0.3 s of the speech
    RightLoose,      // the same, within 0.5 s
    RightLone,       // the same, its edge scene a single line
    TwoSpeakersLast, // the last cue holds two speakers, each heard
    TwoSpeakersNear, // one of the last 2-5 cues holds two speakers
    Interjection,    // speech no cue holds 0.3-1 s before the last line
    SentenceOverTwo, // one of the last 3 lines written over two cues, heard as one segment
    LinesAsTwo,      // one line in ten heard as two segments
    CaptionAmong,    // a sign nobody says among the last cues
    SongPast,        // speech 30-150 s past the last line (a song over the credits)
    CreditsApart,    // captions and credits 0.5-150 s from the dialogue
    UnheardNear,     // one of the last 2-5 lines not heard
    RealRight,       // all of these drawn at random, the outermost line unheard now and then
    SceneOut,        // the whole edge scene (and what follows it) later towards the film's edge, 2.5-6 s
    SceneIn,         // the same, earlier: inward (the film pauses before it at least that long)
    OuterOut,        // the outermost 2-5 lines alone, outward
    OuterIn,         // the same, inward (the film pauses before them at least that long)
    LacksOutmost,    // the film's outermost line missing, the scene one line's interval outward
    LastLateUnheard, // the last cue alone 3-10 s late, the film's last line not heard
    EvenLate,        // at an even pace, the last 30-120 s one or two intervals late
    EvenEarly,       // the same early (the lines cut with it missing), two credits after
    RealWrong,       // one of the wrong files above, drawn with the habits of the real ones
    LacksUnheard,    // lacking its outermost line, the scene's first line, which the move leaves without a
                     // cue, not heard
    AbutsEarly,      // the outermost cue just after the one before it (from 0.5 s before its end to 0.5 s
                     // after), the film's line 3-10 intervals (or up to 90 s) later; the listener's segments
                     // run 0-0.5 s past the voice
};
struct FamilyInfo {
    Family family;
    const char* name;
    bool right;
    bool even; // drawn at the even pace alone
    // Of a right family's layouts at each rhythm (those not counted apart), the share (%) proven at least,
    // and the share the file one line off, its scene's opening line unheard, refutes at most: today's
    // figures less a layout or two.
    int leastProven = 0, mostOneLineOff = 0;
};
// Layouts the timing cannot tell from a layout of the other kind, counted apart: a right file where the
// listener missed a line among the last few, or a sign stands there (a line no speech begins, just where a
// file whose last lines are a line's interval early, the film's last line unheard, has one); a file one line
// off whose unheard opening line follows the line before it by less pause than the move (to refuse it, a
// line would have to be taken as missed wherever no speech goes on, which refuses many more right files).
enum class Apart { No, OutermostUnheard, LineMissedNearTheEdge, OpensWithoutAPause };
constexpr FamilyInfo kFamilies[] = {
    {Family::Right, "right, cues within 0.3 s", true, false, 85, 15},
    {Family::RightLoose, "right, cues within 0.5 s", true, false, 83, 15},
    {Family::RightLone, "right, a lone edge line", true, false, 97, 3},
    {Family::TwoSpeakersLast, "right, two speakers in the last cue", true, false, 87, 12},
    {Family::TwoSpeakersNear, "right, two speakers in a cue of the last 2-5", true, false, 86, 10},
    {Family::Interjection, "right, an interjection before the last line", true, false, 92, 7},
    {Family::SentenceOverTwo, "right, a sentence over two of the last cues", true, false, 83, 16},
    {Family::LinesAsTwo, "right, a line in ten heard as two", true, false, 87, 11},
    {Family::CaptionAmong, "right, a sign among the last cues", true, false},
    {Family::SongPast, "right, a song 30-150 s past the last line", true, false, 88, 11},
    {Family::CreditsApart, "right, captions/credits 0.5-150 s apart", true, false, 86, 13},
    {Family::UnheardNear, "right, one of the last 2-5 lines unheard", true, false},
    {Family::RealRight, "right, all habits at random", true, false, 84, 13},
    {Family::SceneOut, "edge scene off outward", false, false},
    {Family::SceneIn, "edge scene off inward", false, false},
    {Family::OuterOut, "outermost 2-5 lines off outward", false, false},
    {Family::OuterIn, "outermost 2-5 lines off inward", false, false},
    {Family::LacksOutmost, "lacks its outermost line, a line off", false, false},
    {Family::LastLateUnheard, "last cue 3-10 s late, its line unheard", false, false},
    {Family::EvenLate, "last 30-120 s 1-2 intervals late", false, true},
    {Family::EvenEarly, "last 30-120 s 1-2 intervals early", false, true},
    {Family::RealWrong, "wrong, with the habits at random", false, false},
    {Family::LacksUnheard, "lacks its outermost line, the scene's first unheard", false, false},
    {Family::AbutsEarly, "outermost line abuts the cue before, 3-10 int. early", false, false},
};
constexpr int kLayouts = 40; // drawn per family, rhythm and end
// The layouts counted apart, by what sets them apart and family: of the right ones, the share (%) proven at
// least; of the wrong ones, at most (today's figures less, or more, a few layouts).
struct ApartBound {
    Apart why;
    Family family;
    int percent;
};
constexpr ApartBound kApartBounds[] = {
    {Apart::OutermostUnheard, Family::RealRight, 17},
    {Apart::LineMissedNearTheEdge, Family::CaptionAmong, 92},
    {Apart::LineMissedNearTheEdge, Family::UnheardNear, 36},
    {Apart::LineMissedNearTheEdge, Family::RealRight, 65},
    {Apart::OpensWithoutAPause, Family::LacksUnheard, 10},
};
// Wrong files less than 3 s off, which may pass for the right one: the share (%) proven at most.
constexpr int kNearlyMostProven = 8;

struct Span {
    double fromMs, toMs;
};
// What belongs to one line of the film (its speech as heard, its cues, an interjection just before it) keeps
// its order at the first end: the line's block is mirrored as a whole, its inside as it is.
struct Placed {
    Span span;
    std::optional<Span> line; // the block's line, if any
};
struct Cue {
    Placed at;
    QString text;
    std::optional<size_t> line = std::nullopt; // the film's line it is written for
};
// Credits and captions as real files write them; the first end's are these mirrored, before the first line.
const QString kCredits[] = {
    QStringLiteral("Sous-titres : Atelier Lumen"),
    QStringLiteral("Synchro et corrections : kalimba"),
    QStringLiteral("Traduction : Claire Morel"),
    QString::fromUtf16(u"Subt\u00EDtulos: Estudio Norte"),
    QStringLiteral("www.sous-titres-lumen.fr"),
    QStringLiteral("Subtitles by Harbourtown Caption Works"),
    QString::fromUtf16(u"Harbourtown, automne 1921"),
    QStringLiteral("Paris, 1944"),
};

// One drawn layout, laid out at the film's last end (the first end is its mirror).
struct Layout {
    double durMs = 0;
    std::vector<Placed> speech; // as heard
    std::vector<Cue> cues;      // the file's, film ms on an exact timing
    double heardFromMs = 0;     // heard from here to the film's edge
    double offMs = 0;           // how far off a wrong file is
    Apart apart = Apart::No;
    std::string habits; // what was drawn, for the record
};

// The habits a layout is drawn with.
struct Habits {
    double cueNoiseMs = 0;
    int twoSpeakersAt = 0; // the nth line from the end holds two speakers (0: none)
    bool interjection = false;
    int sentenceAt = 0;    // the nth line from the end is written over two cues
    double asTwoShare = 0; // of lines heard as two segments
    bool captionAmong = false;
    bool song = false;
    int credits = 0; // 0-2 credits; far: 0.5-150 s from the last line, else 0.5-6 s
    bool creditsFar = false;
    int unheardAt = 0; // the nth line from the end not heard (0: none)
};

class Drawing {
  public:
    explicit Drawing(std::mt19937& r) : random(r) {}
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(random); }
    int count(int a, int b) { return std::uniform_int_distribution<int>(a, b)(random); }
    bool chance(double p) { return uniform(0, 1) < p; }

  private:
    std::mt19937& random;
};

Habits habitsOf(Family family, Drawing& d) {
    Habits h;
    const bool right = family <= Family::RealRight;
    if (right || family == Family::RealWrong) h.cueNoiseMs = family == Family::RightLoose ? 500 : 300;
    h.credits = d.count(0, 2);
    switch (family) {
    case Family::TwoSpeakersLast:
        h.twoSpeakersAt = 1;
        break;
    case Family::TwoSpeakersNear:
        h.twoSpeakersAt = d.count(2, 5);
        break;
    case Family::Interjection:
        h.interjection = true;
        break;
    case Family::SentenceOverTwo:
        h.sentenceAt = d.count(1, 3);
        break;
    case Family::LinesAsTwo:
        h.asTwoShare = 0.1;
        break;
    case Family::CaptionAmong:
        h.captionAmong = true;
        break;
    case Family::SongPast:
        h.song = true;
        break;
    case Family::CreditsApart:
        h.credits = d.count(1, 2);
        h.creditsFar = true;
        break;
    case Family::UnheardNear:
        h.unheardAt = d.count(2, 5);
        break;
    case Family::RealRight:
    case Family::RealWrong:
    case Family::EvenLate:
    case Family::EvenEarly:
        if (d.chance(0.25)) h.twoSpeakersAt = d.count(1, 5);
        h.interjection = d.chance(0.25);
        if (d.chance(0.25)) h.sentenceAt = d.count(1, 3);
        h.asTwoShare = d.chance(0.25) ? 0.1 : 0;
        h.captionAmong = d.chance(0.25);
        h.song = d.chance(0.25);
        h.creditsFar = d.chance(0.5);
        if (d.chance(0.3)) h.unheardAt = d.count(1, 5);
        // A file a line's interval early whose film's last line went unheard is, to the timing, the right
        // file: the listener misses none of the even pace's lines.
        if (family == Family::EvenLate || family == Family::EvenEarly) h.unheardAt = 0;
        break;
    default:
        break;
    }
    return h;
}

Layout draw(const Rhythm& rhythm, Family family, std::mt19937& random) {
    Drawing d(random);
    const auto gap = [&] { return d.uniform(rhythm.leastS, rhythm.mostS) * 1000; };
    Habits habits = habitsOf(family, d);
    const bool right = family <= Family::RealRight;
    // A wrong file with the habits of the real ones: one of the wrong files, drawn.
    std::string drawnAs;
    if (family == Family::RealWrong) {
        static constexpr Family kWrong[] = {Family::SceneOut, Family::SceneIn,      Family::OuterOut,
                                            Family::OuterIn,  Family::LacksOutmost, Family::LastLateUnheard};
        family = kWrong[d.count(0, 5)];
        drawnAs = " as " + std::string(kFamilies[size_t(family)].name) + ",";
    }
    Layout out;

    // Dialogue for three minutes from a minute in, music (none in a layout of five), the edge scene; at an
    // even pace, dialogue for five minutes.
    std::vector<double> starts;
    size_t sceneFrom = 0;
    if (rhythm.even) {
        for (double t = 60'000; t < 360'000; t += gap())
            starts.push_back(t);
        sceneFrom = starts.size() - 5;
    } else {
        for (double t = 60'000; t < 240'000; t += gap())
            starts.push_back(t);
        const double musicMs = d.count(0, 4) == 0 ? 0 : d.uniform(0, 240'000);
        const int scene = family == Family::RightLone ? 1 : d.count(3, 10);
        double t = starts.back() + std::max(gap(), musicMs);
        sceneFrom = starts.size();
        for (int i = 0; i < scene; ++i, t += gap())
            starts.push_back(t);
    }
    const size_t n = starts.size();
    std::vector<double> lasting;
    for (size_t i = 0; i < n; ++i)
        lasting.push_back(d.uniform(1000, 3500));
    // A sentence written over two cues is a long one: the lines after it wait for its end.
    if (habits.sentenceAt > 0) {
        const size_t at = n - size_t(habits.sentenceAt);
        lasting[at] = d.uniform(2600, 4000);
        const double room = at + 1 < n ? starts[at + 1] - starts[at] - 400 : lasting[at];
        for (size_t i = at + 1; i < n && room < lasting[at]; ++i)
            starts[i] += lasting[at] - room;
    }
    // So is a cue that holds a second speaker.
    double secondSpeakerMs = 0;
    if (habits.twoSpeakersAt > 0) {
        const size_t at = n - size_t(habits.twoSpeakersAt);
        secondSpeakerMs = d.uniform(900, 2000);
        lasting[at] = std::max(lasting[at], secondSpeakerMs + d.uniform(600, 1400));
        const double room = at + 1 < n ? starts[at + 1] - starts[at] - 400 : lasting[at];
        for (size_t i = at + 1; i < n && room < lasting[at]; ++i)
            starts[i] += lasting[at] - room;
    }

    // The wrong file's lines that move, and how far (outward positive); those it lacks.
    size_t from = n;
    double byMs = 0;
    std::vector<bool> lacks(n, false);
    const double off = d.uniform(2500, 6000);
    switch (family) {
    case Family::SceneOut:
    case Family::SceneIn:
        from = sceneFrom;
        byMs = family == Family::SceneOut ? off : -off;
        break;
    case Family::OuterOut:
    case Family::OuterIn:
        from = n - size_t(std::min<int>(d.count(2, 5), int(n - sceneFrom) - 1));
        byMs = family == Family::OuterOut ? off : -off;
        break;
    case Family::LacksOutmost:
    case Family::LacksUnheard:
        from = sceneFrom;
        if (family == Family::LacksUnheard) habits.unheardAt = int(n - sceneFrom);
        byMs = starts[n - 1] - starts[n - 2];
        lacks[n - 1] = true;
        break;
    case Family::LastLateUnheard:
        from = n - 1;
        byMs = d.uniform(3000, 10000);
        habits.unheardAt = 1;
        break;
    case Family::AbutsEarly: {
        // The film's last line after a long silence; the file's right after the line before it.
        const double intervalMs = (rhythm.leastS + rhythm.mostS) / 2 * 1000;
        starts[n - 1] = starts[n - 2] + d.uniform(3 * intervalMs, std::max(10 * intervalMs, 90'000.0));
        const double before = starts[n - 2] + std::min(starts[n - 1] - starts[n - 2] - 400, lasting[n - 2]);
        from = n - 1;
        byMs = before + d.uniform(-500, 500) - starts[n - 1];
        break;
    }
    case Family::EvenLate:
    case Family::EvenEarly: {
        const double blockMs = starts.back() - d.uniform(30'000, 120'000);
        from = size_t(std::lower_bound(starts.begin(), starts.end(), blockMs) - starts.begin());
        byMs = d.count(1, 2) * d.uniform(2800, 3200);
        if (family == Family::EvenEarly) {
            // The release lacks that much of the film before the block, and the lines spoken there.
            byMs = -byMs;
            for (size_t i = 0; i < from; ++i)
                lacks[i] = starts[i] >= starts[from] + byMs;
            habits.credits = 2;
        }
        break;
    }
    default:
        break;
    }
    // Lines moved inward by a release that lacks some of the film before them still come after the line
    // before them: what it lacks is the pause between the two, which the film holds.
    if (byMs < 0 && family != Family::EvenEarly && family != Family::AbutsEarly) {
        const double room = starts[from] - starts[from - 1] - lasting[from - 1] - 200;
        if (room < -byMs)
            for (size_t i = from; i < n; ++i)
                starts[i] += -byMs - room;
    }
    out.offMs = std::abs(byMs);

    std::vector<Span> lines;
    for (size_t i = 0; i < n; ++i) {
        const double room = i + 1 < n ? starts[i + 1] - starts[i] - 400 : 3500;
        lines.push_back({starts[i], starts[i] + std::min(room, lasting[i])});
    }
    out.durMs = lines.back().toMs + d.uniform(0, 120'000);
    // The opening line's pause, as heard (each start and end within 0.4 s of the line's): one less than a
    // second longer than the move may be shorter than the move.
    if (family == Family::LacksUnheard && lines[from].fromMs - lines[from - 1].toMs < byMs + 1000)
        out.apart = Apart::OpensWithoutAPause;

    // What the listener hears: each line once, its times ±0.4 s (or its segment running on 0-0.5 s past the
    // voice, as real services' do), but for the lines it misses, and as two segments now and then; a second
    // speaker in a cue as speech of its own; an interjection no cue holds.
    std::ostringstream drawn;
    for (size_t i = 0; i < n; ++i) {
        if (habits.unheardAt > 0 && i == n - size_t(habits.unheardAt)) continue;
        const Span s{lines[i].fromMs + d.uniform(-400, 400),
                     lines[i].toMs +
                         (family == Family::AbutsEarly ? d.uniform(0, 500) : d.uniform(-400, 400))};
        if (habits.twoSpeakersAt > 0 && i == n - size_t(habits.twoSpeakersAt)) {
            const double second = lines[i].fromMs + secondSpeakerMs;
            out.speech.push_back({{s.fromMs, second - d.uniform(200, 500)}, lines[i]});
            const double heardAt = second + d.uniform(-300, 300);
            out.speech.push_back({{heardAt, std::max(s.toMs, heardAt + 400)}, lines[i]});
        } else if (habits.asTwoShare > 0 && lines[i].toMs - lines[i].fromMs > 1500 &&
                   d.chance(habits.asTwoShare)) {
            const double split = s.fromMs + (s.toMs - s.fromMs) * d.uniform(0.45, 0.6);
            out.speech.push_back({{s.fromMs, split - 200}, lines[i]});
            out.speech.push_back({{split + d.uniform(0, 200), s.toMs}, lines[i]});
        } else {
            out.speech.push_back({s, lines[i]});
        }
    }
    if (right && habits.unheardAt == 1)
        out.apart = Apart::OutermostUnheard;
    else if (right && (habits.unheardAt > 1 || habits.captionAmong))
        out.apart = Apart::LineMissedNearTheEdge;
    if (habits.interjection) {
        const double at = lines[n - 1].fromMs - d.uniform(300, 1000);
        out.speech.push_back({{at, at + d.uniform(300, 600)}, lines[n - 1]});
    }
    if (habits.song) {
        double t = lines.back().toMs + d.uniform(30'000, 150'000);
        const double until = t + d.uniform(20'000, 60'000);
        for (; t < until; t += d.uniform(1300, 5000))
            out.speech.push_back({{t, t + d.uniform(1000, 3000)}, std::nullopt});
        out.durMs = std::max(out.durMs, until + d.uniform(5'000, 60'000));
    }
    out.heardFromMs = lines.back().fromMs - d.uniform(34'000, 100'000);

    // The file: the film's lines, timed within its noise, moved where it is wrong.
    for (size_t i = 0; i < n; ++i) {
        if (lacks[i]) continue;
        const double noise = habits.cueNoiseMs > 0 ? d.uniform(-habits.cueNoiseMs, habits.cueNoiseMs) : 0;
        const double moved = i >= from ? byMs : 0;
        const Span cue{lines[i].fromMs + noise + moved, lines[i].toMs + noise + moved};
        const Span block{lines[i].fromMs + moved, lines[i].toMs + moved}; // where the release has the line
        const QString text = QStringLiteral("Ligne %1 du film").arg(i + 1);
        if (habits.sentenceAt > 0 && i == n - size_t(habits.sentenceAt)) {
            // One sentence over two cues, the break inside it.
            const double breakMs = cue.fromMs + (cue.toMs - cue.fromMs) * d.uniform(0.4, 0.6);
            out.cues.push_back({{{cue.fromMs, breakMs}, block}, text + QStringLiteral("..."), i});
            out.cues.push_back({{{breakMs + 80, cue.toMs}, block},
                                QStringLiteral("...et la suite de la ligne %1").arg(i + 1),
                                i});
        } else {
            out.cues.push_back({{cue, block}, text, i});
        }
    }
    if (habits.captionAmong) {
        const double at = d.uniform(lines[n - std::min<size_t>(n, 4)].fromMs, lines[n - 1].fromMs - 1500);
        out.cues.push_back({{{at, at + 1500}, std::nullopt}, QString::fromUtf16(u"H\u00D4TEL DU LAC")});
    }
    // Credits after the file's last line: a few seconds after it, or as far as the closing credits.
    double after = 0;
    for (const Cue& cue : out.cues)
        after = std::max(after, cue.at.span.toMs);
    for (int c = 0; c < habits.credits; ++c) {
        const double at =
            after + (habits.creditsFar && c == 0 ? d.uniform(500, 150'000) : d.uniform(500, 6000));
        after = at + d.uniform(1500, 3500);
        out.cues.push_back(
            {{{at, after}, std::nullopt}, kCredits[size_t(d.count(0, int(std::size(kCredits)) - 1))]});
    }
    out.durMs = std::max(out.durMs, after + 1000);
    drawn << drawnAs << (habits.twoSpeakersAt ? " two-speakers@" + std::to_string(habits.twoSpeakersAt) : "")
          << (habits.interjection ? " interjection" : "")
          << (habits.sentenceAt ? " sentence@" + std::to_string(habits.sentenceAt) : "")
          << (habits.asTwoShare > 0 ? " as-two" : "") << (habits.captionAmong ? " sign" : "")
          << (habits.song ? " song" : "") << " credits=" << habits.credits
          << (habits.creditsFar ? " far" : "")
          << (habits.unheardAt ? " unheard@" + std::to_string(habits.unheardAt) : "");
    out.habits = drawn.str();
    return out;
}

// Whether the layout's end is proven by the pass's check, at the film's last end or, mirrored, its first;
// if not, whether what refutes it is the file one line off, the edge scene's opening line unheard.
enum class Weighed { Proven, NotProven, OneLineOff };
Weighed weigh(const Layout& layout, bool atStart) {
    VirtualClock clock;
    RunPass pass(Run::Request(), QString(), std::make_shared<Ledger>(), nullptr, CancelToken(), &clock);
    pass.dur = layout.durMs / 1000;
    pass.srcLang = QStringLiteral("en");
    const auto place = [&](const Placed& p) {
        if (!atStart) return p.span;
        const Span block = p.line.value_or(p.span);
        const double from = layout.durMs - block.toMs + (p.span.fromMs - block.fromMs);
        return Span{from, from + p.span.toMs - p.span.fromMs};
    };
    Run::Work work;
    work.row.lang = QStringLiteral("fra");
    std::vector<std::pair<Span, QString>> placed;
    for (const Cue& cue : layout.cues)
        placed.emplace_back(place(cue.at), cue.text);
    std::sort(placed.begin(), placed.end(),
              [](const auto& a, const auto& b) { return a.first.fromMs < b.first.fromMs; });
    for (size_t i = 0; i < placed.size(); ++i)
        work.cues.append(EngineCue{qint64(i + 1), qint64(placed[i].first.fromMs),
                                   qint64(placed[i].first.toMs), placed[i].second});
    // Windows over what was heard, the last one (or, mirrored, the first) at the film's edge.
    const int windowS = pass.geometry().windowS;
    const double heardFromS = layout.heardFromMs / 1000, durS = pass.dur;
    QList<qint64> starts;
    for (double s = heardFromS - 7; s + windowS < durS; s += windowS - 14)
        starts.append(qint64(std::floor(s)));
    starts.append(std::max<qint64>(0, qint64(std::floor(durS)) - windowS));
    double heardMs = atStart ? 0 : layout.durMs; // where the windows heard the film from (or to)
    for (qint64 start : starts) {
        if (atStart) start = std::max<qint64>(0, qint64(std::floor(durS - double(start) - windowS)));
        heardMs = atStart ? std::max(heardMs, double(start + windowS) * 1000)
                          : std::min(heardMs, double(start) * 1000);
        EngineWindow window{double(start), windowS, {}, {}, {}, {}, {}, {}};
        for (const Placed& said : layout.speech) {
            const Span s = place(said);
            if (s.fromMs >= double(start) * 1000 && s.fromMs < double(start + windowS) * 1000)
                window.segments.push_back({s.fromMs / 1000 - double(start), s.toMs / 1000 - double(start),
                                           QStringLiteral("a line of the film")});
        }
        std::sort(window.segments.begin(), window.segments.end(),
                  [](const auto& a, const auto& b) { return a.startS < b.startS; });
        pass.transcripts.append(window);
    }
    const std::optional<QString> notHeard = pass.endNotHeard(work, LagFit{1.0, 0, 0, 4, false});
    const QString end = atStart ? QStringLiteral("first") : QStringLiteral("last");
    if (!notHeard || !notHeard->contains(end)) return Weighed::Proven;
    // Whether the layout that refutes it is the file one line off, lacking the outermost line heard,
    // where the listener missed the line that opens the edge scene.
    // The lines the pass weighs, by the same filter it uses (work.cues are `placed` in order, numbered from 1).
    std::vector<EndProof::Span> lines, speech;
    for (const EngineCue& cue : withoutCreditsAndCaptions(work.cues)) {
        const Span& span = placed[size_t(cue.n - 1)].first;
        lines.push_back({span.fromMs, span.toMs});
    }
    for (const Placed& said : layout.speech) {
        const Span s = place(said);
        if (atStart ? s.fromMs <= heardMs : s.fromMs >= heardMs) speech.push_back({s.fromMs, s.toMs});
    }
    const EndProof::Proof proof =
        atStart ? EndProof::firstEnd(lines, speech, heardMs) : EndProof::lastEnd(lines, speech, heardMs);
    return proof.otherMissesALine ? Weighed::OneLineOff : Weighed::NotProven;
}

TEST(EndsSweep, OnlyTheRightFilesEndsAreProvenAcrossLanguages) {
    struct Tally {
        int proven = 0, drawn = 0;
        int oneLineOff = 0; // not proven only as a file one line off, its scene's opening line unheard
    };
    std::map<std::pair<int, int>, Tally> tallies; // by family and rhythm
    Tally nearly;                                 // wrong files less than 3 s off
    std::map<std::pair<int, int>, Tally> apart;   // by what sets them apart, and family
    std::vector<std::string> wrongProven;
    for (size_t f = 0; f < std::size(kFamilies); ++f)
        for (size_t r = 0; r < std::size(kRhythms); ++r) {
            if (kRhythms[r].even != kFamilies[f].even) continue;
            for (const bool atStart : {false, true})
                for (int i = 0; i < kLayouts; ++i) {
                    std::mt19937 random(quint32(1'000'003 * f + 10'007 * r + 101 * i + (atStart ? 7 : 0)));
                    const Layout layout = draw(kRhythms[r], kFamilies[f].family, random);
                    const Weighed weighed = weigh(layout, atStart);
                    const bool yes = weighed == Weighed::Proven;
                    // A wrong file less than 3 s off may pass for the right one; it is counted apart, as are
                    // the layouts the timing cannot tell from one of the other kind.
                    const bool near = !kFamilies[f].right && layout.offMs < 3000;
                    const Apart why = layout.apart;
                    Tally& tally = near               ? nearly
                                   : why != Apart::No ? apart[{int(why), int(f)}]
                                                      : tallies[{int(f), int(r)}];
                    ++tally.drawn;
                    tally.proven += yes;
                    tally.oneLineOff += weighed == Weighed::OneLineOff;
                    if (yes && !kFamilies[f].right && !near && why == Apart::No) {
                        std::ostringstream what;
                        what << kFamilies[f].name << ", " << kRhythms[r].name << ", "
                             << (atStart ? "first" : "last") << " end, layout " << i << ", " << layout.offMs
                             << " ms off," << layout.habits;
                        wrongProven.push_back(what.str());
                    }
                }
        }
    // The table, proven of drawn (wrong files 3 s off or more), for the record; beside a right file's, how
    // many of those not proven a file one line off refutes.
    std::ostringstream table;
    table << std::left << std::setw(53) << "family";
    for (const Rhythm& rhythm : kRhythms)
        table << std::setw(13) << rhythm.name;
    table << '\n';
    for (size_t f = 0; f < std::size(kFamilies); ++f) {
        table << std::setw(53) << kFamilies[f].name;
        for (size_t r = 0; r < std::size(kRhythms); ++r) {
            const auto tally = tallies.find({int(f), int(r)});
            std::string cell = "-";
            if (tally != tallies.end()) {
                cell = std::to_string(tally->second.proven) + "/" + std::to_string(tally->second.drawn);
                if (kFamilies[f].right) cell += " (" + std::to_string(tally->second.oneLineOff) + ")";
            }
            table << std::setw(13) << cell;
        }
        table << '\n';
    }
    table << "wrong files less than 3 s off: " << nearly.proven << "/" << nearly.drawn << '\n';
    static const char* const apartAs[] = {"", "its outermost line unheard",
                                          "a line missed, or a sign, among the last",
                                          "less pause before it than the move"};
    for (const auto& [which, tally] : apart)
        table << kFamilies[size_t(which.second)].name << ", " << apartAs[which.first] << ": " << tally.proven
              << "/" << tally.drawn << '\n';
    std::cout << table.str();

    EXPECT_TRUE(wrongProven.empty()) << wrongProven.size()
                                     << " wrong files proven, the first: " << wrongProven.front();
    // A right file the file one line off refutes is a right file not proven: its share is bounded on its
    // own, and the rest must be proven as often as today.
    for (const auto& [which, tally] : tallies) {
        const FamilyInfo& family = kFamilies[size_t(which.first)];
        if (!family.right) continue;
        const std::string cell = std::string(family.name) + ", " + kRhythms[size_t(which.second)].name;
        EXPECT_GE(100 * tally.proven, family.leastProven * tally.drawn) << cell;
        EXPECT_LE(100 * tally.oneLineOff, family.mostOneLineOff * tally.drawn) << cell << ", one line off";
    }
    for (const auto& [which, tally] : apart) {
        const FamilyInfo& family = kFamilies[size_t(which.second)];
        const std::string what = std::string(family.name) + ", " + apartAs[which.first];
        const auto bound =
            std::find_if(std::begin(kApartBounds), std::end(kApartBounds), [&](const ApartBound& b) {
                return int(b.why) == which.first && b.family == family.family;
            });
        if (bound == std::end(kApartBounds)) {
            ADD_FAILURE() << what << ": counted apart with no bound";
        } else if (family.right) {
            EXPECT_GE(100 * tally.proven, bound->percent * tally.drawn) << what;
        } else {
            EXPECT_LE(100 * tally.proven, bound->percent * tally.drawn) << what;
        }
    }
    EXPECT_LE(100 * nearly.proven, kNearlyMostProven * nearly.drawn) << "wrong files less than 3 s off";
}

// A wrong file whose outermost line alone lies 3-10 s off, its words a line someone says that holds a
// credit's word, or a year in a few words: the line is weighed as any other, and the end is never proven. The
// film's line is heard where it is said, or not heard at all; beside them, the same files with the drawn
// words.
TEST(EndsSweep, AnOutermostLineOffIsWeighedWhateverItsWords) {
    const QString kSaid[][6] = {
        {QStringLiteral("Lost in translation."), QStringLiteral("Synchronize your watches."),
         QStringLiteral("La traduction est mauvaise, capitaine"),
         QStringLiteral("Subtitles? I never read them."), QStringLiteral("Traduit par qui ?"),
         QStringLiteral("Il a traduit la lettre par erreur")},
        {QStringLiteral("Back in 1985"), QStringLiteral("It's 2045"), QStringLiteral("Depuis 1999"),
         QStringLiteral("Born in 1921, died in 1999"), QStringLiteral("En 1944, j'avais vingt ans"),
         QStringLiteral("Summer of 1969")},
    };
    const char* const kinds[] = {"a credit's word", "a year", "the drawn words"};
    struct Tally {
        int proven = 0, drawn = 0;
    };
    std::map<std::pair<int, int>, Tally> tallies; // by kind of words and rhythm
    std::vector<std::string> wrongProven;
    for (int kind = 0; kind < 3; ++kind)
        for (size_t r = 0; r < std::size(kRhythms); ++r) {
            if (kRhythms[r].even) continue;
            for (const bool heard : {false, true})
                for (const bool atStart : {false, true})
                    for (int i = 0; i < kLayouts; ++i) {
                        std::mt19937 random(
                            quint32(7'000'003 + 10'007 * r + 101 * i + (atStart ? 7 : 0) + (heard ? 3 : 0)));
                        // Unheard, the last cue alone late; heard, the right file's last cue moved as far.
                        Layout layout =
                            draw(kRhythms[r], heard ? Family::Right : Family::LastLateUnheard, random);
                        const auto outermost = std::max_element(
                            layout.cues.begin(), layout.cues.end(), [](const Cue& a, const Cue& b) {
                                return a.line.value_or(0) < b.line.value_or(0);
                            });
                        if (heard) {
                            layout.offMs = std::uniform_real_distribution<double>(3000, 10000)(random);
                            for (Span* span : {&outermost->at.span, &*outermost->at.line}) {
                                span->fromMs += layout.offMs;
                                span->toMs += layout.offMs;
                            }
                            for (const Cue& cue : layout.cues)
                                layout.durMs = std::max(layout.durMs, cue.at.span.toMs + 1000);
                        }
                        if (kind < 2) outermost->text = kSaid[kind][size_t(i) % std::size(kSaid[kind])];
                        Tally& tally = tallies[{kind, int(r)}];
                        ++tally.drawn;
                        if (weigh(layout, atStart) != Weighed::Proven) continue;
                        ++tally.proven;
                        std::ostringstream what;
                        what << kinds[kind] << ", " << kRhythms[r].name << ", "
                             << (atStart ? "first" : "last") << " end, " << (heard ? "heard" : "unheard")
                             << ", layout " << i << ", " << layout.offMs
                             << " ms off: " << outermost->text.toStdString() << ',' << layout.habits;
                        wrongProven.push_back(what.str());
                    }
        }
    std::ostringstream table;
    table << std::left << std::setw(22) << "outermost line holds";
    for (const Rhythm& rhythm : kRhythms)
        if (!rhythm.even) table << std::setw(10) << rhythm.name;
    table << '\n';
    for (int kind = 0; kind < 3; ++kind) {
        table << std::setw(22) << kinds[kind];
        for (size_t r = 0; r < std::size(kRhythms); ++r)
            if (const auto tally = tallies.find({kind, int(r)}); tally != tallies.end())
                table << std::setw(10)
                      << (std::to_string(tally->second.proven) + "/" + std::to_string(tally->second.drawn));
        table << '\n';
    }
    std::cout << table.str();
    EXPECT_TRUE(wrongProven.empty()) << wrongProven.size()
                                     << " wrong files proven, the first: " << wrongProven.front();
}

} // namespace
} // namespace qm
