// The program's own views behind the root view's slots and the walls' services: each slot opens the view
// its folder made, not a stand-in.
#include <gtest/gtest.h>

#include <QPushButton>

#include "app/AppWorld.h"
#include "app/PosterActions.h"
#include "app/ProgramViews.h"
#include "app/RootView.h"
#include "settings/AddSubtitlesSheet.h"
#include "ui/SheetHost.h"

namespace qm::test {
namespace {

TEST(ProgramViews, AddSubtitlesOpensTheSheetOverTheSharedJobAndItsCloseEmptiesTheSlot) {
    AppWorld world;
    QWidget window;
    window.resize(900, 600);
    auto* root = new app::RootView(*world.services, app::programSheets(), nullptr, &window);
    window.show();
    PosterActions& hub = world.services->posterActions();

    hub.setSubtitleTarget(libraryTitle("Harbour Lights (2021) {imdb-tt0000007}.mkv"));
    auto* sheet = qobject_cast<settings::AddSubtitlesSheet*>(root->subtitlesSheet().host().content());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->model().displayTitle(), QStringLiteral("Harbour Lights"));
    EXPECT_EQ(sheet->closeButton()->text(), QStringLiteral("Cancel"));
    sheet->closeButton()->click();
    EXPECT_FALSE(hub.subtitleTarget());
    EXPECT_FALSE(root->subtitlesSheet().host().isPresented());
}

} // namespace
} // namespace qm::test
