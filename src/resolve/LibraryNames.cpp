#include "resolve/LibraryNames.h"

#include <QSet>

#include "release/ReleaseParser.h"

namespace qm {

namespace {

// A year is a few characters ("2019", "2021–"); one from outside that is longer is cut to this many
// bytes, so that it cannot crowd the title and the id tag out of the name.
constexpr qsizetype kMaxYearBytes = 32;

QString twoDigits(qint64 n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

// The longest start of `text` that takes at most `bytes` bytes in UTF-8, cut between characters (never
// inside a surrogate pair).
QString cutToBytes(const QString& text, qsizetype bytes) {
    qsizetype used = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const char32_t c = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()
                               ? QChar::surrogateToUcs4(text[i], text[i + 1])
                               : char32_t(text[i].unicode());
        const qsizetype size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (used + size > bytes) break;
        used += size;
        i += c >= 0x10000 ? 2 : 1;
    }
    return text.left(i);
}

QString safeYear(const QString& year) {
    return cutToBytes(safeFileTitle(year), kMaxYearBytes);
}

// `title` made safe, then cut so that it and `tail` together fit in one name; nothing when the tail
// alone does not.
std::optional<QString> fittedName(const QString& title, const QString& tail) {
    const qsizetype room = kMaxLibraryNameBytes - tail.toUtf8().size();
    if (room < 0) return std::nullopt;
    const QString safe = safeFileTitle(title);
    if (safe.toUtf8().size() <= room) return safe + tail;
    // Cut, the title may end in a blank that read well only before the rest of it.
    QString cut = cutToBytes(safe, room);
    while (!cut.isEmpty() && cut.back().isSpace())
        cut.chop(1);
    return cut + tail;
}

// "<title> (<year>) {imdb-<id>}" and the tail: the folder of a show and the name of a film.
std::optional<QString> taggedName(const QString& title, const QString& year, const QString& id,
                                  const QString& tail) {
    return fittedName(title, QStringLiteral(" (") + safeYear(year) + QStringLiteral(") {imdb-") + id +
                                 QLatin1Char('}') + tail);
}

} // namespace

QString safeFileTitle(const QString& title) {
    QString text;
    text.reserve(title.size());
    for (const QChar c : title)
        if (c.category() != QChar::Other_Control) text.append(c);
    text.replace(QLatin1Char('/'), QLatin1Char('-'));
    text.replace(QLatin1Char(':'), QStringLiteral(" -"));
    qsizetype start = 0;
    while (start < text.size() && (text[start] == QLatin1Char('.') || text[start] == QLatin1Char(' ')))
        ++start;
    return text.mid(start).trimmed();
}

std::optional<QString> filmName(const QString& title, const QString& year, const QString& id,
                                const QString& tail) {
    if (!isImdbTitleId(id)) return std::nullopt;
    return taggedName(title, year, id, tail);
}

std::optional<QString> filmLibraryName(const QString& title, const QString& year, const QString& id,
                                       const QString& candidateFilename) {
    return filmName(title, year, id,
                    QLatin1Char('.') +
                        ReleaseParser::parse(candidateFilename).container.value_or(QStringLiteral("mkv")));
}

std::optional<QString> episodeLibraryName(const SeriesSkeleton& series, const EpisodeMeta& episode) {
    if (!isImdbTitleId(series.seriesId)) return std::nullopt;
    const QString ss = twoDigits(episode.season);
    const auto folder = taggedName(series.title, series.year, series.seriesId, QString());
    const auto file =
        fittedName(series.title, QStringLiteral(" (") + safeYear(series.year) + QStringLiteral(") - s") + ss +
                                     QLatin1Char('e') + twoDigits(episode.episode) + QStringLiteral(".mkv"));
    if (!folder || !file) return std::nullopt;
    return *folder + QStringLiteral("/Season ") + ss + QLatin1Char('/') + *file;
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
