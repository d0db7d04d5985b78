// Finding candidates: the OpenSubtitles search, the subtitles addon's entries and the Cinemeta search.
#include "subtitles/sources/Providers.h"

#include <QRegularExpression>

#include <algorithm>

#include "core/AppConfig.h"
#include "platform/Http.h"
#include "subtitles/sources/EphemeralHttp.h"
#include "subtitles/sources/LanguageCodes.h"
#include "subtitles/sources/Relay.h"
#include "subtitles/sources/SubtitleLimits.h"

namespace qm::Providers {

namespace {

// The languages of a search: two-letter codes where the table knows them, distinct, sorted, joined.
QString searchLanguages(const QStringList& wanted) {
    QStringList codes;
    for (const QString& code : wanted) {
        QString lower = code.toLower();
        // A code the table does not know goes through lower-cased instead of being dropped.
        if (lower.size() != 2) lower = ASR::twoLetterCodes().value(lower, lower);
        // Compared after the mapping, so two spellings that map to one code are sent once.
        if (!codes.contains(lower)) codes.append(lower);
    }
    std::sort(codes.begin(), codes.end());
    return codes.join(u',');
}

// The project's own error types are tried first for their own wording; any other exception
// contributes its what() text.
QString noteOf(const std::exception& error) {
    if (const auto* e = dynamic_cast<const Err*>(&error)) return e->description();
    if (const auto* e = dynamic_cast<const Relay::Err*>(&error)) return e->description();
    if (const auto* e = dynamic_cast<const HttpError*>(&error)) return e->message();
    return QString::fromStdString(error.what());
}

// The first four characters of a year text as a whole number.
std::optional<int> leadingYear(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+$"));
    // Four characters take the start of a range, so "2019-2021" reads as 2019, and keep toInt()
    // far from overflow. Empty text fails the pattern and gives none.
    const QString head = text->left(4);
    if (!number.match(head).hasMatch()) return std::nullopt;
    return head.toInt();
}

// One search request (plain functions: g++ 12 cannot keep string literals in a coroutine's awaited
// expression).
QCoro::Task<QByteArray> searchByHash(const QString& hash, const QString& languages, CancelToken token) {
    // No page is named here, unlike in searchById(): a hash search is a single request.
    return openSubtitlesRequest(
        QStringLiteral("/subtitles"), QByteArrayLiteral("GET"), std::nullopt,
        {{QStringLiteral("moviehash"), hash}, {QStringLiteral("languages"), languages}}, std::move(token));
}

QCoro::Task<QByteArray> searchById(const QString& digits, const QString& languages, int page,
                                   CancelToken token) {
    return openSubtitlesRequest(QStringLiteral("/subtitles"), QByteArrayLiteral("GET"), std::nullopt,
                                {{QStringLiteral("imdb_id"), digits},
                                 {QStringLiteral("languages"), languages},
                                 {QStringLiteral("page"), QString::number(page)}},
                                std::move(token));
}

// osCandidates() compares its mode with the literal "hash", so this value and that literal must
// change together.
const QString kHashMode = QStringLiteral("hash");
const QString kImdbMode = QStringLiteral("imdb");

} // namespace

// The arguments are taken by value because the coroutine still uses them after it suspends, when
// references to a caller's temporaries could dangle.
QCoro::Task<SearchResult> searchOpenSubtitles(QString imdb, QString videoName, QStringList languages,
                                              std::optional<QString> movieHash, CancelToken token) {
    // Keeps the digits as text, leading zeros included: "tt0012345" becomes "0012345". An id
    // without digits leaves this empty, which rules out the search by id.
    QString digits;
    for (QChar c : imdb)
        if (c >= u'0' && c <= u'9') digits += c;
    const QString langs = searchLanguages(languages);

    SearchResult result;
    // Shared by the hash search and both id pages. A file found by hash is therefore not added
    // again by the id search, and the entry that stays is the one marked as a hash match.
    QSet<qint64> seen;
    if (movieHash) {
        try {
            const QByteArray body = co_await searchByHash(*movieHash, langs, token);
            const std::optional<OSPage> page = OSPage::decode(body);
            if (!page) throw Err::notItsReply();
            result.candidates += osCandidates(page->data, videoName, kHashMode, seen);
        } catch (const Cancelled&) {
            // Cancellation goes on to the caller and is not turned into a note like the failures
            // below.
            throw;
        } catch (const std::exception& error) {
            // A failed hash search ends the whole search; the id search is not tried after it.
            co_return SearchResult{{}, QStringLiteral("opensubtitles: ") + noteOf(error)};
        }
        // Without an id the hash results are the full answer; with one, the id search adds to
        // them.
        if (digits.isEmpty()) co_return result;
    } else if (digits.isEmpty()) {
        co_return result;
    }

    // Page numbers start at 1, and two pages are the limit however large the reported total is.
    for (int pageNumber = 1; pageNumber <= 2; ++pageNumber) {
        std::optional<OSPage> page;
        try {
            const QByteArray body = co_await searchById(digits, langs, pageNumber, token);
            page = OSPage::decode(body);
            if (!page) throw Err::notItsReply();
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception& error) {
            // What the hash search and an earlier page found is kept and returned beside the note.
            result.note = QStringLiteral("opensubtitles: ") + noteOf(error);
            co_return result;
        }
        result.candidates += osCandidates(page->data, videoName, kImdbMode, seen);
        // A total of 50 stops after the first page, 51 asks for the second. A reply without a
        // total is taken as complete.
        if (!page->totalCount || *page->totalCount <= 50) break;
    }
    co_return result;
}

QList<Candidate> osCandidates(const QList<OSItem>& items, const QString& videoName, const QString& mode,
                              QSet<qint64>& seen) {
    QList<Candidate> out;
    for (const OSItem& item : items) {
        // The id is marked as soon as it is met, so a file listed twice within one reply is also
        // taken once.
        if (seen.contains(item.fileId)) continue;
        seen.insert(item.fileId);
        Candidate c;
        c.provider = QStringLiteral("osrest");
        c.fileId = QStringLiteral("os:") + QString::number(item.fileId);
        c.release = item.release.value_or(QString());
        c.lang = ASR::iso3(item.language);
        c.downloads = item.downloadCount.value_or(0);
        // Everything a hash search returns counts as a hash match, even if the item's own flag is
        // absent or false. In the id search the flag alone decides.
        c.hashMatch = item.moviehashMatch.value_or(false) || mode == QLatin1String("hash");
        // An item without a release name has an empty one here, which scores 0 and is not seen as
        // a part.
        c.relScore = releaseScore(videoName, c.release);
        c.isPart = partPattern().match(c.release).hasMatch();
        c.hearingImpaired = item.hearingImpaired.value_or(false);
        out.append(c);
    }
    return out;
}

QList<Candidate> stremioCandidates(const QList<StremioSub>& entries, const QString& videoName,
                                   const QStringList& wanted) {
    QList<Candidate> out;
    for (const StremioSub& entry : entries) {
        // The addon names languages by OpenSubtitles' ids ("fre", "ger", "pob"). The entry is kept under the
        // wanted code of the language it names: the job compares a winner's language with the wanted ones
        // as codes (a "fre" file asked for as "fra" would be translated into its own language).
        const std::optional<QString> lang =
            ASR::sameLanguageAmong(entry.lang.value_or(QStringLiteral("und")), wanted);
        // An entry whose language matches none of the wanted ones is left out. One without a
        // language is looked up as "und".
        if (!lang) continue;
        const QString& url = entry.url;
        const QString idText = entry.id.value_or(QString());
        const QStringList pieces = url.split(u'/', Qt::SkipEmptyParts);
        const QString last = pieces.isEmpty() ? QString() : pieces.last();
        // Downloads and hashMatch keep their defaults, 0 and false, so ranked() can order addon
        // entries among themselves only by part, release score and input order.
        Candidate c;
        c.provider = QStringLiteral("stremio");
        c.fileId = QStringLiteral("st:") + idText;
        // The release name is the last piece of the address, decoded: "Film%202019.srt" becomes
        // "Film 2019.srt". If decoding gives nothing, the piece is used as it stands.
        c.release = subtitleHttp::percentDecoded(pieces.isEmpty() ? idText : last).value_or(last);
        c.lang = *lang;
        c.relScore = releaseScore(videoName, c.release);
        c.isPart = partPattern().match(c.release).hasMatch();
        c.url = url;
        out.append(c);
    }
    return out;
}

std::optional<QUrl> stremioSubtitlesURL(const QString& kind, const QString& imdb) {
    static const QRegularExpression imdbId(QStringLiteral("^tt[0-9]+$"));
    if (!imdbId.match(imdb).hasMatch()) return std::nullopt;
    QString base = AppConfig::subtitleServices().subtitlesAddon;
    // Trailing slashes are cut so that the joined path does not get a double one.
    while (base.endsWith(u'/'))
        base.chop(1);
    // Encoding kind keeps a slash or question mark in it from changing the path. Strict mode makes
    // a malformed base address yield none instead of a silently corrected URL.
    const QUrl url(base + QStringLiteral("/subtitles/") + QString::fromLatin1(QUrl::toPercentEncoding(kind)) +
                       u'/' + imdb + QStringLiteral(".json"),
                   QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

// Failures of the fetch and undecodable replies give none, so a caller cannot tell them from a
// title without a match. Cancellation alone is passed on.
QCoro::Task<std::optional<CinemetaMatch>> cinemetaSearch(QString query, std::optional<QString> year,
                                                         QString kind, CancelToken token) {
    if (query.isEmpty()) co_return std::nullopt;
    QString base = AppConfig::subtitleServices().cinemeta;
    while (base.endsWith(u'/'))
        base.chop(1);
    // The title is percent-encoded as part of the path, so "?", "#" or "/" in it cannot cut the
    // address short.
    const QString url = base + QStringLiteral("/catalog/") +
                        QString::fromLatin1(QUrl::toPercentEncoding(kind)) + QStringLiteral("/top/search=") +
                        QString::fromLatin1(QUrl::toPercentEncoding(query)) + QStringLiteral(".json");
    QByteArray body;
    try {
        body = co_await fetch(url, subtitleLimits::cinemetaSearch, token);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    const auto metas = decodeCinemetaResults(body);
    if (!metas) co_return std::nullopt;
    co_return pickCinemetaMatch(*metas, year);
}

std::optional<CinemetaMatch> pickCinemetaMatch(const QList<CinemetaMeta>& metas,
                                               const std::optional<QString>& year) {
    // Both years go through leadingYear(), so a series given as "2019-2021" is judged by 2019.
    const auto wanted = leadingYear(year);
    for (const CinemetaMeta& meta : metas) {
        QString id;
        // The dedicated IMDb field wins; the general id stands in only when it starts with "tt".
        // An entry with neither is passed over.
        if (meta.imdbId)
            id = *meta.imdbId;
        else if (meta.id && meta.id->startsWith(QLatin1String("tt")))
            id = *meta.id;
        else
            continue;
        const auto own = leadingYear(meta.year);
        // For a wanted 2019, entries from 2018 to 2020 pass. An unknown year on either side passes
        // as well, and the first pass ends the search: an entry one year off that is listed
        // earlier beats an exact one after it.
        if (!wanted || !own || std::abs(*wanted - *own) <= 1)
            return CinemetaMatch{id, meta.name.value_or(QString()), meta.year.value_or(QString())};
    }
    return std::nullopt;
}

} // namespace qm::Providers
