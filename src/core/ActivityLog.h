#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>

#include "platform/Clock.h"

namespace qm {

// The user-facing history of the last 24 hours (at most 1000 entries, persisted in activity.json)
// and the Plex play sessions in progress (memory only). Main thread only.
class ActivityLog : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMaxEvents = 1000;
    static constexpr qint64 kMaxAgeSeconds = 86400;

    struct Event {
        // Warning: something the user must put right (a library Plex cannot reach, an addon's notice).
        enum class Kind { Started, Stopped, Finished, Added, Quality, Warning };

        QUuid id{};
        QDateTime at{};
        Kind kind = Kind::Added;
        QString title{};
        std::optional<QString> detail{};
        std::optional<QString> imdb{};

        bool operator==(const Event&) const = default;

        QJsonObject toJson() const;
        // Throws json::JsonError (an unknown kind included).
        static Event fromJson(const QJsonObject& object);
    };

    struct Playing {
        QString session{};
        QString title{};
        std::optional<QString> imdb{};
        QString player{};
        std::optional<qint64> offsetMs{};
        std::optional<qint64> durationMs{};
        bool direct = false;

        bool operator==(const Playing&) const = default;
    };

    // `file` absent: nothing is persisted. Loads and prunes the file's history; the pruned history is
    // written only by the next record.
    explicit ActivityLog(std::optional<QString> file, Clock& clock = Clock::shared(),
                         QObject* parent = nullptr);

    // The process-wide log on activity.json in the data folder, made at first use.
    static ActivityLog& shared();

    const QList<Event>& events() const { return events_; }
    const QList<Playing>& nowPlaying() const { return nowPlaying_; }
    void setNowPlaying(const QList<Playing>& sessions);
    const std::optional<QString>& file() const { return file_; }
    // The clock its entries are stamped by, which is the one that says what "today" is for them.
    Clock& clock() const { return clock_; }

    // Appends one entry stamped now, prunes, and rewrites the whole file (0600, atomically). A failed
    // write keeps the entry in memory and the file's previous content, and is reported to StoreHealth.
    void record(Event::Kind kind, const QString& title, const std::optional<QString>& detail = std::nullopt,
                const std::optional<QString>& imdb = std::nullopt);

    // Drops entries more than 24 hours older than `now` (exactly 24 hours stays), then the oldest
    // beyond 1000. Does not write the file.
    void prune(const QDateTime& now);

    static QString kindText(Event::Kind kind);
    static std::optional<Event::Kind> kindFromText(const QString& text);

  Q_SIGNALS:
    void eventsChanged();
    void nowPlayingChanged();

  private:
    void load();
    void save();

    Clock& clock_;
    std::optional<QString> file_{};
    QList<Event> events_;
    QList<Playing> nowPlaying_;
};

// The public poster image service's small poster of a title; absent when the id does not form a URL.
std::optional<QUrl> posterThumbnailURL(const QString& imdbId);

// A play position or length as clock text: "m:ss" under an hour, else "h:mm:ss".
QString formatDuration(qint64 ms);

} // namespace qm
