/*
 * Runs the Real-Debrid client against a fake HTTP service and a simulated clock. The tests cover
 * what requests carry, how replies and failures are decoded, and above all the wait that polls a
 * torrent, selects its files once and returns a link. Each wait is scripted as a list of statuses,
 * one per poll, with the last one repeating; the fixture records when polls arrive, so pauses and
 * budgets are checked to the millisecond without real waiting. Further tests cover ids that try to
 * leave their path, whole-request deadlines, reply size caps and the text of an expiry date.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <functional>
#include <limits>

#include "support/ClockDriver.h"
#include "platform/Http.h"
#include "platform/Json.h"
#include "resolve/RDClient.h"
#include "support/FakeRealDebrid.h"

using namespace qm;
using namespace std::chrono_literals;
using qm::test::drive;
using qm::test::runTask;
using RDError = RDClient::RDError;

namespace {

// The order of the members matters: the service is built on the clock, and the client on the
// service's token and address, so each must be declared after what it uses.
struct RDFixture : ::testing::Test {
    test::RecordingClock clock;
    test::FakeRealDebrid rd{&clock.inner};
    RDClient client{rd.token, &clock, rd.base()};
    std::vector<Millis> pollTimes;

    // Records the simulated time at which each torrent poll reaches the service. Other requests,
    // such as file selections, are left out, so the gaps between entries are the pauses of the
    // wait itself.
    void SetUp() override {
        QObject::connect(&rd.server(), &test::FakeHttpServer::requestReceived,
                         [this](const QByteArray&, const QString& path) {
                             if (path.contains(QLatin1String("torrents/info/")))
                                 pollTimes.push_back(clock.monotonic());
                         });
    }
    // Files as the service lists them before any selection: ids are the caller's, and "selected"
    // is 0 throughout.
    QJsonArray files(std::initializer_list<std::pair<int, qint64>> list) {
        QJsonArray out;
        for (auto [id, bytes] : list)
            out.append(QJsonObject{{QStringLiteral("id"), id},
                                   {QStringLiteral("path"), QStringLiteral("/f%1.mkv").arg(id)},
                                   {QStringLiteral("bytes"), double(bytes)},
                                   {QStringLiteral("selected"), 0}});
        return out;
    }
};

} // namespace

TEST_F(RDFixture, UserAndRequestsCarryTheBearerKey) {
    const RDUserInfo user = runTask(client.user());
    EXPECT_EQ(user.type, QStringLiteral("premium"));
    EXPECT_EQ(user.premium, 7629174);
    EXPECT_EQ(user.expiration, QStringLiteral("2026-03-14T09:41:07.000Z"));
    EXPECT_EQ(rd.server().lastRequest().header("Authorization"), QByteArray("Bearer RDTESTKEY"));

    // Seconds of subscription left, past the 32-bit range.
    rd.user[QStringLiteral("premium")] = double(4102444800LL);
    // 4102444800 is above 2147483647, so a signed 32-bit field would lose it.
    EXPECT_EQ(runTask(client.user()).premium, 4102444800LL);

    // The delete the source picker sends: an empty 204 body is a success.
    rd.scriptTorrent(QStringLiteral("T9"), {QStringLiteral("downloaded")});
    // A failed request would throw out of runTask, so getting past this line is the check for
    // success.
    runTask(client.deleteTorrent(QStringLiteral("T9")));
    EXPECT_EQ(rd.server().lastRequest().method, QByteArray("DELETE"));
    EXPECT_EQ(rd.server().lastRequest().path, QStringLiteral("/rest/1.0/torrents/delete/T9"));
}

TEST_F(RDFixture, EmptyKeySendsNothing) {
    // Points at the same fake service, so any request it let through would show in the count at
    // the end.
    RDClient keyless(QString(), &clock, rd.base());
    // Generic because the calls below return tasks of different result types; the task is moved
    // on, as it can be run just once.
    auto expectNoKey = [](auto task) {
        try {
            runTask(std::move(task));
            ADD_FAILURE() << "no error";
        } catch (const RDError& e) {
            EXPECT_EQ(e.errorCase(), RDError::Case::noKey);
            EXPECT_EQ(e.description(), QStringLiteral("No RealDebrid key set (Settings)"));
        }
    };
    expectNoKey(keyless.user());
    expectNoKey(keyless.addMagnet(QStringLiteral("abc")));
    expectNoKey(keyless.torrentInfo(QStringLiteral("T")));
    expectNoKey(keyless.unrestrict(QStringLiteral("https://real-debrid.com/d/X")));
    expectNoKey(keyless.waitForLinks(QStringLiteral("T"), true, 2));
    // The raw request refuses as well, so a caller that goes round the named methods meets the
    // same rule.
    expectNoKey(keyless.request(QStringLiteral("torrents/delete/T"), "DELETE"));
    EXPECT_EQ(rd.server().requestCount(), 0);
}

TEST_F(RDFixture, StatusErrorsAndWhetherTheyRefuseTheRelease) {
    struct Case {
        int status;
        bool refuses;
    };
    // The flag tells whether the release is to blame. A bad key (401, 403), too many requests
    // (429) or an outage (503) would hit any release, so those must not rule this one out; 400,
    // 404 and 451 do.
    const Case cases[] = {{401, false}, {403, false}, {429, false}, {400, true},
                          {404, true},  {451, true},  {503, false}};
    for (const auto& c : cases) {
        rd.failWith(c.status);
        try {
            runTask(client.user());
            ADD_FAILURE() << c.status;
        } catch (const RDError& e) {
            EXPECT_EQ(e.errorCase(), RDError::Case::http);
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.refusesRelease(), c.refuses) << c.status;
            EXPECT_EQ(e.description(), QStringLiteral("RealDebrid returned HTTP %1").arg(c.status));
        }
    }
    // Errors made without an HTTP status follow the same split: a refused torrent condemns the
    // release, a missing key does not.
    EXPECT_TRUE(RDError::refused(QStringLiteral("dead")).refusesRelease());
    EXPECT_FALSE(RDError::noKey().refusesRelease());

    // The forced status stays until it is lifted; left in place, it would answer the next call
    // instead of the service's own check of the key.
    rd.failWith(std::nullopt);
    RDClient wrongKey(QStringLiteral("WRONG"), &clock, rd.base());
    try {
        runTask(wrongKey.user());
        ADD_FAILURE();
    } catch (const RDError& e) {
        EXPECT_EQ(e.status(), 401);
    }
}

TEST_F(RDFixture, AddMagnetAndUnrestrictSendForms) {
    EXPECT_EQ(runTask(client.addMagnet(QStringLiteral("ABCdef0123"))), QStringLiteral("TORRENT1"));
    const auto sent = rd.server().lastRequest();
    EXPECT_EQ(sent.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    // The bare hash is wrapped in a magnet address and percent-encoded as one form value, with its
    // letter case kept.
    EXPECT_EQ(sent.body, QByteArray("magnet=magnet%3A%3Fxt%3Durn%3Abtih%3AABCdef0123"));

    // The ampersand is the point of this link: sent unencoded, it would end the field and make
    // "x=1" a second one.
    const auto link = QStringLiteral("https://real-debrid.com/d/AQLMLUQYAW6WF4K2&x=1");
    const auto direct = runTask(client.unrestrict(link));
    EXPECT_TRUE(direct.url.startsWith(QStringLiteral("https://24-4.download.real-debrid.com/")));
    EXPECT_EQ(direct.size, 2555505623LL);
    EXPECT_EQ(rd.server().lastRequest().body, "link=" + QUrl::toPercentEncoding(link));

    rd.unrestrictHasSize = false;
    // A reply without a size still gives the link, with 0 standing for unknown.
    EXPECT_EQ(runTask(client.unrestrict(link)).size, 0);

    // A download address that is no web URL is never handed on.
    rd.unrestrictDownload = QStringLiteral("file:///etc/passwd");
    EXPECT_THROW(runTask(client.unrestrict(link)), json::JsonError);
}

TEST_F(RDFixture, DecodingFailuresAreThrown) {
    struct Case {
        const char* body;
    };
    // In order: a status that is no string, a link that is no string, a file without its size, and
    // a size that is not whole. One bad entry fails the whole reply rather than being skipped.
    for (const char* body : {R"({"status":7})", R"({"status":"downloaded","links":[1]})",
                             R"({"status":"queued","files":[{"id":1}]})",
                             R"({"status":"queued","files":[{"id":1,"bytes":2.5}]})"})
        EXPECT_THROW(RDClient::TorrentInfo::decode(body), json::JsonError) << body;
    // An empty list and an absent one are told apart: here files is present and empty, while in
    // the next check links is absent, and neither is an error.
    const auto info = RDClient::TorrentInfo::decode(R"({"status":"queued","files":[],"links":[]})");
    EXPECT_TRUE(info.files && info.files->empty());
    EXPECT_FALSE(RDClient::TorrentInfo::decode(R"({"status":"queued"})").links);
    // A number in quotes is not converted, and a missing expiration is an error too.
    EXPECT_THROW(RDUserInfo::decode(R"({"type":"premium","premium":"1","expiration":"x"})"), json::JsonError);
    EXPECT_THROW(RDUserInfo::decode(R"({"type":"premium","premium":1})"), json::JsonError);
    EXPECT_THROW(RDClient::AddMagnetResp::decode(R"({"uri":"x"})"), json::JsonError);
}

TEST_F(RDFixture, DownloadedAtOnceNeedsNoPause) {
    rd.scriptTorrent(QStringLiteral("T"), {QStringLiteral("downloaded")}, std::nullopt,
                     QStringList{QStringLiteral("https://real-debrid.com/d/ONE"),
                                 QStringLiteral("https://real-debrid.com/d/TWO")});
    // Two links and no chosen file: the first one is given.
    EXPECT_EQ(drive(client.waitForLinks(QStringLiteral("T"), true, 45), clock),
              QStringLiteral("https://real-debrid.com/d/ONE"));
    EXPECT_TRUE(clock.pauses(5s).empty());

    rd.scriptTorrent(QStringLiteral("E"), {QStringLiteral("downloaded")}, std::nullopt, QStringList{});
    // Downloaded but without a link is an end without a result, not an error and not a reason to
    // keep polling. The ftp link below is treated the same way, as it is no web address.
    EXPECT_EQ(drive(client.waitForLinks(QStringLiteral("E"), true, 45), clock), std::nullopt);
    rd.scriptTorrent(QStringLiteral("F"), {QStringLiteral("downloaded")}, std::nullopt,
                     QStringList{QStringLiteral("ftp://real-debrid.com/d/ONE")});
    EXPECT_EQ(drive(client.waitForLinks(QStringLiteral("F"), true, 45), clock), std::nullopt);
}

TEST_F(RDFixture, SelectsTheLargestFileOnceThenPolls) {
    struct Case {
        bool pickLargest;
        std::optional<QJsonArray> files;
        const char* selection;
    };
    // Files 2 and 3 tie at 900 bytes and the first listed wins. Without the wish for the largest,
    // or with an empty list to choose from, all files are asked for.
    const Case cases[] = {
        {true, files({{1, 100}, {2, 900}, {3, 900}}), "2"},
        {false, files({{1, 100}, {2, 900}}), "all"},
        {true, QJsonArray(), "all"},
    };
    for (const auto& c : cases) {
        // The service and the clock keep their records across cases, so both are emptied before
        // each one.
        rd.selections.clear();
        clock.sleeps.clear();
        rd.scriptTorrent(QStringLiteral("T"),
                         {QStringLiteral("waiting_files_selection"),
                          QStringLiteral("waiting_files_selection"), QStringLiteral("downloaded")},
                         c.files, QStringList{QStringLiteral("https://real-debrid.com/d/L")});
        EXPECT_EQ(drive(client.waitForLinks(QStringLiteral("T"), c.pickLargest, 45), clock),
                  QStringLiteral("https://real-debrid.com/d/L"));
        // One entry although the status asks for a selection twice: the service may be slow to
        // show it, and the wait must not select again.
        EXPECT_EQ(rd.selections, QStringList{QString::fromLatin1(c.selection)});
        // Straight from the selection to the next poll; the second waiting status pauses like any other.
        EXPECT_EQ(clock.pauses(5s), std::vector<Millis>{700ms});
        // Poll, select, poll at once, pause 700 ms, poll: three polls with a single pause between
        // them.
        EXPECT_EQ(rd.infoPolls(QStringLiteral("T")), 3);
    }
}

// Asked for one file, the wait selects that file, or none when none fits; a torrent the service had
// whole before any selection gives that file's link (a link per selected file, in their order).
TEST_F(RDFixture, TheChosenFileIsSelectedAndItsLinkGiven) {
    // A chooser answers with the file's id, not its position in the list.
    const RDClient::FileChooser second = [](const auto&) -> std::optional<qint64> { return 2; };
    const RDClient::FileChooser none = [](const auto&) -> std::optional<qint64> { return {}; };
    rd.scriptTorrent(
        QStringLiteral("W"), {QStringLiteral("waiting_files_selection"), QStringLiteral("downloaded")},
        files({{1, 900}, {2, 100}}), QStringList{QStringLiteral("https://real-debrid.com/d/TWO")});
    EXPECT_EQ(drive(client.waitForLinks(QStringLiteral("W"), second, 45), clock),
              QStringLiteral("https://real-debrid.com/d/TWO"));
    EXPECT_EQ(rd.selections, QStringList{QStringLiteral("2")});

    QJsonArray whole = files({{1, 900}, {2, 100}, {3, 500}});
    // The iterator yields a reference object that writes back into the array, so the changed copy
    // has to be assigned to it.
    for (auto&& f : whole) {
        QJsonObject o = f.toObject();
        o[QStringLiteral("selected")] = 1;
        f = o;
    }
    const QStringList links{QStringLiteral("https://real-debrid.com/d/ONE"),
                            QStringLiteral("https://real-debrid.com/d/TWO"),
                            QStringLiteral("https://real-debrid.com/d/THREE")};
    rd.scriptTorrent(QStringLiteral("D"), {QStringLiteral("downloaded")}, whole, links);
    // File 2 is the second of the selected files, so its link is the second one. The next check,
    // without a chooser, gives the first link of the same torrent.
    EXPECT_EQ(drive(client.waitForLinks(QStringLiteral("D"), second, 45), clock), links[1]);
    EXPECT_EQ(drive(client.waitForLinks(QStringLiteral("D"), true, 45), clock), links[0]);

    rd.selections.clear();
    rd.scriptTorrent(QStringLiteral("N"), {QStringLiteral("waiting_files_selection")}, files({{1, 900}}));
    try {
        drive(client.waitForLinks(QStringLiteral("N"), none, 45), clock);
        ADD_FAILURE();
    } catch (const RDError& e) {
        // No fitting file counts against the release, so a caller can move on to another one.
        EXPECT_EQ(e.errorCase(), RDError::Case::noFile);
        EXPECT_TRUE(e.refusesRelease());
    }
    EXPECT_TRUE(rd.selections.isEmpty());
}

TEST_F(RDFixture, FailedSelectionIsFollowedByTheNextPoll) {
    // An error from the selection request is not passed on. The next poll shows the torrent
    // downloaded, so the wait still succeeds, and without a pause.
    rd.selectFilesStatus = 500;
    rd.scriptTorrent(QStringLiteral("T"),
                     {QStringLiteral("waiting_files_selection"), QStringLiteral("downloaded")}, std::nullopt,
                     QStringList{QStringLiteral("https://real-debrid.com/d/L")});
    EXPECT_EQ(drive(client.waitForLinks(QStringLiteral("T"), true, 2), clock),
              QStringLiteral("https://real-debrid.com/d/L"));
    EXPECT_TRUE(clock.pauses(5s).empty());
}

TEST_F(RDFixture, RefusedStatusThrows) {
    // The first poll is still hopeful and the second fails, which shows that the status is checked
    // on each poll and ends the wait long before its 45 seconds.
    rd.scriptTorrent(QStringLiteral("T"), {QStringLiteral("queued"), QStringLiteral("magnet_error")});
    try {
        drive(client.waitForLinks(QStringLiteral("T"), true, 45), clock);
        ADD_FAILURE();
    } catch (const RDError& e) {
        EXPECT_EQ(e.errorCase(), RDError::Case::refused);
        EXPECT_EQ(e.description(), QStringLiteral("RealDebrid refused this release (magnet_error)"));
        EXPECT_TRUE(e.refusesRelease());
    }
    EXPECT_EQ(refusedTorrentStatuses().size(), 4);
}

TEST_F(RDFixture, BudgetEndsAPendingWait) {
    rd.scriptTorrent(QStringLiteral("Q"), {QStringLiteral("queued")});
    EXPECT_EQ(drive(client.waitForLinks(QStringLiteral("Q"), true, 2), clock), std::nullopt);
    // The budget is looked at after a poll, before pausing again. At 1400 ms the 2 seconds are not
    // used up, so one more pause follows, and the poll at 2100 ms is the last.
    EXPECT_EQ(pollTimes, (std::vector<Millis>{0ms, 700ms, 1400ms, 2100ms}));

    pollTimes.clear();
    clock.sleeps.clear();
    rd.scriptTorrent(QStringLiteral("D"), {QStringLiteral("downloading")});
    // The clock runs on from the first wait, so the second one is measured from here.
    const Millis start = clock.monotonic();
    EXPECT_EQ(drive(client.waitForLinks(QStringLiteral("D"), true, 45), clock), std::nullopt);
    std::vector<Millis> offsets;
    for (auto t : pollTimes)
        offsets.push_back(t - start);
    // Must stop the test when too few polls came, since the lines below index up to the seventh.
    ASSERT_GE(offsets.size(), 7u);
    EXPECT_EQ(offsets[4], 2800ms); // still under 3 s: one more short pause
    EXPECT_EQ(offsets[5], 3500ms);
    EXPECT_EQ(offsets[6], 6500ms); // 3 s apart after the first 3 s
    EXPECT_EQ(offsets.back() - offsets[offsets.size() - 2], 3000ms);
    // After 3500 ms the polls come every 3 seconds: the one at 42500 is still inside the budget,
    // and the one at 45500 ends the wait.
    EXPECT_GE(offsets.back(), 45000ms);
    EXPECT_LT(offsets.back(), 48000ms);
}

TEST_F(RDFixture, ABudgetBeyondAnyClockStillWaits) {
    rd.scriptTorrent(QStringLiteral("L"), {QStringLiteral("queued"), QStringLiteral("downloaded")},
                     std::nullopt, QStringList{QStringLiteral("https://real-debrid.com/d/L")});
    // Neither value fits a 64-bit count of milliseconds, so the budget has to be limited before it
    // is converted.
    for (const double budget : {1e300, std::numeric_limits<double>::infinity()})
        EXPECT_EQ(drive(client.waitForLinks(QStringLiteral("L"), true, budget), clock),
                  QStringLiteral("https://real-debrid.com/d/L"))
            << budget;
    // Nothing to wait for: one poll, then the wait ends.
    rd.scriptTorrent(QStringLiteral("Q"), {QStringLiteral("queued")});
    pollTimes.clear();
    // Not-a-number compares false with everything. A loop that stopped only once the budget was
    // exceeded would never end here, as the torrent stays queued.
    EXPECT_EQ(drive(client.waitForLinks(QStringLiteral("Q"), true, std::nan("")), clock), std::nullopt);
    EXPECT_EQ(pollTimes.size(), 1u);
}

TEST_F(RDFixture, TorrentIdStaysOneSegmentOfThePath) {
    // Encoded whole, a climbing id names no torrent rather than another endpoint.
    for (const QString& id : {QStringLiteral("../../user"), QStringLiteral("..\\..\\user")}) {
        SCOPED_TRACE(id.toStdString());
        // The plus sign turns both lambdas into plain function pointers, which gives them one type
        // to loop over; the empty continuation drops the torrent info so that both return a task
        // without a value.
        for (auto* call : {+[](RDClient&c, QString i) { return c.torrentInfo(i).then([] {}); },
                           +[](RDClient&c, QString i) { return c.deleteTorrent(i); }}) {
            try {
                runTask(call(client, id));
                ADD_FAILURE() << "an id that climbs the path reached another endpoint";
            } catch (const RDError& e) {
                // Unencoded, "torrents/info/../../user" would resolve to the account endpoint and
                // succeed. The 404 shows that the id was looked up as a torrent.
                EXPECT_EQ(e.status(), 404);
            }
        }
    }
    // A bare step up cannot be one segment at all: nothing is sent.
    const int sent = rd.server().requestCount();
    // Dots are left alone by percent-encoding, and a URL treats such a segment as a step, so
    // encoding cannot help. The error is the transport's, not the service's.
    EXPECT_THROW(runTask(client.deleteTorrent(QStringLiteral(".."))), HttpError);
    EXPECT_THROW(runTask(client.torrentInfo(QStringLiteral("."))), HttpError);
    EXPECT_EQ(rd.server().requestCount(), sent);
    // Looks at the paths the service received, which would show a request that left the torrents
    // endpoints.
    for (const auto& request : rd.server().requests())
        EXPECT_TRUE(request.path.startsWith(QLatin1String("/rest/1.0/torrents/")))
            << request.rawPath.toStdString();
}

TEST_F(RDFixture, RequestsEndAtTheirWholeDeadlineAndCapTheirReplies) {
    using Reply = test::FakeHttpServer::Reply;
    // Reading the result rethrows what the task ended with. The value after the recorded failure
    // is just something to return, and it matches neither kind expected below.
    auto failure = [](auto& task) {
        try {
            task.result();
        } catch (const HttpError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "no transport error";
        return HttpError::Case::Network;
    };
    const struct {
        const char* name;
        Millis deadline;
        qint64 maxBytes;
        std::function<QCoro::Task<void>()> run;
    } cases[] = {
        {"GET", 15s, 8 << 20, [&]() -> QCoro::Task<void> { co_await client.user(); }},
        {"form POST", 20s, 1 << 20,
         [&]() -> QCoro::Task<void> { co_await client.unrestrict(QStringLiteral("https://h.example/d/1")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Headers halfway, then silence: only a whole deadline ends it at its time-out.
        rd.server()
            .onPrefix(QByteArray(), QStringLiteral("/rest/1.0/"))
            .reply(Reply::stall(Reply::Behavior::StallAfterHeaders).after(c.deadline / 2));
        // The count awaited below must be this case's own request, not one left from the case
        // before.
        rd.server().clearRequests();
        const Millis start = clock.monotonic();
        auto task = test::startTask(c.run());
        // The request has to arrive before the clock moves; otherwise the advance could pass
        // before the reply's delay is running.
        ASSERT_TRUE(test::spinUntil([&] { return rd.server().requestCount() == 1; }));
        ASSERT_TRUE(test::limitSleepsUntil(clock.inner, start + c.deadline));
        // Headers come halfway, at 7.5 s for the GET. A time limit that restarted on each sign of
        // life would still be running at 15 s, so ending exactly there proves that the deadline
        // covers the whole request.
        clock.inner.advance(c.deadline - 1ms);
        EXPECT_FALSE(test::spinUntil([&] { return task.done(); }, 50ms)) << "gave up before its deadline";
        clock.inner.advance(1ms);
        EXPECT_EQ(failure(task), HttpError::Case::Deadline);

        // One body serves both calls, as it holds the account's fields and the download address.
        // Trailing blanks are valid in JSON, so the padding changes its length and nothing else.
        QByteArray huge(
            R"({"type":"premium","premium":1,"expiration":"x","download":"https://h.example/f"})");
        // One byte over the cap. Chopping that byte later leaves a reply of exactly the cap, which
        // must pass.
        huge.append(c.maxBytes + 1 - huge.size(), ' ');
        rd.server().onPrefix(QByteArray(), QStringLiteral("/rest/1.0/")).reply(Reply::json(huge));
        auto capped = test::startTask(c.run());
        EXPECT_EQ(failure(capped), HttpError::Case::TooLarge);
        huge.chop(1);
        rd.server().onPrefix(QByteArray(), QStringLiteral("/rest/1.0/")).reply(Reply::json(huge));
        EXPECT_NO_THROW(runTask(c.run())) << "a reply at the cap is whole";
    }
}

TEST(RDExpiryText, FormatsIsoDatesAndKeepsAnythingElse) {
    // A default-constructed locale copies the current default, which is put back at the end
    // because it is shared by the whole process.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    qputenv("TZ", "UTC");
    // Makes the C library read the changed time zone; without a fixed zone the day shown could
    // depend on the machine.
    tzset();
    EXPECT_EQ(rdExpiryText(QStringLiteral("2026-03-01T12:00:00.000Z")), QStringLiteral("Mar 1, 2026"));
    EXPECT_EQ(rdExpiryText(QStringLiteral("2026-03-01T12:00:00Z")), QStringLiteral("Mar 1, 2026"));
    // 23:30 at +01:00 is 22:30 UTC, still March 1.
    EXPECT_EQ(rdExpiryText(QStringLiteral("2026-03-01T23:30:00+01:00")), QStringLiteral("Mar 1, 2026"));
    // Seconds and a zone are both needed to count as a date here; text lacking either is shown as
    // it came rather than guessed at or blanked.
    for (const char* notADateTime : {"soon", "2026-03-01", "2026-03-01T12:00:00", "2026-03-01T12:00Z"})
        EXPECT_EQ(rdExpiryText(QString::fromLatin1(notADateTime)), QString::fromLatin1(notADateTime));
    QLocale::setDefault(saved);
}
