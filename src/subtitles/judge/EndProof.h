#pragma once

#include <cstddef>
#include <optional>
#include <vector>

// Whether the timing of a subtitle file is proven at one of its ends by the timing of the speech alone, as
// it must be for a file in another language than the film's, whose words never meet what was heard.
//
// The file's lines and the heard speech are laid against each other in order, each line beginning at most
// one stretch of speech. The file's own layout must meet the speech clearly better than every other the
// speech allows: the lines from any one of them on (a few, a whole scene, all those heard) moved together by
// a few seconds up to a few line-intervals, as in a release that holds a little more or less of a shot or of
// the music somewhere before the end. Lines moved inward still begin after the line before them ends: a
// release lacks the pause between two lines, not a line's own time.
//
// What neither the file nor the listener means costs next to nothing however the lines are laid out, so it
// neither proves nor refutes: a line whose cue goes on from the one before, begun inside the speech that one
// began where that speech goes on over more than half of the line's own cue (one sentence over two cues, two
// lines heard as one; past the cue before, speech that runs on no further than a listener's segment runs
// past the voice is the line before's, and a line that speech alone is heard over is one nobody says there);
// speech that begins inside a line's cue where no line begins (a second speaker in one cue, a line heard as
// two); speech begun twice as a line begins (an interjection just before it).
//
// The rule these keep together: what the file's own layout gets for free, a moved layout of the same lines
// can get alike. Each rests on the speech heard at the lines spared (beginning at them or inside their cues,
// or going on over them), which a layout moving those lines onto speech heard alike meets alike; none rests
// on where the file puts a line beside another alone. Else the file's own layout could beat every moved one
// by a line nobody says (its last line right after the one before, where the film's own comes after a long
// silence no move reaches) and prove a wrong end.
//
// Speech well past the edge scene (a song over the credits, a scene the file leaves out) is left out;
// captions and credits known by their words are the caller's to leave out. A line past all the speech heard
// at the end costs as much as any line no speech begins, wherever it is moved: timing cannot tell a credit
// from a line late where the film's own last line went unheard, so such a line leaves the end unproven. So do
// two lines or more at the edge that, moved together (inward: a file lacking the outermost line heard, each
// line one line off; the other way is weighed alike), meet the speech as well with the innermost put where
// nothing was heard for as long as the move before it: where the listener missed the line that opens the edge
// scene.
//
// Times are film milliseconds: where the timing puts the file's lines, and the speech heard in the stretch
// of film heard about that end. The last end is weighed as given; the first with its times mirrored.
namespace qm::EndProof {

struct Span {
    double fromMs = 0;
    double toMs = 0;
};

// A line and a speech start this near may be the one beginning the other (the listener's times and a
// line's are off by a few hundred ms); a line no speech begins, or speech no line begins, costs as much.
inline constexpr double kReachMs = 1000;
// A line and a speech start this near begin together as far as the times can tell: their pairing costs
// only what lies beyond it.
inline constexpr double kLooseMs = 300;
// The cost of speech past all the lines (a line the file lacks): half a line alone, as the file may lack
// it, or a song may follow it.
inline constexpr double kPastMs = 500;
// The cost of a line, or of speech, that begins inside the other's stretch where nothing of the other kind
// begins near it: what the file or the listener does not mean.
inline constexpr double kInsideMs = 0;
// A cue that begins at most this long after the one before it ends goes on from it: the same sentence, or
// the same speech, over two cues.
inline constexpr double kGoesOnMs = 500;
// A listener's segment runs on as much as this past the voice it hears: speech that goes no further into a
// cue than this past the one before it ended was not heard over that cue.
inline constexpr double kRunsOnMs = 500;
// How much better the file's own layout must meet the speech than any other for its end to be proven: a
// tie, or less, is no proof. Over a layout moved by less than kClearlyFromMs (as far as a file may be off
// and still pass for the right one) the file's own need only be better.
inline constexpr double kClearlyMs = 500;
inline constexpr double kClearlyFromMs = 3000;
// Layouts the timing's own noise can make are no others: the lines moved by less than this.
inline constexpr double kLeastShiftMs = 2000;
// How far the other layouts move the lines: this many of the lines' usual intervals, within these bounds.
inline constexpr double kShiftIntervals = 3;
inline constexpr double kLeastFarthestMs = 6000;
inline constexpr double kMostFarthestMs = 30000;
// The edge scene reaches this many of the lines' usual intervals past the end line, and at least this far:
// speech, and lines, further out are nobody's the timing can weigh.
inline constexpr double kBeyondIntervals = 3;
inline constexpr double kLeastBeyondMs = 20000;
// The lines' usual interval is taken over those from the end line this far inward, and at least this many.
inline constexpr double kRhythmMs = 40000;
inline constexpr size_t kRhythmLines = 12;
// The moves are weighed this finely.
inline constexpr double kStepMs = 100;

struct Proof {
    bool proven = false;
    // The file's end line (an index into the lines given, in order of time), when some line begins speech.
    std::optional<size_t> endLine;
    // How the file's own layout and the best other one meet the speech (ms, lower is better).
    double ownCost = 0;
    std::optional<double> otherCost;
    // That other layout: how many of the outermost lines it moves, and by how much (ms, outward positive).
    size_t otherMoved = 0;
    double otherShiftMs = 0;
    // Whether that other layout has the listener miss a line where the innermost line moved now lies (the
    // file one line off, lacking the outermost line heard).
    bool otherMissesALine = false;
};

// The last end: `lines` (the file's, where the timing puts them) and `speech` (the heard segments) in film
// ms, each in any order; the film was heard without a break from `heardFromMs` to its end (no speech is
// known before it, and a line put there may be anyone's).
Proof lastEnd(std::vector<Span> lines, std::vector<Span> speech, double heardFromMs);
// The first end, the same mirrored, the film heard from its start to `heardToMs`; `endLine` indexes the
// lines in order of time.
Proof firstEnd(std::vector<Span> lines, std::vector<Span> speech, double heardToMs);

} // namespace qm::EndProof
