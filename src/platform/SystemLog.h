#pragma once

namespace qm {

// The system log (Qt's messages, on standard error or the journal) under the log layer's rule for
// repeated lines (RepeatedLines): a message that comes again within ten minutes of its first (the same
// category, level and text) is counted instead of written, and its count is written once its spell is
// over. Debug messages pass as they are. Installed once, where the program starts; the handler in place
// before it writes what passes. Thread-safe.
void installSystemLogRepeatFilter();

} // namespace qm
