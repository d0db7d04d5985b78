#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace qm {

// How a subtitle file's timing was obtained.
enum class SubtitleState { Auto, Synced };

QString subtitleStateText(SubtitleState state);
std::optional<SubtitleState> subtitleStateFromText(const QString& text);

// The 1080p release kept beside a 4K film. It has no stream address of its own: the engine resolves
// it through `resolveURL`.
struct AltStreamVersion {
    // The size the resolvers store when the addon gives none (1.5 GiB); never reported as verified.
    static constexpr qint64 kEstimatedSize = 1610612736;

    QString name{};
    QString resolveURL{};
    qint64 size = 0;
    std::optional<bool> sizeVerified{};
    std::optional<QDateTime> resolvedAt{};

    bool operator==(const AltStreamVersion&) const = default;

    QJsonObject toJson() const;
    // Throws json::JsonError on a missing required key or a value of the wrong type.
    static AltStreamVersion fromJson(const QJsonObject& object);
};

// One video file published to Plex: a film or one episode. `name` is its path in the library folder
// and its identity. Plain value, safe to copy between threads.
struct LibraryTitle {
    QString name{};
    QString url{}; // empty: no stream yet
    qint64 size = 0;
    std::optional<bool> sizeVerified{};
    std::optional<QString> rdLink{};
    std::optional<QString> resolveURL{};
    QString source{};
    std::optional<QString> rdFilename{};
    std::optional<QString> subtitlePath{};
    std::optional<QString> subtitleLang{};
    std::optional<QString> subtitleLang2{};
    std::optional<SubtitleState> subtitleState{};
    std::optional<QDateTime> resolvedAt{};
    std::optional<QString> seriesImdbId{};
    std::optional<qint64> season{};
    std::optional<qint64> episode{};
    std::optional<AltStreamVersion> altVersion{};
    std::optional<QStringList> mirrorURLs{};

    const QString& id() const { return name; }

    bool operator==(const LibraryTitle&) const = default;

    // Whether `altVersion` may stay: only beside a different primary release that is 4K (or whose
    // release name is not recorded).
    bool keepsAltVersion() const;

    // The stream addresses (url, resolveURL, mirrorURLs, the companion's resolveURL) as the library keeps
    // them: each with the Real-Debrid key it carries taken out (keyedAddress). Stored titles are always
    // in this form; whoever uses an address puts the key of the moment back with withKey.
    LibraryTitle withoutKeys() const;
    // The same in place; true when an address changed.
    bool removeKeys();
    LibraryTitle withKey(const QString& key) const;

    // Absent optional fields are left out (never written as null).
    QJsonObject toJson() const;
    // Throws json::JsonError on a missing or null required key, a wrong type, a fraction where an
    // integer belongs or an unknown subtitle state. Unknown keys are ignored.
    static LibraryTitle fromJson(const QJsonObject& object);

    // library.json: a compact JSON array of titles. decodeList fails whole on one bad title.
    static QByteArray encodeList(const QList<LibraryTitle>& titles);
    static QList<LibraryTitle> decodeList(const QByteArray& bytes);
};

} // namespace qm
