#include <gtest/gtest.h>

#include <QTcpSocket>

#include <arpa/inet.h>
#include <grp.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Http.h"
#include "platform/LoopbackStream.h"
#include "support/FakeHttpServer.h"
#include "support/RunTask.h"

using namespace std::chrono_literals;
using qm::HttpRequest;
using qm::LoopbackStream;
using qm::test::FakeHttpServer;
using Reply = FakeHttpServer::Reply;

namespace {

class LoopbackStreamTest : public ::testing::Test {
  protected:
    LoopbackStreamTest() {
        for (int i = 0; i < 300000; ++i)
            film.append(char(i * 7 % 251));
        server.on("GET", QStringLiteral("/realdebrid=K3Y/film.mkv")).file(film, "video/x-matroska");
        server.on("GET", QStringLiteral("/moved.mkv")).reply(Reply::redirect("/realdebrid=K3Y/film.mkv"));
        server.on("GET", QStringLiteral("/denied.mkv")).reply(Reply::withStatus(403, "no"));
    }
    qm::HttpResponse get(const QString& address, const QByteArray& method = "GET", const QByteArray& range = {}) {
        HttpRequest request{QUrl(address), method};
        if (!range.isEmpty()) request.header("Range", range);
        request.header("User-Agent", "tool/1");
        return qm::test::runTask(client.send(std::move(request)));
    }

    qm::VirtualClock clock;
    FakeHttpServer server{&clock};
    qm::HttpClient client{nullptr, &clock};
    QByteArray film;
};

TEST_F(LoopbackStreamTest, ServesTheStreamOnALoopbackAddressOfItsOwn) {
    const auto stream = LoopbackStream::open(server.url(QStringLiteral("/realdebrid=K3Y/film.mkv")));
    ASSERT_TRUE(stream);
    const QString address = stream->address();
    EXPECT_TRUE(address.startsWith(QStringLiteral("http://127.0.0.1:"))) << address.toStdString();
    EXPECT_TRUE(address.endsWith(QStringLiteral("/stream.mkv"))) << address.toStdString();
    EXPECT_FALSE(address.contains(QStringLiteral("K3Y")));
    EXPECT_NE(LoopbackStream::open(server.url(QStringLiteral("/realdebrid=K3Y/film.mkv")))->address(), address);

    // A range, with its status, length and range, and the reader's own user agent passed on.
    const auto part = get(address, "GET", "bytes=1000-1999");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, film.mid(1000, 1000));
    EXPECT_EQ(part.header("Content-Range"), QByteArray("bytes 1000-1999/300000"));
    EXPECT_EQ(part.header("Content-Type"), QByteArray("video/x-matroska"));
    EXPECT_EQ(server.lastRequest().header("Range"), QByteArray("bytes=1000-1999"));
    EXPECT_EQ(server.lastRequest().header("User-Agent"), QByteArray("tool/1"));
    // The whole file, and its length alone.
    EXPECT_EQ(get(address).body, film);
    const auto head = get(address, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), QByteArray("300000"));

    // Only that one path, and only to read.
    const QUrl other(address);
    EXPECT_EQ(get(other.resolved(QUrl(QStringLiteral("/elsewhere"))).toString()).status, 404);
    EXPECT_EQ(get(address, "DELETE").status, 405);
}

// A refusal passed on is also kept as the stream's trouble, the reason a tool that read nothing gives.
TEST_F(LoopbackStreamTest, RedirectsAreFollowedAndRefusalsPassedOn) {
    const auto moved = LoopbackStream::open(server.url(QStringLiteral("/moved.mkv")));
    EXPECT_EQ(moved->trouble(), std::nullopt);
    const auto part = get(moved->address(), "GET", "bytes=0-99");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, film.left(100));
    EXPECT_EQ(part.header("Location"), QByteArray());
    EXPECT_EQ(moved->trouble(), std::nullopt);

    const auto denied = LoopbackStream::open(server.url(QStringLiteral("/denied.mkv")));
    EXPECT_EQ(get(denied->address()).status, 403);
    EXPECT_EQ(denied->trouble(), QStringLiteral("its link answered HTTP 403"));

    const auto gone = LoopbackStream::open(QUrl(QStringLiteral("http://127.0.0.1:9/none.mkv")));
    EXPECT_EQ(get(gone->address()).status, 502);
    ASSERT_TRUE(gone->trouble());
    EXPECT_TRUE(gone->trouble()->contains(QStringLiteral("127.0.0.1"))) << gone->trouble()->toStdString();

    EXPECT_FALSE(LoopbackStream::open(QUrl(QStringLiteral("file:///etc/passwd"))));
}

TEST_F(LoopbackStreamTest, ItsConnectionsAndRequestsEndWithIt) {
    server.on("GET", QStringLiteral("/stall.mkv"))
        .reply(Reply::stall(FakeHttpServer::Reply::Behavior::StallAfterHeaders));
    auto stream = LoopbackStream::open(server.url(QStringLiteral("/stall.mkv")));
    auto reading = qm::test::startTask(client.send(HttpRequest(QUrl(stream->address()))));
    ASSERT_TRUE(qm::test::spinUntil([&] { return server.openConnections() > 0; }));
    stream.reset();
    EXPECT_THROW(reading.result(), qm::HttpError);
    EXPECT_TRUE(qm::test::spinUntil([&] { return server.openConnections() == 0; }));
}

// What a reader in a child process gets from 127.0.0.1:port for `request`: the answer's bytes, or nothing
// when the connection is refused or closed unanswered. The child first becomes `uid` (none: stays as it
// is); `skipped` is set when the system does not let it.
QByteArray readFromChild(quint16 port, const QByteArray& request, std::optional<uid_t> uid, bool& skipped) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return "(no pipe)";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls in the child of a threaded process.
        ::close(pipeEnds[0]);
        if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
                    ::setresuid(*uid, *uid, *uid) != 0))
            ::_exit(77);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(1);
        if (::write(fd, request.constData(), size_t(request.size())) != request.size()) ::_exit(0);
        char buffer[65536];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            if (::write(pipeEnds[1], buffer, size_t(got)) != got) ::_exit(1);
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    int status = 0;
    // The stream's answer may need this thread's event loop (the fake server lives on it).
    const bool ended = qm::test::spinUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    QByteArray got;
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, n);
    ::close(pipeEnds[0]);
    skipped = WIFEXITED(status) && WEXITSTATUS(status) == 77;
    return got;
}

} // namespace

// The stream's address is on the tool's command line, which every user of the machine can read: a reader
// of another user gets nothing at all, and no request of its reaches the stream.
TEST_F(LoopbackStreamTest, AReaderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can read as another user here";
    const auto stream = LoopbackStream::open(server.url(QStringLiteral("/realdebrid=K3Y/film.mkv")));
    const QUrl address(stream->address());
    const QByteArray request = "GET " + address.path().toLatin1() +
                               " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(address.port()) +
                               "\r\nRange: bytes=0-99\r\n\r\n";
    bool skipped = false;
    // The same reader as this user is served.
    const QByteArray ours = readFromChild(quint16(address.port()), request, std::nullopt, skipped);
    EXPECT_TRUE(ours.startsWith("HTTP/1.1 206")) << ours.left(200).toStdString();
    EXPECT_TRUE(ours.endsWith(film.left(100)));
    const int served = server.requestCount();

    const QByteArray theirs = readFromChild(quint16(address.port()), request, uid_t(65534), skipped);
    if (skipped) GTEST_SKIP() << "the system does not let this process become another user";
    EXPECT_EQ(theirs, QByteArray());
    EXPECT_EQ(server.requestCount(), served);
}

// The reader's row in the system's table: only a live connection with an owner names a user. A reader
// that has already closed leaves its end to the kernel, which lists it as root's whoever made it.
TEST(LoopbackStreamOwner, OnlyAConnectedRowWithASocketNamesItsUser) {
    const QByteArray header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    const QByteArray reader = "0100007F:D2B4";
    const QByteArray ours = "0100007F:1F90";
    const auto row = [&](const QByteArray& state, const QByteArray& uid, const QByteArray& inode) {
        return "   3: " + reader + ' ' + ours + ' ' + state + " 00000000:00000000 00:00000000 00000000  " +
               uid + "        0 " + inode + " 1 0000000000000000 20 4 30 10 -1\n";
    };
    const auto owner = [&](const QByteArray& rows) {
        return qm::socketTableOwner(header + rows, reader, ours);
    };
    EXPECT_EQ(owner(row("01", "1000", "48213")), uid_t(1000));
    EXPECT_EQ(owner(row("05", "0", "0")), std::nullopt); // FIN_WAIT2: the reader has closed
    EXPECT_EQ(owner(row("07", "0", "0")), std::nullopt); // CLOSE
    EXPECT_EQ(owner(row("01", "0", "0")), std::nullopt); // connected, but no socket of anyone's any more
    EXPECT_EQ(owner(row("06", "0", "0")), std::nullopt); // TIME_WAIT
    EXPECT_EQ(owner(row("08", "1000", "48213")), std::nullopt); // CLOSE_WAIT: nothing more will come from it
    EXPECT_EQ(owner(row("05", "0", "0") + row("01", "65534", "51000")), uid_t(65534));
    // Another connection's row says nothing of this one.
    EXPECT_EQ(qm::socketTableOwner(header + row("01", "1000", "48213"), "0100007F:D2B5", ours), std::nullopt);
}

// A request must name the address served: a page of another site, sent here under a name of its own,
// names that site.
TEST_F(LoopbackStreamTest, ARequestNamingAnotherHostIsRefused) {
    const auto stream = LoopbackStream::open(server.url(QStringLiteral("/realdebrid=K3Y/film.mkv")));
    const QUrl address(stream->address());
    const QByteArray port = QByteArray::number(address.port());
    const QByteArray served = "\r\nHost: 127.0.0.1:" + port;
    for (const QByteArray& host :
         {QByteArray("\r\nHost: attacker.example:") + port, QByteArray("\r\nHost: localhost:") + port,
          QByteArray("\r\nHost: 127.0.0.1"), QByteArray(), "\r\nHost: attacker.example" + served,
          served + "\r\nHost: attacker.example", served + served}) {
        SCOPED_TRACE(host.toStdString());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(address.port()));
        ASSERT_TRUE(socket.waitForConnected(10'000));
        socket.write("GET " + address.path().toLatin1() + " HTTP/1.1" + host + "\r\n\r\n");
        QByteArray answer;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10'000))
            answer += socket.readAll();
        answer += socket.readAll();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 400")) << answer.toStdString();
    }
    EXPECT_EQ(server.requestCount(), 0);
}
