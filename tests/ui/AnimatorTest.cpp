#include <gtest/gtest.h>

#include <QSignalSpy>

#include "ui/Accessibility.h"
#include "ui/Animator.h"
#include "ui/ManualFrames.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;

// The path of one move: every value it took, frame by frame.
std::vector<double> follow(Animator& animator, test::ManualFrames& frames, Millis duration) {
    std::vector<double> path;
    QObject::connect(&animator, &Animator::valueChanged, &animator, [&path](double v) { path.push_back(v); });
    frames.run(duration);
    QObject::disconnect(&animator, &Animator::valueChanged, &animator, nullptr);
    return path;
}

TEST(Animator, ASpringSettlesOnItsTargetAndOnlyAnUnderdampedOneOvershoots) {
    test::ManualFrames frames;
    struct Case {
        Spring spring;
        bool overshoots;
    };
    for (const Case& c : {Case{Spring{0.26, 1.0}, false}, Case{Spring{0.22, 0.4}, true}}) {
        Animator animator(0);
        animator.animateTo(1.0, c.spring);
        const std::vector<double> path = follow(animator, frames, 2000ms);
        ASSERT_FALSE(path.empty());
        const double highest = *std::max_element(path.begin(), path.end());
        EXPECT_EQ(highest > 1.0005, c.overshoots) << c.spring.dampingFraction;
        // At rest exactly on the target, and the ticker is let go.
        EXPECT_EQ(animator.value(), 1.0);
        EXPECT_FALSE(animator.isAnimating());
        // A critically damped spring with a 0.26 s response is most of the way there within its response.
        if (!c.overshoots) {
            EXPECT_GT(path[std::size_t(260 / 16)], 0.8);
        }
    }
    EXPECT_EQ(frames.ticker.holders(), 0);
}

TEST(Animator, ATimedMoveEasesInAndOutAndEndsOnTime) {
    test::ManualFrames frames;
    Animator animator(0);
    animator.animateTo(100, Timed{700ms});
    frames.run(112ms);
    const double early = animator.value();
    frames.run(238ms); // halfway
    EXPECT_NEAR(animator.value(), 50, 1.0);
    EXPECT_LT(early, 100.0 * 112 / 700); // slower than linear at the start
    frames.run(350ms);
    EXPECT_EQ(animator.value(), 100);
    EXPECT_FALSE(animator.isAnimating());
}

TEST(Animator, ADelayedRetargetTurnsSmoothlyOnceItsTimeComes) {
    test::ManualFrames frames;
    Animator animator(0);
    // The jobs icon's bump: up on a bouncy spring, and back down on a softer one 0.14 s later.
    animator.animateTo(1.0, Spring{0.22, 0.4});
    animator.animateTo(0.0, Spring{0.55, 0.65}, 140ms);
    const std::vector<double> path = follow(animator, frames, 2000ms);
    ASSERT_GT(path.size(), 10u);
    // Still heading up until the delay is over…
    EXPECT_GT(path[7], 0.5);
    // …then back to rest without a jump from one frame to the next.
    for (std::size_t i = 1; i < path.size(); ++i)
        EXPECT_LT(std::abs(path[i] - path[i - 1]), 0.3) << i;
    EXPECT_EQ(animator.value(), 0.0);
    EXPECT_EQ(animator.target(), 0.0);
}

TEST(Animator, LessMotionMakesEveryMoveAJump) {
    test::ManualFrames frames;
    Accessibility::setReduceMotion(true);
    Animator animator(0);
    QSignalSpy changes(&animator, &Animator::valueChanged);
    animator.animateTo(1.0, Spring{});
    animator.animateTo(2.0, Timed{500ms}, 100ms);
    Accessibility::setReduceMotion(false);
    EXPECT_EQ(animator.value(), 2.0);
    EXPECT_EQ(changes.count(), 2);
    EXPECT_FALSE(animator.isAnimating());
    EXPECT_EQ(frames.ticker.holders(), 0);
}

} // namespace
} // namespace qm::ui
