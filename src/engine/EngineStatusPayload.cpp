/*
 * Turns the JSON body of a status reply into typed entries, and lets a JsonError from any entry
 * fail the whole reply, so callers get a complete list or none.
 */
#include "engine/EngineStatusPayload.h"

#include "platform/Json.h"

namespace qm {

EngineStatusPayload::Entry EngineStatusPayload::Entry::fromJson(const QJsonObject& o) {
    Entry e;
    // Only the name is required; the other fields are optionals, so a key the engine leaves out
    // stays distinct from false or 0.
    e.name = json::requireString(o, QStringLiteral("name"));
    e.size = json::optionalInteger(o, QStringLiteral("size"));
    e.sizeVerified = json::optionalBool(o, QStringLiteral("size_verified"));
    e.warmed = json::optionalBool(o, QStringLiteral("warmed"));
    e.probeReady = json::optionalBool(o, QStringLiteral("probe_ready"));
    e.bytesServed = json::optionalInteger(o, QStringLiteral("bytes_served"));
    return e;
}

EngineStatusPayload EngineStatusPayload::fromJson(const QByteArray& bytes) {
    EngineStatusPayload payload;
    payload.entries =
        json::requireArrayOf(json::parseObject(bytes), QStringLiteral("entries"),
                             [](const QJsonValue& v) { return Entry::fromJson(json::toObject(v)); });
    return payload;
}

} // namespace qm
