/*
 * Turns a stream of load results into one activity entry per change of state. A single flag
 * decides: failed() writes a warning only when it turns true, and answered() writes the closing
 * entry only when it turns false again, so repeated calls of either kind stay silent.
 */
#include "core/CatalogOutage.h"

#include "core/ActivityLog.h"

namespace qm {

CatalogOutage::CatalogOutage(ActivityLog& log, QObject* parent) : QObject(parent), log_(log) {}

CatalogOutage& CatalogOutage::shared() {
    // A child of the shared log, which deletes it should the log ever go; the static pointer
    // itself deletes nothing.
    static CatalogOutage* const outage = new CatalogOutage(ActivityLog::shared(), &ActivityLog::shared());
    return *outage;
}

QString CatalogOutage::startTitle(CatalogTrouble::Kind kind) {
    switch (kind) {
    case CatalogTrouble::Kind::unreachable:
        return QStringLiteral("Can’t reach the catalog service");
    case CatalogTrouble::Kind::timedOut:
        return QStringLiteral("The catalog service doesn’t answer in time");
    case CatalogTrouble::Kind::serverError:
        return QStringLiteral("The catalog service has a problem");
    case CatalogTrouble::Kind::other:
        break;
    }
    return QStringLiteral("The catalog service gives no usable answer");
}

QString CatalogOutage::endTitle() {
    return QStringLiteral("The catalog service answers again");
}

void CatalogOutage::failed(const CatalogTrouble& trouble) {
    // The first cause names the outage: a timedOut that follows an unreachable changes nothing in
    // the log.
    if (underWay_) return;
    // Set before recording, so a failure reported while the entry is being written finds the
    // outage already under way.
    underWay_ = true;
    log_.record(ActivityLog::Event::Kind::Warning, startTitle(trouble.kind),
                trouble.reason.isEmpty() ? std::nullopt : std::optional<QString>(trouble.reason));
}

void CatalogOutage::answered() {
    if (!underWay_) return;
    underWay_ = false;
    log_.record(ActivityLog::Event::Kind::Finished, endTitle());
}

} // namespace qm
