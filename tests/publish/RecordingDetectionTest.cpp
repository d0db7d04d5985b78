#include <gtest/gtest.h>

#include "core/LibraryTitle.h"
#include "publish/RecordingDetection.h"

namespace qm {
namespace {

// Cinema recordings and dubs are told from the release's file name alone.
TEST(RecordingDetection, RecordingsAndDubsByName) {
    const struct {
        const char* name; // nullptr: the title has no release name
        bool expected;
    } cases[] = {
        {"Film.2024.TS.1080p.RUS", true},                 // a recording, whatever the languages
        {"Moonfall.Station.2025.HDCAM.x264-NoGrp", true}, // a recording
        {"Film.2024.HDTC.x264-Grp", true},
        {"Film.2024.DVDSCR.x264-Grp", true},
        {"Film.2024.1080p.WEB-DL.x264-Grp", false}, // no language named: the original audio
        {"Film.2019.FRENCH.1080p.WEB-DL", true},    // French only
        {"Film.2019.FRENCH.ENGLISH.1080p", false},  // English among them
        {"Film.2019.MULTi.1080p", false},
        {"Film.2019.DUAL.1080p.BluRay", false},
        {"Film.2019.1080p.WEB-DL.Rus.Ukr-Grp", true},      // two foreign languages
        {"Тихий.Дон.2023.WEB-DL.1080p", true},             // Cyrillic, no language named
        {"Тихий.Дон.2023.WEB-DL.1080p.ENG", false},        // Cyrillic counts only without a language
        {"Film.2019.DUBBED.1080p.WEB-DL.x264-Grp", false}, // dubbed, but into which language is unsaid
        {nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(no release name)");
        LibraryTitle title;
        title.name = QStringLiteral("Film (2019) {imdb-tt0100001}.mkv");
        if (c.name) title.rdFilename = QString::fromUtf8(c.name);
        EXPECT_EQ(isRecordingOrDub(title), c.expected);
    }
}

} // namespace
} // namespace qm
