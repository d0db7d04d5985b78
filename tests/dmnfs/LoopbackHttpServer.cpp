#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>

namespace qm::test {

// Names must be given in lower case, as serve() stores them. A missing header and an empty one
// both give an empty string.
std::string LoopbackHttpServer::Request::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

LoopbackHttpServer::LoopbackHttpServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname() reads back below for url().
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 128) != 0)
        throw std::runtime_error("loopback server cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so the accept thread finds the socket already listening.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // Set before the shutdown that wakes accept4(), so that acceptLoop() sees the flag and
    // returns. Once that thread is joined, no more sockets or workers can be added and the lists
    // below are complete.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    ::close(listenFd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        for (int fd : openFds_)
            ::shutdown(fd, SHUT_RDWR);
        // The workers are taken out and joined without the lock, because serve() needs the mutex
        // to drop its socket before it ends; joining under the lock would deadlock.
        workers.swap(workers_);
    }
    for (auto& t : workers)
        t.join();
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHttpServer::serveFile(const std::string& path, std::string content) {
    // respond() copies the content's generator for a request, so the bytes are shared: the copy
    // stays cheap, and an answer under way keeps its bytes even after remove().
    auto data = std::make_shared<std::string>(std::move(content));
    serveGenerated(path, data->size(), [data](uint64_t offset, char* out, size_t n) {
        std::memcpy(out, data->data() + offset, n);
    });
}

void LoopbackHttpServer::serveGenerated(const std::string& path, uint64_t size, Generator generator) {
    std::lock_guard lock(mutex_);
    files_[path] = Content{size, std::move(generator)};
}

void LoopbackHttpServer::route(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
}

void LoopbackHttpServer::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    files_.erase(path);
    routes_.erase(path);
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requestsFor(const std::string& path) const {
    std::vector<Request> out;
    // requests() hands over a copy, so the mutex is not held here. The query is cut off before
    // comparing: "/a?x=1" counts for "/a".
    for (const Request& r : requests())
        if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
}

void LoopbackHttpServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void LoopbackHttpServer::acceptLoop() {
    while (!stopping_) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        // Sends small writes at once, so that trickled bytes are not held back to be joined.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Held until both the socket and its worker are listed. serve() begins by taking the same
        // mutex, so it cannot remove its socket before it was added.
        std::lock_guard lock(mutex_);
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

bool LoopbackHttpServer::sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        // send() may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a
        // connection closed by the client into an error return instead of a SIGPIPE that would end
        // the test process.
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

// Counts what respond() sends through its `counted` helper, not the headers. For a body of many
// chunks the framing is included: a full chunk adds 65545 bytes, 65536 of data and 9 around them.
uint64_t LoopbackHttpServer::bytesSent(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = bytesSent_.find(path);
    return it == bytesSent_.end() ? 0 : it->second;
}

int LoopbackHttpServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

int LoopbackHttpServer::openConnections() const {
    std::lock_guard lock(mutex_);
    return int(openFds_.size());
}

int LoopbackHttpServer::answering(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = answering_.find(path);
    return it == answering_.end() ? 0 : it->second;
}

// Needs a range with both ends and a start inside the content. For "bytes=100-199" of 150 bytes,
// stoull reads 100 and stops at the dash, the end is cut from 199 to 149, and the body is 50 bytes
// with "bytes 100-149/150".
LoopbackHttpServer::Response rangeAnswer(const LoopbackHttpServer::Request& r, uint64_t size,
                                         const LoopbackHttpServer::Generator& generate,
                                         std::shared_future<void> resume, size_t pauseAt) {
    const std::string range = r.header("range");
    const uint64_t from = std::stoull(range.substr(6));
    const uint64_t to = std::min<uint64_t>(std::stoull(range.substr(range.find('-') + 1)), size - 1);
    LoopbackHttpServer::Response resp{206, {}, std::string(to - from + 1, '\0')};
    generate(from, resp.body.data(), resp.body.size());
    resp.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                                 "/" + std::to_string(size)});
    resp.resume = std::move(resume);
    resp.pauseAt = pauseAt;
    return resp;
}

// Owned jointly by the ChangingSource and the handler it registers, so the route can go on
// answering after the ChangingSource is gone.
struct ChangingSource::State {
    std::mutex mutex;
    std::condition_variable together; // the requests to be answered together have all come
    Version now;
    std::optional<Version> servers[2]; // a server's own version, where it serves another than `now`
    bool honoursIfRange;
    bool refusesIfMatch = false;
    // 0 sends the ETag whenever there is one; 3 leaves it out of answers 3, 6, 9 and so on.
    int etagLeftOutEvery = 0;
    Balancer balancer;
    uint64_t answers = 0;
    int failing = 0;
    int waiting = 0; // requests still to come of those to be answered together
    // Tells one answerTogether() call from the next, so that a request held for an earlier one
    // does not wait for the newer count.
    uint64_t round = 0;
    std::chrono::milliseconds after{0};

    LoopbackHttpServer::Response answer(const LoopbackHttpServer::Request& r);
};

// Answers are numbered from 1, so 1, 2, 3, 4 go to servers 0, 1, 0, 1.
ChangingSource::Balancer ChangingSource::inTurn() {
    return [](uint64_t answer, int) { return int(answer % 2 == 0); };
}

// With a run of 3, answers 1 to 3 go to server 0, 4 to 6 to server 1, and 7 to 9 to server 0
// again. The run must not be 0, as it is divided by.
ChangingSource::Balancer ChangingSource::inRuns(int run) {
    return [run](uint64_t answer, int) { return int((answer - 1) / uint64_t(run) % 2); };
}

ChangingSource::Balancer ChangingSource::atRandom(uint64_t seed) {
    return [seed](uint64_t answer, int) {
        // splitmix64 of the seed and the answer's number: the same picks whatever the order of requests.
        uint64_t z = seed + answer * 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return int((z ^ (z >> 31)) & 1);
    };
}

// Requests on one kept-open connection stay with one server: connection 3 with server 1,
// connection 4 with server 0.
ChangingSource::Balancer ChangingSource::byConnection() {
    return [](uint64_t, int connection) { return connection % 2; };
}

ChangingSource::ChangingSource(LoopbackHttpServer& http, const std::string& path, Version first,
                               bool honoursIfRange, Balancer balancer)
    : state_(std::make_shared<State>()) {
    state_->now = std::move(first);
    state_->honoursIfRange = honoursIfRange;
    state_->balancer = std::move(balancer);
    http.route(path, [state = state_](const LoopbackHttpServer::Request& r) { return state->answer(r); });
}

void ChangingSource::change(Version next) {
    std::lock_guard lock(state_->mutex);
    state_->now = std::move(next);
    // Both servers go over to the new version; one left with its own would hide it.
    for (auto& own : state_->servers)
        own.reset();
}

// The server is an index into an array of two, so 0 or 1. The other server is left as it was.
void ChangingSource::change(int server, Version next) {
    std::lock_guard lock(state_->mutex);
    state_->servers[server] = std::move(next);
}

void ChangingSource::failNext(int count) {
    std::lock_guard lock(state_->mutex);
    state_->failing = count;
}

// Moves the answer number on as if other clients had been served. With inTurn(), an odd count
// changes which server comes next, and the Date of later answers moves on as well.
void ChangingSource::answerOthers(int count) {
    std::lock_guard lock(state_->mutex);
    state_->answers += uint64_t(count);
}

void ChangingSource::refuseEveryIfMatch() {
    std::lock_guard lock(state_->mutex);
    state_->refusesIfMatch = true;
}

void ChangingSource::leaveOutETag(int every) {
    std::lock_guard lock(state_->mutex);
    state_->etagLeftOutEvery = every;
}

void ChangingSource::answerTogether(int count) {
    std::lock_guard lock(state_->mutex);
    state_->waiting = count;
    ++state_->round;
}

void ChangingSource::answerAfter(std::chrono::milliseconds after) {
    std::lock_guard lock(state_->mutex);
    state_->after = after;
}

// Gives, for each request that asks for bytes already asked for, how many it repeats. Asking 0-99
// and then 50-149 gives one value, 50, and leaves the single run 0 to 150.
std::vector<int64_t> overlapsOf(const std::vector<LoopbackHttpServer::Request>& requests) {
    std::map<int64_t, int64_t> asked; // the bytes asked so far, as runs from their start to their end
    std::vector<int64_t> out;
    for (const auto& r : requests) {
        const std::string range = r.header("range");
        int64_t from = std::stoll(range.substr(6));
        // The header's end is inclusive; the runs use an end one past the last byte.
        int64_t to = std::stoll(range.substr(range.find('-') + 1)) + 1;
        int64_t again = 0;
        // The runs it meets are joined with it, and what it shares with them counted.
        auto it = asked.upper_bound(from);
        if (it != asked.begin() && std::prev(it)->second >= from) --it;
        // With an exclusive end, `<=` also joins a run that merely touches, which adds 0 to the
        // count. The stored runs therefore never touch, and widening `from` and `to` in the loop
        // cannot count a byte twice.
        while (it != asked.end() && it->first <= to) {
            again += std::max<int64_t>(0, std::min(to, it->second) - std::max(from, it->first));
            from = std::min(from, it->first);
            to = std::max(to, it->second);
            it = asked.erase(it);
        }
        asked[from] = to;
        if (again > 0) out.push_back(again);
    }
    return out;
}

std::string httpDate(int64_t seconds) {
    // Day 0, 1 January 1970, was a Thursday, so the table begins there: 1704067200 is day 19723,
    // 19723 % 7 is 4, Mon. The fixed tables keep the names English in any locale. Seconds must not
    // be negative.
    static const char* const days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = time_t(seconds);
    tm parts{};
    ::gmtime_r(&t, &parts);
    char out[64];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[(seconds / 86400) % 7],
                  parts.tm_mday, months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                  parts.tm_sec);
    return out;
}

// Everything shared is copied out under the lock, and the answer is then built from the copies, so
// a change() in between cannot mix two versions in one answer.
LoopbackHttpServer::Response ChangingSource::State::answer(const LoopbackHttpServer::Request& r) {
    Version v;
    uint64_t number = 0;
    int server = 0;
    bool refuseIfMatch = false;
    bool leaveOutETag = false;
    std::chrono::milliseconds slow{0};
    bool fails = false;
    {
        std::unique_lock lock(mutex);
        slow = after;
        if (waiting > 0) {
            const uint64_t mine = round;
            // With a count of 3, the first two requests wait, releasing the lock, and the third
            // brings the count to 0 and wakes them. The five-second limit keeps a test from
            // hanging when a request does not come.
            if (--waiting > 0)
                together.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return waiting == 0 || round != mine; });
            together.notify_all();
        }
        number = ++answers;
        // Called with the mutex held, so a balancer must not call back into this ChangingSource.
        // Its result indexes `servers` and must be 0 or 1.
        server = balancer(number, r.connection);
        v = servers[server] ? *servers[server] : now;
        refuseIfMatch = refusesIfMatch;
        leaveOutETag = etagLeftOutEvery > 0 && number % uint64_t(etagLeftOutEvery) == 0;
        if (failing > 0) {
            --failing;
            fails = true;
        }
    }
    // Slept without the lock, so delayed requests overlap instead of queueing.
    if (slow.count()) std::this_thread::sleep_for(slow);
    // A failed answer has already used up a number, so it moves the balancer and the dates on too.
    if (fails) return {500, {}, "busy"};
    const int64_t moment = 1714521600 + int64_t(number); // from 1 May 2024, a second an answer
    const std::string date = httpDate(moment);
    // In an ETag, '%' becomes the server's number from 1 and '#' the answer's number: "v%-#" from
    // server 1 as answer 12 is sent as "v2-12".
    if (const size_t at = v.etag.find('%'); at != std::string::npos)
        v.etag = v.etag.substr(0, at) + char('1' + server) + v.etag.substr(at + 1);
    if (const size_t answer = v.etag.find('#'); answer != std::string::npos)
        v.etag = v.etag.substr(0, answer) + std::to_string(number) + v.etag.substr(answer + 1);
    // This date moves on with each answer, so an If-Range carrying an earlier one no longer
    // matches.
    if (v.lastModified == kNow) v.lastModified = date;
    if (v.lastModified == kMinuteBefore) v.lastModified = httpDate(moment - 60);
    if (v.lastModified == kEachServersOwn)
        v.lastModified = httpDate(1704067200 + server * 3600); // 1 Jan 2024
    const std::string ifRange = r.header("if-range");
    // Compared after the placeholders are filled in, so with what this very answer would send. No
    // If-Range counts as current.
    const bool current = ifRange.empty() || ifRange == v.etag || ifRange == v.lastModified;
    const std::string ifMatch = r.header("if-match");
    LoopbackHttpServer::Response resp;
    // Decided before any range. A version without an ETag refuses even "*", while an ETag only
    // left out of the headers is still compared.
    if (!ifMatch.empty() && (refuseIfMatch || v.etag.empty() || (ifMatch != "*" && ifMatch != v.etag))) {
        resp.status = 412;
    } else if (r.header("range").empty() || (honoursIfRange && !current)) {
        resp.stream = v.bytes;
        resp.streamLength = v.size;
    } else {
        resp = rangeAnswer(r, v.size, v.bytes);
    }
    // Added after the branches, because assigning the range answer replaces the whole response,
    // headers included.
    resp.headers.push_back({"Date", date});
    if (!v.etag.empty() && !leaveOutETag) resp.headers.push_back({"ETag", v.etag});
    if (!v.lastModified.empty()) resp.headers.push_back({"Last-Modified", v.lastModified});
    return resp;
}

void LoopbackHttpServer::serve(int fd) {
    int number = 0;
    {
        std::lock_guard lock(mutex_);
        number = ++connections_;
    }
    // Bytes read past the end of one request stay here for the next.
    std::string buffer;
    char chunk[65536];
    for (bool open = true; open;) {
        size_t headerEnd = std::string::npos;
        // The blank line may arrive split between two reads, so the whole buffer is searched again
        // after each. A connection that ends first drops its unfinished request.
        while (open && (headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
            if (r <= 0)
                open = false;
            else
                buffer.append(chunk, size_t(r));
        }
        if (!open) break;
        Request req;
        req.connection = number;
        const std::string head = buffer.substr(0, headerEnd);
        size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const size_t sp1 = requestLine.find(' ');
        const size_t sp2 = requestLine.rfind(' ');
        req.method = requestLine.substr(0, sp1);
        req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t next = head.find("\r\n", pos);
            if (next == std::string::npos) next = head.size();
            const std::string line = head.substr(pos, next - pos);
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                std::string value = line.substr(colon + 1);
                // A value of spaces alone becomes empty, as erasing up to npos clears it. When a
                // header is repeated, the last one is kept.
                value.erase(0, value.find_first_not_of(' '));
                req.headers[name] = value;
            }
            pos = next + 2;
        }
        // Without the header this parses an empty string and gives 0, meaning no body.
        const size_t length = std::strtoull(req.header("content-length").c_str(), nullptr, 10);
        buffer.erase(0, headerEnd + 4);
        while (buffer.size() < length) {
            const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
            if (r <= 0) break;
            buffer.append(chunk, size_t(r));
        }
        req.body = buffer.substr(0, length);
        buffer.erase(0, std::min(length, buffer.size()));
        std::string connection = req.header("connection");
        std::transform(connection.begin(), connection.end(), connection.begin(), ::tolower);
        open = respond(fd, req) && connection != "close";
    }
    ::shutdown(fd, SHUT_WR);
    // Drain until the client closes, so the last bytes are not reset away.
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 2000) > 0 && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
    }
    // The socket leaves the list and is closed under one lock. Otherwise the destructor could shut
    // down a descriptor number already reused for another socket.
    std::lock_guard lock(mutex_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    ::close(fd);
}

// Returns whether the connection can carry another request; false makes serve() close it. The
// handler or content is copied out under the lock, so a handler may call the server's own methods
// and a slow one does not hold up other connections.
bool LoopbackHttpServer::respond(int fd, const Request& req) {
    const std::string path = req.target.substr(0, req.target.find('?'));
    std::optional<Handler> handler;
    std::optional<Content> content;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        ++answering_[path];
        if (auto r = routes_.find(path); r != routes_.end())
            handler = r->second;
        else if (auto f = files_.find(path); f != files_.end())
            content = f->second;
    }
    // Its destructor lowers the count on each of the many returns below, so answering() covers the
    // request until respond() ends.
    struct Answered {
        LoopbackHttpServer& server;
        const std::string& path;
        ~Answered() {
            std::lock_guard lock(server.mutex_);
            --server.answering_[path];
        }
    } answered{*this, path};
    // Adds to the total after each send, so a test can watch a body under way. The mutex is taken
    // only after send() returns, so a stalled client does not block the other threads.
    auto counted = [&](const char* data, size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            std::lock_guard lock(mutex_);
            bytesSent_[path] += uint64_t(w);
            data += w;
            n -= size_t(w);
        }
        return true;
    };
    if (handler) {
        Response resp = (*handler)(req);
        std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\n";
        // With asIs set, no length is written here, and the handler's own headers stand alone.
        if (!resp.asIs)
            out += (resp.chunked  ? std::string("Transfer-Encoding: chunked")
                    : resp.stream ? "Content-Length: " + std::to_string(resp.streamLength)
                                  : "Content-Length: " + std::to_string(resp.body.size())) +
                   "\r\n";
        for (auto& [k, v] : resp.headers)
            out += k + ": " + v + "\r\n";
        out += "\r\n";
        // The whole body is one chunk under a single hex size, 200000 being "30d40", though it is
        // sent in pieces of 64 KiB.
        if (resp.chunked > 0 && resp.oneChunk) {
            char size[32];
            const int n =
                std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(resp.chunked));
            out += std::string(size, size_t(n));
            if (!sendAll(fd, out.data(), out.size())) return false;
            const std::string piece(64 << 10, 'x');
            for (uint64_t left = resp.chunked; left > 0 && !stopping_;) {
                const size_t n = size_t(std::min<uint64_t>(left, piece.size()));
                if (!counted(piece.data(), n)) return false;
                left -= n;
            }
            // When stopping, the final chunk is left out, so the client sees the body as cut
            // short.
            return !stopping_ && sendAll(fd, "\r\n0\r\n\r\n", 7);
        }
        if (resp.chunked > 0) {
            if (!sendAll(fd, out.data(), out.size())) return false;
            constexpr size_t kChunk = 64 << 10;
            const std::string chunk = "10000\r\n" + std::string(kChunk, 'x') + "\r\n";
            static_assert(kChunk == 0x10000);
            for (uint64_t left = resp.chunked; left > 0 && !stopping_;) {
                // Only a body that is not a multiple of 64 KiB gets here: for 65636 bytes, one
                // full chunk goes out and then 100 bytes under the size "64".
                if (left < kChunk) {
                    char size[32];
                    const int n = std::snprintf(size, sizeof size, "%zx\r\n", size_t(left));
                    const std::string last = std::string(size, size_t(n)) + std::string(left, 'x') + "\r\n";
                    if (!counted(last.data(), last.size())) return false;
                    break;
                }
                if (!counted(chunk.data(), chunk.size())) return false;
                left -= kChunk;
            }
            return !stopping_ && sendAll(fd, "0\r\n\r\n", 5);
        }
        if (resp.stream) {
            if (!sendAll(fd, out.data(), out.size())) return false;
            std::vector<char> piece(64 << 10);
            for (uint64_t at = 0; at < resp.streamLength && !stopping_;) {
                const size_t n = size_t(std::min<uint64_t>(piece.size(), resp.streamLength - at));
                resp.stream(at, piece.data(), n);
                if (!counted(piece.data(), n)) return false;
                at += n;
            }
            // A stream cut by stopping is shorter than its Content-Length, so the connection must
            // not be used again.
            return !stopping_;
        }
        if (resp.trickle.count() > 0) {
            if (!sendAll(fd, out.data(), out.size())) return false;
            for (size_t i = 0; i < resp.body.size() && !stopping_; ++i) {
                if (!counted(resp.body.data() + i, 1)) return false;
                std::this_thread::sleep_for(resp.trickle); // the pace of the peer it plays
            }
            return !stopping_;
        }
        // Without a resume future the body goes out in one go. With one, a pauseAt of 10 in a body
        // of 30 sends 10 bytes, waits, then sends 20; a pauseAt at or past the end does not wait.
        const size_t first =
            resp.resume.valid() ? std::min(resp.pauseAt, resp.body.size()) : resp.body.size();
        if (!sendAll(fd, out.data(), out.size()) || !counted(resp.body.data(), first)) return false;
        if (first == resp.body.size()) return true;
        // The destructor joins this thread but cannot wake this wait, so a test must make the
        // future ready before the server is destroyed.
        resp.resume.wait();
        return counted(resp.body.data() + first, resp.body.size() - first);
    }
    if (!content) {
        const std::string out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        return sendAll(fd, out.data(), out.size());
    }
    // Both ends are inclusive. Empty content keeps 0, since size - 1 would wrap round.
    uint64_t from = 0, to = content->size ? content->size - 1 : 0;
    int status = 200;
    const std::string range = req.header("range");
    if (range.rfind("bytes=", 0) == 0) {
        const size_t dash = range.find('-');
        from = std::strtoull(range.c_str() + 6, nullptr, 10);
        // "bytes=100-" keeps the end at the last byte, and "bytes=100-9999" of 1000 bytes is cut
        // to 999.
        if (dash + 1 < range.size())
            to = std::min<uint64_t>(to, std::strtoull(range.c_str() + dash + 1, nullptr, 10));
        status = 206;
    }
    // Checked before the length is worked out, as a start past the end would make the subtraction
    // below wrap. Empty content refuses a range starting at 0 too.
    if (status == 206 && from >= content->size) {
        const std::string out = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                std::to_string(content->size) + "\r\nContent-Length: 0\r\n\r\n";
        return sendAll(fd, out.data(), out.size());
    }
    const uint64_t length = content->size ? to - from + 1 : 0;
    std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") +
                      "\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(length) + "\r\n";
    if (status == 206)
        out += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
               std::to_string(content->size) + "\r\n";
    out += "\r\n";
    bool ok = sendAll(fd, out.data(), out.size());
    // A HEAD request gets the same headers, Content-Length included, but no body.
    if (req.method != "HEAD") {
        std::vector<char> block(64 << 10); // streamed as it is made, like a CDN that reads as it sends
        // This loop does not look at stopping_; the destructor ends it by shutting the socket
        // down, which makes send() fail.
        for (uint64_t at = from; ok && at < from + length;) {
            const size_t n = size_t(std::min<uint64_t>(block.size(), from + length - at));
            content->generate(at, block.data(), n);
            ok = counted(block.data(), n);
            at += n;
        }
    }
    return ok;
}

} // namespace qm::test
