#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <stdexcept>

namespace qm {

// Owner read/write only: every data file (it may hold a key, a token or a stream address with a key).
inline constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes the whole file atomically (temporary file, then rename) with the given permissions; the old
// content stays intact when anything fails. Throws FileError.
void writeFileAtomically(const QString& path, const QByteArray& data,
                         QFileDevice::Permissions permissions = kPrivateFile);

// Creates the folder (and its parents) when missing and sets its mode (e.g. 0711 or 0700).
// Throws FileError when it cannot be created.
void ensureDirectory(const QString& path, QFileDevice::Permissions permissions);

} // namespace qm
