#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

#include "core/CatalogMeta.h"
#include "core/LibraryTitle.h"
#include "platform/Cancel.h"
#include "resolve/StremioReplies.h"

namespace qm {

class Clock;

// Reads Stremio addon catalogs and metadata: manifests and genre choices, catalog pages, searches, one
// title's catalog record and a title's stills. Keeps nothing and logs nothing: every call goes to the
// network again. Every operation takes the clock its waits and time-outs run on (nullptr: the shared one).
namespace StremioCatalogClient {

using StremioManifest = stremio::StremioManifest;
using CatalogResponse = stremio::CatalogResponse;
using SingleMetaResponse = stremio::SingleMetaResponse;
using StillsMetaResponse = stremio::StillsMetaResponse;

struct Stills {
    std::optional<QString> background;
    QStringList trailerIds;
    friend bool operator==(const Stills&, const Stills&) = default;
};

// The Cinemeta addon's base URL (configured; see resolveEndpoints).
QUrl cinemetaBase();

// base/manifest.json, 15 s; the body is decoded whatever the status. Throws HttpError, json::JsonError
// or Cancelled.
QCoro::Task<StremioManifest> manifest(QUrl base, Clock* clock = nullptr, CancelToken token = CancelToken());

// The options of the first extra named exactly "genre"; empty without one.
QStringList genreOptions(const std::optional<std::vector<StremioManifest::CatalogEntry::ExtraField>>& extra);

// One catalog page (20 s; one more attempt 1.5 s after a failure); nothing when it was not read.
QCoro::Task<std::optional<std::vector<CatalogMeta>>> catalog(QUrl base, QString type, QString id,
                                                             std::optional<QString> genre, int skip,
                                                             Clock* clock = nullptr,
                                                             CancelToken token = CancelToken());

// One title's catalog record (10 s); nothing on any failure.
QCoro::Task<std::optional<CatalogMeta>> meta(QUrl base, QString type, QString id, Clock* clock = nullptr,
                                             CancelToken token = CancelToken());

// A title's background image and trailer ids from Cinemeta (12 s); nothing on any failure.
QCoro::Task<std::optional<Stills>> stills(QString type, QString id, Clock* clock = nullptr,
                                          CancelToken token = CancelToken());

// A search of one content type (15 s); empty on any failure or for a blank query (nothing sent).
QCoro::Task<std::vector<CatalogMeta>> search(QUrl base, QString type, QString query, Clock* clock = nullptr,
                                             CancelToken token = CancelToken());

// Films then shows, searched at the same time; a failed half contributes nothing.
QCoro::Task<std::vector<CatalogMeta>> search(QUrl base, QString query, Clock* clock = nullptr,
                                             CancelToken token = CancelToken());

// Seconds to wait before each search, from QM_SLOW_SEARCH (a plain C-locale decimal), read once.
std::optional<double> slowSearchDelay();
// Replaces the value read from the environment (tests).
void setSlowSearchDelay(std::optional<double> seconds);
// The parse behind it.
std::optional<double> parseSlowSearchDelay(const QByteArray& value);

} // namespace StremioCatalogClient

// Whether a library title's stream should be resolved again before playing: no title, or one resolved
// more than two hours before `now` (a title without a resolve date counts as resolved long ago).
bool isResolveStale(const std::optional<LibraryTitle>& title, const QDateTime& now);
bool isResolveStale(const std::optional<LibraryTitle>& title);

} // namespace qm
