#pragma once

#include <cstddef>
#include <optional>
#include <vector>

// Whether the timing of a subtitle file is proven at one of its ends by the timing of the speech alone, as
// it must be for a file in another language than the film's, whose words never meet what was heard.
//
// The file's outermost lines must each begin a stretch of speech where the timing puts them, and that
// layout must beat clearly every other the speech allows: the outermost lines (a few, or a whole scene)
// moved together by a few seconds up to a few line-intervals, as in a release that holds a little more or
// less of a shot or of the music before the last scene. A line no speech begins at the very end of the file
// (a credit, a site name) neither proves nor refutes, whatever layout it is weighed in; speech past the
// file's last line says the file lacks a line there.
//
// Times are film milliseconds: where the timing puts the file's lines, and where the heard speech begins
// in the stretch of film heard about that end. The last end is weighed as given; the first with its times
// mirrored.
namespace qm::EndProof {

// A line and a speech start this near may be the one beginning the other (the listener's times and a
// line's are off by a few hundred ms); a line no speech begins, or speech no line begins, costs as much.
inline constexpr double kReachMs = 1000;
// A line and a speech start this near begin together as far as the times can tell: their pairing costs
// only what lies beyond it.
inline constexpr double kLooseMs = 300;
// The cost of speech past all the lines (a line the file lacks): half a line alone, as the file may lack
// it. A line past all the speech costs nothing: it may be one nobody says (a credit), and neither proves
// nor refutes.
inline constexpr double kPastMs = 500;
// How much better the file's own layout must meet the speech than any other for its end to be proven.
inline constexpr double kClearlyMs = 500;
// Layouts the timing's own noise can make are no others: the lines moved by less than this.
inline constexpr double kLeastShiftMs = 2000;
// How far the other layouts move the lines: this many of the lines' usual intervals, within these bounds.
inline constexpr double kShiftIntervals = 3;
inline constexpr double kLeastFarthestMs = 6000;
inline constexpr double kMostFarthestMs = 30000;
// The lines weighed as moved: those from the file's end line this far inward, and at least this many (a
// scene of ten lines or so). Lines further in, as far as the farthest move, stay where the timing puts them
// and hold the rest in place.
inline constexpr double kStretchMs = 40000;
inline constexpr size_t kMovedLines = 12;
// The end is its last few spoken lines: each must begin speech where the timing puts it.
inline constexpr int kOutermost = 3;
// The moves are weighed this finely.
inline constexpr double kStepMs = 100;

struct Proof {
    bool proven = false;
    // The file's end line (an index into the lines given, in order of time), when some line begins speech.
    std::optional<size_t> endLine;
    // Lines past it that no speech begins: lines nobody says.
    size_t passedOver = 0;
    // How the file's own layout and the best other one meet the speech (ms, lower is better).
    double ownCost = 0;
    std::optional<double> otherCost;
    // That other layout: how many of the outermost lines it moves, and by how much (ms, outward positive).
    size_t otherMoved = 0;
    double otherShiftMs = 0;
};

// The last end: `lines` and `speech` in film ms, each in any order; the film was heard without a break from
// `heardFromMs` to its end (no speech is known before it, and a line put there may be anyone's).
Proof lastEnd(std::vector<double> lines, std::vector<double> speech, double heardFromMs);
// The first end, the same mirrored, the film heard from its start to `heardToMs`; `endLine` indexes the
// lines in order of time.
Proof firstEnd(std::vector<double> lines, std::vector<double> speech, double heardToMs);

} // namespace qm::EndProof
