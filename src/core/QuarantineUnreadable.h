#pragma once

#include <QString>

#include "platform/Clock.h"

namespace qm {

// Moves a store file that cannot be decoded aside, in the same folder, as
// "<name>.unreadable-<UTC time, ':' as '-'>" (collections.json.unreadable-2026-05-01T09-30-12Z), and
// writes one "[store] " line to the system log (not the log file). The caller then starts empty; its next
// save writes a fresh file and the unreadable content stays beside it. Returns the new path.
QString quarantineUnreadable(const QString& path, Clock& clock = Clock::shared());

} // namespace qm
