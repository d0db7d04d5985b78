#pragma once

#include <QObject>

#include "core/CatalogTrouble.h"

namespace qm {

class ActivityLog;

// The spells in which the catalog service cannot be read, told to the activity log: one warning when a
// load first fails, naming the cause its requests met, and one entry when a load is answered again. The
// walls' loads report here (a failed first sweep, the list directory out of reach); however many fail
// during one spell, it is said once. Main thread.
class CatalogOutage : public QObject {
    Q_OBJECT
  public:
    explicit CatalogOutage(ActivityLog& log, QObject* parent = nullptr);
    // The program's, on the shared activity log.
    static CatalogOutage& shared();

    // A load of the catalog failed for this cause: an outage starts unless one is under way.
    void failed(const CatalogTrouble& trouble);
    // A load of the catalog was answered: an outage under way ends.
    void answered();
    bool underWay() const { return underWay_; }

    // The activity entry's title for an outage of this cause.
    static QString startTitle(CatalogTrouble::Kind kind);
    static QString endTitle();

  private:
    ActivityLog& log_;
    bool underWay_ = false;
};

} // namespace qm
