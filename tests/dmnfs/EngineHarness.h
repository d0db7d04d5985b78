#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

struct nfs_context;

namespace qm::test {

// Waits for a condition with a bound, checking every few milliseconds; false when the bound ran out.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(15));

// One entry as the application writes it, every key in its order.
QJsonObject entryJson(const QString& name, const QString& url, qint64 size, const QJsonObject& extra = {});

// The engine process, started as the application starts it (ten arguments, DM_RD_KEY, DM_CONTROL_TOKEN), on
// ports the system picks; it announces them in its log. `binary` is the engine built with this tree unless
// another build is to be measured.
class EngineProcess {
  public:
    struct Reply {
        int status = 0;
        QByteArray body;
        QJsonObject json() const;
    };

    explicit EngineProcess(std::map<std::string, std::string> environment = {},
                           std::string binary = DMNFS_BINARY);
    ~EngineProcess();

    QString dataDir() const { return dir_.path(); }
    QString entriesPath() const { return dir_.path() + QStringLiteral("/entries.json"); }
    QString logPath() const { return dir_.path() + QStringLiteral("/engine.log"); }
    void writeEntries(const QJsonArray& entries);

    // Starts the engine with this limit of open files (soft and hard), as a shell's `ulimit -n` would.
    void setOpenFileLimit(quint64 soft, quint64 hard) { fileLimit_ = {soft, hard}; }
    void start();
    // SIGTERM; returns the exit status (or -1 when it did not end within the bound).
    int stop();
    // SIGKILL, as a crash would end it.
    void kill();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    quint16 nfsPort() const { return nfsPort_; }
    quint16 controlPort() const { return controlPort_; }
    QString log() const;
    // Its resident memory now, or its peak so far (VmRSS, VmHWM), in bytes; -1 when not running.
    qint64 residentBytes(bool peak = false) const;

    // A control call as the application makes it: its Host, the owner's token, a JSON body.
    Reply request(const std::string& method, const std::string& target, const QByteArray& body = {}) const;
    // Sends these bytes as a whole control request and reads the answer.
    Reply send(const std::string& request) const;
    // The Host header the application sends, and the owner's token the engine was started with
    // (DM_CONTROL_TOKEN; the harness gives one unless the test does).
    std::string host() const { return "127.0.0.1:" + std::to_string(controlPort_); }
    std::string token() const;
    Reply post(const std::string& target, const QJsonObject& body) const;
    QJsonObject status() const;
    QJsonObject statusOf(const QString& name) const;

  private:
    QTemporaryDir dir_;
    std::map<std::string, std::string> environment_;
    std::string binary_;
    std::optional<std::pair<quint64, quint64>> fileLimit_;
    pid_t pid_ = -1;
    quint16 nfsPort_ = 0;
    quint16 controlPort_ = 0;
};

class LoopbackHttpServer;

// Waits until the engine has nothing of the file `name` on its way from its source and the server is
// answering no request of `path`: every request the engine made there has been answered, and it makes no
// other until the file is read again. A change of the source from here on is met by the reads that
// follow, not by a request of the engine's own from before (read-ahead). False when that did not come
// within the bound.
bool sourceQuiet(const EngineProcess& engine, const QString& name, const LoopbackHttpServer& http,
                 const std::string& path);

// What the source has sent for a path once the engine has stopped fetching from it.
uint64_t settledBytesSent(const LoopbackHttpServer& http, const std::string& path);

// A real NFS client (libnfs, synchronous) mounted on the engine's export.
class NfsClient {
  public:
    explicit NfsClient(quint16 port);
    ~NfsClient();
    bool mounted() const { return mounted_; }
    std::string error() const;
    // The whole file, or nothing with `errorCode` set to the negative errno.
    std::optional<QByteArray> read(const std::string& path, int* errorCode = nullptr, size_t chunk = 1 << 20);
    std::vector<std::string> list(const std::string& path, int* errorCode = nullptr);
    int stat(const std::string& path, quint64* size = nullptr);
    nfs_context* context() { return ctx_; }

  private:
    nfs_context* ctx_ = nullptr;
    bool mounted_ = false;
};

// Small media files made with ffmpeg once per test run.
struct Media {
    QByteArray mp4; // MPEG-4, its index ("moov") after the media data
    QByteArray mkv; // Matroska
    static const Media& get();
};

// A film as media clients meet one, made with ffmpeg once per test run: 24 s of H.264 at 1 Mbit/s
// (a key frame every 2 s) with AAC sound, about 3 MB, in both containers. Empty when ffmpeg fails.
struct Film {
    QByteArray mp4; // its index after the media data, as ffmpeg writes it
    QByteArray mkv;
    static constexpr int kSeconds = 24;
    static const Film& get();
};

// Runs an ffmpeg tool to its end; the bytes it says it read from its input (with "-v verbose"), or -1
// when it failed.
qint64 runMediaClient(const QString& program, const QStringList& arguments);

} // namespace qm::test
