/*
 * Sorts a failed HTTP request into a kind of trouble and words that trouble for the user. The kind
 * set by of() later picks the sentence in catalogFailureReason(), where being offline overrides a
 * recorded cause.
 */
#include "core/CatalogTrouble.h"

#include "platform/Http.h"

namespace qm {

CatalogTrouble CatalogTrouble::of(const HttpError& error) {
    Kind kind = Kind::other;
    // Time-outs are tested first, so one that also carries a transport cause stays timedOut, which
    // mayPass() treats as worth asking again.
    if (error.kind() == HttpError::Case::Deadline || error.kind() == HttpError::Case::IdleTimeout)
        kind = Kind::timedOut;
    else if (error.transport() != HttpError::Transport::Other)
        kind = Kind::unreachable;
    return CatalogTrouble{kind, error.message()};
}

QString catalogFailureReason(bool online, const std::optional<CatalogTrouble>& trouble) {
    if (!online) return QStringLiteral("You’re offline. The catalog loads when the network is back.");
    if (!trouble) return {};
    switch (trouble->kind) {
    case CatalogTrouble::Kind::unreachable:
        return QStringLiteral("Can’t reach the catalog service. Check your network connection.");
    case CatalogTrouble::Kind::timedOut:
        return QStringLiteral("The catalog service didn’t answer in time.");
    case CatalogTrouble::Kind::serverError:
        return QStringLiteral("The catalog service has a problem right now.");
    case CatalogTrouble::Kind::other:
        return QStringLiteral("The catalog service gave no usable answer.");
    }
    // Reached only by a value outside the enumeration, since each named kind has returned above.
    return {};
}

} // namespace qm
