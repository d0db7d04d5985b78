// An end is proven by the speech's timing only where no other layout the speech allows meets it as well.
// An edge scene whose lines, moved together by one of their intervals, meet the speech as well, the
// innermost put where nothing was heard for that long before it, is the file one line off that lacks the
// scene's outermost line, where the listener missed the line that opens the scene: no proof.
#include <gtest/gtest.h>

#include "subtitles/judge/EndProof.h"

namespace qm {
namespace {

using EndProof::Span;

// Lines (and the speech heard, each start 0.2 s after the line's) at these film seconds, each 2 s long.
std::vector<Span> at(const std::vector<double>& seconds, double laterMs = 0) {
    std::vector<Span> spans;
    for (const double s : seconds)
        spans.push_back({s * 1000 + laterMs, s * 1000 + laterMs + 2000});
    return spans;
}

TEST(EndProof, AnEdgeSceneOneLineOffFromWhereALineMayHaveGoneUnheardIsNoProof) {
    struct Case {
        const char* what;
        std::vector<double> lines; // film seconds, each heard; the film heard from 300 s to its end
        bool proven;
    };
    const Case cases[] = {
        // As the file one line off would be heard: film lines at 345-365 s, the one at 345 s unheard, the
        // file lacking the one at 365 s and each of its lines on the next one's speech.
        {"dialogue, then a scene of four lines on an even beat after a pause",
         {310, 314, 318, 350, 355, 360, 365},
         false},
        {"the same scene, its lines as a film's come", {310, 314, 318, 350, 356, 359, 366}, true},
        {"the even scene with no pause before it: a line missed there would have been heard",
         {310, 313, 318, 322, 327, 332, 337},
         true},
        {"a scene of two lines after a pause", {310, 314, 318, 350, 357}, false},
        {"a lone line after a pause", {310, 314, 318, 350}, true},
    };
    for (const Case& c : cases) {
        const std::vector<Span> speech = at(c.lines, 200);
        const EndProof::Proof last = EndProof::lastEnd(at(c.lines), speech, 300'000);
        EXPECT_EQ(last.proven, c.proven) << c.what;
        // What refutes it is the file one line off, the line the listener missed.
        if (!c.proven) EXPECT_TRUE(last.otherMissesALine) << c.what;
        // The first end is the last mirrored: the film heard from its start to 100 s on from the lines.
        std::vector<Span> mirroredLines, mirroredSpeech;
        for (const Span& s : at(c.lines))
            mirroredLines.push_back({400'000 - s.toMs, 400'000 - s.fromMs});
        for (const Span& s : speech)
            mirroredSpeech.push_back({400'000 - s.toMs, 400'000 - s.fromMs});
        const EndProof::Proof first = EndProof::firstEnd(mirroredLines, mirroredSpeech, 100'000);
        EXPECT_EQ(first.proven, c.proven) << c.what << ", at the first end";
        if (!c.proven) EXPECT_TRUE(first.otherMissesALine) << c.what << ", at the first end";
    }
}

} // namespace
} // namespace qm
