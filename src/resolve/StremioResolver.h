#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <vector>

#include "core/KeyedAddress.h" // realDebridKey
#include "platform/Cancel.h"
#include "release/ReleaseInfo.h"
#include "release/StreamCandidate.h"

namespace qm {

class Clock;

// The one road from a film or an episode to stream candidates. A plain value, built for one piece of
// work and copied freely; concurrent resolves may share it.
class StremioResolver {
  public:
    StremioResolver(QUrl addon, bool allowRecordings)
        : allowTS(allowRecordings), addonURL_(std::move(addon)) {}

    // The primary stream addon: asked first, and the source of the Real-Debrid key for direct links.
    const QUrl& addonURL() const { return addonURL_; }
    bool allowTS = false; // keep camera recordings as candidates

    // Cinemeta facts of a title.
    struct MetaInfo {
        QString title;
        QString year; // may be empty
        std::optional<QString> released;
        std::optional<int> runtimeMinutes;
        std::optional<QString> country;
        friend bool operator==(const MetaInfo&, const MetaInfo&) = default;
    };

    // The result of a resolve.
    struct Resolution {
        QString title;
        QString year;
        QString id;
        std::vector<StreamCandidate> streams;
        int rawStreamCount = 0; // rows the gathering returned, before any filtering
        std::optional<int> runtimeMinutes;
        int recordings = 0;
        bool earlyRelease = false;
        QSet<QString> recordingGroups;
        std::vector<ReleaseInfo> droppedRecordings; // cached recordings left out
        int fakes = 0;
        std::optional<QString> originalLanguage;
    };

    // The one error type of the resolution steps.
    class ResolveError : public std::exception {
      public:
        enum class Case {
            notReleasedYet,
            badLink,
            episodeRequired,
            noMeta,
            noPlayableStream,
            metaNetworkError,
            catalogUnavailable,
            cdnUnavailable,
            stillDownloading,
            onlyRecordings,
        };

        explicit ResolveError(Case c) : case_(c), text_(description(c).toUtf8()) {}
        static ResolveError notReleasedYet(std::optional<QString> released, QString year) {
            ResolveError e(Case::notReleasedYet);
            e.released_ = std::move(released);
            e.year_ = std::move(year);
            return e;
        }

        Case errorCase() const { return case_; }
        // Payload of notReleasedYet.
        const std::optional<QString>& released() const { return released_; }
        const QString& year() const { return year_; }

        // The text the user sees.
        QString description() const { return description(case_); }
        static QString description(Case c);
        const char* what() const noexcept override { return text_.constData(); }

      private:
        Case case_;
        QByteArray text_;
        std::optional<QString> released_;
        QString year_;
    };

    // GET of a Cinemeta meta URL (15 s time-out): the body on 200; noMeta on 404; any other failure is
    // retried once after 1.5 s, then metaNetworkError. Cancellation ends it with Cancelled.
    static QCoro::Task<QByteArray> fetchCinemeta(QUrl url, CancelToken token = CancelToken());
    static QCoro::Task<QByteArray> fetchCinemeta(QUrl url, Clock& clock, CancelToken token = CancelToken());

    // Runtime minutes from Cinemeta's free text ("148 min", "2h 28min"): nothing when absent or below 1.
    static std::optional<int> runtimeMinutes(const std::optional<QString>& text);
    // The number written directly before the first occurrence of `marker` (white space allowed between),
    // 0 when there is none.
    static int numberBefore(QChar marker, const QString& text);

  private:
    QUrl addonURL_;
};

} // namespace qm
