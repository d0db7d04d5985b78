#pragma once

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>

#include "engine/EngineStatusPayload.h"

namespace qm {

class HttpClient;

// Client of an engine's control API on 127.0.0.1. Stateless calls that never throw: a failure gives an
// absent result.
namespace EngineStatusClient {

inline constexpr int kStatusTimeoutMs = 10000;
// A status lists every entry the engine serves; far above the largest library's.
inline constexpr qint64 kStatusMaxBytes = 16 * 1024 * 1024;

// The control base with a path appended as path components ("status" → <base>/status).
QUrl appendingPath(const QUrl& base, const QString& path);

// GET <base>/status with a 10 s whole deadline and a byte cap. The body is decoded whatever the HTTP
// status; an absent base, a transport failure, a time-out, a body over the cap or one that does not
// decode give nothing.
QCoro::Task<std::optional<EngineStatusPayload>> status(std::optional<QUrl> controlURL,
                                                       HttpClient* http = nullptr);

} // namespace EngineStatusClient

} // namespace qm
