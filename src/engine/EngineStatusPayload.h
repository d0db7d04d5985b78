#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace qm {

// The reply of an engine's "status" control call: one entry per file the engine serves.
struct EngineStatusPayload {
    struct Entry {
        QString name{};
        std::optional<qint64> size{};
        std::optional<bool> sizeVerified{}; // "size_verified": checked at the stream's source
        std::optional<bool> warmed{};
        // "probe_ready": the engine holds what Plex reads on its first analysis; only true counts.
        std::optional<bool> probeReady{};
        std::optional<qint64> bytesServed{};

        bool operator==(const Entry&) const = default;
        // Throws json::JsonError.
        static Entry fromJson(const QJsonObject& object);
    };

    QList<Entry> entries{};

    bool operator==(const EngineStatusPayload&) const = default;
    // Throws json::JsonError for anything but an object with an "entries" array of valid entries.
    static EngineStatusPayload fromJson(const QByteArray& bytes);
};

} // namespace qm
