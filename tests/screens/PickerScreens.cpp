// The stream picker sheet: loaded with a grid, the "Other" list and a hover card; and a failed load.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include "core/AppConfig.h"
#include "pickers/SourceHoverCard.h"
#include "pickers/StreamPickerSheet.h"
#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"
#include "release/ReleaseNameReader.h"
#include "release/ReleaseParser.h"
#include "screens/ScreenShot.h"
#include "ui/ImageLoader.h"

namespace qm::test {
namespace {

using pickers::StreamPickerModel;
using pickers::StreamPickerSheet;

// Only these five fields are set: resolution, source and codec appear nowhere but in the name. The
// name also ends the URL, so candidates with different names get different URLs.
StreamCandidate candidate(const char* name, const char* size, bool cached, int seeders) {
    StreamCandidate c;
    c.filename = QString::fromLatin1(name);
    c.url = QStringLiteral("https://cdn.example/") + c.filename;
    c.size = QString::fromLatin1(size);
    c.isCached = cached;
    c.seeders = seeders;
    return c;
}

// The members' order matters. The folder comes first because the stores' paths are made from it,
// and the sheet comes last, so it is destroyed before the config and clock whose addresses it was
// given.
struct PickerScreen {
    QTemporaryDir dir;
    SecretStore secrets{nullptr, dir.filePath(QStringLiteral("secrets.json"))};
    AppConfig config{std::make_shared<DefaultsStore>(dir.filePath(QStringLiteral("settings.json"))), secrets};
    VirtualClock clock;
    std::unique_ptr<StreamPickerSheet> sheet;

    PickerScreen() {
        // The poster lives on a public service: its placeholder shows, and nothing leaves the machine.
        ui::ImageLoader::shared().setRequestFactory([](const QUrl&) { return std::optional<HttpRequest>(); });
        StreamPickerModel::Inputs inputs;
        inputs.imdbId = QStringLiteral("tt7100001");
        inputs.movieTitle = QStringLiteral("Harbour Lights");
        inputs.movieYear = QStringLiteral("2021");
        StreamPickerModel::Services services;
        services.config = &config;
        // Time on this clock moves only when a test advances it.
        services.resolve.clock = &clock;
        // Kept in the temporary folder, so no test starts with choices left by another.
        services.defaults = std::make_shared<DefaultsStore>(dir.filePath(QStringLiteral("picker.json")));
        sheet = std::make_unique<StreamPickerSheet>(inputs, services, nullptr);
    }
    // The image loader is shared by the whole process, so the factory is taken out again;
    // otherwise later tests would keep getting no request for their pictures.
    ~PickerScreen() { ui::ImageLoader::shared().setRequestFactory(nullptr); }
    // Fills the sheet without a load: the sources go through the real processor, and its result is
    // handed to the model. Those in more come ahead of the eleven fixed ones.
    void loaded(std::vector<StreamCandidate> more = {}) {
        StremioResolver::Resolution resolution;
        resolution.runtimeMinutes = 127;
        resolution.streams = std::move(more);
        for (const auto& c : {candidate("Harbour.Lights.2021.2160p.UHD.BluRay.REMUX.HDR.HEVC.TrueHD.Atmos-FRAMESTOR", "58.3 GB", true, 212),
                              candidate("Harbour.Lights.2021.2160p.WEB-DL.DV.HDR.DDP5.1.H.265-FLUX", "16.2 GB", true, 1480),
                              candidate("Harbour.Lights.2021.2160p.WEB-DL.x265.10bit.HDR-PSA", "6.1 GB", false, 35),
                              candidate("Harbour.Lights.2021.1080p.BluRay.x264.DTS-HD.MA-NOVA", "14.9 GB", true, 640),
                              candidate("Harbour.Lights.2021.1080p.WEB-DL.DDP5.1.H.264-CMRG", "6.4 GB", true, 2210),
                              candidate("Harbour.Lights.2021.1080p.WEB-DL.DDP5.1.H.264-EVO", "6.3 GB", true, 14),
                              candidate("Harbour.Lights.2021.1080p.WEBRip.x265-RARBG", "2.1 GB", true, 9800),
                              candidate("Harbour.Lights.2021.720p.WEB-DL.DDP5.1.H.264-LUMA", "3.4 GB", true, 120),
                              candidate("Harbour.Lights.2021.720p.BluRay.x264-YTS", "1.1 GB", true, 15500),
                              candidate("Harbour.Lights.2021.Extended.1080p.BluRay.x264.ITA.FRE-MIRCrew", "11.2 GB", true, 60),
                              candidate("Harbour.Lights.2021.WEB-DL", "4.0 GB", true, 3)})
            resolution.streams.push_back(c);
        StreamPickerProcessor::Inputs in;
        for (const auto& c : resolution.streams)
            in.candidates << c;
        in.preference = StreamPreference{std::nullopt, {QStringLiteral("1080p"), QStringLiteral("4K"), QStringLiteral("720p")}, true, true};
        // The same runtime as in the resolution above. At 127 minutes the largest file, 58.3 GB,
        // averages about 61 Mbit/s, well under the link's 120.
        in.runtimeMinutes = 127;
        in.linkMbps = 120;
        in.favouriteCell = std::pair(QStringLiteral("1080p"), 1);
        auto result = StreamPickerProcessor::process(in);
        // The processor may pick nothing; the model is then given an empty id.
        const auto pick = result.pick ? std::optional(result.pick->id()) : std::nullopt;
        sheet->model().present(resolution, result, pick);
    }
};

TEST(PickerScreens, StreamPicker) {
    installReleaseNameReader();
    PickerScreen screen;
    screen.loaded();
    screens::capture(*screen.sheet, QStringLiteral("stream-picker"));
}

TEST(PickerScreens, StreamPickerHoverCard) {
    PickerScreen screen;
    screen.loaded();
    auto& model = screen.sheet->model();
    // Needs a pick, which the fixed list has to yield.
    const auto id = model.result().pick->id();
    model.hover().setPointer({260, 120});
    model.hover().hover(id);
    QCoreApplication::processEvents();
    // Events run first, so that a wait begun by the hover is already on the clock when it jumps,
    // and again afterwards, so that whatever the jump woke is done before the picture.
    screen.clock.advance(Millis(400));
    QCoreApplication::processEvents();
    screens::capture(*screen.sheet, QStringLiteral("stream-picker-hover"));
}

// A 1080p cell of fourteen sources, opened: taller than the sheet. The arrow keys walk down the cell and
// on to the 720p row, which scrolls into view.
TEST(PickerScreens, StreamPickerScrolledByTheKeys) {
    PickerScreen screen;
    std::vector<StreamCandidate> more;
    for (int i = 0; i < 12; ++i) {
        // Named arrays, because candidate() takes bare pointers that must stay valid through the
        // call. For i = 3 the source is G3 with 4.3 GB and 211 seeders. These twelve join CMRG and
        // EVO from the fixed list to make the fourteen.
        const QByteArray name = QStringLiteral("Harbour.Lights.2021.1080p.WEB-DL.DDP5.1.H.264-G%1").arg(i).toLatin1();
        const QByteArray size = QStringLiteral("%1 GB").arg(4.0 + i * 0.1, 0, 'f', 1).toLatin1();
        more.push_back(candidate(name.constData(), size.constData(), true, 100 + 37 * i));
    }
    screen.loaded(std::move(more));
    auto& model = screen.sheet->model();
    const auto& rows = model.result().rows;
    // Guards rows[1] below and leaves a row under it for the Down key to reach.
    ASSERT_GE(rows.size(), 3);
    model.expand(StreamPickerModel::cellKey(rows[1], 1));
    // Not idle: an explicit resize makes Qt keep this size on show() instead of adjusting the
    // sheet to its contents.
    screen.sheet->resize(screen.sheet->size());
    screen.sheet->show();
    QCoreApplication::processEvents();
    model.clickSource(model.cellChoices(rows[1], 1).listed.first().id());
    // The click chose the first source, so one press fewer than the number listed ends on the
    // last: thirteen for fourteen. Down then leaves the cell.
    for (qsizetype i = 1; i < model.cellChoices(rows[1], 1).listed.size(); ++i)
        QTest::keyClick(screen.sheet->grid(), Qt::Key_Right);
    QTest::keyClick(screen.sheet->grid(), Qt::Key_Down);
    QCoreApplication::processEvents();
    screens::capture(*screen.sheet, QStringLiteral("stream-picker-keys"));
}

// Uses the model's own load instead of loaded(); the secrets file is in a fresh folder, so no key
// is found.
TEST(PickerScreens, StreamPickerFailed) {
    PickerScreen screen;
    screen.sheet->model().start(); // no Real-Debrid key: the load fails at once
    QCoreApplication::processEvents();
    screens::capture(*screen.sheet, QStringLiteral("stream-picker-failed"));
}

} // namespace
} // namespace qm::test
