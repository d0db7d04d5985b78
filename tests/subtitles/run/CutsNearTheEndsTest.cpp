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

// How the file differs from the film's spoken lines besides its cut, or how the listener hears it: lines
// nobody speaks at its ends (a caption and a credit), the file in French, or the listener running the
// film's end line (the first, or the last) into its neighbour's segment.
enum class Form { Plain, Noted, French, Merged };
constexpr Form kForms[] = {Form::Noted, Form::French, Form::Merged};
constexpr int kFormsFilm = 10; // minutes: the forms are swept on the shortest film

std::string formName(Form form) {
    switch (form) {
    case Form::Plain:
        return "";
    case Form::Noted:
        return "Noted";
    case Form::French:
        return "French";
    case Form::Merged:
        return "Merged";
    }
    return "";
}

struct Cut {
    int minutes = 0;
    bool opening = true; // the lines kept are the film's first ones, else its last ones
    int kept = 0;
    int seconds = 0;
    Form form = Form::Plain;
};

void PrintTo(const Cut& cut, std::ostream* out) {
    *out << cut.minutes << " min, " << (cut.opening ? "after the first " : "before the last ") << cut.kept
         << " line(s), " << cut.seconds << " s" << (cut.form == Form::Plain ? "" : ", ")
         << formName(cut.form);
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
    // Each form once for each count of lines kept, its cut length in turn.
    for (const Form form : kForms)
        for (const bool opening : {true, false})
            for (int kept = 1; kept <= kLinesKept; ++kept)
                out.push_back({kFormsFilm, opening, kept,
                               std::min(kCutsS[(kept - 1 + int(form)) % lengths], longestCutS(kFormsFilm)),
                               form});
    return out;
}

std::string cutName(const ::testing::TestParamInfo<Cut>& info) {
    const Cut& c = info.param;
    return "Film" + std::to_string(c.minutes) + formName(c.form) + (c.opening ? "_After" : "_Before") +
           std::to_string(c.kept) + "Lines_" + std::to_string(c.seconds) + "s";
}

// The file's form as offered.
FileForm fileForm(Form form) {
    if (form == Form::Noted) return {.caption = true, .credits = 1};
    if (form == Form::French) return {.french = true};
    return {};
}

// The windows heard of each film, kept across the rows of the program: a row's job finds in its window
// cache what earlier rows heard, as a later job on the same machine does (the ends' windows, never cached,
// are heard afresh). The film's speech is the same whichever file is judged.
class Sweep : public JobWorld {
  public:
    // mergedLast: the listener of the merged form runs the last line into its neighbour's, else the first.
    explicit Sweep(int filmMinutes, Form form = Form::Plain, bool mergedLast = false)
        : JobWorld(filmMinutes), windowsKey(QString::number(filmMinutes)) {
        // A French file is looked for as the user's first language.
        if (form == Form::French) run->setLang1(QStringLiteral("fr"));
        if (form == Form::Merged) {
            hearsEndLineMerged(*this, mergedLast);
            windowsKey += mergedLast ? QStringLiteral("-merged-last") : QStringLiteral("-merged-first");
        }
    }

    // The job on the film, its files offered.
    void runJobReusingWindows() {
        const QDir kept = keptWindows(windowsKey);
        const QDir cache(dir.filePath(QStringLiteral("subtitle-cache")));
        copyWindows(kept, cache);
        run->setMerged(false);
        run->setLang2(QStringLiteral("vi"));
        runJob();
        copyWindows(cache, kept);
    }

  private:
    // The windows heard of a film, by name: a listener that runs an end line into its neighbour's segment
    // hears them otherwise.
    static QDir keptWindows(const QString& name) {
        static QTemporaryDir root;
        QDir(root.path()).mkpath(name);
        return QDir(root.filePath(name));
    }
    static void copyWindows(const QDir& from, const QDir& to) {
        to.mkpath(QStringLiteral("."));
        for (const QString& name : from.entryList({QStringLiteral("win_*.json")}, QDir::Files))
            if (!to.exists(name)) QFile::copy(from.filePath(name), to.filePath(name));
    }

    QString windowsKey; // which windows of which film, as this listener hears them
};

class CutsNearTheEnds : public Sweep, public ::testing::WithParamInterface<Cut> {
  public:
    CutsNearTheEnds() : Sweep(GetParam().minutes, GetParam().form, !GetParam().opening) {}
};

// A file of another cut, heard and judged, is never timed as settled, nor remembered as the film's,
// whether it ships (its timing unsettled) or not.
TEST_P(CutsNearTheEnds, NeverShipSettledNorAreRemembered) {
    const Cut& c = GetParam();
    if (c.opening)
        offerOpeningCut(*this, c.kept, c.seconds, 101, fileForm(c.form));
    else
        offerClosingCut(*this, c.kept, c.seconds, 101, fileForm(c.form));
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

// The right file in each form, on the film its cuts are swept on, ships settled and is remembered.
class RightFileInForm : public Sweep, public ::testing::WithParamInterface<std::pair<Form, bool>> {
  public:
    RightFileInForm() : Sweep(kFormsFilm, GetParam().first, GetParam().second) {}
};

TEST_P(RightFileInForm, ShipsSettled) {
    offerRight(*this, 101, fileForm(GetParam().first));
    runJobReusingWindows();
    ASSERT_EQ(run->outcome(), QStringLiteral("ok")) << run->lines().join(u'\n').toStdString();
    EXPECT_EQ(run->winnerRelease(), kRightRelease);
    EXPECT_TRUE(run->timingSettled()) << run->lines().join(u'\n').toStdString();
    EXPECT_TRUE(logged(QStringLiteral("verdict cached")));
    boundKept(*this);
}

INSTANTIATE_TEST_SUITE_P(Sweep, RightFileInForm,
                         ::testing::Values(std::pair{Form::Noted, false}, std::pair{Form::French, false},
                                           std::pair{Form::Merged, false}, std::pair{Form::Merged, true}),
                         [](const ::testing::TestParamInfo<std::pair<Form, bool>>& p) {
                             return "Film" + std::to_string(kFormsFilm) + formName(p.param.first) +
                                    (p.param.first == Form::Merged ? (p.param.second ? "Last" : "First")
                                                                   : "");
                         });

} // namespace
} // namespace qm::test
