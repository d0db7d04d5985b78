/*
 * Checks the Linux desktop services: opening links, keeping to one running copy, showing notices,
 * holding off sleep and noticing a resume. The D-Bus services are played by small fakes on a
 * private bus daemon, with a separate connection for each party so that messages really travel.
 * Replies and signals arrive through the event loop, so the tests wait for them with spinUntil
 * before they compare anything. Tests that need the daemon skip themselves when it is not
 * installed, and a service given no bus at all is expected to stay quiet.
 */
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "PrivateBus.h"
#include "platform/FileLock.h"
#include "platform/desktop/DesktopNotificationSystem.h"
#include "platform/desktop/DesktopNotifier.h"
#include "platform/desktop/IdleSleepInhibitor.h"
#include "platform/desktop/LogindWake.h"
#include "platform/desktop/SingleInstance.h"
#include "platform/desktop/UrlOpener.h"
#include "support/RunTask.h"

namespace {

// Replaces only the launching step, so the filter in open() runs as usual while no program starts.
// Since launch() reports success each time, a false from open() means the link was refused.
struct RecordingOpener final : qm::UrlOpener {
    QList<QUrl> opened;
    bool launch(const QUrl& url) override {
        opened.append(url);
        return true;
    }
};

TEST(UrlOpener, OpensWebAndMailLinksOnly) {
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://app.plex.tv/desktop/#!/server/abc", true},
        {"http://127.0.0.1:32400/web", true},
        {"mailto:support@example.com", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"smb://host/share", false},
        {"x-scheme-handler://run", false},
        {"https://", false},
        {"", false},
    };
    RecordingOpener opener;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(opener.open(QUrl(QString::fromLatin1(c.url))), c.allowed);
    }
    // Refused links must not get as far as launch(), so just the three accepted ones of the nine
    // are recorded.
    EXPECT_EQ(opener.opened.size(), 3);

    qm::UrlOpener::setShared(&opener);
    qm::UrlOpener::shared().open(QUrl(QStringLiteral("https://example.com/")));
    // The opener is a local of this test, so it has to be withdrawn before it is destroyed, or
    // later users of shared() would reach a dead object.
    qm::UrlOpener::setShared(nullptr);
    EXPECT_EQ(opener.opened.last(), QUrl(QStringLiteral("https://example.com/")));
}

// Whether a mail program is set up is asked of xdg-mime: a name is one, an empty answer none, and a tool
// that cannot be asked (missing, or hanging past its 2 s) leaves it unknown.
TEST(UrlOpener, AMailProgramIsOneThatXdgMimeNames) {
    QTemporaryDir dir;
    // Writes a small shell script to stand for xdg-mime and returns its path. The script lives in
    // the temporary directory and goes with it.
    const auto tool = [&](const char* name, const QByteArray& body) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body);
        // Closed before anyone runs it, since Linux refuses to execute a file that is still open
        // for writing.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    };
    using qm::DesktopUrlOpener;
    // Prints a name only when its third argument is the mailto scheme, so a wrongly formed
    // question gets no answer and fails the check.
    const QString named = tool("named", "[ \"$3\" = x-scheme-handler/mailto ] && echo thunderbird.desktop\n");
    EXPECT_EQ(DesktopUrlOpener::hasMailHandler(named), true);
    // A bare echo still prints a line break, and that must count as an empty answer.
    EXPECT_EQ(DesktopUrlOpener::hasMailHandler(tool("none", "echo\n")), false);
    // The comparison is with the optional itself, so "unknown" cannot pass for "no mail program".
    EXPECT_EQ(DesktopUrlOpener::hasMailHandler(dir.filePath(QStringLiteral("missing"))), std::nullopt);
}

// Claiming has three outcomes here: the name is free and taken, a living copy is found and asked
// to come forward, or a dead copy's leftovers are replaced.
TEST(SingleInstance, SecondCopyActivatesTheFirstAndStaleSocketsAreTakenOver) {
    // A fresh name for each run keeps the test apart from a real running copy and from other runs
    // on the same machine.
    const QString name = QStringLiteral("qm-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    qm::SingleInstance first(name);
    QSignalSpy activations(&first, &qm::SingleInstance::activationRequested);
    ASSERT_TRUE(first.claim());
    qm::SingleInstance second(name);
    EXPECT_FALSE(second.claim());
    EXPECT_FALSE(second.isPrimary());
    // The request reaches the first copy through the event loop, so it is not there yet when
    // claim() returns.
    EXPECT_TRUE(qm::test::spinUntil([&] { return activations.size() == 1; }));

    // A copy that crashed leaves its socket file behind; nobody answers on it, and nobody holds the lock.
    const QString staleName = name + QStringLiteral("-stale");
    qm::SingleInstance probe(staleName);
    // An ordinary empty file at the socket's path is enough: the path exists, but nothing can
    // answer on it.
    QFile stale(probe.socketName());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    EXPECT_TRUE(probe.claim());
}

// Two copies started at the same moment: the first took the lock but does not listen yet. The second
// must not take over (both would run): it hands over, or gives up once its wait is over.
TEST(SingleInstance, TheLockDecidesNotTheSocket) {
    const QString name = QStringLiteral("qm-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    qm::SingleInstance starting(name);
    // Holding the lock without listening freezes the moment between the two steps of starting up.
    // The lock object has to live to the end of the test, because the final check relies on it
    // still being held.
    const auto held = qm::FileLock::tryLock(starting.lockPath());
    ASSERT_TRUE(held);
    qm::SingleInstance second(name);
    // A wait of 0 ms makes the second copy give up at once instead of waiting for the holder to
    // listen.
    EXPECT_FALSE(second.claim(std::chrono::milliseconds(0)));
    EXPECT_FALSE(second.isPrimary());
    EXPECT_FALSE(QFile::exists(second.socketName()));
    // The failed claim must not have loosened the lock. The refusal also shows that the lock keeps
    // out a second holder within the same process.
    EXPECT_EQ(qm::FileLock::tryLock(starting.lockPath()), nullptr);
}

// Callers need no special case for a missing bus: show() does nothing, and hold() still returns an
// object, just an inactive one.
TEST(DesktopWithoutBus, NoticesAndInhibitorsAreSilent) {
    qm::DesktopNotifier notifier(std::nullopt);
    EXPECT_FALSE(notifier.isAvailable());
    notifier.show({QStringLiteral("Ready in Plex"), QStringLiteral("Heat is ready to watch."), {}, true});
    qm::IdleSleepInhibitor inhibitor(std::nullopt);
    auto hold = inhibitor.hold(QStringLiteral("subtitles"));
    EXPECT_FALSE(hold->isActive());
}

// The freedesktop notification service, as a desktop runs it.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    // The parts of a notice the tests compare; the other arguments of Notify are dropped.
    struct Call {
        QString summary, body;
        QStringList actions;
        QVariantMap hints;
    };
    QList<Call> calls;
    // Registers the service on the bus; false when that fails.
    bool serveOn(QDBusConnection bus) {
        // The object goes on the bus before the name, so whoever sees the name also finds
        // something to call.
        return bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
               bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
  public Q_SLOTS:
    // The slot's name and argument types form the D-Bus method that callers look up, so changing
    // either makes their calls fail.
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int) {
        calls.append({summary, body, actions, hints});
        // Ids count up from 1, as 0 is not a valid id. The tests rely on this: the first notice is
        // 1 and the second is 2.
        return uint(calls.size());
    }
  Q_SIGNALS:
    // Emitting this sends it over the bus, because the object is registered with its signals
    // exported.
    void ActionInvoked(uint id, const QString& action_key);
    void NotificationClosed(uint id, uint reason);
};

TEST(DesktopNotifier, SendsNoticesAndReportsAClickedLink) {
    qm::test::PrivateBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not installed";
    FakeNotifications service;
    ASSERT_TRUE(service.serveOn(bus.connect()));

    qm::DesktopNotifier notifier(bus.connect());
    QSignalSpy clicks(&notifier, &qm::DesktopNotifier::linkActivated);
    const QUrl link(QStringLiteral("https://app.plex.tv/desktop/#!/item"));
    // The two notices differ in link and sound, so the checks below show that each of them adds
    // its own part and is left out otherwise.
    notifier.show({QStringLiteral("Couldn't prepare Heat"), QStringLiteral("No stream found."), {}, false});
    notifier.show({QStringLiteral("Ready in Plex"), QStringLiteral("Heat is ready to watch."), link, true});
    ASSERT_TRUE(qm::test::spinUntil([&] { return service.calls.size() == 2; }));
    EXPECT_EQ(service.calls[0].summary, QStringLiteral("Couldn't prepare Heat"));
    EXPECT_TRUE(service.calls[0].actions.isEmpty());
    EXPECT_FALSE(service.calls[0].hints.contains(QStringLiteral("sound-name")));
    // In the notification standard "default" is the action invoked by clicking the notice itself.
    EXPECT_EQ(service.calls[1].actions.value(0), QStringLiteral("default"));
    EXPECT_TRUE(service.calls[1].hints.contains(QStringLiteral("sound-name")));

    // Only a click on the notice that carries the link reports it. Signals arrive in order, so once the
    // second click is seen the first was already ignored.
    ASSERT_TRUE(qm::test::spinUntil([&] { return notifier.trackedNotices() == 1; }));
    // The notifier learns a notice's id from the reply to Notify, so a click sent before that
    // reply could not be matched to its link. That is why the wait comes first.
    Q_EMIT service.ActionInvoked(1, QStringLiteral("default"));
    Q_EMIT service.ActionInvoked(2, QStringLiteral("default"));
    ASSERT_TRUE(qm::test::spinUntil([&] { return clicks.size() >= 1; }));
    ASSERT_EQ(clicks.size(), 1);
    EXPECT_EQ(clicks.at(0).at(0).toUrl(), link);
}

// The notification centre on the notifier: leave only with a bus, the notice handed over as it is, and a
// click on one with a link coming back as that link.
TEST(DesktopNotificationSystem, HandsNoticesToTheNotifierAndReportsClicks) {
    qm::DesktopNotifier quiet(std::nullopt);
    qm::DesktopNotificationSystem silent(&quiet);
    EXPECT_FALSE(qm::test::runTask(silent.requestAuthorization()));

    qm::test::PrivateBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not installed";
    FakeNotifications service;
    ASSERT_TRUE(service.serveOn(bus.connect()));
    auto* notifier = new qm::DesktopNotifier(bus.connect());
    qm::DesktopNotificationSystem centre(notifier);
    // Parenting hands the notifier to the centre, which deletes it. The constructor alone does not
    // take it over, as the one above, on the stack, shows.
    notifier->setParent(&centre);
    QSignalSpy clicks(&centre, &qm::NotificationSystem::activated);
    EXPECT_TRUE(qm::test::runTask(centre.requestAuthorization()));

    // The encoded slashes in the key must survive the trip, since the link is compared whole at
    // the end.
    const QUrl link(
        QStringLiteral("https://app.plex.tv/desktop/#!/server/abc/details?key=%2Flibrary%2Fmetadata%2F1"));
    qm::test::runTask(centre.add({QStringLiteral("watchnow-ready-1"), QStringLiteral("Ready in Plex"),
                                  QStringLiteral("Heat is ready to watch."), true, link}));
    ASSERT_TRUE(qm::test::spinUntil([&] { return notifier->trackedNotices() == 1; }));
    EXPECT_EQ(service.calls[0].summary, QStringLiteral("Ready in Plex"));
    EXPECT_EQ(service.calls[0].body, QStringLiteral("Heat is ready to watch."));
    Q_EMIT service.ActionInvoked(1, QStringLiteral("default"));
    ASSERT_TRUE(qm::test::spinUntil([&] { return clicks.size() == 1; }));
    EXPECT_EQ(clicks.at(0).at(0).toUrl(), link);
}

// logind's manager: Inhibit hands out a descriptor and holds the inhibition while any copy is open.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
  public:
    // The read end stays at -1 until Inhibit has been called, and then there is nothing to close.
    ~FakeLogind() override {
        if (readEnd >= 0) ::close(readEnd);
    }
    int readEnd = -1;
    QStringList lastArgs;
    // True while some copy of the handed-out descriptor is still open.
    bool held() const {
        // Nothing is ever written to the pipe, so poll finds no event while a write end is open.
        // When the last one closes, the hang-up is reported even though it was not asked for, and
        // poll returns 1. Ask only after Inhibit: poll skips a negative descriptor and returns 0
        // for it as well.
        pollfd p{readEnd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
  public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode) {
        lastArgs = {what, who, why, mode};
        int fds[2];
        // Close-on-exec keeps child processes from inheriting a write end, which would make the
        // inhibition look held after its release.
        if (::pipe2(fds, O_CLOEXEC) != 0) return {};
        readEnd = fds[0];
        // With the original closed below, only the copies made for the caller keep the pipe open.
        // If it stayed open, held() could never turn false.
        QDBusUnixFileDescriptor out(fds[1]); // dups it
        ::close(fds[1]);
        return out;
    }
};

TEST(IdleSleepInhibitor, HoldsLogindsInhibitionUntilReleased) {
    qm::test::PrivateBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not installed";
    FakeLogind logind;
    QDBusConnection serviceBus = bus.connect();
    ASSERT_TRUE(serviceBus.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                          QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serviceBus.registerService(QStringLiteral("org.freedesktop.login1")));

    qm::IdleSleepInhibitor inhibitor(bus.connect());
    auto hold = inhibitor.hold(QStringLiteral("Making subtitles"));
    // hold() returns before logind has answered, and the hold becomes active once the descriptor
    // arrives.
    ASSERT_TRUE(qm::test::spinUntil([&] { return hold->isActive(); }));
    EXPECT_EQ(logind.lastArgs, (QStringList{QStringLiteral("idle:sleep"), QStringLiteral("Quillmoor"),
                                            QStringLiteral("Making subtitles"), QStringLiteral("block")}));
    EXPECT_TRUE(logind.held());
    // Dropping the hold closes its descriptor, and that is the whole release: the fake has no
    // method for it.
    hold.reset();
    EXPECT_TRUE(qm::test::spinUntil([&] { return !logind.held(); }));
}

TEST(LogindWake, AResumeFromSleepIsAWakeAndNoBusIsSilence) {
    qm::LogindWake silent(std::nullopt);
    EXPECT_FALSE(silent.isListening());

    qm::test::PrivateBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not installed";
    QDBusConnection logind = bus.connect();
    // The name is owned before the listener is created, so it can tell logind's signals from those
    // of others.
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    qm::LogindWake wake(bus.connect());
    ASSERT_TRUE(wake.isListening());
    QSignalSpy woke(&wake, &qm::SystemWake::woke);
    // logind's signal, sent on `from`.
    const auto prepare = [](QDBusConnection& from, bool sleeping) {
        QDBusMessage message = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                          QStringLiteral("org.freedesktop.login1.Manager"),
                                                          QStringLiteral("PrepareForSleep"));
        message << sleeping;
        return from.send(message);
    };
    // logind sends true before the machine sleeps and false after it resumes, so this pair makes
    // one wake.
    ASSERT_TRUE(prepare(logind, true));
    ASSERT_TRUE(prepare(logind, false));
    ASSERT_TRUE(qm::test::spinUntil([&] { return woke.size() >= 1; }));
    // A signal of the same name from anyone but logind is not a wake.
    QDBusConnection other = bus.connect();
    ASSERT_TRUE(prepare(other, false));
    // A genuine resume after the foreign signal gives the test something definite to wait for.
    ASSERT_TRUE(prepare(logind, false));
    ASSERT_TRUE(qm::test::spinUntil([&] { return woke.size() >= 2; }));
    // Delivers whatever is still queued, so a wrongly counted signal would show up as a third wake
    // in the exact check.
    QCoreApplication::processEvents();
    EXPECT_EQ(woke.size(), 2);
}

} // namespace

#include "DesktopTest.moc"
