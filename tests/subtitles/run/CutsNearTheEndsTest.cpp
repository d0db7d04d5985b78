// Whole jobs on files of other cuts that differ from the film only just after its opening lines or just
// before its closing ones, swept over the film's length, the lines kept and the length cut, beside the
// right file of each film.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

#include "JobFiles.h"

namespace qm::test {
namespace {

constexpr int kFilms[] = {10, 28, 45}; // minutes
// Cut lengths across 10 s to 5 minutes; each row of a film takes two of them, in turn.
constexpr int kCutsS[] = {10, 45, 90, 150, 240, 300};
constexpr int kLinesKept = 8;
// The longest cut of a film that leaves its file the lines a job judges a file on: a file of fewer cues
// than the shape gate's least (50) is refused unheard, and the ten-minute film speaks too few lines for a
// longer cut to leave that many.
int longestCutS(int minutes) {
    return minutes < 15 ? 150 : 300;
}

struct Cut {
    int minutes = 0;
    bool opening = true; // the lines kept are the film's first ones, else its last ones
    int kept = 0;
    int seconds = 0;
};

void PrintTo(const Cut& cut, std::ostream* out) {
    *out << cut.minutes << " min, " << (cut.opening ? "after the first " : "before the last ") << cut.kept
         << " line(s), " << cut.seconds << " s";
}

std::vector<Cut> cuts() {
    std::vector<Cut> out;
    constexpr int lengths = int(std::size(kCutsS));
    for (size_t f = 0; f < std::size(kFilms); ++f)
        for (const bool opening : {true, false})
            for (int kept = 1; kept <= kLinesKept; ++kept)
                for (const int turn : {0, lengths / 2})
                    out.push_back(
                        {kFilms[f], opening, kept,
                         std::min(kCutsS[(kept - 1 + int(f) + turn) % lengths], longestCutS(kFilms[f]))});
    return out;
}

std::string cutName(const ::testing::TestParamInfo<Cut>& info) {
    const Cut& c = info.param;
    return "Film" + std::to_string(c.minutes) + (c.opening ? "_After" : "_Before") + std::to_string(c.kept) +
           "Lines_" + std::to_string(c.seconds) + "s";
}

// The windows heard of each film, kept across the rows of the program: a row's job finds in its window
// cache what earlier rows heard, as a later job on the same machine does (the ends' windows, never cached,
// are heard afresh). The film's speech is the same whichever file is judged.
class Sweep : public JobWorld {
  public:
    explicit Sweep(int filmMinutes) : JobWorld(filmMinutes), minutes(filmMinutes) {}

    // The job on the film, its files offered.
    void runJobReusingWindows() {
        const QDir kept = keptWindows(minutes);
        const QDir cache(dir.filePath(QStringLiteral("subtitle-cache")));
        copyWindows(kept, cache);
        run->setMerged(false);
        run->setLang2(QStringLiteral("vi"));
        runJob();
        copyWindows(cache, kept);
    }

  private:
    static QDir keptWindows(int ofMinutes) {
        static QTemporaryDir root;
        const QString name = QString::number(ofMinutes);
        QDir(root.path()).mkpath(name);
        return QDir(root.filePath(name));
    }
    static void copyWindows(const QDir& from, const QDir& to) {
        to.mkpath(QStringLiteral("."));
        for (const QString& name : from.entryList({QStringLiteral("win_*.json")}, QDir::Files))
            if (!to.exists(name)) QFile::copy(from.filePath(name), to.filePath(name));
    }

    const int minutes;
};

class CutsNearTheEnds : public Sweep, public ::testing::WithParamInterface<Cut> {
  public:
    CutsNearTheEnds() : Sweep(GetParam().minutes) {}
};

// A file of another cut, heard and judged, is never timed as settled, nor remembered as the film's,
// whether it ships (its timing unsettled) or not.
TEST_P(CutsNearTheEnds, NeverShipSettledNorAreRemembered) {
    const Cut& c = GetParam();
    if (c.opening)
        offerOpeningCut(*this, c.kept, c.seconds);
    else
        offerClosingCut(*this, c.kept, c.seconds);
    runJobReusingWindows();
    ASSERT_TRUE(judgedTheFile(*this, kCutRelease));
    const QString lines = run->lines().join(u'\n');
    EXPECT_FALSE(run->timingSettled()) << lines.toStdString();
    noWinnerRemembered(*this);
}

INSTANTIATE_TEST_SUITE_P(Sweep, CutsNearTheEnds, ::testing::ValuesIn(cuts()), cutName);

class RightFile : public Sweep, public ::testing::WithParamInterface<int> {
  public:
    RightFile() : Sweep(GetParam()) {}
};

// The right file of each film ships settled, every cue within the bound its timing states.
TEST_P(RightFile, ShipsSettled) {
    offerRight(*this);
    runJobReusingWindows();
    shippedRight(*this, 0.08);
    EXPECT_TRUE(run->timingSettled()) << run->lines().join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Sweep, RightFile, ::testing::ValuesIn(kFilms),
                         [](const ::testing::TestParamInfo<int>& film) {
                             return "Film" + std::to_string(film.param);
                         });

} // namespace
} // namespace qm::test
