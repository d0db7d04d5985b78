#pragma once

#include <QString>

#include <stdexcept>

namespace qm {

// Decoding failure of a catalog record (a missing key, a wrong type, an unknown source kind, an invalid
// refresh interval). The message names the key path and the reason, like a JSON coder's own error text.
class CatalogRecordError : public std::runtime_error {
  public:
    CatalogRecordError(const QString& key, const QString& reason)
        : std::runtime_error((key.isEmpty() ? reason : key + QStringLiteral(": ") + reason).toStdString()),
          key_(key), reason_(reason) {}

    const QString& key() const { return key_; }
    const QString& reason() const { return reason_; }
    QString description() const { return QString::fromStdString(what()); }

  private:
    QString key_;
    QString reason_;
};

} // namespace qm
