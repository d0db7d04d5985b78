#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

// An HTTP/1.1 server on 127.0.0.1 (port 0) that runs on threads of its own, so a test may block its
// main thread in a synchronous client (libnfs, a FUSE read) while another process fetches from it.
// Serves files with Range support, generated content, and scripted routes; records every request.
// Connections stay open for further requests unless the client asks to close, like a real CDN.
class LoopbackHttpServer {
  public:
    struct Request {
        std::string method;
        std::string target;                         // path and query
        std::map<std::string, std::string> headers; // lower-case names
        std::string body;
        int connection = 0; // the connection it came on, counted from 1 as they were accepted
        std::string header(const std::string& name) const;
    };
    struct Response {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // When valid: the first `pauseAt` bytes of the body go out, the rest once `resume` is ready.
        std::shared_future<void> resume{};
        size_t pauseAt = 0;
        // When set: the body goes out a byte at a time, one every `trickle` (a peer that never stalls
        // long enough for an idle time-out, yet never finishes).
        std::chrono::milliseconds trickle{0};
        // When set: the body is this many bytes of 'x' in chunks (Transfer-Encoding: chunked, no length),
        // made as they go out, so a flood of any size costs the server nothing; `body` is not sent.
        uint64_t chunked = 0;
        // With `chunked`: the body is one chunk of that size, not chunks of 64 KiB.
        bool oneChunk = false;
        // When set: the body is the first `streamLength` bytes of a generated file, made as they go out (so a
        // whole answer of a large file costs what was sent of it); `body` is not sent.
        std::function<void(uint64_t offset, char* out, size_t n)> stream{};
        uint64_t streamLength = 0;
        // The headers and the body go out as given: the server adds no Content-Length of its own (a test
        // frames the body itself, in whatever lines it likes).
        bool asIs = false;
    };
    using Handler = std::function<Response(const Request&)>;
    // Fills `n` bytes of a generated file starting at `offset`.
    using Generator = std::function<void(uint64_t offset, char* out, size_t n)>;

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;

    void serveFile(const std::string& path, std::string content);
    void serveGenerated(const std::string& path, uint64_t size, Generator generator);
    // A route answers every request for its path (without the query) and wins over files.
    void route(const std::string& path, Handler handler);
    void remove(const std::string& path);

    std::vector<Request> requests() const;
    std::vector<Request> requestsFor(const std::string& path) const;
    void clearRequests();
    // Body bytes sent for a path (a transfer the client cut short counts what went out).
    uint64_t bytesSent(const std::string& path) const;
    // Connections accepted so far, and those open now.
    int connections() const;
    int openConnections() const;
    // Requests for a path that have come and whose answer is still going out (or waits to).
    int answering(const std::string& path) const;

  private:
    struct Content {
        uint64_t size = 0;
        Generator generate;
    };
    void acceptLoop();
    void serve(int fd);
    // Answers one request; false when the connection cannot carry another.
    bool respond(int fd, const Request& req);
    bool sendAll(int fd, const char* data, size_t n);

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    std::map<std::string, Content> files_;
    std::map<std::string, Handler> routes_;
    std::vector<Request> requests_;
    std::map<std::string, uint64_t> bytesSent_;
    std::map<std::string, int> answering_;
    int connections_ = 0;
    std::vector<std::thread> workers_;
    std::vector<int> openFds_;
};

// Where a source's answers wait until the test opens it; it opens at the latest as it goes, which
// must be before the server does (the server's threads may wait at it). A handler keeps a copy of
// `opened` of its own: one the server runs as the test ends may come after the gate has gone.
struct Gate {
    std::promise<void> promise;
    const std::shared_future<void> opened = promise.get_future().share();
    std::once_flag once;
    void open() {
        std::call_once(once, [&] { promise.set_value(); });
    }
    ~Gate() { open(); }
};

// A source whose bytes change behind its address, as a file replaced on its server: each version has its
// own length, validators and bytes. Range requests get a 206 of the version served now, or, where
// `honoursIfRange` and the request's If-Range names a validator the version does not have, the whole of
// it (200), as HTTP has a server answer a client whose copy is out of date. A request whose If-Match names
// another ETag than the answering server's (or any, where it has none) is answered 412. Every answer
// carries a Date from the server's clock, which goes on a second with each answer.
class ChangingSource {
  public:
    struct Version {
        uint64_t size = 0;
        // Sent as ETag when not empty. A '%' in it stands for the server that answers, "1" or "2" (as the
        // source's balancer picks): two servers behind one address, each tagging the same bytes its own
        // way. A '#' stands for the answer's number: a tag of its own at each answer.
        std::string etag;
        // Sent as Last-Modified when not empty; kNow: the moment of the answer (its Date), as a generated
        // or proxied answer is stamped; kMinuteBefore: a minute before it, which reads as a fixed time
        // although it moves with every answer; kEachServersOwn: a fixed time of the server that answers,
        // as mirrors that copied the file at different times have.
        std::string lastModified;
        LoopbackHttpServer::Generator bytes;
    };
    static constexpr const char* kNow = "now";
    static constexpr const char* kMinuteBefore = "a minute before";
    static constexpr const char* kEachServersOwn = "each server's own";
    // Which of the two servers behind the address answers (0 or 1), by the answer's number (counted from
    // 1) and the connection the request came on.
    using Balancer = std::function<int(uint64_t answer, int connection)>;
    // Each in turn; each for runs of `run` answers; one picked at random for each answer, by a
    // generator seeded with `seed` (the same picks in every run); the one that took the connection,
    // for every request on it.
    static Balancer inTurn();
    static Balancer inRuns(int run);
    static Balancer atRandom(uint64_t seed);
    static Balancer byConnection();
    ChangingSource(LoopbackHttpServer& http, const std::string& path, Version first,
                   bool honoursIfRange = true, Balancer balancer = inTurn());
    // Serves `next` from the next request on, from both servers.
    void change(Version next);
    // Serves `next` from the next request on from one of the two servers behind the address (0 or 1)
    // alone, the other serving what it served: a rolling update, one server after another.
    void change(int server, Version next);
    // The next `count` requests are answered 500.
    void failNext(int count);
    // Answers `count` requests of other clients meanwhile: the servers behind the address take their
    // turns, and the clock and a tag of each answer's own go on.
    void answerOthers(int count);
    // The next `count` requests are answered once all of them have come (within a few seconds): answers
    // sent together, none of them asked after another had come.
    void answerTogether(int count);
    // Every request that carries If-Match is answered 412, whatever it names: a server whose ETags are
    // weak (If-Match compares strongly), or that keeps If-Match for writes.
    void refuseEveryIfMatch();
    // Every `every`-th answer leaves its ETag out (its Last-Modified, if any, still goes).
    void leaveOutETag(int every);
    // Each answer from here on goes out `after` its request came, however it is answered: a slow source.
    void answerAfter(std::chrono::milliseconds after);

  private:
    // Held by the route as well: a request the server took before the source went (the engine's last
    // read ahead) is still answered on the server's thread after it.
    struct State;
    std::shared_ptr<State> state_;
};

// Of Range requests ("bytes=a-b") in the order they came: how many bytes each that asks any again asks of
// those asked before it.
std::vector<int64_t> overlapsOf(const std::vector<LoopbackHttpServer::Request>& requests);

// An HTTP date (IMF-fixdate) of a time in seconds since 1970.
std::string httpDate(int64_t seconds);

// A Range answer (206) of a generated file of `size` bytes; past its first `pauseAt` bytes the body waits
// for `resume` when that is valid.
LoopbackHttpServer::Response rangeAnswer(const LoopbackHttpServer::Request& r, uint64_t size,
                                         const LoopbackHttpServer::Generator& generate,
                                         std::shared_future<void> resume = {}, size_t pauseAt = 0);

} // namespace qm::test
