/*
 * Checks the loudness helpers on small inputs worked out by hand, from plain statistics up to
 * moving transcript segments onto heard speech. The onset cases spell audio as a string of quiet
 * and loud frames, which is turned into samples before the detector sees it, so expected times
 * follow from counting characters. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "subtitles/judge/Levels.h"

using namespace qm;

namespace {

// 20 ms frames of 16 kHz audio: loud where the pattern says 1, silent where it says 0.
std::vector<double> frames20(const std::string& pattern) {
    std::vector<double> samples;
    for (char c : pattern)
        samples.insert(samples.end(), 320, c == '1' ? 0.3 : 0.0);
    return samples;
}

std::string quiet(int n) {
    return std::string(size_t(n), '0');
}
std::string loud(int n) {
    return std::string(size_t(n), '1');
}

} // namespace

TEST(Levels, MedianAndPercentile) {
    EXPECT_EQ(Levels::median({1, 5, 2, 8}), 3.5);
    EXPECT_EQ(Levels::median({4, 1, 9}), 4);
    EXPECT_EQ(Levels::median({}), 0);
    // Rank 0.9 × 4 = 3.6 falls between the sorted values 3 and 4, so the result is interpolated.
    EXPECT_DOUBLE_EQ(Levels::percentile({0, 1, 2, 3, 4}, 90), 3.6);
    EXPECT_EQ(Levels::percentile({7}, 90), 7);
    EXPECT_EQ(Levels::percentile({}, 50), 0);
}

TEST(Levels, FrameLevelsDropThePartialFrame) {
    // A 1000 ms frame takes 16000 samples, so one sample fewer yields no level at all.
    EXPECT_TRUE(Levels::frameLevels(std::vector<double>(15999, 0.1), 1000).empty());
    const auto one = Levels::frameLevels(std::vector<double>(16000, 0.1), 1000);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_DOUBLE_EQ(one[0], std::log(1 + 300 * 0.1));
    // Shorter than a sample: one level per sample.
    EXPECT_EQ(Levels::frameLevels(std::vector<double>(5, -0.5), 0).size(), 5u);
    EXPECT_EQ(Levels::frameLevels(std::vector<double>(3200, 0.0), 20), std::vector<double>(10, 0.0));
}

TEST(Levels, Runs) {
    using R = std::vector<std::pair<int, int>>;
    EXPECT_EQ(Levels::runs({1}), (R{{0, 1}}));
    // Each pair is a start and an exclusive end, and runs of zeros are listed as well as runs of
    // ones.
    EXPECT_EQ(Levels::runs({0, 0, 1, 1, 1, 0}), (R{{0, 2}, {2, 5}, {5, 6}}));
}

TEST(Levels, SpeechOnsets) {
    struct Case {
        const char* what;
        std::string pattern;
        std::vector<double> onsets;
    };
    // An onset is the loud run's first frame times 0.02 s: with the 3-frame burst dropped, speech
    // starts at frame 50 + 3 + 50 = 103, or 2.06 s. The first case has 49 frames, 0.98 s, and
    // gives nothing although its burst is long enough to count.
    const Case cases[] = {
        {"under a second of audio", quiet(20) + loud(9) + quiet(20), {}},
        {"silence", quiet(100), {}},
        {"a burst of 3 frames is dropped", quiet(50) + loud(3) + quiet(50) + loud(10) + quiet(10), {2.06}},
        {"a burst of 4 frames counts", quiet(50) + loud(4) + quiet(50) + loud(10) + quiet(10), {1.0, 2.08}},
        {"a pause of 8 frames is bridged", quiet(50) + loud(10) + quiet(8) + loud(10) + quiet(50), {1.0}},
        {"a pause of 9 frames is not", quiet(50) + loud(10) + quiet(9) + loud(10) + quiet(50), {1.0, 1.38}},
        {"a pause at the very start is never bridged", quiet(5) + loud(45) + quiet(50), {0.1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Levels::speechOnsets(frames20(c.pattern)), c.onsets) << c.what;
}

TEST(Levels, SnapToOnsets) {
    using Seg = EngineWindow::Segment;
    std::vector<Seg> moved{{10.0, 12.0, {}}};
    EXPECT_EQ(Levels::snapToOnsets(moved, {3.0, 10.8}, 1.0), 800);
    EXPECT_EQ(moved[0].startS, 10.8);

    // The onset is 1.1 s away, past the 1.0 s reach, so the segment must stay where it was.
    std::vector<Seg> tooFar{{10.0, 12.0, {}}};
    EXPECT_EQ(Levels::snapToOnsets(tooFar, {11.1}, 1.0), std::nullopt);
    EXPECT_EQ(tooFar[0].startS, 10.0);

    // The onset must come before the segment's end.
    std::vector<Seg> ended{{10.0, 10.5, {}}};
    EXPECT_EQ(Levels::snapToOnsets(ended, {10.8}, 1.0), std::nullopt);

    // The median of the moves, in whole milliseconds; a tie goes to the onset listed first.
    std::vector<Seg> three{{1.0, 5.0, {}}, {10.0, 15.0, {}}, {20.0, 25.0, {}}};
    // The moves are +200, -400 and +600 ms, so the signed median is 200.
    EXPECT_EQ(Levels::snapToOnsets(three, {1.2, 9.6, 20.6}, 1.0), 200);
    std::vector<Seg> tie{{5.0, 9.0, {}}};
    EXPECT_EQ(Levels::snapToOnsets(tie, {5.5, 4.5}, 1.0), 500);

    std::vector<Seg> none;
    EXPECT_EQ(Levels::snapToOnsets(none, {1.0}, 1.0), std::nullopt);
}
