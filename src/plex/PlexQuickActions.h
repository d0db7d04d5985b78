#pragma once

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

#include "platform/Clock.h"
#include "platform/Tasks.h"

namespace qm {

class AppConfig;
class LibraryStore;

// Two reaches into the user's Plex server outside the sync passes: taking a collection out of Plex at
// once, and opening a title in the Plex web app. Both read the server from the settings and run on the
// main thread.

// Deletes the collection's Plex collection (by its recorded ratingKey, else the first of that title in
// the films section) and takes its label off the films that carry it. Stops at the first problem and
// writes one "[plex]" line to the log file saying the reconcile will finish the job; a missing server,
// section, label or labelled film ends it silently. Never throws (but Cancelled).
QCoro::Task<void> retireCollectionNow(QString name, std::optional<QString> plexRatingKey,
                                      const AppConfig& config, Clock* clock = nullptr,
                                      CancelToken cancel = CancelToken());

// Opens the details page of the title's file (a film by IMDb id, or a series by its first stored
// episode) in the Plex web app through `open`. Returns at once; the lookups run in the returned task,
// and any failure or absence ends it without a page and without a word.
TaskHandle openInPlex(const QString& imdbId, bool isShow, const AppConfig& config,
                      const LibraryStore& library, std::function<void(const QUrl&)> open,
                      Clock* clock = nullptr);

// The web app's details page of an item: none for a server without a machine identifier ("—" or empty)
// or a link that does not form.
std::optional<QUrl> plexWebLink(const QString& machineIdentifier, const QString& ratingKey);

} // namespace qm
