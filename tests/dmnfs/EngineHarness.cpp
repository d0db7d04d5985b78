/*
 * Runs an engine as a child process and gives tests the means to drive and observe it. A config
 * file of entries is written first, then start() spawns the binary and reads from its log the two
 * ports it listens on. Control requests go over plain HTTP to one port, and an NfsClient given the
 * other reads the files. waitUntil() is the polling loop beneath startup, shutdown and the checks
 * that traffic has ended. The rest makes sample media with ffmpeg, once per process, and counts
 * the bytes a media client reports having read.
 */
#include "EngineHarness.h"

#include "LoopbackHttpServer.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <nfsc/libnfs.h>

#include <thread>

extern char** environ;

namespace qm::test {

// The condition is tested before the clock, so it runs at least once even with a bound of zero,
// and a condition that holds on a late check still counts as success. It may run many times, so
// its side effects must bear repeating.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(3)); // a poll interval, not a delay to wait out
    }
    return true;
}

QJsonObject entryJson(const QString& name, const QString& url, qint64 size, const QJsonObject& extra) {
    QJsonObject e{{QStringLiteral("name"), name},          {QStringLiteral("url"), url},
                  {QStringLiteral("size"), size},          {QStringLiteral("mtime"), 1700000000},
                  {QStringLiteral("rd_link"), QString()},  {QStringLiteral("resolve_url"), QString()},
                  {QStringLiteral("local"), QString()},    {QStringLiteral("hidden"), false},
                  {QStringLiteral("size_verified"), true}, {QStringLiteral("lazy"), false}};
    // Inserting under a name that is already there replaces its value, so extra can override the
    // defaults above as well as add fields.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        e.insert(it.key(), it.value());
    return e;
}

// A body that is not a JSON object, an empty one included, gives an empty object, so a failed
// request reads as missing fields rather than as an error.
QJsonObject EngineProcess::Reply::json() const {
    return QJsonDocument::fromJson(body).object();
}

// The config file is written with an empty entry list at once, so start() has one to pass even if
// the test never calls writeEntries().
EngineProcess::EngineProcess(std::map<std::string, std::string> environment, std::string binary)
    : environment_(std::move(environment)), binary_(std::move(binary)) {
    QDir(dir_.path()).mkpath(QStringLiteral("probe-cache"));
    writeEntries({});
}

// Ends and reaps a child the test left running, so that none outlives its harness object.
EngineProcess::~EngineProcess() {
    if (pid_ > 0) stop();
}

// Replaces the whole list rather than adding to it. Only the file changes here: nothing tells a
// running engine of it.
void EngineProcess::writeEntries(const QJsonArray& entries) {
    QFile f(entriesPath());
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QJsonDocument(QJsonObject{{QStringLiteral("entries"), entries}}).toJson(QJsonDocument::Compact));
}

QString EngineProcess::log() const {
    QFile f(logPath());
    // start() polls the log before the engine may have created it, so a file that cannot be opened
    // counts as empty text.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// Reads the kernel's figures for the child: the high-water mark of resident memory if peak is set,
// else the present one. Gives -1 when no child runs or the field is not found.
qint64 EngineProcess::residentBytes(bool peak) const {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid_));
    if (pid_ <= 0 || !status.open(QIODevice::ReadOnly)) return -1;
    const QByteArray field = peak ? "VmHWM:" : "VmRSS:";
    // The value follows the field name, padded and in kB: "VmRSS:   1234 kB" leaves "1234", and
    // the shift by 10 makes it 1263616 bytes.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong() << 10;
    return -1;
}

void EngineProcess::start() {
    const std::string config = entriesPath().toStdString();
    const std::string logFile = logPath().toStdString();
    // Port 0 lets the system pick free ports, so engines running side by side do not collide; the
    // ports picked are known only from the log.
    const std::string mount = (dataDir() + QStringLiteral("/Library")).toStdString();
    std::vector<std::string> args = {binary_,       "-config", config, "-nfs", "127.0.0.1:0", "-control",
                                     "127.0.0.1:0", "-mount",  mount,  "-log", logFile};
    // Built in layers, later ones winning: the environment of the test process, the harness's own
    // settings, then what the test gave the constructor.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        // Split at the first equals sign only, as a value may hold more of them: "A=b=c" gives the
        // name A and the value "b=c".
        const size_t eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["QM_ENGINE_VERSION"] = "test";
    env["DMNFS_BLOCK_SIZE"] = "16384";
    if (!env.count("DM_RD_KEY")) env["DM_RD_KEY"] = "";
    env["DM_CONTROL_TOKEN"] = token();
    for (const auto& [k, v] : environment_)
        env[k] = v;
    // Filled completely before pointers into it are taken below: a later push_back could move the
    // strings and leave envp dangling.
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env)
        envStrings.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    // Both arrays must end in a null pointer, which is how exec finds their length.
    argv.push_back(nullptr);
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn has no standard attribute for resource limits, so a test that sets a file limit
    // goes through fork, where the child can lower its own before exec and leave the test process
    // as it is.
    if (fileLimit_) {
        // Nothing but system calls between fork and exec: the test process has threads.
        const rlimit files{rlim_t(fileLimit_->first), rlim_t(fileLimit_->second)};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setrlimit(RLIMIT_NOFILE, &files);
            ::execve(binary_.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid_ < 0) return;
    } else if (posix_spawn(&pid_, binary_.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        // posix_spawn leaves the pid unspecified on failure, so it is set to the value that
        // stop(), kill() and residentBytes() take for no child.
        pid_ = -1;
        return;
    }
    static const QRegularExpression nfs(QStringLiteral("nfs listening on 127\\.0\\.0\\.1:(\\d+)"));
    static const QRegularExpression control(QStringLiteral("control listening on 127\\.0\\.0\\.1:(\\d+)"));
    // The ports of this run: the log of an earlier run in the same folder may still be there.
    const QString started = QStringLiteral("starting (pid %1)").arg(pid_);
    // Both ports are stored together, once both lines are in the log; until then the old values
    // stand.
    waitUntil([&] {
        QString text = log();
        // The closing bracket in the text keeps pid 42 from matching a line of pid 421, and the
        // last match is taken in case an earlier run had the same pid.
        const qsizetype from = text.lastIndexOf(started);
        if (from < 0) return false;
        text = text.mid(from);
        const auto n = nfs.match(text);
        const auto c = control.match(text);
        if (!n.hasMatch() || !c.hasMatch()) return false;
        nfsPort_ = quint16(n.captured(1).toUInt());
        controlPort_ = quint16(c.captured(1).toUInt());
        return true;
    });
}

// Returns the exit code if the engine ended by itself after SIGTERM, 128 plus the signal number if
// a signal ended it (139 for signal 11), and -1 if there was no child or it had to be killed.
int EngineProcess::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so the wait stays bounded. The
    // call that returns the pid also reaps the child and fills in status.
    const bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }
    // Once reaped, the pid may be given to another process, so it must be forgotten before
    // anything can signal it again.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ends the engine with no chance to tidy up, as a crash would. The wait that follows has no bound,
// since SIGKILL cannot be caught, and on return the child is gone.
void EngineProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// start() puts this value in the engine's environment and request() sends it, so a token given by
// the test is used on both sides.
std::string EngineProcess::token() const {
    const auto given = environment_.find("DM_CONTROL_TOKEN");
    return given != environment_.end() ? given->second : "owner-token";
}

EngineProcess::Reply EngineProcess::request(const std::string& method, const std::string& target,
                                            const QByteArray& body) const {
    // The slash is added here, so targets are given without one: "status" becomes "GET /status".
    // "Connection: close" matters because send() reads until the peer closes.
    std::string out = method + " /" + target + " HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
                      token() + "\r\nConnection: close\r\n";
    if (!body.isEmpty()) out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.toStdString();
    return send(out);
}

// Sends the bytes as they are, so a test can also pass a request that request() would not build.
// If the connection fails or the answer has no space in it, the reply comes back as constructed.
EngineProcess::Reply EngineProcess::send(const std::string& out) const {
    Reply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(controlPort_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return reply;
    }
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[65536];
    ssize_t r;
    while ((r = ::recv(fd, buf, sizeof buf, 0)) > 0)
        in.append(buf, size_t(r));
    ::close(fd);
    // The status code follows the first space: in "HTTP/1.1 200 OK" atoi starts at "200" and stops
    // at the next space.
    const size_t sp = in.find(' ');
    if (sp == std::string::npos) return reply;
    reply.status = std::atoi(in.c_str() + sp + 1);
    // The body is what follows the blank line, past its four bytes, taken as received: no transfer
    // encoding is undone.
    const size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) reply.body = QByteArray::fromStdString(in.substr(end + 4));
    return reply;
}

EngineProcess::Reply EngineProcess::post(const std::string& target, const QJsonObject& body) const {
    return request("POST", target, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

QJsonObject EngineProcess::status() const {
    return request("GET", "status").json();
}

// Makes a new request at each call, and gives an empty object if no entry has that name or the
// request failed.
QJsonObject EngineProcess::statusOf(const QString& name) const {
    for (const QJsonValue& v : status().value(QStringLiteral("entries")).toArray())
        if (v.toObject().value(QStringLiteral("name")).toString() == name) return v.toObject();
    return {};
}

// Asks both ends, as the engine may count no fetch while the server is still answering, or the
// other way round. False means the wait ran out.
bool sourceQuiet(const EngineProcess& engine, const QString& name, const LoopbackHttpServer& http,
                 const std::string& path) {
    return waitUntil([&] {
        // A missing entry or a failed request gives a value that is no number, and must not pass
        // for zero fetches.
        const QJsonValue fetching = engine.statusOf(name).value(QStringLiteral("fetching"));
        return fetching.isDouble() && fetching.toInteger() == 0 && http.answering(path) == 0;
    });
}

// Returns the last count read, also when the wait runs out before the count is taken as settled,
// so the caller cannot tell the two apart.
uint64_t settledBytesSent(const LoopbackHttpServer& http, const std::string& path) {
    uint64_t last = ~0ULL;
    int still = 0;
    waitUntil([&] {
        still = std::exchange(last, http.bytesSent(path)) == last ? still + 1 : 0;
        return still >= 20;
    });
    return last;
}

NfsClient::NfsClient(quint16 port) {
    ctx_ = nfs_init_context();
    if (!ctx_) return;
    nfs_set_timeout(ctx_, 20000);
    // Naming both ports in the URL spares libnfs from asking a portmapper. Parsing applies these
    // options to the context, so the mount must use the same one.
    const std::string url = "nfs://127.0.0.1/?nfsport=" + std::to_string(port) +
                            "&mountport=" + std::to_string(port) + "&version=3";
    nfs_url* u = nfs_parse_url_dir(ctx_, url.c_str());
    if (!u) return;
    // The server and path strings belong to the parsed URL, which is therefore destroyed only
    // after the mount.
    mounted_ = nfs_mount(ctx_, u->server, u->path) == 0;
    nfs_destroy_url(u);
}

NfsClient::~NfsClient() {
    if (ctx_) nfs_destroy_context(ctx_);
}

std::string NfsClient::error() const {
    return ctx_ ? nfs_get_error(ctx_) : "no context";
}

// Reads a file to its end in requests of at most chunk bytes. No value means failure, and an empty
// array an empty file. errorCode is written only on failure, so the caller should set it
// beforehand.
std::optional<QByteArray> NfsClient::read(const std::string& path, int* errorCode, size_t chunk) {
    nfsfh* fh = nullptr;
    int rc = nfs_open(ctx_, path.c_str(), O_RDONLY, &fh);
    if (rc != 0) {
        if (errorCode) *errorCode = rc;
        return std::nullopt;
    }
    QByteArray out;
    std::vector<char> buf(chunk);
    for (;;) {
        // The bytes gathered so far are the next offset, so a short read simply continues. With a
        // chunk of 4096, a file of 10000 bytes comes as 4096, 4096 and 1808, then 0 at offset
        // 10000 ends the loop.
        rc = nfs_pread(ctx_, fh, out.size(), buf.size(), buf.data());
        if (rc < 0) {
            nfs_close(ctx_, fh);
            if (errorCode) *errorCode = rc;
            return std::nullopt;
        }
        if (rc == 0) break;
        out.append(buf.data(), rc);
    }
    nfs_close(ctx_, fh);
    return out;
}

// Names come back sorted, so tests can compare them with a fixed list. A failed open and an empty
// folder both give no names; errorCode tells them apart.
std::vector<std::string> NfsClient::list(const std::string& path, int* errorCode) {
    std::vector<std::string> names;
    nfsdir* dir = nullptr;
    const int rc = nfs_opendir(ctx_, path.c_str(), &dir);
    if (rc != 0) {
        if (errorCode) *errorCode = rc;
        return names;
    }
    while (nfsdirent* e = nfs_readdir(ctx_, dir)) {
        const std::string n = e->name;
        if (n != "." && n != "..") names.push_back(n);
    }
    nfs_closedir(ctx_, dir);
    std::sort(names.begin(), names.end());
    return names;
}

int NfsClient::stat(const std::string& path, quint64* size) {
    struct nfs_stat_64 st {};
    const int rc = nfs_stat64(ctx_, path.c_str(), &st);
    if (rc == 0 && size) *size = st.nfs_size;
    return rc;
}

// The samples are made at the first call and shared for the rest of the process; the static's
// initialisation is thread-safe. The bytes are kept in memory because the temporary folder goes
// when the lambda returns. If ffmpeg cannot make a file, its array stays empty.
const Media& Media::get() {
    static const Media media = [] {
        Media m;
        QTemporaryDir dir;
        const QString mp4 = dir.path() + QStringLiteral("/a.mp4");
        const QString mkv = dir.path() + QStringLiteral("/b.mkv");
        QProcess::execute(QStringLiteral("ffmpeg"),
                          {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                           QStringLiteral("error"),        QStringLiteral("-y"),
                           QStringLiteral("-f"),           QStringLiteral("lavfi"),
                           QStringLiteral("-i"),           QStringLiteral("testsrc=size=320x240:rate=25"),
                           QStringLiteral("-f"),           QStringLiteral("lavfi"),
                           QStringLiteral("-i"),           QStringLiteral("sine=frequency=440"),
                           QStringLiteral("-t"),           QStringLiteral("3"),
                           QStringLiteral("-c:v"),         QStringLiteral("mpeg4"),
                           QStringLiteral("-q:v"),         QStringLiteral("4"),
                           QStringLiteral("-c:a"),         QStringLiteral("aac"),
                           QStringLiteral("-shortest"),    mp4});
        // This one has a video track only, unlike the MP4 above, which has sound too.
        QProcess::execute(QStringLiteral("ffmpeg"),
                          {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                           QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                           QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("testsrc2=size=320x240:rate=25"), QStringLiteral("-t"),
                           QStringLiteral("2"), QStringLiteral("-c:v"), QStringLiteral("mpeg4"),
                           QStringLiteral("-q:v"), QStringLiteral("4"), mkv});
        QFile a(mp4), b(mkv);
        if (a.open(QIODevice::ReadOnly)) m.mp4 = a.readAll();
        if (b.open(QIODevice::ReadOnly)) m.mkv = b.readAll();
        return m;
    }();
    return media;
}

// Unlike Media, both containers hold the same encoded streams, and either both files are made or
// both arrays stay empty.
const Film& Film::get() {
    static const Film film = [] {
        Film f;
        QTemporaryDir dir;
        const QString mkv = dir.path() + QStringLiteral("/film.mkv");
        const QString mp4 = dir.path() + QStringLiteral("/film.mp4");
        const QStringList quiet{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                                QStringLiteral("error"), QStringLiteral("-y")};
        // Equal minimum and maximum rates with CBR signalling hold the video near 1 Mbit/s, so
        // size follows length: with 96 kbit/s of sound, about 137 kB a second. A keyframe interval
        // of 48 at 24 frames a second puts keyframes at most two seconds apart.
        const int made = QProcess::execute(
            QStringLiteral("ffmpeg"),
            quiet +
                QStringList{
                    QStringLiteral("-f"),           QStringLiteral("lavfi"),
                    QStringLiteral("-i"),           QStringLiteral("testsrc2=size=320x240:rate=24"),
                    QStringLiteral("-f"),           QStringLiteral("lavfi"),
                    QStringLiteral("-i"),           QStringLiteral("sine=frequency=440:sample_rate=48000"),
                    QStringLiteral("-t"),           QString::number(kSeconds),
                    QStringLiteral("-vf"),          QStringLiteral("noise=alls=6:allf=t"),
                    QStringLiteral("-c:v"),         QStringLiteral("libx264"),
                    QStringLiteral("-preset"),      QStringLiteral("ultrafast"),
                    QStringLiteral("-g"),           QStringLiteral("48"),
                    QStringLiteral("-b:v"),         QStringLiteral("1M"),
                    QStringLiteral("-minrate"),     QStringLiteral("1M"),
                    QStringLiteral("-maxrate"),     QStringLiteral("1M"),
                    QStringLiteral("-bufsize"),     QStringLiteral("1M"),
                    QStringLiteral("-x264-params"), QStringLiteral("nal-hrd=cbr"),
                    QStringLiteral("-c:a"),         QStringLiteral("aac"),
                    QStringLiteral("-b:a"),         QStringLiteral("96k"),
                    QStringLiteral("-shortest"),    mkv});
        // The MP4 is copied from the MKV without encoding again, and is not tried if the MKV
        // failed.
        if (made != 0 ||
            QProcess::execute(QStringLiteral("ffmpeg"),
                              quiet + QStringList{QStringLiteral("-i"), mkv, QStringLiteral("-c"),
                                                  QStringLiteral("copy"), mp4}) != 0)
            return f;
        QFile a(mkv), b(mp4);
        if (a.open(QIODevice::ReadOnly)) f.mkv = a.readAll();
        if (b.open(QIODevice::ReadOnly)) f.mp4 = b.readAll();
        return f;
    }();
    return film;
}

// Runs the program to its end and adds up the bytes it reports reading. Gives -1 if it does not
// start, takes over two minutes, crashes or exits with an error, and 0 if it succeeds but prints
// no such line.
qint64 runMediaClient(const QString& program, const QStringList& arguments) {
    QProcess p;
    // ffmpeg tools print their statistics to stderr, so both streams are joined for the search
    // below.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return -1;
    static const QRegularExpression read(QStringLiteral("Statistics: (\\d+) bytes read"));
    // There can be several statistics lines, one for each connection or file opened: 1000 and 2500
    // give 3500.
    qint64 total = 0;
    for (auto it = read.globalMatch(QString::fromLocal8Bit(p.readAll())); it.hasNext();)
        total += it.next().captured(1).toLongLong();
    return total;
}

} // namespace qm::test
