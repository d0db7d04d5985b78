#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>
#include <QUrl>

#include <memory>
#include <optional>

#include <sys/types.h>

namespace qm {

// A stream of the web served again on 127.0.0.1 for a tool that reads it (ffprobe, ffmpeg). The tool is
// handed an address of this process's own (a loopback port and a random path, good only while this object
// lives), never the stream's address: that one may carry a key, and a child's command line is readable by
// every local user (/proc/<pid>/cmdline), as is anything the tool writes about its input. That is also
// why a connection is served only when its other end belongs to this program's own user (as the system's
// table of TCP sockets lists it; any other is closed unanswered), and a request only when its Host is the
// address served, 127.0.0.1 and its port (400 otherwise).
//
// GET and HEAD of that one path go on to the stream; the answer's status, type, length and range come
// back, and its body streams through. The span a GET asks for is fetched 4 MiB at a time, the next piece
// once the reader has taken all but 1 MiB of the last, so a tool that reads a little and seeks elsewhere
// never has the rest of a film fetched, and little waits here. Redirects are followed here, hop by hop, as
// for every request of the program. The requests carry no time-out of their own: they last while the tool
// reads, and the tool's run is bounded; they end, and every connection with them, when this object goes.
// It serves on a thread of its own, so the film's bytes never pass through the thread that opened it; its
// end waits a moment for that thread while the connections close.
class LoopbackStream {
  public:
    // Null for an address that is not http(s), or when no loopback port can be opened.
    static std::unique_ptr<LoopbackStream> open(const QUrl& source);
    ~LoopbackStream();
    LoopbackStream(const LoopbackStream&) = delete;
    LoopbackStream& operator=(const LoopbackStream&) = delete;

    // http://127.0.0.1:<port>/<random>/stream<.extension of the source's file>
    QString address() const;
    // Why the stream gave its reader nothing, in words for a log line or a person: the first answer, when
    // it was not a success ("its link answered HTTP 404"), or the failure of a request made before any
    // success (the host not found, say). None once the stream has answered with its bytes, or before it
    // was asked. Any thread.
    std::optional<QString> trouble() const;

    struct State; // what its connections share, on its thread

  private:
    LoopbackStream();
    std::unique_ptr<QThread> thread_;
    QObject* anchor_ = nullptr; // lives on thread_, for calls made there
    std::shared_ptr<State> state_;
    quint16 port_ = 0;
    QByteArray path_;
};

// The user owning the reader's end of a loopback connection, from the text of one of the system's tables
// of TCP sockets (/proc/net/tcp or tcp6): the row whose own end is `readerEnd` and whose far end is
// `ourEnd`, both written as the table writes them ("0100007F:1F90"). None when no row is found.
std::optional<uid_t> socketTableOwner(const QByteArray& table, const QByteArray& readerEnd,
                                      const QByteArray& ourEnd);

} // namespace qm
