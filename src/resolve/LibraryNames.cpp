#include "resolve/LibraryNames.h"

#include <QSet>

#include "release/ReleaseParser.h"

namespace qm {

namespace {

QString twoDigits(qint64 n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

// "<title> (<year>) {imdb-<id>}": the folder of a show and the stem of a film. The year comes from
// Cinemeta like the title, so it is made safe the same way.
QString taggedTitle(const QString& title, const QString& year, const QString& id) {
    return safeFileTitle(title) + QStringLiteral(" (") + safeFileTitle(year) + QStringLiteral(") {imdb-") +
           id + QLatin1Char('}');
}

} // namespace

QString safeFileTitle(const QString& title) {
    QString text = title;
    text.replace(QLatin1Char('/'), QLatin1Char('-'));
    text.replace(QLatin1Char(':'), QStringLiteral(" -"));
    qsizetype start = 0;
    while (start < text.size() && (text[start] == QLatin1Char('.') || text[start] == QLatin1Char(' ')))
        ++start;
    return text.mid(start).trimmed();
}

std::optional<QString> filmNameStem(const QString& title, const QString& year, const QString& id) {
    if (!isImdbTitleId(id)) return std::nullopt;
    return taggedTitle(title, year, id);
}

std::optional<QString> filmLibraryName(const QString& title, const QString& year, const QString& id,
                                       const QString& candidateFilename) {
    const auto stem = filmNameStem(title, year, id);
    if (!stem) return std::nullopt;
    return *stem + QLatin1Char('.') +
           ReleaseParser::parse(candidateFilename).container.value_or(QStringLiteral("mkv"));
}

std::optional<QString> episodeLibraryName(const SeriesSkeleton& series, const EpisodeMeta& episode) {
    if (!isImdbTitleId(series.seriesId)) return std::nullopt;
    const QString show =
        safeFileTitle(series.title) + QStringLiteral(" (") + safeFileTitle(series.year) + QLatin1Char(')');
    const QString ss = twoDigits(episode.season);
    return taggedTitle(series.title, series.year, series.seriesId) + QStringLiteral("/Season ") + ss +
           QLatin1Char('/') + show + QStringLiteral(" - s") + ss + QLatin1Char('e') +
           twoDigits(episode.episode) + QStringLiteral(".mkv");
}

std::optional<QStringList> mirrorURLs(const StreamCandidate& chosen,
                                      const std::vector<StreamCandidate>& all) {
    QSet<QString> seen{chosen.url};
    QStringList mirrors;
    for (const auto& c : all) {
        if (!c.isCached || c.provider == StreamProviderKind::comet || c.filename.isEmpty() ||
            c.filename != chosen.filename)
            continue;
        if (seen.contains(c.url)) continue;
        seen.insert(c.url);
        mirrors << c.url;
        if (mirrors.size() == 2) break;
    }
    if (mirrors.isEmpty()) return std::nullopt;
    return mirrors;
}

} // namespace qm
