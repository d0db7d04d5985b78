#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTabWidget>

#include "SettingsServices.h"
#include "app/AppWorld.h"
#include "settings/SettingsControls.h"
#include "settings/SettingsView.h"
#include "ui/ShownAsItIs.h"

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

// The key is stored once its check has found something: an account, or no answer from Real-Debrid. A
// key being typed, or one Real-Debrid did not take, leaves the stored key (and the field) as they are.
TEST(SettingsView, AKeyIsStoredOnlyOnceItsCheckFoundItAndChangeMakesAFreshField) {
    SettingsServices services;
    AppWorld& world = services.world;
    int made = 0;
    settings::SettingsParts parts;
    // A field whose check, on Return, finds an account for "GOOD", no answer for "OFFLINE", nothing else.
    parts.tokenField = [&made](const QString& key,
                               std::function<void(const QString&, const AuthCoordinator::RealDebridKeyCheck&)> checked)
        -> QWidget* {
        ++made;
        auto* edit = new QLineEdit(key);
        QObject::connect(edit, &QLineEdit::returnPressed, edit, [edit, checked] {
            AuthCoordinator::RealDebridKeyCheck found;
            if (edit->text().trimmed() == QStringLiteral("GOOD"))
                found.account = RDUserInfo{QStringLiteral("premium"), 1, QStringLiteral("2030-01-01T00:00:00Z")};
            if (edit->text() == QStringLiteral("OFFLINE")) found.unreachableHost = QStringLiteral("api.real-debrid.com");
            checked(edit->text(), found);
        });
        return edit;
    };
    auto view = window(world, parts);
    view->show();
    const auto& c = view->connection();
    EXPECT_EQ(made, 1);
    EXPECT_FALSE(c.rdEditor->isHidden());
    EXPECT_TRUE(c.done->isHidden());
    auto* edit = static_cast<QLineEdit*>(c.tokenField);
    QTest::keyClicks(edit, QStringLiteral("WRONG"));
    EXPECT_TRUE(world.config().rdKey().isEmpty()); // typed, not yet complete
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_TRUE(world.config().rdKey().isEmpty()); // not taken: not stored, the field stays
    EXPECT_FALSE(c.rdEditor->isHidden());
    edit->setText(QStringLiteral(" GOOD\n"));
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(world.config().rdKey(), QStringLiteral("GOOD"));
    EXPECT_FALSE(c.rdStatusRow->isHidden()); // the account's status
    EXPECT_TRUE(c.rdEditor->isHidden());

    c.change->click();
    EXPECT_EQ(made, 2); // its check starts over
    EXPECT_FALSE(c.done->isHidden());
    edit = static_cast<QLineEdit*>(c.tokenField);
    edit->setText(QStringLiteral("WRONG"));
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(world.config().rdKey(), QStringLiteral("GOOD")); // the stored key stays
    edit->setText(QStringLiteral("OFFLINE"));
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(world.config().rdKey(), QStringLiteral("OFFLINE")); // kept unverified; the card says so
    c.done->click();
    EXPECT_FALSE(c.rdStatusRow->isHidden());
}

// "Send Feedback…" with no mail program: the tab shows the address, which "Copy Address" copies.
TEST(SettingsView, FeedbackWithoutAMailProgramShowsTheAddressToCopy) {
    AppWorld world;
    SettingsModel::Setup setup;
    setup.openURL = [](const QUrl&) { return false; };
    auto view = std::make_unique<SettingsView>(
        new SettingsModel(nullptr, world.config(), world.library(), &world.engine(), setup), settings::SettingsParts());
    const auto& a = view->about();
    EXPECT_TRUE(a.noMail->isHidden());
    a.feedback->click();
    EXPECT_FALSE(a.noMail->isHidden());
    EXPECT_EQ(a.address->text(), QStringLiteral("support@quillmoor.app"));
    EXPECT_TRUE(a.address->textInteractionFlags() & Qt::TextSelectableByMouse);
    a.copyAddress->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("support@quillmoor.app"));
}

// The account's and the server's names come from Plex: shown as they are, never read as markup.
TEST(SettingsView, ThePlexCardShowsTheAccountsNamesAsTheyAre) {
    AppWorld world([](AppConfig& config, LibraryStore&, CatalogStore&) {
        AppWorld::signIn(config, true);
        config.setPlexUsername(QStringLiteral("<b>ada</b>"));
        config.setPlexServerName(QStringLiteral("<i>Den</i>"));
    });
    auto view = window(world);
    view->show();
    expectShownAsItIs(*view, QStringLiteral("<b>ada</b>"));
    expectShownAsItIs(*view, QStringLiteral("<i>Den</i>"));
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
