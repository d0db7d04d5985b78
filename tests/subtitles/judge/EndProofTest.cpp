// An end is proven by the speech's timing only where no other layout the speech allows meets it as well.
// An edge scene whose lines, moved together by one of their intervals, meet the speech as well, the
// innermost put where nothing was heard for that long before it, is the file one line off that lacks the
// scene's outermost line, where the listener missed the line that opens the scene: no proof. A line goes
// on from the one before only where the speech goes on over its own cue; and whatever the file's own
// layout is spared, a layout of the same lines moved elsewhere, heard alike there, is spared alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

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

// The film heard from 300 s: lines every 3.5-5 s, each heard from 0.2 s after its cue begins to 0.3 s after
// it ends (a listener's segment runs on past the voice), then the edge each case lays out.
TEST(EndProof, ALineGoesOnFromTheOneBeforeOnlyWhereTheSpeechGoesOnOverItsOwnCue) {
    std::vector<Span> dialogue, heard;
    for (const double s : {310.0, 314.5, 318.0, 323.2}) {
        dialogue.push_back({s * 1000, s * 1000 + 2000});
        heard.push_back({s * 1000 + 200, s * 1000 + 2300});
    }
    struct Case {
        const char* what;
        std::vector<Span> lines, speech; // the edge's, film ms
        bool proven;
    };
    const Case cases[] = {
        // A file made for a release without the film's last silent shot: its last line right after the one
        // before, where only that line's speech running on is heard; the film's own last line far later.
        {"the last cue from 0.1 s before the one before ends, the film's last line 67 s on",
         {{327'000, 329'000}, {328'900, 331'400}},
         {{327'200, 329'400}, {396'200, 398'600}},
         false},
        {"the last cue 0.3 s after the one before, the film's last line 30 s on",
         {{327'000, 329'000}, {329'300, 331'000}},
         {{327'200, 329'500}, {359'300, 361'500}},
         false},
        {"a sentence over the last two cues, heard as one segment",
         {{327'000, 328'600}, {328'680, 330'200}},
         {{327'200, 330'400}},
         true},
        {"the last two lines heard as one segment",
         {{327'000, 329'000}, {329'300, 331'000}},
         {{327'200, 331'300}},
         true},
        {"two speakers in the last cue, each heard",
         {{327'000, 330'500}},
         {{327'200, 328'400}, {328'900, 330'700}},
         true},
    };
    for (const Case& c : cases) {
        std::vector<Span> lines = dialogue, speech = heard;
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        speech.insert(speech.end(), c.speech.begin(), c.speech.end());
        EXPECT_EQ(EndProof::lastEnd(lines, speech, 300'000).proven, c.proven) << c.what;
        // Mirrored about 400 s, the first end: the right files' edges are proven there too, and a line put
        // where nothing begins is no proof at either end.
        for (std::vector<Span>* spans : {&lines, &speech})
            for (Span& s : *spans)
                s = {400'000 - s.toMs, 400'000 - s.fromMs};
        EXPECT_EQ(EndProof::firstEnd(lines, speech, 100'000).proven, c.proven)
            << c.what << ", at the first end";
    }
}

// What the file's own layout is spared, a moved layout of the same lines is spared alike where it meets the
// speech alike: on random layouts whose edge lines (those from a split outward) share no speech with the
// lines inward of them, the edge lines moved outward or inward together with the speech heard of them
// are laid out at the same cost as where they were. Speech that runs into the next cue no further than a
// listener's segment runs past the voice is not heard over that cue, so it is shared with nothing.
TEST(EndProof, WhatTheFilesOwnLayoutIsSparedAMovedLayoutOfTheSameLinesIsSparedAlike) {
    struct Said {
        Span span;
        size_t line; // the line whose speech it is
    };
    struct World {
        std::vector<Span> lines;
        std::vector<Said> speech;
    };
    // Whether the edge lines (the part `outer` says of each line) share no speech with the rest: none of
    // one part begins within a line's reach of the other's lines or speech, nor inside its cues, nor is
    // heard over more than half of one of its cues (past the end of the cue before, as far as a listener's
    // segment runs past the voice, it is that cue's voice running on); and each part lies in order.
    const auto apart = [](const World& w, const std::vector<bool>& outer) {
        const auto heardOverHalf = [&](const Span& said, size_t i) {
            const Span& l = w.lines[i];
            double heardTo = said.toMs;
            if (i > 0 && said.toMs <= w.lines[i - 1].toMs + EndProof::kRunsOnMs)
                heardTo = std::min(said.toMs, w.lines[i - 1].toMs);
            return std::min(heardTo, l.toMs) - l.fromMs > (l.toMs - l.fromMs) / 2;
        };
        for (const Said& s : w.speech) {
            for (size_t i = 0; i < w.lines.size(); ++i) {
                if (outer[i] == outer[s.line]) continue;
                const Span& l = w.lines[i];
                if (std::abs(l.fromMs - s.span.fromMs) <= EndProof::kReachMs) return false;
                if (l.fromMs <= s.span.fromMs && s.span.fromMs <= l.toMs) return false;
                if (s.span.fromMs < l.fromMs && heardOverHalf(s.span, i)) return false;
            }
            for (const Said& t : w.speech)
                if (outer[t.line] != outer[s.line] &&
                    std::abs(t.span.fromMs - s.span.fromMs) <= EndProof::kReachMs)
                    return false;
        }
        for (size_t i = 0; i + 1 < w.lines.size(); ++i)
            if (outer[i] != outer[i + 1] && w.lines[i].fromMs + EndProof::kReachMs >= w.lines[i + 1].fromMs)
                return false;
        return true;
    };
    const auto ownCost = [](const World& w, bool atStart) {
        std::vector<Span> speech;
        for (const Said& s : w.speech)
            speech.push_back(s.span);
        return atStart ? EndProof::firstEnd(w.lines, speech, w.lines.back().toMs + 5000).ownCost
                       : EndProof::lastEnd(w.lines, speech, w.lines.front().fromMs - 5000).ownCost;
    };
    std::mt19937 random(20261218);
    const auto uniform = [&](double a, double b) {
        return std::uniform_real_distribution<double>(a, b)(random);
    };
    const auto chance = [&](double p) { return uniform(0, 1) < p; };
    int weighed = 0, spared = 0; // layouts weighed; of them, an edge line right after the cue before it
    for (int round = 0; round < 600; ++round) {
        const bool atStart = round % 2 == 1;
        // Lines on a pace of 2-12 s, some right after the cue before (a sentence going on, a line said at
        // once), each heard but now and then: from a few hundred ms off its start to a little before or
        // up to 0.5 s past its end, now and then one segment over it and the next, or two speakers in it.
        World world;
        const double pace = uniform(2000, 12000);
        double t = 100'000;
        for (int i = uniform(0, 1) < 0.5 ? 8 : 14; i > 0; --i) {
            const double lasts = uniform(1000, 3500);
            world.lines.push_back({t, t + lasts});
            t = chance(0.35) ? t + lasts + uniform(-500, 500)
                             : t + std::max(lasts + 300, uniform(0.5, 1.5) * pace);
        }
        for (size_t i = 0; i < world.lines.size(); ++i) {
            const Span& l = world.lines[i];
            if (chance(0.2)) continue;
            const Span heard{l.fromMs + uniform(-400, 400), l.toMs + uniform(-300, 500)};
            if (i > 0 && chance(0.15) && !world.speech.empty() && world.speech.back().line == i - 1) {
                world.speech.back().span.toMs = std::max(world.speech.back().span.toMs, heard.toMs);
                continue;
            }
            world.speech.push_back({heard, i});
            if (l.toMs - l.fromMs > 2500 && chance(0.15)) {
                const double second = l.fromMs + uniform(1300, 1800);
                world.speech.back().span.toMs = second - 300;
                world.speech.push_back({{second, heard.toMs}, i});
            }
        }
        if (world.speech.empty()) continue;
        // The edge: the outermost one to four lines, moved 2-20 s either way.
        const size_t n = world.lines.size(), count = size_t(uniform(1, 5));
        std::vector<bool> outer(n);
        for (size_t i = 0; i < n; ++i)
            outer[i] = atStart ? i < count : i >= n - count;
        const double by = (chance(0.5) ? 1 : -1) * uniform(2000, 20000);
        World moved = world;
        for (size_t i = 0; i < n; ++i)
            if (outer[i]) moved.lines[i] = {world.lines[i].fromMs + by, world.lines[i].toMs + by};
        for (Said& s : moved.speech)
            if (outer[s.line]) s.span = {s.span.fromMs + by, s.span.toMs + by};
        if (!apart(world, outer) || !apart(moved, outer)) continue;
        ++weighed;
        const size_t edge = atStart ? count : n - count; // the innermost edge line, or the one after it
        spared += edge > 0 && edge < n &&
                  world.lines[edge].fromMs <= world.lines[edge - 1].toMs + EndProof::kGoesOnMs;
        std::ostringstream layout;
        for (const Span& l : world.lines)
            layout << " [" << l.fromMs << ", " << l.toMs << "]";
        layout << " heard";
        for (const Said& s : world.speech)
            layout << " [" << s.span.fromMs << ", " << s.span.toMs << "]";
        EXPECT_NEAR(ownCost(world, atStart), ownCost(moved, atStart), 1e-6)
            << (atStart ? "first" : "last") << " end, " << count << " lines moved " << by
            << " ms:" << layout.str();
    }
    // The layouts the rule is held on, some with an edge line right after the cue before it.
    EXPECT_GE(weighed, 200);
    EXPECT_GE(spared, 20);
}

} // namespace
} // namespace qm
