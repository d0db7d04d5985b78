#pragma once

#include <QMap>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

#include "support/FakeHttpServer.h"

namespace qm::test {

// A host of video files as stream links reach them: files that exist only as a size (films of many
// gigabytes), answered to HEAD and to ranged GETs (206 with Content-Range), with the ways real hosts
// differ: HEAD refused (405, 501), rate limits and failures (429, 5xx), no length on HEAD, a host that
// ignores Range (200 with the whole length) or answers 206 without Content-Range, and redirects to other
// paths or hosts (placeholder videos included). A GET of the whole file sends the headers only and
// then stays silent: link probes stop after the headers. A ranged GET gets the file's head where it asks
// for it, filler elsewhere; a file given its content answers every range with its own bytes, as the
// engine reads it. Requests are recorded on server().
class FakeVideoHost {
  public:
    struct Video {
        qint64 size = 0;
        std::optional<int> headStatus; // HEAD answered with this status and no file headers
        bool headLength = true;        // HEAD announces the length
        bool honoursRange = true;      // false: a ranged GET gets 200 and the whole length
        bool contentRange = true;      // false: a 206 without Content-Range
        QByteArray head;               // the file's first bytes (a real container's header); filler follows
        // The file's bytes from an offset, for a host whose files are read (the engine's reads); without
        // it ranges are sent as filler, at most 1 MiB of them.
        std::function<QByteArray(qint64 offset, qint64 length)> content;
    };

    explicit FakeVideoHost(Clock* clock = nullptr);

    FakeHttpServer& server() { return server_; }
    // http://127.0.0.1:<port><path>, or on a host name pointed at this server (aliasHost()).
    QUrl url(const QString& path, const QString& host = QString()) const;
    void aliasHost(const QString& host) { server_.aliasHost(host); }

    // A file at the path (replacing one there); the reference stays valid while the host lives.
    Video& add(const QString& path, qint64 size);
    // The path answers every method with a redirect to `location` (absolute, or a path of this host).
    void redirect(const QString& path, const QString& location, int status = 302);
    // The path answers every request with this status.
    void fail(const QString& path, int status);

    // Requests of one method to one path.
    int count(const QByteArray& method, const QString& path) const;

  private:
    FakeHttpServer::Reply handle(const FakeHttpServer::Request& request);

    FakeHttpServer server_;
    QMap<QString, Video> videos_;
    QMap<QString, std::pair<QString, int>> redirects_;
    QMap<QString, int> failures_;
};

} // namespace qm::test
