// A person's road through the program's window: the real main window on the real services, the real
// engines and mounted folders, against fakes of every outside service (the headless run's world), driven
// with QTest as a person drives it, a screenshot of each step in <build>/e2e_ui. The steps run in order
// on one world; a step that fails fails the later ones unrun. Only a machine without what the world needs
// (a display, FUSE, ffmpeg, the test data) skips them, and only where the run does not count (CI unset).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "E2EWorld.h"
#include "subtitles/judge/SpeechWorld.h"
#include "subtitles/run/FeatureFilm.h"
#include "support/FakeOpenSubtitles.h"
#include "app/ArtworkRequests.h"
#include "app/FirstPaint.h"
#include "session/ConnectGate.h"
#include "app/MainWindow.h"
#include "app/ProgramViews.h"
#include "session/QuillmoorViewModel.h"
#include "app/Startup.h"
#include "browse/MosaicGPUBridge.h"
#include "browse/PlaygroundPlexPill.h"
#include "browse/PlaygroundView.h"
#include "catalog/CatalogStore.h"
#include "core/ActivityLog.h"
#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "engine/EngineProcess.h"
#include "pickers/SourceCell.h"
#include "pickers/StreamPickerSheet.h"
#include "settings/AddSubtitlesSheet.h"
#include "platform/Mount.h"
#include "platform/desktop/UrlOpener.h"
#include "playground/PlaygroundLanes.h"
#include "shell/JobsButton.h"
#include "shell/MainShellView.h"
#include "shell/RDTokenField.h"
#include "subtitles/run/SubtitleRun.h"
#include "ui/Accessibility.h"
#include "ui/PlexVerbPill.h"
#include "ui/SegmentedControl.h"
#include "ui/SheetHost.h"
#include "walls/CollectionsWallBridge.h"
#include "walls/CollectionsWallChrome.h"
#include "walls/CollectionsWallChromeModel.h"
#include "walls/CollectionsWallView.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// The browser: the person signs in on the Plex page and allows the program, so every PIN asked for so
// far is approved.
class ApprovingBrowser final : public UrlOpener {
  public:
    explicit ApprovingBrowser(FakePlexAccount& account) : account_(account) {}
    QList<QUrl> opened;

  protected:
    bool launch(const QUrl& url) override {
        opened << url;
        for (const FakePlexAccount::Pin& pin : account_.pins())
            account_.approve(pin.id);
        return true;
    }

  private:
    FakePlexAccount& account_;
};

// What the Movies wall reads of the catalogs: the world's films in every genre's lane of the top
// catalog, each with a poster on the media host.
void describeTheMoviesWall(E2EWorld& world) {
    QJsonArray films;
    int n = 0;
    for (const Title& t : world.catalogFilms + world.watchlistFilms) {
        QImage poster(80, 120, QImage::Format_RGB32);
        poster.fill(QColor::fromHsv((n++ * 67) % 360, 120, 170));
        QPainter(&poster).drawText(poster.rect().adjusted(4, 4, -4, -4), Qt::TextWordWrap, t.name);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        poster.save(&buffer, "PNG");
        const QString path = QStringLiteral("/poster/%1.png").arg(t.imdbId);
        world.media.server().on("GET", path).file(png, "image/png");
        films.append(QJsonObject{{QStringLiteral("id"), t.imdbId},
                                 {QStringLiteral("type"), QStringLiteral("movie")},
                                 {QStringLiteral("name"), t.name},
                                 {QStringLiteral("releaseInfo"), t.year},
                                 {QStringLiteral("poster"), world.media.server().url(path).toString()},
                                 {QStringLiteral("genres"), QJsonArray{QStringLiteral("Drama")}}});
    }
    for (const QString& genre : playground::genreTable())
        world.cinemeta.setCatalog(QStringLiteral("movie"), QStringLiteral("top"), films, genre);
}

// The subtitle job's outside services: OpenSubtitles with one English file of the spoken film, the
// subtitles addon (which knows none), the relay and, behind it, the speech-to-text and chat services. The
// listener hears the spoken film's lines in each uploaded window; the model names the audio English, pairs
// each heard segment with the cue of the same text and translates a line by marking each of its words.
struct SubtitleServices {
    SubtitleServices(Clock& clock, const QUrl& cinemeta, const Title& film)
        : speech(clock), os(&clock), addon(&clock) {
        speech.relay.openSubtitles = &os;
        AppConfig::SubtitleServices services;
        services.openSubtitlesApi = os.apiBase();
        services.subtitlesAddon = addon.base().toString();
        services.cinemeta = cinemeta.toString();
        services.relay = speech.relay.origin();
        AppConfig::setSubtitleServices(services);
        qputenv("OPENSUBTITLES_KEY", os.key.toUtf8());
        speech.stt.hears = [](const FakeSpeechToText::Heard& h) {
            return heardIn(featureFilm(), h.audio, h.format);
        };
        speech.chat.respond = [](const FakeChatCompletions::Ask& ask) {
            using Answer = FakeChatCompletions::Answer;
            const QString& p = ask.prompt;
            if (p.startsWith(QStringLiteral("Identify the language")))
                return Answer::text(QStringLiteral("en"));
            if (p.startsWith(QStringLiteral("You are preparing a translation bible")))
                return Answer::text(QStringLiteral("NAMES\nMartha, Peter, Anna: kept as they are."));
            if (p.startsWith(QStringLiteral("Translate these film subtitle lines"))) {
                QJsonObject out;
                for (const QString& line : p.mid(p.indexOf(QStringLiteral("LINES\n")) + 6).split(u'\n'))
                    if (const qsizetype colon = line.indexOf(QStringLiteral(": ")); colon > 0)
                        out.insert(line.left(colon), vietnamese(line.mid(colon + 2)));
                return Answer::text(QString::fromUtf8(QJsonDocument(out).toJson()));
            }
            return pairingModel(ask);
        };
        addon.setSubtitles(QStringLiteral("movie"), film.imdbId, QJsonArray());
        os.setImdbResults(film.imdbId.mid(2),
                          {FakeOpenSubtitles::item(101, QString(film.release).remove(QStringLiteral(".mkv")),
                                                   QStringLiteral("en"), 900)});
        os.setFile(101, subtitleFile(featureFilm(), 2500, 1.0).toUtf8());
    }
    ~SubtitleServices() { qunsetenv("OPENSUBTITLES_KEY"); }
    // The model's Vietnamese: every word marked, so each piece of a line spread over its cues reads as
    // the language.
    static QString vietnamese(const QString& text) {
        return text.split(u' ').join(QStringLiteral("\u01A1 ")) + QStringLiteral("\u01A1");
    }

    SpeechWorld speech;
    FakeOpenSubtitles os;
    FakeStremioAddon addon;
};

template <typename T> T* named(QWidget* root, const QString& name) {
    if (!root) return nullptr;
    for (T* w : root->findChildren<T*>())
        if (w->accessibleName() == name || w->property("text").toString() == name) return w;
    return nullptr;
}

class WindowRoad : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::optional<QString> missing = E2EWorld::missingPrerequisite();
        if (!missing && QGuiApplication::platformName() != QLatin1String("xcb"))
            missing = QStringLiteral("no display (DISPLAY is not set, or xvfb-run is not installed)");
        if (missing) {
            if (E2EWorld::underCI())
                failedStep_ = "a prerequisite is missing (CI is set): " + missing->toStdString();
            else
                skipReason_ = missing;
            return;
        }
        app::prepareApplication(*qApp);           // the program's name and look
        ui::Accessibility::setReduceMotion(true); // every move is a jump: nothing to wait for but work
        QDir(shotsFolder()).removeRecursively();
        QDir().mkpath(shotsFolder());
        try {
            world_ = new E2EWorld();
            describeTheMoviesWall(*world_);
            // A film of the watchlist is out in two 1080p releases, each with its own source.
            Title& film = world_->watchlistFilms[0];
            releases_ = {film};
            world_->offerAnotherRelease(film, QStringLiteral("%1.%2.1080p.BluRay.x264-QMB.mkv")
                                                  .arg(QString(film.name).replace(u' ', u'.'), film.year));
            releases_.append(film);
            // The other film of the watchlist is a spoken film: its source starts with the film's
            // Matroska file, so a subtitle job has speech to send.
            if (!featureFilm().ok()) throw std::runtime_error(featureFilm().error.toStdString());
            Title& spoken = world_->watchlistFilms[1];
            spoken.source.clip = std::make_shared<const QByteArray>(featureFilm().bytes);
            world_->moveSource(spoken, spoken.source.path + QStringLiteral(".spoken"));
            subtitles_ = new SubtitleServices(world_->clock, world_->cinemeta.base(), spoken);
            browser_ = new ApprovingBrowser(world_->account);
            UrlOpener::setShared(browser_);
        } catch (const std::exception& e) {
            failedStep_ = std::string("the world could not be made: ") + e.what();
        }
    }
    static void TearDownTestSuite() {
        closeWindow();
        delete subtitles_;
        subtitles_ = nullptr;
        delete world_;
        world_ = nullptr;
        UrlOpener::setShared(nullptr);
        delete browser_;
        browser_ = nullptr;
    }
    void SetUp() override {
        if (skipReason_) GTEST_SKIP() << skipReason_->toStdString();
        if (failedStep_) FAIL() << "not run: " << *failedStep_;
    }
    void TearDown() override {
        if (!HasFailure()) return;
        shoot(QStringLiteral("failed-") +
              QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        if (!failedStep_)
            failedStep_ = std::string("an earlier step failed: ") +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    static QString shotsFolder() { return QStringLiteral(QM_E2E_SHOTS_DIR); }
    // The whole screen as the person sees it: the window, its sheets and the Settings window.
    static void shoot(const QString& name) {
        // Without a window manager nothing keeps a sheet above its window (the window comes back on top
        // when its wall turns to OpenGL): the other windows are put above it, as a desktop keeps them.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w != window_) w->raise();
        for (int i = 0; i < 3; ++i) {
            QApplication::sendPostedEvents();
            QApplication::processEvents();
        }
        const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
        EXPECT_TRUE(screen.save(shotsFolder() + u'/' + name + QStringLiteral(".png"))) << name.toStdString();
    }

    // The program as the person starts it: the window shows, whole, while the services open; the shell
    // and the root view take them and run the launch bootstrap.
    static void startWindow() {
        app::RootView::resetStartedForTests(); // one bootstrap per process, and a restart is a new one
        world_->openProgram([] {
            window_ = new app::MainWindow(app::programSheets(), app::makeMainShell());
            app::showMainWindow(window_);
        });
        app::installArtworkRequests(world_->program().config());
        app::attachMainShell(window_->rootView()->shell(), world_->program());
        window_->attach(world_->program());
    }
    // What quitting does: the window goes, then what the program stops at quit, then the services.
    static void closeWindow() {
        if (!window_) return;
        window_->close();
        delete window_;
        window_ = nullptr;
        if (world_ && world_->programRuns()) world_->stopProgram();
    }

    E2EWorld& world() { return *world_; }
    app::AppServices& program() { return world_->program(); }
    app::MainWindow& window() { return *window_; }
    app::RootView& root() { return *window_->rootView(); }
    AppConfig& config() { return program().config(); }
    // Runs the program until `done` holds. Widgets let go with deleteLater go as they would in the
    // program's event loop, which this loop stands in for.
    bool until(const std::function<bool()>& done, Millis limit = Millis(600'000),
               std::chrono::milliseconds realBound = std::chrono::seconds(120) * kSlowBuild) {
        return world_->runUntil(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return done();
            },
            limit, realBound);
    }
    void click(QWidget* w) {
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->isVisible()) << w->metaObject()->className();
        ASSERT_TRUE(w->isEnabled()) << w->metaObject()->className();
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    }
    QWidget* connectSheet() {
        return root().connectSheet().host().isPresented() ? root().connectSheet().host().content() : nullptr;
    }
    shell::MainShellView& shellView() { return *qobject_cast<shell::MainShellView*>(root().shell()); }
    // The browse wall on screen (Movies or TV Shows).
    PlaygroundView* shownWall() {
        for (PlaygroundView* v : window().findChildren<PlaygroundView*>())
            if (v->isVisible()) return v;
        return nullptr;
    }
    // The person moves the pointer over the wall until it rests on the film's poster.
    bool hoverFilm(PlaygroundView& wall, const QString& id) {
        MosaicGPUBridge& bridge = wall.wall()->bridge();
        return pointAcross(bridge.view(), [&] { return bridge.hover() && bridge.hover()->film.id() == id; });
    }
    // Acts on the pop-up menu as soon as one is open: a menu runs a loop of its own until it closes, so
    // whatever opens it returns only then.
    void whenAMenuOpens(std::function<void(QMenu*)> act) {
        auto* poll = new QTimer(&window());
        poll->setInterval(20);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, act = std::move(act)] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            poll->stop();
            poll->deleteLater();
            act(menu);
        });
        poll->start();
    }
    // The person opens the hovered poster's "More actions" menu and picks the entry of that text. The
    // menu runs a loop of its own until it closes.
    bool chooseFromTitleMenu(PlaygroundView& wall, const QString& entry, const QString& shot) {
        WallMenuButton* more = wall.wall()->pill()->menuButton();
        if (!more->isVisible()) return false;
        bool chosen = false;
        QStringList offered;
        whenAMenuOpens([&](QMenu* menu) {
            shoot(shot);
            for (QAction* action : menu->actions()) {
                offered << action->text();
                if (action->text() == entry) {
                    chosen = true;
                    menu->close();
                    action->trigger();
                    return;
                }
            }
            menu->close();
        });
        click(more);
        if (!chosen) ADD_FAILURE() << "the menu offered: " << offered.join(u',').toStdString();
        return chosen;
    }
    // The person moves the pointer over a wall's mosaic until `rests` says it rests where it should.
    bool pointAcross(QWidget* view, const std::function<bool()>& rests) {
        window().activateWindow();
        if (!view || !QTest::qWaitForWindowActive(&window())) return false;
        for (int y = 40; y < view->height(); y += 60)
            for (int x = 40; x < view->width(); x += 50) {
                QMouseEvent move(QEvent::MouseMove, QPointF(x, y), view->mapToGlobal(QPointF(x, y)),
                                 Qt::NoButton, Qt::NoButton, Qt::NoModifier);
                QApplication::sendEvent(view, &move);
                if (world_->runUntil(rests, Millis(1'000), 300ms)) return true;
            }
        return false;
    }
    // The rows of the jobs popover, each "name: phase".
    QStringList jobRows() {
        QStringList rows;
        for (const shell::JobRow& row : shellView().jobs().rows())
            rows << row.name + QStringLiteral(": ") + row.label.value_or(QString());
        return rows;
    }

    static inline E2EWorld* world_ = nullptr;
    static inline ApprovingBrowser* browser_ = nullptr;
    static inline SubtitleServices* subtitles_ = nullptr;
    static inline app::MainWindow* window_ = nullptr;
    static inline std::optional<QString> skipReason_;
    static inline std::optional<std::string> failedStep_;
    static inline QList<Title> releases_; // the two releases of a film of the watchlist

    // The release of that film that the library holds, and the other.
    QString releaseInLibrary() {
        for (const LibraryTitle& t : program().store().titles())
            if (t.name == releases_[0].libraryName) return t.rdFilename.value_or(QString());
        return {};
    }
    const Title& other() { return releases_[0].release == releaseInLibrary() ? releases_[1] : releases_[0]; }
};

// The first start on an empty data folder: the window opens, the launch runs, and the connect sheet
// asks for the two accounts. "Sign in with Plex" opens the Plex page, where the person signs in; the
// server is found on the account. The Real-Debrid token is pasted and reads as a premium account.
// Connect makes the program's section on the server and starts the engine with its folder mounted.
TEST_F(WindowRoad, TheFirstStartAsksForTheAccountsAndConnects) {
    startWindow();
    ASSERT_TRUE(until([&] { return program().launched() && connectSheet(); }));
    EXPECT_EQ(program().engine().state(), EngineState::stopped);
    shoot(QStringLiteral("1-1-first-start"));

    click(named<QWidget>(connectSheet(), QStringLiteral("Sign in with Plex")));
    ASSERT_TRUE(
        until([&] { return named<QLabel>(connectSheet(), QStringLiteral("ada.lowell@example.net")); }));
    EXPECT_EQ(browser_->opened.size(), 1);
    auto* server = named<QLabel>(connectSheet(), E2EWorld::kServerName + QStringLiteral(" \u00b7 127.0.0.1"));
    EXPECT_TRUE(server && server->isVisible());
    shoot(QStringLiteral("1-2-signed-in"));

    auto* token = named<QLineEdit>(connectSheet(), QStringLiteral("Real-Debrid API token"));
    ASSERT_TRUE(token);
    // Pasted, as the person copies it from the Real-Debrid page.
    QGuiApplication::clipboard()->setText(E2EWorld::kRdKey);
    token->setFocus();
    QTest::keyClick(token, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(token->text(), E2EWorld::kRdKey);
    auto* field = connectSheet()->findChild<shell::RDTokenField*>();
    ASSERT_TRUE(field);
    ASSERT_TRUE(until([&] {
        return field->statusText().startsWith(QStringLiteral("Premium account, expires "));
    })) << field->statusText().toStdString();
    shoot(QStringLiteral("1-3-token-checked"));

    click(named<QAbstractButton>(connectSheet(), QStringLiteral("Connect")));
    ASSERT_TRUE(until([&] {
        return !connectSheet() && program().engine().state() == EngineState::running &&
               program().viewModel().reachable();
    })) << program().engine().lastError().value_or(QString()).toStdString();
    EXPECT_EQ(config().token(), world().account.token);
    EXPECT_EQ(config().plexServerName(), E2EWorld::kServerName);
    EXPECT_EQ(config().rdKey(), E2EWorld::kRdKey);
    EXPECT_TRUE(Mount::isMountPoint(world().filmsFolder()));
    QStringList sections;
    for (const FakePlexServer::Section& s : world().plex.sections())
        sections << s.type + u' ' + s.title + u' ' + s.locations.join(u',');
    EXPECT_EQ(sections, QStringList({QStringLiteral("movie Quillmoor ") + world().filmsFolder()}));
    shoot(QStringLiteral("1-4-connected"));
}

// The Movies wall: the person rests the pointer on a film that is in no list and presses "Add to Plex".
// A watch-now job shows in the jobs popover until it is "Ready in Plex"; the film is in the library,
// served in the folder as its source, and Plex has it.
TEST_F(WindowRoad, AddToPlexOnTheMoviesWallMakesTheFilmReadyInPlex) {
    const Title& film = world().catalogFilms[2];
    ASSERT_TRUE(until([&] {
        PlaygroundView* wall = shownWall();
        if (!wall || !wall->wall()) return false;
        for (const PlaygroundFilm& f : wall->wall()->bridge().films())
            if (f.id() == film.imdbId) return true;
        return false;
    })) << "the Movies wall never showed "
        << film.name.toStdString();
    shoot(QStringLiteral("3-1-movies-wall"));
    PlaygroundView& wall = *shownWall();
    ASSERT_TRUE(hoverFilm(wall, film.imdbId));
    PlaygroundPlexVerb* verb = wall.wall()->pill()->verb();
    ASSERT_TRUE(until([&] { return verb->isVisible(); }, Millis(2'000)));
    EXPECT_EQ(verb->mode(), PlexVerbMode::add);
    shoot(QStringLiteral("3-2-hovered"));
    click(verb->pill());

    shell::JobsButton* jobs = shellView().jobsButton();
    click(jobs);
    EXPECT_TRUE(jobs->isOpen());
    const QString ready = film.name + QStringLiteral(": Ready in Plex");
    QStringList seen;
    ASSERT_TRUE(until([&] {
        for (const QString& row : jobRows())
            if (!seen.contains(row)) seen << row;
        return seen.contains(ready);
    })) << seen.join(u'\n').toStdString();
    shoot(QStringLiteral("3-3-ready-in-plex"));
    // Its way there showed too.
    EXPECT_GT(seen.filter(film.name + QStringLiteral(": ")).size(), 1) << seen.join(u'\n').toStdString();

    const QString file = world().filmsFolder() + u'/' + film.libraryName;
    EXPECT_TRUE(program().store().titlesByImdb().contains(film.imdbId));
    EXPECT_EQ(world().readFile(file, 0, 64 * 1024), film.source.bytes(0, 64 * 1024));
    EXPECT_TRUE(until([&] { return world().plex.itemByFileName(film.libraryName) != nullptr; }));
    jobs->setOpen(false);
}

// A film of the watchlist, its menu's "Choose another source…": the picker opens on the film's sources,
// the person picks the other 1080p release and uses it. The library takes it, the folder serves the new
// release's bytes and Plex keeps the film.
TEST_F(WindowRoad, ChooseAnotherSourceMovesTheFilmToThePickedRelease) {
    // The watchlist's films come in with the sync the connection started, which a busy machine may
    // not have finished yet.
    ASSERT_TRUE(until([&] { return !releaseInLibrary().isEmpty(); }))
        << "the watchlist film never reached the library";
    const Title film = other();
    PlaygroundView* wall = shownWall();
    ASSERT_TRUE(wall);
    ASSERT_TRUE(hoverFilm(*wall, film.imdbId));
    ASSERT_TRUE(until([&] { return wall->wall()->pill()->menuButton()->isVisible(); }, Millis(2'000)));
    ASSERT_TRUE(chooseFromTitleMenu(*wall, QStringLiteral("Choose another source\u2026"),
                                    QStringLiteral("4-0-title-menu")));

    ASSERT_TRUE(until([&] { return root().sourcePickerSheet().host().isPresented(); }, Millis(2'000)));
    auto* picker = qobject_cast<pickers::StreamPickerSheet*>(root().sourcePickerSheet().host().content());
    ASSERT_TRUE(picker);
    const auto cellOf = [&]() -> pickers::SourceCell* {
        for (pickers::SourceCell* cell : picker->cells())
            if (cell->choice().candidate.filename == film.release) return cell;
        return nullptr;
    };
    ASSERT_TRUE(until([&] { return cellOf() != nullptr; }))
        << "the picker never offered " << film.release.toStdString();
    shoot(QStringLiteral("4-1-picker"));
    click(cellOf());
    ASSERT_TRUE(until([&] { return picker->useButton()->isEnabled(); }, Millis(2'000)));
    shoot(QStringLiteral("4-2-picked"));
    const qsizetype logBefore = world().supervisorLog().size();
    click(picker->useButton());

    ASSERT_TRUE(until([&] { return releaseInLibrary() == film.release; }))
        << releaseInLibrary().toStdString();
    EXPECT_FALSE(root().sourcePickerSheet().host().isPresented());
    // The engine takes the new release once the file is left alone, and the folder serves its bytes.
    const QString file = world().filmsFolder() + u'/' + film.libraryName;
    constexpr qint64 kEdge = 64 * 1024;
    const auto changed = [&] {
        const QStringList lines = world().supervisorLog();
        for (qsizetype i = logBefore; i < lines.size(); ++i)
            if (lines[i].contains(QLatin1String("entries loaded:")) &&
                lines[i].contains(QLatin1String("changed 1,")))
                return true;
        return false;
    };
    ASSERT_TRUE(until(changed)) << world().supervisorLog().join(u'\n').toStdString();
    EXPECT_EQ(world().readFile(file, 0, kEdge), film.source.bytes(0, kEdge));
    const FakePlexServer::Item* item = world().plex.itemByFileName(film.libraryName);
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->trashed);
    shoot(QStringLiteral("4-3-new-source"));
}

// The spoken film of the watchlist, its menu's "Add subtitles…": the sheet offers the job, the person
// starts it and watches its stages; it ends with the film's English subtitles served beside it in the
// folder, and Plex reads the film again to find them.
TEST_F(WindowRoad, AddSubtitlesWritesTheSubtitlesBesideTheFilmAndPlexReadsThem) {
    const Title& film = world().watchlistFilms[1];
    ASSERT_TRUE(until([&] { return world().plex.itemByFileName(film.libraryName) != nullptr; }));
    const int refreshesBefore = world().plex.itemByFileName(film.libraryName)->refreshes;
    PlaygroundView* wall = shownWall();
    ASSERT_TRUE(wall);
    ASSERT_TRUE(hoverFilm(*wall, film.imdbId));
    ASSERT_TRUE(until([&] { return wall->wall()->pill()->menuButton()->isVisible(); }, Millis(2'000)));
    ASSERT_TRUE(
        chooseFromTitleMenu(*wall, QStringLiteral("Add subtitles\u2026"), QStringLiteral("5-0-title-menu")));

    ASSERT_TRUE(until([&] { return root().subtitlesSheet().host().isPresented(); }, Millis(2'000)));
    auto* sheet = qobject_cast<settings::AddSubtitlesSheet*>(root().subtitlesSheet().host().content());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->model().state(), settings::AddSubtitlesModel::State::idle);
    EXPECT_EQ(sheet->primaryButton()->text(), QStringLiteral("Add subtitles"));
    shoot(QStringLiteral("5-1-add-subtitles"));
    click(sheet->primaryButton());

    // What the sheet showed on the way: its status line, its stages and their facts.
    const SubtitleRun& job = SubtitleRun::shared();
    QStringList shown;
    bool shotOnItsWay = false;
    ASSERT_TRUE(until(
        [&] {
            for (QLabel* label : sheet->findChildren<QLabel*>())
                if (label->isVisible() && !label->text().isEmpty() && !shown.contains(label->text()))
                    shown << label->text();
            if (job.running() && job.stageIndex() >= 2 && !shotOnItsWay) {
                shotOnItsWay = true;
                shoot(QStringLiteral("5-2-on-its-way"));
            }
            return !job.running() && job.endedAt();
        },
        Millis(3'600'000), std::chrono::minutes(6) * kSlowBuild))
        << job.lines().join(u'\n').toStdString();
    ASSERT_EQ(job.outcome(), QStringLiteral("ok")) << job.lines().join(u'\n').toStdString();
    ASSERT_TRUE(until([&] { return sheet->model().state() == settings::AddSubtitlesModel::State::doneHere; },
                      Millis(2'000)));
    shoot(QStringLiteral("5-3-subtitles-added"));
    EXPECT_TRUE(shotOnItsWay);
    // The job as the sheet set it up at first: English with a Vietnamese line under each.
    EXPECT_FALSE(shown.filter(QStringLiteral("Making English + Vietnamese subtitles")).isEmpty())
        << shown.join(u'\n').toStdString();
    for (const QString& stage : settings::AddSubtitlesModel::stageNames().mid(0, 5) +
                                    QStringList{QStringLiteral("Translate to Vietnamese")})
        EXPECT_TRUE(shown.contains(stage)) << stage.toStdString() << " never showed in\n"
                                           << shown.join(u'\n').toStdString();
    EXPECT_EQ(sheet->primaryButton()->text(), QStringLiteral("Done"));

    // Beside the film in the folder, as the engine serves it: the job's file, its cues timed to the speech.
    const QString stem = film.libraryName.left(film.libraryName.lastIndexOf(u'.'));
    const QString beside = world().filmsFolder() + u'/' + stem + QStringLiteral(".en.srt");
    ASSERT_TRUE(job.output());
    QFile written(*job.output());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray srt = written.readAll();
    ASSERT_FALSE(srt.isEmpty());
    EXPECT_TRUE(until([&] { return world().fileSize(beside) == srt.size(); })) << beside.toStdString();
    EXPECT_EQ(world().readFile(beside, 0, srt.size()), srt);
    const QList<EngineCue> cues = parseSRT(QString::fromUtf8(srt));
    ASSERT_EQ(cues.size(), featureFilm().lines.size());
    EXPECT_TRUE(cues.first().text.startsWith(featureFilm().lines.first().text + u'\n' +
                                             SubtitleServices::vietnamese(QStringLiteral("The captain"))))
        << cues.first().text.toStdString();
    EXPECT_TRUE(
        until([&] { return world().plex.itemByFileName(film.libraryName)->refreshes > refreshesBefore; }));

    click(sheet->primaryButton());
    EXPECT_TRUE(until([&] { return !root().subtitlesSheet().host().isPresented(); }, Millis(2'000)));
}

// The Collections section: the person rests the pointer on the "Popular" films list and presses "Add to
// Plex". The list is subscribed and published: the jobs popover shows it on its way and then lets it go,
// and its films are in Plex's section, each read by Plex through the mounted folder as a video with sound.
TEST_F(WindowRoad, APopularListSubscribedOnTheCollectionsWallReachesPlex) {
    click(named<QAbstractButton>(shellView().sectionPicker(), QStringLiteral("Collections")));
    CollectionsWallView* wall = nullptr;
    ASSERT_TRUE(until([&] {
        for (CollectionsWallView* v : window().findChildren<CollectionsWallView*>())
            if (v->isVisible()) wall = v;
        return wall && !wall->showsSpinner();
    }));
    shoot(QStringLiteral("2-1-collections-wall"));
    CollectionsWallBridge& bridge = wall->bridge();
    const auto onPopular = [&] {
        return bridge.hover() && bridge.hover()->entry.row.catalogId == QLatin1String("top") &&
               !bridge.hover()->entry.row.genre &&
               bridge.hover()->entry.row.mediaType == QLatin1String("movie");
    };
    ASSERT_TRUE(pointAcross(wall->mosaicView(), onPopular));
    ui::PlexVerbPill* verb = wall->chrome()->verbPill();
    ASSERT_TRUE(until([&] { return verb->isVisible(); }, Millis(2'000)));
    EXPECT_EQ(verb->verb(), QStringLiteral("Add to Plex"));
    shoot(QStringLiteral("2-2-hovered"));
    click(verb);

    const auto subscribed = [&] {
        for (const CatalogCollection& c : program().catalogStore().materialisedCollections())
            if (c.name == QLatin1String("Popular movies")) return true;
        return false;
    };
    ASSERT_TRUE(until(subscribed));
    // The list's work shows in the jobs button once it starts; the button has nothing to open before.
    shell::JobsButton* jobs = shellView().jobsButton();
    ASSERT_TRUE(until([&] { return jobs->isEnabled(); }));
    click(jobs);
    QStringList seen;
    bool shotOnItsWay = false;
    const auto inPlex = [&] {
        for (const Title& t : world().catalogFilms) {
            const FakePlexServer::Item* item = world().plex.itemByFileName(t.libraryName);
            if (!item || !world().plex.fileRead(item->ratingKey)) return false;
        }
        return true;
    };
    ASSERT_TRUE(until([&] {
        const QStringList rows = jobRows().filter(QStringLiteral("Popular movies: "));
        for (const QString& row : rows)
            if (!seen.contains(row)) seen << row;
        if (!rows.isEmpty() && !shotOnItsWay) {
            shotOnItsWay = true;
            shoot(QStringLiteral("2-3-on-its-way"));
        }
        return inPlex() && rows.isEmpty() && !seen.isEmpty();
    })) << seen.join(u'\n').toStdString();
    shoot(QStringLiteral("2-4-in-plex"));
    jobs->setOpen(false);
    // The list's pill now offers the way back, whole: its text is not cut by the old verb's width.
    ASSERT_TRUE(until([&] { return verb->verb() == QLatin1String("Remove from Plex"); }, Millis(2'000)));
    EXPECT_EQ(verb->width(), verb->sizeHint().width());
    EXPECT_TRUE(wall->chrome()->mask().boundingRect().contains(verb->geometry()));
    for (const Title& t : world().catalogFilms) {
        SCOPED_TRACE(t.libraryName.toStdString());
        const std::optional<FakePlexServer::FileRead> read =
            world().plex.fileRead(world().plex.itemByFileName(t.libraryName)->ratingKey);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->head, t.source.bytes(0, FakePlexServer::kReadSpan));
        EXPECT_EQ(read->streams, QStringList({QStringLiteral("video"), QStringLiteral("audio")}))
            << read->probeError.toStdString();
    }
}

// Settings from the menu: the disk the program may use, moved one step on its slider, reaches the
// running engine; the Activity tab shows what happened today.
TEST_F(WindowRoad, SettingsReachTheEnginesAndActivityShowsTheDay) {
    window().settingsAction()->trigger();
    QWidget* settings = root().settingsWindow();
    ASSERT_TRUE(settings);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
    auto* limit = named<QSlider>(settings, QStringLiteral("Disk Quillmoor may use"));
    ASSERT_TRUE(limit);
    const double before = config().cacheLimitGB();
    limit->setFocus();
    QTest::keyClick(limit, Qt::Key_Right);
    const double after = before + 8;
    EXPECT_EQ(config().cacheLimitGB(), after);
    const QString told = QStringLiteral("cache budget %1 GB").arg(after);
    EXPECT_TRUE(until([&] { return world().engineLogged(told); }))
        << world().supervisorLog().join(u'\n').toStdString();
    shoot(QStringLiteral("6-1-settings-connection"));

    auto* tabs = settings->findChild<QTabWidget*>();
    ASSERT_TRUE(tabs);
    int activity = -1;
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->tabText(i) == QLatin1String("Activity")) activity = i;
    ASSERT_GE(activity, 0);
    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(activity).center());
    ASSERT_EQ(tabs->currentIndex(), activity);
    // Every event of the day is there by its title.
    QStringList titles;
    for (const ActivityLog::Event& e : ActivityLog::shared().events())
        titles << e.title;
    ASSERT_FALSE(titles.isEmpty());
    for (const QString& title : titles)
        EXPECT_TRUE(until([&] { return named<QLabel>(tabs->currentWidget(), title); }, Millis(5'000)))
            << title.toStdString();
    shoot(QStringLiteral("6-2-settings-activity"));
    settings->close();
}

// Quit and start again: the engines stay up with their folders mounted, the new run adopts them
// (launches none) and asks for nothing again; the person is still connected, so no sheet asks.
TEST_F(WindowRoad, AfterAQuitTheRestartAdoptsTheEnginesAndTheUserIsStillConnected) {
    const pid_t filmsEngine = program().engine().movie()->process->pid();
    const double limit = config().cacheLimitGB();
    // The library with each title's release, and the subscribed lists.
    const auto library = [&] {
        QStringList titles;
        for (const LibraryTitle& t : program().store().titles())
            titles << t.name + QStringLiteral(" <- ") + t.rdFilename.value_or(QString());
        titles.sort();
        return titles;
    };
    const auto lists = [&] {
        QStringList names;
        for (const CatalogCollection& c : program().catalogStore().materialisedCollections())
            names << c.name;
        names.sort();
        return names;
    };
    // The titles with subtitles, and where each file is.
    const auto subtitled = [&] {
        QStringList titles;
        for (const LibraryTitle& t : program().store().titles())
            if (t.subtitlePath) titles << t.name + QStringLiteral(" <- ") + *t.subtitlePath;
        return titles;
    };
    const QStringList titlesBefore = library();
    const QStringList listsBefore = lists();
    const QStringList subtitledBefore = subtitled();
    ASSERT_EQ(subtitledBefore.size(), 1);
    const QString picked = releaseInLibrary();
    ASSERT_TRUE(listsBefore.contains(QStringLiteral("Popular movies")));
    closeWindow();
    EXPECT_TRUE(Mount::isMountPoint(world().filmsFolder()));
    world().letTimePass(Millis(3'600'000));

    startWindow();
    ASSERT_TRUE(
        until([&] { return program().launched() && program().engine().state() == EngineState::running; }));
    EXPECT_TRUE(world().supervisorLogged(
        QStringLiteral("[supervisor] adopted the running engine (pid %1").arg(filmsEngine)))
        << world().supervisorLog().join(u'\n').toStdString();
    EXPECT_FALSE(world().supervisorLogged(QStringLiteral("[supervisor] launched engine")));
    EXPECT_FALSE(connectSheet());
    EXPECT_EQ(config().cacheLimitGB(), limit);
    EXPECT_EQ(library(), titlesBefore);
    EXPECT_EQ(lists(), listsBefore);
    EXPECT_EQ(releaseInLibrary(), picked);
    EXPECT_EQ(subtitled(), subtitledBefore);
    EXPECT_TRUE(until([&] { return program().viewModel().reachable(); }));
    // The Movies wall is back with its films, and the film added from it reads in the folder.
    ASSERT_TRUE(until([&] {
        PlaygroundView* wall = shownWall();
        return wall && wall->wall() && wall->wall()->bridge().films().size() >= world().catalogFilms.size();
    }));
    const Title& added = world().catalogFilms[2];
    EXPECT_EQ(world().readFile(world().filmsFolder() + u'/' + added.libraryName, 0, 64 * 1024),
              added.source.bytes(0, 64 * 1024));
    const QString spoken = world().watchlistFilms[1].libraryName;
    EXPECT_TRUE(world()
                    .fileSize(world().filmsFolder() + u'/' + spoken.left(spoken.lastIndexOf(u'.')) +
                              QStringLiteral(".en.srt"))
                    .value_or(0) > 0);
    shoot(QStringLiteral("7-1-restarted"));
}

// The restarted window by keys alone. From the toolbar Tab and Shift+Tab reach the Movies wall every
// time; there the arrows move the focused poster and the menu key opens that poster's menu. Ctrl+3 shows
// Collections, whose lists Tab goes through in reading order, every pass, from either side; Enter on a
// list subscribes it.
TEST_F(WindowRoad, AStartByKeysAloneReachesEveryWallAndItsLists) {
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    const auto focused = [] { return QApplication::focusWidget(); };
    const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* to = focused() ? focused() : &window();
        QTest::keyClick(to, key, modifiers);
        QApplication::processEvents();
    };
    shell::MainShellView& shell = shellView();
    QWidget* toolbarStart = shell.sectionPicker();
    QWidget* toolbar = shell.sectionPicker(); // the zones that hold the jobs button and the picker
    while (toolbar && !toolbar->isAncestorOf(shell.jobsButton()))
        toolbar = toolbar->parentWidget();
    const auto inToolbar = [&](QWidget* w) { return w && toolbar->isAncestorOf(w); };
    // Tab (or Shift+Tab) from the toolbar until `reached`; every stop on the way is in the toolbar.
    const auto tabUntil = [&](bool forward, const std::function<bool()>& reached) {
        for (int i = 0; i < 12; ++i) {
            press(forward ? Qt::Key_Tab : Qt::Key_Backtab);
            if (reached()) return true;
            if (!inToolbar(focused())) {
                ADD_FAILURE() << "Tab stopped on "
                              << (focused() ? focused()->metaObject()->className() : "nothing");
                return false;
            }
        }
        return false;
    };

    // Movies, the first section.
    toolbarStart->setFocus(Qt::OtherFocusReason);
    press(Qt::Key_1, Qt::ControlModifier);
    ASSERT_TRUE(until([&] {
        return shownWall() && shownWall()->wall() && !shownWall()->wall()->bridge().films().isEmpty();
    }));
    PlaygroundView& movies = *shownWall();
    MosaicGPUBridge& bridge = movies.wall()->bridge();
    PlaygroundStore& store = *bridge.store();
    QWidget* surface = bridge.surface();
    for (const bool forward : {true, false, true}) {
        SCOPED_TRACE(forward ? "Tab" : "Shift+Tab");
        toolbarStart->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(tabUntil(forward, [&] { return focused() == surface; }));
    }
    // The arrows move the focused poster one film at a time; the menu key opens its menu.
    const std::vector<PlaygroundFilm> wallFilms = store.wallFilms(movies.wall()->model().inPlex());
    ASSERT_GE(wallFilms.size(), 2u);
    const auto positionOf = [&](const std::optional<QString>& id) -> qsizetype {
        for (size_t i = 0; i < wallFilms.size(); ++i)
            if (id && wallFilms[i].id() == *id) return qsizetype(i);
        return -1;
    };
    const qsizetype start = positionOf(store.focusedFilmID());
    const bool atEnd = start == qsizetype(wallFilms.size()) - 1;
    press(atEnd ? Qt::Key_Left : Qt::Key_Right);
    const qsizetype moved = atEnd ? start - 1 : std::max<qsizetype>(start, 0) + 1;
    EXPECT_EQ(positionOf(store.focusedFilmID()), moved);
    const QString film = wallFilms[size_t(moved)].id();
    ASSERT_TRUE(until([&] { return bridge.hover() && bridge.hover()->film.id() == film; }, Millis(5'000)));
    QStringList offered;
    whenAMenuOpens([&](QMenu* menu) {
        shoot(QStringLiteral("8-1-poster-menu-by-keys"));
        for (QAction* action : menu->actions())
            if (!action->isSeparator()) offered << action->text();
        menu->close();
    });
    press(Qt::Key_Menu);
    EXPECT_FALSE(offered.isEmpty());
    EXPECT_TRUE(offered.contains(QStringLiteral("Open in Plex")) ||
                offered.contains(QStringLiteral("Add to Plex")))
        << offered.join(u',').toStdString();
    EXPECT_EQ(focused(), surface);

    // Collections: its lists in reading order, from the first forwards and from the last backwards,
    // each time the wall is entered from the toolbar.
    press(Qt::Key_3, Qt::ControlModifier);
    CollectionsWallView* wall = nullptr;
    ASSERT_TRUE(until([&] {
        for (CollectionsWallView* v : window().findChildren<CollectionsWallView*>())
            if (v->isVisible()) wall = v;
        return wall && !wall->showsSpinner() && wall->bridge().listCount() > 1;
    }));
    CollectionsWallBridge& lists = wall->bridge();
    const qsizetype count = lists.listCount();
    const auto listFocused = [&] { return focused() == wall->mosaicView() && lists.keyFocusIndex(); };
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        toolbarStart->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(tabUntil(true, listFocused));
        for (qsizetype i = 0; i < count; ++i) {
            EXPECT_EQ(lists.keyFocusIndex(), i);
            press(Qt::Key_Tab);
        }
        EXPECT_TRUE(inToolbar(focused())); // past the last list, out of the wall
        toolbarStart->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(tabUntil(false, listFocused));
        EXPECT_EQ(lists.keyFocusIndex(), count - 1);
        press(Qt::Key_Backtab);
        EXPECT_EQ(lists.keyFocusIndex(), count - 2);
    }
    // Enter on a list not subscribed yet subscribes it.
    toolbarStart->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(tabUntil(true, listFocused));
    for (qsizetype i = 0; i < count && lists.keyFocusEntry()->subscribed; ++i)
        press(Qt::Key_Tab);
    ASSERT_TRUE(listFocused());
    const CollectionsWallEntry entry = *lists.keyFocusEntry();
    ASSERT_FALSE(entry.subscribed);
    press(Qt::Key_Return);
    ASSERT_TRUE(until([&] { return subscribedCollection(program().catalogStore(), entry.row) != nullptr; }))
        << entry.row.title.toStdString();
    shoot(QStringLiteral("8-2-list-subscribed-by-keys"));
}

} // namespace
} // namespace qm::test
