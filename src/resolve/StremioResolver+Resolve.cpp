/*
 * Turns a link or bare title id into a Resolution: the candidate streams for one film or episode,
 * with its title, year and runtime. parseLink yields a type and an id, and resolve then splits. A
 * series goes through the show's episode list to resolveEpisode, a film through fetchMeta. Both
 * paths stop at a title known to be unreleased before asking for streams, then pass the rows from
 * fetchStreams to buildCandidates and mark each candidate with the film or episode wanted.
 */
#include "resolve/StremioResolver.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include "core/ImdbIds.h"
#include "platform/Clock.h"
#include "platform/Json.h"
#include "release/ReleaseDates.h"
#include "resolve/LibraryNames.h"
#include "resolve/StremioCatalogClient.h"
#include "resolve/StremioReplies.h"
#include "resolve/StremioUrls.h"

namespace qm {

namespace {

using ResolveError = StremioResolver::ResolveError;

// An invalid QRegularExpression merely never matches, so a mistyped pattern would look like a bad
// link. Ending the program at first use makes the mistake plain.
const QRegularExpression& compiled(const QRegularExpression& re) {
    if (!re.isValid()) qFatal("invalid built-in pattern %s", qPrintable(re.pattern()));
    return re;
}

// The text percent-decoded, or unchanged when the decoded bytes are not UTF-8.
QString percentDecoded(const QString& text) {
    const QByteArray bytes = QByteArray::fromPercentEncoding(text.toUtf8());
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoder does its work when its result converts to QString, so the type is spelled out:
    // with auto, hasError() would be read before anything was decoded.
    const QString decoded = decoder(bytes);
    return decoder.hasError() ? text : decoded;
}

// A ResolveError has its own description; for other exceptions the what() text is read as UTF-8.
QString errorText(const std::exception& error) {
    if (const auto* resolveError = dynamic_cast<const ResolveError*>(&error))
        return resolveError->description();
    return QString::fromUtf8(error.what());
}

// A resolution holding the candidate set and the count of rows it came from.
StremioResolver::Resolution withCandidates(StremioResolver::CandidateSet set, size_t rowCount) {
    // The set is taken by value so its lists can be moved out. Title, year, id and runtime are
    // left for the caller to fill in.
    StremioResolver::Resolution r;
    r.streams = std::move(set.streams);
    r.rawStreamCount = int(rowCount);
    r.recordings = set.recordings;
    r.earlyRelease = set.earlyRelease;
    r.recordingGroups = std::move(set.recordingGroups);
    r.droppedRecordings = std::move(set.droppedRecordings);
    r.fakes = set.fakes;
    return r;
}

} // namespace

const QHash<QString, QString>& StremioResolver::countryLanguages() {
    // Built once, on the first call. Keys match exactly, case included, so a country with two
    // spellings needs a row for each, as with Czechia and Czech Republic.
    static const QHash<QString, QString> table{
        {QStringLiteral("South Korea"), QStringLiteral("KOR")},
        {QStringLiteral("Korea"), QStringLiteral("KOR")},
        {QStringLiteral("Japan"), QStringLiteral("JPN")},
        {QStringLiteral("France"), QStringLiteral("FRE")},
        {QStringLiteral("Italy"), QStringLiteral("ITA")},
        {QStringLiteral("Spain"), QStringLiteral("SPA")},
        {QStringLiteral("Mexico"), QStringLiteral("SPA")},
        {QStringLiteral("Denmark"), QStringLiteral("DAN")},
        {QStringLiteral("Argentina"), QStringLiteral("SPA")},
        {QStringLiteral("Colombia"), QStringLiteral("SPA")},
        {QStringLiteral("Chile"), QStringLiteral("SPA")},
        {QStringLiteral("Germany"), QStringLiteral("GER")},
        {QStringLiteral("Austria"), QStringLiteral("GER")},
        {QStringLiteral("Brazil"), QStringLiteral("POR")},
        {QStringLiteral("Portugal"), QStringLiteral("POR")},
        {QStringLiteral("Ukraine"), QStringLiteral("UKR")},
        {QStringLiteral("Russia"), QStringLiteral("RUS")},
        {QStringLiteral("Poland"), QStringLiteral("POL")},
        {QStringLiteral("Czech Republic"), QStringLiteral("CZE")},
        {QStringLiteral("Czechia"), QStringLiteral("CZE")},
        {QStringLiteral("Hungary"), QStringLiteral("HUN")},
        {QStringLiteral("Turkey"), QStringLiteral("TUR")},
        {QStringLiteral("Türkiye"), QStringLiteral("TUR")},
        {QStringLiteral("India"), QStringLiteral("HIN")},
    };
    return table;
}

std::optional<QString> StremioResolver::originalLanguage(const std::optional<QString>& country) {
    if (!country) return std::nullopt;
    const QStringList pieces = country->split(QLatin1Char(','), Qt::SkipEmptyParts);
    // A co-production has no single original language to infer: "Japan" gives JPN, while "France,
    // Italy" gives nothing. So does a country absent from the table.
    if (pieces.size() != 1) return std::nullopt;
    const auto it = countryLanguages().constFind(pieces.first().trimmed());
    if (it == countryLanguages().cend()) return std::nullopt;
    return *it;
}

std::optional<StremioResolver::ParsedLink> StremioResolver::parseLink(const QString& link) {
    // Ids are ASCII: "tt" and digits.
    static const QRegularExpression detail(QStringLiteral("detail/(movie|series)/([^/\\s#?]+)"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    // None of the patterns is anchored, so an id is found anywhere in the pasted text.
    static const QRegularExpression episode(QStringLiteral("tt[0-9]{6,}:[0-9]+:[0-9]+"));
    static const QRegularExpression film(QStringLiteral("tt[0-9]{6,}"));

    const QString text = percentDecoded(link);
    if (const auto m = compiled(detail).match(text); m.hasMatch()) {
        // "detail/series/tt1234567:1:2" splits into three pieces, of which the second is the type
        // and the third the id. The id can be any text here; resolve checks it.
        const QStringList pieces = m.captured(0).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        return ParsedLink{pieces.value(1), pieces.value(2)};
    }
    // Episodes are tried before films because the film pattern also matches the start of
    // "tt1234567:1:2", which would lose the season and episode.
    if (const auto m = compiled(episode).match(text); m.hasMatch())
        return ParsedLink{QStringLiteral("series"), m.captured(0)};
    if (const auto m = compiled(film).match(text); m.hasMatch())
        return ParsedLink{QStringLiteral("movie"), m.captured(0)};
    return std::nullopt;
}

QCoro::Task<StremioResolver::Resolution> StremioResolver::resolve(QString link) const {
    const auto parsed = parseLink(link);
    if (!parsed) throw ResolveError(ResolveError::Case::badLink);
    const QString type = parsed->type;
    const QString id = parsed->id;

    if (type == QLatin1String("series")) {
        const auto key = parseEpisodeKey(id);
        if (!key) throw ResolveError(ResolveError::Case::episodeRequired);
        // The show id names a request path and the library folder: only an IMDb id goes on.
        if (!isImdbTitleId(key->seriesId)) throw ResolveError(ResolveError::Case::badLink);
        const SeriesSkeleton show = co_await SeriesSkeleton::fetch(
            key->seriesId, StremioCatalogClient::cinemetaBase(), env.timeSource(), env.token);
        // Stays empty when the show's list lacks the episode. resolveEpisode then skips the
        // release check and still looks for streams.
        std::optional<EpisodeMeta> meta;
        for (const auto& e : show.episodes) {
            if (e.season == key->season && e.episode == key->episode) {
                meta = e;
                break;
            }
        }
        co_return co_await resolveEpisode(show, meta, key->season, key->episode);
    }

    // parseLink accepts whatever follows "detail/movie/", so the id is checked before it enters a
    // request.
    if (!isImdbTitleId(id)) throw ResolveError(ResolveError::Case::badLink);
    const QString title = type + QLatin1Char('/') + id;
    MetaInfo meta;
    try {
        // A cancellation passes straight through, so it is not logged as a failed lookup. Other
        // errors are logged and rethrown with a bare throw, which keeps their original type for
        // the caller.
        meta = co_await fetchMeta(type, id);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& error) {
        env.write(QStringLiteral("[resolve] ") + title + QStringLiteral(" metadata lookup failed: ") +
                  errorText(error));
        throw;
    }

    // Comes before fetchStreams, so a film that is not out costs no addon requests.
    if (isUnreleased(meta.released, meta.year, env.timeSource().now()) == true) {
        env.write(QStringLiteral("[resolve] ") + title + QLatin1Char(' ') + meta.title +
                  QStringLiteral(" not released yet (") + meta.released.value_or(meta.year) +
                  QLatin1Char(')'));
        throw ResolveError::notReleasedYet(meta.released, meta.year);
    }

    const std::vector<CachedStream> rows = co_await fetchStreams(type, id);
    CandidateSet set = buildCandidates(rows, meta.year, meta.title, meta.runtimeMinutes);
    // A torrent may hold a whole collection: each candidate says which film of it is wanted.
    for (StreamCandidate& c : set.streams) {
        c.filmTitle = meta.title;
        c.filmYear = meta.year;
    }

    Resolution r = withCandidates(std::move(set), rows.size());
    r.title = meta.title;
    r.year = meta.year;
    r.id = id;
    r.runtimeMinutes = meta.runtimeMinutes;
    r.originalLanguage = originalLanguage(meta.country);
    co_return r;
}

// Finds the streams of one episode of a show already fetched. It checks the show id itself rather
// than rely on the caller having done so.
QCoro::Task<StremioResolver::Resolution> StremioResolver::resolveEpisode(SeriesSkeleton series,
                                                                         std::optional<EpisodeMeta> meta,
                                                                         int season, int episode) const {
    // The year argument is empty, so the show's year cannot stand in for the episode's missing
    // date. It serves only the error.
    if (meta && isUnreleased(meta->released, QString(), env.timeSource().now()) == true)
        throw ResolveError::notReleasedYet(meta->released, series.year);
    if (!isImdbTitleId(series.seriesId)) throw ResolveError(ResolveError::Case::badLink);

    const QString id = episodeKey(series.seriesId, season, episode);
    const std::vector<CachedStream> rows = co_await fetchStreams(QStringLiteral("series"), id);
    // A pack of the season holds the episodes out so far.
    QSet<int> seasonEpisodes;
    // A set counts an episode number listed twice only once. If six of a season's ten episodes are
    // out, buildCandidates is told 6.
    for (const EpisodeMeta& e : series.releasedEpisodes(env.timeSource().now()))
        if (e.season == season) seasonEpisodes.insert(e.episode);
    // No year or title is passed for an episode. With no released episode known for the season,
    // the count is left out rather than given as 0.
    CandidateSet set = buildCandidates(
        rows, std::nullopt, QString(), series.runtimeMinutes,
        seasonEpisodes.isEmpty() ? std::nullopt : std::optional<int>(int(seasonEpisodes.size())));
    // A torrent may hold a whole season: each candidate says which of its files is wanted.
    for (StreamCandidate& c : set.streams) {
        c.season = season;
        c.episode = episode;
    }

    Resolution r = withCandidates(std::move(set), rows.size());
    // Numbers are padded to at least two digits: season 1, episode 2 gives "S01E02", and episode
    // 112 keeps all three. The title is joined on rather than formatted, so a "%1" inside it stays
    // as written.
    r.title = series.title + QStringLiteral(" - S") +
              QStringLiteral("%1").arg(season, 2, 10, QLatin1Char('0')) + QLatin1Char('E') +
              QStringLiteral("%1").arg(episode, 2, 10, QLatin1Char('0'));
    r.year = series.year;
    r.id = id;
    r.runtimeMinutes = series.runtimeMinutes;
    // originalLanguage keeps its default for an episode; only the film path sets it.
    co_return r;
}

QCoro::Task<StremioResolver::MetaInfo> StremioResolver::fetchMeta(QString type, QString id) const {
    const QUrl url = stremioUrls::meta(StremioCatalogClient::cinemetaBase(), type, id);
    const QByteArray body = co_await fetchCinemeta(url, env.timeSource(), env.token);
    // Declared outside the try so that only the decoding is covered by the catch. Errors from the
    // fetch itself leave unchanged.
    std::optional<stremio::CinemetaResp::Meta> meta;
    try {
        meta = stremio::CinemetaResp::decode(body).meta;
    } catch (const json::JsonError&) {
        // Not Cinemeta's answer (a proxy's page, a cut-off reply): a failure, never "no such title".
        throw ResolveError(ResolveError::Case::metaNetworkError);
    }
    // The reply was readable but holds no such title, or one without a name. That is a different
    // answer from the network error above.
    if (!meta || !meta->name) throw ResolveError(ResolveError::Case::noMeta);
    MetaInfo info;
    info.title = *meta->name;
    info.year = stremio::yearText(meta->year, meta->releaseInfo);
    info.released = meta->released;
    info.runtimeMinutes = runtimeMinutes(meta->runtime);
    info.country = meta->country;
    co_return info;
}

} // namespace qm
