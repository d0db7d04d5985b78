#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>

#include "EngineHarness.h"
#include "SocketWriter.h"

using namespace qm::dmnfs;

namespace {

// While armed, the first read of a wake-up counter (an eventfd) on another thread holds until let go:
// the writer's thread is stopped where it clears its wake-up, so a test can hand it an answer right then.
std::atomic<bool> armed{false};
std::promise<void> held;
std::promise<void> letGo;

bool isWakeUp(int fd, size_t count) {
    if (count != sizeof(uint64_t)) return false;
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    return ::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
           std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

} // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const auto realRead = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    if (armed && isWakeUp(fd, count) && armed.exchange(false)) {
        held.set_value();
        letGo.get_future().wait();
    }
    return realRead(fd, buf, count);
}

// An answer handed over while the writer's thread wakes for another connection's goes out too. Nothing
// else may come to wake the thread again (a client waits for its answer before it asks more), so an
// answer left behind is a connection that hangs.
TEST(SocketWriterTest, AnAnswerHandedOverWhileTheThreadWakesForAnotherGoesOut) {
    SocketWriter writer;
    std::array<std::array<int, 2>, 2> pairs{};
    std::array<SocketWriter::ChannelPtr, 2> channels;
    for (size_t i = 0; i < pairs.size(); ++i) {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[i].data()), 0);
        channels[i] = writer.open(pairs[i][0], 1 << 20, [] {});
    }
    held = {};
    letGo = {};
    armed = true;
    writer.send(channels[0], {QByteArray("first")});
    const bool stopped = held.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (stopped) writer.send(channels[1], {QByteArray("second")});
    letGo.set_value();
    ASSERT_TRUE(stopped) << "the writer's thread never cleared its wake-up";

    for (size_t i = 0; i < pairs.size(); ++i) {
        pollfd in{pairs[i][1], POLLIN, 0};
        EXPECT_EQ(::poll(&in, 1, 5000), 1) << "answer " << i << " never went out";
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
        writer.close(channels[i]);
        ::close(pairs[i][1]);
    }
}

// A connection closed while its client reads nothing: what it still had to send is let go at once, not
// kept until a client that may never read takes it.
TEST(SocketWriterTest, AClosedChannelLetsGoOfWhatItsClientNeverRead) {
    SocketWriter writer;
    std::array<int, 2> pair{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
    const SocketWriter::ChannelPtr channel = writer.open(pair[0], 1 << 20, [] {});
    QByteArray answer(16 << 20, 'a'); // far more than the socket takes
    writer.send(channel, {answer});
    // The thread has written what the socket takes and waits for room that never comes.
    ASSERT_TRUE(qm::test::waitUntil(
        [&] { return channel->pending < answer.size() + SocketWriter::kPieceOverhead; }));
    writer.close(channel);
    ::close(pair[0]);
    EXPECT_TRUE(qm::test::waitUntil([&] { return answer.isDetached(); })) << "the writer still holds the answer";
    ::close(pair[1]);
}
