// The one-time move of the library to its fixed folders in the data folder: once per settings store, the
// Plex sections that still point at a folder an earlier version mounted the library on are deleted.
#include "engine/EngineSupervisor.h"

#include "core/AppConfig.h"
#include "engine/EngineLog.h"
#include "platform/DefaultsStore.h"
#include "plex/PMSClient.h"
#include "plex/PlexRequests.h"

namespace qm {

QSet<QString> EngineSupervisor::legacyMountpoints(bool) const {
    // This program has served its library from the data folder's "Library" and "Library TV" folders
    // from its first version on, so no earlier place is left to clear.
    return {};
}

QCoro::Task<void> EngineSupervisor::migrateLibraryToFixedPath(bool uiTest) {
    if (defaults_->boolValue(kDidMigrateKey).value_or(false)) co_return;
    const std::optional<PMSClient> client = pmsClient(config_, clock_);
    if (!client) co_return;
    QPointer<EngineSupervisor> self(this);
    // Only a server that answers can say which sections it still keeps; otherwise the next launch asks.
    const QString sections = QStringLiteral("/library/sections");
    const PMSClient::Query none;
    try {
        co_await client->request(sections, "GET", none, PMSClient::kReadTimeout);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        co_return;
    }
    if (!self) co_return;
    const QSet<QString> legacy =
        reclaimHooks.legacyMountpoints ? reclaimHooks.legacyMountpoints(uiTest) : QSet<QString>();
    for (const QString& path : legacy) {
        try {
            const auto section = co_await client->sectionKey(path);
            if (!self) co_return;
            if (!section) continue;
            const QString removal = sections + u'/' + plexRequests::segment(section->key);
            co_await client->request(removal, "DELETE", none, PMSClient::kWriteTimeout,
                                     PMSClient::kWriteReplyCap);
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception&) {
            // This place's section stays; the others are still asked for.
        }
        if (!self) co_return;
    }
    defaults_->setBool(kDidMigrateKey, true);
    log_->append(QStringLiteral("[supervisor] migrated library to fixed location ") + movie_->mountpoint);
}

} // namespace qm
