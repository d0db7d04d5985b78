#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTabWidget>

#include "app/AppWorld.h"
#include "settings/SettingsControls.h"
#include "settings/SettingsView.h"

namespace qm::test {
namespace {

using settings::SettingsModel;
using settings::SettingsView;

std::unique_ptr<SettingsView> window(AppWorld& world, settings::SettingsParts parts = {}) {
    SettingsModel::Setup setup;
    setup.clock = &world.clock;
    setup.dataFolder = world.dir.filePath(QStringLiteral("data"));
    auto* model = new SettingsModel(nullptr, world.config(), world.library(), &world.engine(), setup);
    return std::make_unique<SettingsView>(model, std::move(parts));
}

TEST(SettingsView, OpensOnConnectionAndMeasuresOnceWhateverTheTabs) {
    AppWorld world;
    auto view = window(world);
    EXPECT_EQ(view->size(), QSize(540, 700));
    EXPECT_EQ(view->tabs()->currentIndex(), 0);
    const QStringList labels = {view->tabs()->tabText(0), view->tabs()->tabText(1), view->tabs()->tabText(2),
                                view->tabs()->tabText(3)};
    EXPECT_EQ(labels, QStringList({QStringLiteral("Connection"), QStringLiteral("Quality"), QStringLiteral("Activity"),
                                   QStringLiteral("About")}));
    EXPECT_EQ(view->model().usageRuns(), 0);
    view->show();
    EXPECT_EQ(view->model().usageRuns(), 1);
    view->tabs()->setCurrentIndex(1);
    EXPECT_EQ(view->model().selectedTab(), SettingsModel::Tab::sources);
    view->tabs()->setCurrentIndex(0);
    EXPECT_EQ(view->model().usageRuns(), 1);
    // A fresh installation: no card for this computer, and so no disk limit slider.
    ASSERT_TRUE(spinUntil([&] { return view->model().usage().has_value(); }));
    EXPECT_TRUE(view->connection().thisMac->isHidden());
}

TEST(SettingsView, ChangeMakesAFreshTokenFieldAndTypingAKeyShowsTheStatus) {
    AppWorld world;
    int made = 0;
    settings::SettingsParts parts;
    parts.tokenField = [&made](AppConfig& config) -> QWidget* {
        ++made;
        auto* edit = new QLineEdit(config.rdKey());
        QObject::connect(edit, &QLineEdit::textEdited, &config, &AppConfig::setRdKey);
        return edit;
    };
    auto view = window(world, parts);
    view->show();
    const auto& c = view->connection();
    EXPECT_EQ(made, 1);
    EXPECT_FALSE(c.rdEditor->isHidden());
    EXPECT_TRUE(c.done->isHidden());
    auto* edit = static_cast<QLineEdit*>(c.tokenField);
    edit->setText(QStringLiteral("K"));
    Q_EMIT edit->textEdited(QStringLiteral("K"));
    EXPECT_EQ(world.config().rdKey(), QStringLiteral("K"));
    EXPECT_FALSE(c.rdStatusRow->isHidden()); // status at once
    EXPECT_TRUE(c.rdEditor->isHidden());
    c.change->click();
    EXPECT_EQ(made, 2); // its check starts over
    EXPECT_FALSE(c.done->isHidden());
    c.done->click();
    EXPECT_FALSE(c.rdStatusRow->isHidden());
}

TEST(SettingsView, TheToggleRowsAnnounceTheirSettingAndFollowIt) {
    AppWorld world;
    auto view = window(world);
    const auto& q = view->quality();
    EXPECT_EQ(q.allowTS->control()->accessibleName(), QStringLiteral("Allow camera recordings"));
    world.config().setAllowTS(true);
    EXPECT_TRUE(q.allowTS->isOn());
    q.rerank->control()->click();
    EXPECT_EQ(world.config().rerankExisting(), q.rerank->isOn());
    q.slider->setValue(3);
    EXPECT_EQ(world.config().quality(), 3);
    EXPECT_FALSE(q.companionNote->isHidden());
}

} // namespace
} // namespace qm::test
