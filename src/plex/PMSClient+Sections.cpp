// Library sections of the media server: finding the one that shows a folder, creating it, scanning it,
// turning its heavy analysis off and emptying its trash.
#include "plex/PMSClient.h"

#include "plex/PlexDecoding.h"
#include "plex/PlexRequests.h"

namespace qm {

using plexDecoding::sameText;
using plexRequests::segment;

namespace {

const QString kSections = QStringLiteral("/library/sections");

// The first location equal to the folder decides; a section without a key there gives none.
std::optional<PMSClient::Section> findSection(const SectionsResponse& reply, const QString& folder) {
    // An absent directory or location list is walked as an empty one, so a reply without sections
    // simply finds nothing.
    for (const auto& dir : reply.mediaContainer.directory.value_or(QList<SectionsResponse::Dir>{})) {
        for (const auto& location : dir.location.value_or(QList<SectionsResponse::Loc>{})) {
            if (!location.path || !sameText(*location.path, folder)) continue;
            if (!dir.key) return std::nullopt;
            return PMSClient::Section{*dir.key, dir.type.value_or(QString())};
        }
    }
    return std::nullopt;
}

// Unlike findSection, this also counts a section that lists the folder but has no key.
// ensureSection needs that looser answer: with findSection it would take such a folder for
// unlisted and create a second section on it.
bool holdsFolder(const SectionsResponse& reply, const QString& folder) {
    for (const auto& dir : reply.mediaContainer.directory.value_or(QList<SectionsResponse::Dir>{}))
        for (const auto& location : dir.location.value_or(QList<SectionsResponse::Loc>{}))
            if (location.path && sameText(*location.path, folder)) return true;
    return false;
}

struct KindIds {
    const char* type;
    const char* agent;
    const char* scanner;
};

// The movie case leaves the switch for the last return, so a value outside the enumerators also
// gets the movie identifiers.
KindIds kindIds(LibraryKind kind) {
    switch (kind) {
    case LibraryKind::tv:
        return {"show", "tv.plex.agents.series", "Plex TV Series"};
    case LibraryKind::movie:
        break;
    }
    return {"movie", "tv.plex.agents.movie", "Plex Movie"};
}

} // namespace

QCoro::Task<std::optional<PMSClient::Section>> PMSClient::sectionKey(QString path, CancelToken cancel) const {
    // The copy lives in the coroutine frame, so the caller's client may be destroyed while the
    // request is suspended.
    const PMSClient self = *this;
    const QByteArray body =
        co_await self.request(kSections, "GET", {}, kReadTimeout, kSmallReplyCap, std::move(cancel));
    co_return findSection(SectionsResponse::decode(body), path);
}

QCoro::Task<void> PMSClient::ensureSection(QString name, QString path, LibraryKind kind,
                                           CancelToken cancel) const {
    const PMSClient self = *this;
    // The token is copied here because the creating request below needs it again; only the last
    // use may move it.
    const QByteArray body = co_await self.request(kSections, "GET", {}, kReadTimeout, kSmallReplyCap, cancel);
    if (holdsFolder(SectionsResponse::decode(body), path)) co_return;
    const KindIds ids = kindIds(kind);
    Query query{{QStringLiteral("name"), name},
                {QStringLiteral("type"), QString::fromLatin1(ids.type)},
                {QStringLiteral("agent"), QString::fromLatin1(ids.agent)},
                {QStringLiteral("scanner"), QString::fromLatin1(ids.scanner)},
                {QStringLiteral("language"), QStringLiteral("en-US")},
                {QStringLiteral("location"), path}};
    co_await self.post(kSections, std::move(query), std::move(cancel));
}

// Does nothing when no section shows the folder, so a caller cannot tell that from a scan that was
// started. A failed lookup or a refused refresh throws.
QCoro::Task<void> PMSClient::refreshSection(QString path, CancelToken cancel) const {
    const PMSClient self = *this;
    const auto section = co_await self.sectionKey(path, cancel);
    if (!section) co_return;
    co_await self.request(kSections + u'/' + segment(section->key) + QStringLiteral("/refresh"), "GET", {},
                          kReadTimeout, kSmallReplyCap, std::move(cancel));
}

// An empty result has several meanings: every preference was accepted, no section shows the
// folder, or the lookup failed. Cancellation is not reported in the list; it leaves as Cancelled.
QCoro::Task<QStringList> PMSClient::disableSectionAnalysis(QString path, CancelToken cancel) const {
    const PMSClient self = *this;
    QStringList refused;
    std::optional<Section> section;
    try {
        section = co_await self.sectionKey(path, cancel);
    } catch (const Cancelled&) {
        // Rethrown before the catch-all, which would otherwise turn a cancellation into an empty
        // list.
        throw;
    } catch (...) {
        co_return refused;
    }
    if (!section) co_return refused;
    // One preference per request: a server that does not know one name refuses the whole request, which
    // would lose the others with it.
    const auto key = urlPathSegment(section->key);
    // Leaving here also skips the server-wide preference below, which is sent only once a usable
    // section key is known.
    if (!key) co_return refused;
    const QString sectionPrefs = kSections + u'/' + *key + QStringLiteral("/prefs");
    QList<std::pair<QString, QString>> preferences; // where, name
    for (const char* name : {"enableBIFGeneration", "enableCreditsMarkerGeneration",
                             "enableVoiceActivityGeneration", "enableAdMarkerGeneration"})
        preferences.append({sectionPrefs, QString::fromLatin1(name)});
    // This preference belongs to the whole server rather than to the section, hence its own path.
    // With it the loop sends five requests, one after another.
    preferences.append({QStringLiteral("/:/prefs"), QStringLiteral("ButlerTaskDeepMediaAnalysis")});
    for (const auto& preference : preferences) {
        Query query;
        query.append({preference.second, QStringLiteral("0")});
        try {
            // The query is built afresh in each round because it is moved away here; the token is
            // copied because later rounds still need it.
            co_await self.put(preference.first, std::move(query), cancel);
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception& error) {
            // A refusal is noted and the loop goes on, so preferences accepted before or after it
            // stay changed.
            refused.append(preference.second + QStringLiteral(" (") + plexRequests::errorDescription(error) +
                           u')');
        }
    }
    co_return refused;
}

// Takes a section key, not a folder path as refreshSection does, and makes no lookup. A failure
// reaches the caller.
QCoro::Task<void> PMSClient::emptyTrash(QString section, CancelToken cancel) const {
    const PMSClient self = *this;
    co_await self.put(kSections + u'/' + segment(section) + QStringLiteral("/emptyTrash"), {},
                      std::move(cancel));
}

} // namespace qm
