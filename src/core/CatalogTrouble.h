#pragma once

#include <QString>

#include <optional>

namespace qm {

class HttpError;

// Why the catalog service could not be read: what a wall says under "Couldn’t load the catalog." and what
// the Activity tab names as an outage's cause.
struct CatalogTrouble {
    enum class Kind {
        unreachable, // the connection was refused or the host's name not found: no use asking again now
        timedOut,    // no whole answer within the request's deadline
        serverError, // a 5xx status
        other,       // another status, a body that is no catalog reply, a transfer cut short
    };
    Kind kind = Kind::other;
    QString reason; // for the log and the Activity tab: the host and what went wrong, never a path or query

    // A time-out or a server error may be gone when the page is asked again.
    bool mayPass() const { return kind == Kind::timedOut || kind == Kind::serverError; }
    friend bool operator==(const CatalogTrouble&, const CatalogTrouble&) = default;

    // The trouble a failed request met: a time-out, a host that cannot be reached, or another failure.
    static CatalogTrouble of(const HttpError& error);
};

// The line under a wall's "Couldn’t load the catalog.": that the computer is offline, else the cause its
// requests met; empty with neither.
QString catalogFailureReason(bool online, const std::optional<CatalogTrouble>& trouble);

} // namespace qm
