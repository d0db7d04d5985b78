// The entry lists the engines serve, built from the library.
#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "engine/EngineSupervisor.h"

namespace qm {

namespace {

qint64 mtimeOf(const std::optional<QDateTime>& resolvedAt) {
    return resolvedAt ? resolvedAt->toMSecsSinceEpoch() / 1000 : 1;
}

bool verified(const std::optional<bool>& sizeVerified, qint64 size) {
    return sizeVerified.value_or(false) && size != AltStreamVersion::kEstimatedSize;
}

} // namespace

std::pair<QList<EngineEntry>, QList<EngineEntry>> EngineSupervisor::buildEntries() const {
    QList<EngineEntry> films, series;
    const bool companions = config_.companionVersions();
    for (const LibraryTitle& title : store_.titles()) {
        if (title.url.isEmpty()) continue;
        const bool episode = title.season.has_value();
        QList<EngineEntry>& list = episode ? series : films;
        // Without a catalog store no title is held back from Plex.
        const bool hidden = false;

        EngineEntry main;
        main.name = title.name;
        main.url = title.url;
        main.size = title.size;
        main.mtime = mtimeOf(title.resolvedAt);
        main.rdLink = title.rdLink.value_or(QString());
        main.resolveURL = title.resolveURL.value_or(QString());
        main.hidden = hidden;
        main.sizeVerified = verified(title.sizeVerified, title.size);
        main.altSources = title.mirrorURLs;
        list.append(main);

        if (!episode && companions && title.altVersion && !title.altVersion->resolveURL.isEmpty()) {
            const AltStreamVersion& alt = *title.altVersion;
            EngineEntry companion;
            companion.name = alt.name;
            companion.size = alt.size;
            companion.mtime = mtimeOf(alt.resolvedAt);
            companion.resolveURL = alt.resolveURL;
            companion.hidden = hidden;
            companion.sizeVerified = verified(alt.sizeVerified, alt.size);
            companion.lazy = true;
            films.append(companion);
        }
        if (title.subtitlePath) {
            EngineEntry sidecar;
            const qsizetype dot = title.name.lastIndexOf(u'.');
            const qsizetype slash = title.name.lastIndexOf(u'/');
            const QString stem = dot > slash ? title.name.left(dot) : title.name;
            sidecar.name =
                stem + u'.' + title.subtitleLang.value_or(QStringLiteral("en")) + QStringLiteral(".srt");
            sidecar.mtime = main.mtime;
            sidecar.local = *title.subtitlePath;
            sidecar.hidden = hidden;
            list.append(sidecar);
        }
    }
    return {films, series};
}

} // namespace qm
