#pragma once

#include <QString>

#include <optional>

#include <sys/types.h>

namespace qm {

// A process id written as text: an optional sign and decimal digits, nothing else, within 32 bits.
std::optional<pid_t> parsePid(const QString& text);

} // namespace qm
