#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>
#include <stdexcept>

#include "platform/Cancel.h"

// What a subtitle job learns of a film's stream without downloading it: the size (HTTP HEAD), the
// duration and track languages (ffprobe reading the container's header over HTTP), the file name (from
// the address) and the OpenSubtitles movie hash (two 64 KiB range reads). Only http and https addresses
// are probed.
namespace qm::Probe {

struct Track {
    QString lang; // lower-cased, "und" when the track has none
    friend bool operator==(const Track&, const Track&) = default;
};

struct Info {
    double durationS = 0; // 0 when ffprobe gave none
    QString durationH;    // the duration as an SRT time
    QList<Track> audio;
    QList<Track> embeddedSubs;
    QString probedSourceLang;         // the first audio language other than "und", else "und"
    std::optional<QString> movieHash; // left empty by info(); see movieHash()
    QString fileName;                 // the last path piece of the address, percent-decoded

    friend bool operator==(const Info&, const Info&) = default;
};

class Err : public std::runtime_error {
  public:
    enum class Case { failed, noFFprobe };
    static Err failed(QString text);
    static Err noFFprobe();

    Case errorCase() const { return case_; }
    QString description() const; // "ffprobe failed: …", "ffprobe not found"

  private:
    Err(Case c, QString text);
    Case case_;
    QString text_;
};

// The stream's length from a HEAD request; 0 when it cannot be learnt. Never fails.
QCoro::Task<qint64> head(QString url, CancelToken token = CancelToken());

// ffprobe's JSON report of the stream (120 s at most). Throws Err (or Cancelled).
QCoro::Task<QByteArray> ffprobe(QString url, CancelToken token = CancelToken());

// The report read into an Info (movieHash empty). A report that does not decode gives no duration and
// no tracks; the file name still comes from the address. Never fails.
Info info(const QByteArray& report, const QString& url);

// The OpenSubtitles hash of the remote file of that size: none below 128 KiB or when a read fails.
QCoro::Task<std::optional<QString>> movieHash(QString url, qint64 size, CancelToken token = CancelToken());

} // namespace qm::Probe

namespace qm {

// Bytes `from` to `to` (both included) of the stream: only from a 206 reply whose Content-Range names
// exactly that span, and never more bytes than asked for. None otherwise. Never fails but for Cancelled.
QCoro::Task<std::optional<QByteArray>> fetchRange(qint64 from, qint64 to, QString url,
                                                  CancelToken token = CancelToken());

// The size plus every little-endian 64-bit word of both 64 KiB end chunks, modulo 2^64, as 16 lower-case
// hex digits; none for a size below 131,072 or a chunk shorter than 65,536 bytes.
std::optional<QString> movieHashValue(qint64 size, const QByteArray& head, const QByteArray& tail);

} // namespace qm
