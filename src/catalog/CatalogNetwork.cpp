#include "catalog/CatalogNetwork.h"

namespace qm {

CatalogFetchError::CatalogFetchError(Case c, QString description, int status)
    : case_(c), status_(status), description_(std::move(description)), text_(description_.toUtf8()) {}

} // namespace qm
