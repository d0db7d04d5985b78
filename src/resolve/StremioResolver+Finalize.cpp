/*
 * Turns a chosen stream candidate into a library title, new or refreshed, trying Real-Debrid
 * directly before the addon's own link.
 */
#include "resolve/StremioResolver.h"

#include "platform/Clock.h"
#include "resolve/LibraryNames.h"

namespace qm {

QCoro::Task<LibraryTitle> StremioResolver::finalize(StreamCandidate candidate, Resolution resolution) const {
    const auto name = filmLibraryName(resolution.title, resolution.year, resolution.id, candidate.filename);
    if (!name) throw ResolveError(ResolveError::Case::badLink);
    // An empty result falls through to the addon link; a file over the rate cap or an uncached
    // torrent still downloading throws instead, ending the call here.
    if (auto direct = co_await debridDirect(candidate, *name)) co_return std::move(*direct);
    const StreamLink link = co_await addonLink(candidate);
    co_return newTitle(*name, link, candidate, env.timeSource().now());
}

QCoro::Task<LibraryTitle> StremioResolver::finalize(StreamCandidate candidate, LibraryTitle existing) const {
    std::optional<LibraryTitle> fresh = co_await debridDirect(candidate, existing.name);
    if (!fresh)
        fresh = newTitle(existing.name, co_await addonLink(candidate), candidate, env.timeSource().now());
    // Moved only now, since both lookups above read existing.name; fields not assigned below keep
    // their existing values.
    LibraryTitle t = std::move(existing);
    t.url = fresh->url;
    t.size = fresh->size;
    t.sizeVerified = fresh->sizeVerified;
    t.rdLink = fresh->rdLink;
    t.resolveURL = fresh->resolveURL;
    t.source = fresh->source;
    t.rdFilename = fresh->rdFilename;
    t.resolvedAt = fresh->resolvedAt;
    co_return t;
}

} // namespace qm
