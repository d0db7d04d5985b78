// The Plex section of a started engine's library folder: found or made, its heavy analysis off, and a
// scan asked for unless Plex already knows every file the engine serves.
#include <QPointer>

#include <algorithm>

#include "catalog/CatalogStore.h"
#include "core/LibraryStore.h"
#include "engine/EngineLog.h"
#include "engine/EngineSupervisor.h"
#include "plex/PMSClient.h"

namespace qm {

namespace {

QString describeError(const std::exception& e) {
    if (const auto* plex = dynamic_cast<const PMSClient::PMSError*>(&e)) return plex->description();
    return QString::fromLocal8Bit(e.what());
}

} // namespace

QCoro::Task<void> EngineSupervisor::ensurePlexLibrary(Instance instance) {
    const auto client = pmsClient(config_, clock_);
    if (!client) co_return;
    QPointer<EngineSupervisor> self(this);
    const auto say = [self](const QString& line) {
        if (self) self->log_->append(QStringLiteral("[supervisor] ") + line);
    };

    // Plex's file index is keyed by the last path component of each file, so the names are compared by
    // theirs (an episode's name holds its show and season folders).
    const bool episodes = instance->kind == Kind::tv;
    QSet<QString> expected;
    for (const LibraryTitle& title : store_.titles())
        if (title.season.has_value() == episodes &&
            !(catalogStore_ && catalogStore_->isHeldBackByStaging(title)))
            expected.insert(PMSClient::lastPathComponent(title.name));

    const QString folder = instance->mountpoint;
    // Named before the co_await: g++ 12 mishandles temporaries of a ?: inside one.
    const QString sectionName = episodes ? QStringLiteral("Quillmoor TV") : QStringLiteral("Quillmoor");
    const LibraryKind kind = episodes ? LibraryKind::tv : LibraryKind::movie;
    const CancelToken life = life_;
    try {
        co_await client->ensureSection(sectionName, folder, kind, life);
    } catch (const Cancelled&) {
        co_return;
    } catch (const std::exception& e) {
        say(QStringLiteral("library setup skipped: ") + describeError(e));
        co_return;
    }
    say(QStringLiteral("Plex library verified at ") + folder);
    QStringList refused;
    try {
        refused = co_await client->disableSectionAnalysis(folder, life);
    } catch (const Cancelled&) {
        co_return;
    }
    if (refused.isEmpty())
        say(QStringLiteral("disabled heavy Plex scanners for ") + folder);
    else
        say(QStringLiteral("Plex refused to turn off ") + refused.join(QStringLiteral(", ")) +
            QStringLiteral(" for ") + folder);

    if (!expected.isEmpty()) {
        PMSClient::FileIndex index;
        try {
            index = co_await client->fileIndex(folder, life);
        } catch (const std::exception&) {
            // Unknown: scan to be sure.
        }
        const bool allIndexed = std::all_of(expected.begin(), expected.end(), [&](const QString& name) {
            const auto item = index.constFind(name);
            return item != index.constEnd() && item->ratingKey.has_value();
        });
        if (allIndexed) {
            say(QStringLiteral("Plex already indexed ") + QString::number(expected.size()) +
                QStringLiteral(" file(s) — skipping re-scan on restart"));
            co_return;
        }
    }
    try {
        co_await client->refreshSection(folder, life);
    } catch (const std::exception&) {
        // Plex scans the folder on its own too; the sync asks again on its next pass.
    }
    say(QStringLiteral("requested Plex re-scan of ") + folder);
}

} // namespace qm
