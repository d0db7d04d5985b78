#pragma once

#include <QHash>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/DefaultsStore.h"

namespace qm {

// Counts of the releases the user picked by hand in the source picker: by release group (upper case)
// and by picker cell ("<row>|<band>"), kept in the settings store. Counts only grow. Any thread.
class PickHistory {
  public:
    static inline const QString kGroupsKey = QStringLiteral("pickedReleaseGroups");
    static inline const QString kCellsKey = QStringLiteral("pickedGridCells");

    struct Cell {
        QString row;
        qint64 band = 0;
        bool operator==(const Cell&) const = default;
    };

    explicit PickHistory(std::shared_ptr<DefaultsStore> defaults);

    // The process-wide history on the settings store, made at first use.
    static PickHistory& shared();

    // Counts the picked release's group; a name without a group records nothing.
    void recordRelease(const QString& releaseName);
    void recordCell(const QString& row, qint64 band);

    // The most-picked cell once it has been picked at least twice. Among equal counts the smallest key
    // wins, so the answer does not depend on hashing.
    std::optional<Cell> favouriteCell() const;
    // Upper-case group name to count; empty when the table is missing or damaged.
    QHash<QString, qint64> groupCounts() const;

  private:
    // Caller holds mutex_. A missing or damaged table restarts from this one entry.
    void increment(const QString& entry, const QString& defaultsKey);
    QHash<QString, qint64> table(const QString& defaultsKey) const;

    std::shared_ptr<DefaultsStore> defaults_;
    mutable std::mutex mutex_;
};

} // namespace qm
