/*
 * Turns a failed catalog fetch into an exception, and that exception back into the trouble the
 * walls show.
 */
#include "catalog/CatalogNetwork.h"

namespace qm {

// text_ is built from description_, which is declared and so initialised first; what() can then
// return a pointer that lives as long as the error.
CatalogFetchError::CatalogFetchError(Case c, QString description, int status)
    : case_(c), status_(status), description_(std::move(description)), text_(description_.toUtf8()) {}

CatalogFetchError::CatalogFetchError(const CatalogTrouble& transport)
    : CatalogFetchError(Case::transport, transport.reason) {
    transportKind_ = transport.kind;
}

CatalogTrouble CatalogFetchError::trouble() const {
    switch (case_) {
    case Case::transport:
        return CatalogTrouble{transportKind_, description_};
    case Case::status:
        return CatalogTrouble{
            status_ >= 500 ? CatalogTrouble::Kind::serverError : CatalogTrouble::Kind::other, description_};
    case Case::decode:
        break;
    }
    return CatalogTrouble{CatalogTrouble::Kind::other, description_};
}

} // namespace qm
