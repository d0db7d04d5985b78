#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <memory>

#include "catalog/CatalogStore.h"
#include "core/CatalogCollection.h"
#include "engine/EngineSupervisor.h"
#include "platform/Cancel.h"

namespace qm {

// The state of one resolve batch's publish pass: what it was started with and what it has counted. Made
// by EngineSupervisor::resolveCollections; main thread only.
struct ResolveBatchRun {
    QList<CatalogCollection> collections; // in the caller's order, as they were when the batch started
    QUrl addon;                           // the main stream addon at batch start
    QPointer<CatalogStore> catalogStore;
    QSet<QString> protectedFromPrune;
    bool markPublished = false;
    std::shared_ptr<EngineSupervisor::ResolveBatchState> batch;
    // The batch task's token: cancelled once every collection of the batch was taken over or cancelled.
    CancelToken token;

    int resolvedCount = 0;
    QHash<QUuid, int> resolvedByCollection;
    int totalFailed = 0;
    QSet<QString> protectedFailed;
    QSet<QUuid> stagedPipelineCompleted;
};

} // namespace qm
