#include <gtest/gtest.h>

#include <vector>

#include "walls/MosaicUploadScheduler.h"

namespace qm {
namespace {

using Job = MosaicUploadScheduler::Job;

// Runs frames until the queue is empty, applying each plan as the engine does; `ready(frame, job)` says
// whether a job not begun has its texture in that frame. Returns the bytes written per frame and the
// order in which jobs finished (by their index in `jobs`).
struct Drained {
    std::vector<qint64> bytesPerFrame;
    std::vector<std::size_t> finished;
};

Drained drain(const MosaicUploadScheduler& scheduler, std::vector<Job> jobs,
          const std::function<bool(int, std::size_t)>& ready = {}) {
    Drained run;
    std::vector<std::size_t> ids(jobs.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        ids[i] = i;
    for (int frame = 0; !jobs.empty() && frame < 1000; ++frame) {
        qint64 bytes = 0;
        const auto slices = scheduler.plan(jobs, [&](std::size_t i) { return !ready || ready(frame, ids[i]); });
        for (const MosaicUploadScheduler::Slice& s : slices) {
            Job& job = jobs[s.job];
            EXPECT_EQ(s.firstRow, job.rowsDone) << "rows written out of order";
            job.rowsDone += s.rows;
            EXPECT_EQ(s.finishes, job.rowsDone == job.rows);
            bytes += s.rows * job.rowBytes;
        }
        run.bytesPerFrame.push_back(bytes);
        while (!jobs.empty() && jobs.front().rowsDone == jobs.front().rows) {
            run.finished.push_back(ids.front());
            jobs.erase(jobs.begin());
            ids.erase(ids.begin());
        }
    }
    EXPECT_TRUE(jobs.empty()) << "an upload never landed";
    return run;
}

TEST(MosaicUploadSchedulerTest, AFrameWritesAtMostItsShareInWholeRowsAndEveryUploadLandsInOrder) {
    const MosaicUploadScheduler scheduler(1000);
    // 2,500 bytes over three frames, then a small one, then one whose single row is wider than the share.
    const Drained run = drain(scheduler, {{100, 25}, {100, 3}, {2000, 2}, {100, 1}});
    EXPECT_EQ(run.finished, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(run.bytesPerFrame, (std::vector<qint64>{1000, 1000, 800, 2000, 2000, 100}));
}

TEST(MosaicUploadSchedulerTest, AnUploadWithoutItsTextureWaitsAndHoldsBackTheOnesBehindIt) {
    const MosaicUploadScheduler scheduler(1000);
    // The second upload's texture comes in frame 3; the first, begun, goes on meanwhile.
    const Drained run = drain(scheduler, {{100, 15}, {100, 2}, {100, 2}},
                          [](int frame, std::size_t job) { return job != 1 || frame >= 3; });
    EXPECT_EQ(run.finished, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(run.bytesPerFrame, (std::vector<qint64>{1000, 500, 0, 400}));
}

TEST(MosaicUploadSchedulerTest, AJobBegunInAFrameBeforeGoesOnWithoutAskingForATexture) {
    const MosaicUploadScheduler scheduler(1000);
    const std::vector<Job> queue{{100, 20, 15}};
    const auto slices = scheduler.plan(queue, [](std::size_t) { return false; });
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].firstRow, 15);
    EXPECT_EQ(slices[0].rows, 5);
    EXPECT_TRUE(slices[0].finishes);
}

} // namespace
} // namespace qm
