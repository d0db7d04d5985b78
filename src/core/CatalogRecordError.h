#pragma once

#include <QString>

#include "platform/Json.h"

namespace qm {

// Decoding failure of a catalog record (a missing key, a wrong type, an unknown source kind, an invalid
// refresh interval): a JSON error whose path is the key path, in the catalog's own words ("[3].id:
// required key is missing").
class CatalogRecordError : public json::JsonError {
  public:
    CatalogRecordError(const QString& key, const QString& reason) : json::JsonError(reason, key) {}

    QString key() const { return path(); }
    QString description() const { return message(); }
};

} // namespace qm
