#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "platform/Cancel.h"
#include "platform/Tasks.h"
#include "resolve/StremioCatalogClient.h"

namespace qm {

class Clock;

// One picture of a title's gallery: where it is, the aspect it is shown at (its lit band, 1.2 to 2.5)
// and the trailer page a click opens (none for the background picture).
struct FilmStill {
    QUrl url;
    double aspect = 1.5;
    std::optional<QUrl> trailer;
    friend bool operator==(const FilmStill&, const FilmStill&) = default;
};

// Where a film stills store asks: the title's metadata, the trailer site's picture host and its pages.
struct FilmStillsSetup {
    using Meta = std::function<QCoro::Task<std::optional<StremioCatalogClient::Stills>>(QString type, QString id)>;
    Meta meta;             // none: the Cinemeta client
    QString thumbnailBase; // the trailer site's picture host; empty: the public one
    QString watchBase;     // the trailer site; empty: the public one
    Clock* clock = nullptr;
};

// Gathers, for one wall title, a small gallery: its background picture and thumbnails of its trailers.
// Each picture is fetched, measured (dark bands above and below trimmed) and fingerprinted, so that
// near-identical pictures appear once. One store serves the process: every non-empty gallery is kept
// for the life of the process, and callers asking for one title at the same time share one gathering.
// Pictures are decoded and measured on workers, at the small size the measures need. Main thread; nothing
// is reported: an empty gallery is the only sign of failure.
class FilmStills {
  public:
    using Meta = FilmStillsSetup::Meta;
    using Setup = FilmStillsSetup;
    struct Candidate {
        QUrl url;
        std::optional<QUrl> trailer;
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };
    struct Frame {
        FilmStill still;
        quint64 hash = 0;
    };

    static constexpr int kMaxMeasured = 18;
    static constexpr int kMaxStills = 12;
    static constexpr int kDuplicateBits = 7; // fewer differing bits than this: the same picture

    explicit FilmStills(Setup setup = {});
    static FilmStills& shared();

    QCoro::Task<std::vector<FilmStill>> stills(QString id, QString type, CancelToken token = CancelToken());
    // Finished galleries (only non-empty ones are kept).
    const QHash<QString, std::vector<FilmStill>>& memo() const { return memo_; }

    // The candidates of a title in gallery order: the background (an http(s) address only), then every
    // trailer's "hq1", then every "hq2", "hq3", and "hqdefault" when there are fewer than two trailers.
    // A trailer id that is not letters, digits, "_" and "-" is left out.
    std::vector<Candidate> candidates(const std::optional<QString>& background, const QStringList& trailerIds) const;
    // A fetched picture measured; none when it does not decode, stops short or has no lit row. Any thread.
    static std::optional<Frame> measure(const QByteArray& body, const QUrl& url, const std::optional<QUrl>& trailer);
    // The picture as it is measured: at most 256 pixels on its longest side; null when it is no picture,
    // claims more than 8192 pixels a side or stops short.
    static QImage decodeForMeasure(const QByteArray& body);
    static quint64 averageHash(const std::array<quint8, 64>& grey);
    // Keeps a frame unless it is within 6 bits of one already kept; the earliest of look-alikes stays.
    static std::vector<FilmStill> dropNearDuplicates(const std::vector<Frame>& frames);

  private:
    QCoro::Task<std::vector<FilmStill>> gather(QString id, QString type);
    static QCoro::Task<std::pair<size_t, std::optional<Frame>>> measuredAt(size_t position, Candidate candidate,
                                                                            Clock* clock, CancelToken token);
    static QCoro::Task<std::optional<Frame>> frame(Candidate candidate, Clock* clock, CancelToken token);

    Setup setup_;
    QHash<QString, std::vector<FilmStill>> memo_;
    InFlight<QString, std::vector<FilmStill>> inFlight_;
};

} // namespace qm
