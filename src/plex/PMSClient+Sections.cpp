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
    for (const auto& dir : reply.mediaContainer.directory.value_or(QList<SectionsResponse::Dir>{})) {
        for (const auto& location : dir.location.value_or(QList<SectionsResponse::Loc>{})) {
            if (!location.path || !sameText(*location.path, folder)) continue;
            if (!dir.key) return std::nullopt;
            return PMSClient::Section{*dir.key, dir.type.value_or(QString())};
        }
    }
    return std::nullopt;
}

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
    const PMSClient self = *this;
    const QByteArray body =
        co_await self.request(kSections, "GET", {}, kReadTimeout, kSmallReplyCap, std::move(cancel));
    co_return findSection(SectionsResponse::decode(body), path);
}

QCoro::Task<void> PMSClient::ensureSection(QString name, QString path, LibraryKind kind,
                                           CancelToken cancel) const {
    const PMSClient self = *this;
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

QCoro::Task<void> PMSClient::refreshSection(QString path, CancelToken cancel) const {
    const PMSClient self = *this;
    const auto section = co_await self.sectionKey(path, cancel);
    if (!section) co_return;
    co_await self.request(kSections + u'/' + segment(section->key) + QStringLiteral("/refresh"), "GET", {},
                          kReadTimeout, kSmallReplyCap, std::move(cancel));
}

QCoro::Task<void> PMSClient::disableSectionAnalysis(QString path, CancelToken cancel) const {
    const PMSClient self = *this;
    std::optional<Section> section;
    try {
        section = co_await self.sectionKey(path, cancel);
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        co_return;
    }
    if (!section) co_return;
    const QString off = QStringLiteral("0");
    try {
        Query query{{QStringLiteral("enableBIFGeneration"), off},
                    {QStringLiteral("enableCreditsMarkerGeneration"), off},
                    {QStringLiteral("enableVoiceActivityGeneration"), off},
                    {QStringLiteral("enableAdMarkerGeneration"), off}};
        co_await self.put(kSections + u'/' + segment(section->key) + QStringLiteral("/prefs"),
                          std::move(query), cancel);
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
    }
    try {
        Query query{{QStringLiteral("ButlerTaskDeepMediaAnalysis"), off}};
        co_await self.put(QStringLiteral("/:/prefs"), std::move(query), std::move(cancel));
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
    }
}

QCoro::Task<void> PMSClient::emptyTrash(QString section, CancelToken cancel) const {
    const PMSClient self = *this;
    co_await self.put(kSections + u'/' + segment(section) + QStringLiteral("/emptyTrash"), {},
                      std::move(cancel));
}

} // namespace qm
