/*
 * Answers subtitle searches and download requests from tables that a test fills beforehand. An API
 * request passes a fixed chain in answer(): it is recorded, its key is checked, a pending 429 is
 * spent, and only then does it reach search() or downloadLink(). A search yields file ids,
 * downloadLink() turns one into an address on the same server, and fetching that address returns
 * the bytes stored by setFile(). The same file id therefore has to be used in the search item and
 * in setFile() for the whole path to work.
 */
#include "support/FakeOpenSubtitles.h"

#include <QJsonDocument>
#include <QUrlQuery>

namespace qm::test {

namespace {

using Reply = FakeHttpServer::Reply;
constexpr int kPageSize = 60;

Reply message(int status, const char* text) {
    return Reply::json(QJsonDocument(QJsonObject{{QStringLiteral("message"), QString::fromLatin1(text)}}),
                       status);
}

// The query as the service wants it: names sorted, values lower-case, IMDb ids without leading zeros.
QString canonicalQuery(const QUrlQuery& query) {
    // Kept as pairs so that the sort below orders by name and, for repeated names, by value:
    // "moviehash=AB&imdb_id=0012" comes out as "imdb_id=12&moviehash=ab".
    QList<std::pair<QString, QString>> items;
    for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
        QString v = value.toLower();
        if (name.toLower() == QLatin1String("imdb_id")) {
            // The size check keeps the last digit, so "000" becomes "0" rather than an empty
            // value.
            while (v.size() > 1 && v.startsWith(u'0'))
                v.remove(0, 1);
        }
        items.append({name.toLower(), v});
    }
    std::sort(items.begin(), items.end());
    QUrlQuery canonical;
    for (const auto& [name, value] : items)
        canonical.addQueryItem(name, value);
    return canonical.toString(QUrl::FullyEncoded);
}

} // namespace

FakeOpenSubtitles::FakeOpenSubtitles(Clock* clock) : server_(clock) {
    // The prefix ends in a slash but the cut does not, so "/api/v1/subtitles" becomes
    // "/subtitles", the form answer() compares with. The empty method lets POST through as well as
    // GET.
    server_.onPrefix("", QStringLiteral("/api/v1/")).handle([this](const FakeHttpServer::Request& r) {
        return answer(r, r.path.mid(int(qstrlen("/api/v1"))), true);
    });
    // This route bypasses answer(), so a linked file needs no key, spends no scripted 429 and is
    // not listed in apiRequests.
    server_.onPrefix("GET", QStringLiteral("/files/")).handle([this](const FakeHttpServer::Request& r) {
        const qint64 id = r.path.mid(int(qstrlen("/files/"))).toLongLong();
        if (!files_.contains(id)) return Reply::withStatus(404, "Not Found");
        return Reply::text(files_.value(id)).header("Content-Type", "application/x-subrip");
    });
}

QString FakeOpenSubtitles::apiBase() const {
    return server_.url(QStringLiteral("/api/v1")).toString();
}

QJsonObject FakeOpenSubtitles::item(qint64 fileId, const QString& release, const QString& language,
                                    qint64 downloads, bool hearingImpaired) {
    // The subtitle id is a string and differs from the numeric file_id: file 42 gets "1000042".
    // Only file_id leads to the content when sent to /download.
    const QString id = QString::number(fileId + 1000000);
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("type"), QStringLiteral("subtitle")},
                       {QStringLiteral("attributes"),
                        QJsonObject{{QStringLiteral("subtitle_id"), id},
                                    {QStringLiteral("language"), language},
                                    {QStringLiteral("download_count"), downloads},
                                    {QStringLiteral("hearing_impaired"), hearingImpaired},
                                    {QStringLiteral("fps"), 23.976},
                                    {QStringLiteral("release"), release},
                                    {QStringLiteral("comments"), QString()},
                                    {QStringLiteral("related_links"), QJsonArray()},
                                    {QStringLiteral("files"),
                                     QJsonArray{QJsonObject{{QStringLiteral("file_id"), fileId},
                                                            {QStringLiteral("cd_number"), 1},
                                                            {QStringLiteral("file_name"),
                                                             release + QStringLiteral(".srt")}}}}}}};
}

void FakeOpenSubtitles::setHashResults(const QString& hash, QJsonArray items) {
    // toObject() returns copies, so each changed level has to be put back: the attributes into the
    // object, then the object into the array through `value`.
    for (auto&& value : items) {
        QJsonObject object = value.toObject();
        QJsonObject attributes = object.value(QStringLiteral("attributes")).toObject();
        attributes.insert(QStringLiteral("moviehash_match"), true);
        object.insert(QStringLiteral("attributes"), attributes);
        value = object;
    }
    // The hash has to be given in lower case, because search() looks it up from a query already in
    // canonical form.
    byHash_[hash] = std::move(items);
}

void FakeOpenSubtitles::setImdbResults(const QString& digits, QJsonArray items) {
    // For the same reason the digits must have no leading zeros: "12" is found, "0012" is not.
    byImdb_[digits] = std::move(items);
}

void FakeOpenSubtitles::setFile(qint64 fileId, QByteArray content) {
    files_[fileId] = std::move(content);
}

void FakeOpenSubtitles::rateLimit(int count, const QByteArray& retryAfter) {
    // Replaces any count still left instead of adding to it, so 0 ends the limit at once.
    rateLimited_ = count;
    retryAfter_ = retryAfter;
}

Reply FakeOpenSubtitles::answer(const FakeHttpServer::Request& request, const QString& path, bool checkKey) {
    // Recorded before any refusal, so requests answered with 403, 429 or a redirect are listed
    // too.
    apiRequests.append(request);
    apiRequests.last().path = path;
    // A wrong key returns before the rate limit is looked at and so does not use up a scripted
    // 429.
    if (checkKey && request.header("Api-Key") != key.toUtf8())
        return message(403, "You cannot consume this service");
    if (rateLimited_ > 0) {
        --rateLimited_;
        Reply r = message(429, "API rate limit exceeded");
        r.header("X-RateLimit-Remaining-Second", "0");
        if (!retryAfter_.isEmpty()) r.header("Retry-After", retryAfter_);
        return r;
    }
    if (request.method == "GET" && path == QLatin1String("/subtitles")) return search(request, path);
    if (request.method == "POST" && path == QLatin1String("/download")) return downloadLink(request);
    return message(404, "Not found");
}

Reply FakeOpenSubtitles::search(const FakeHttpServer::Request& request, const QString& path) {
    const QString canonical = canonicalQuery(request.query);
    // The raw text is compared, since a parsed query would hide a difference in order or escaping.
    // A client that follows the redirect passes through answer() again and adds a second entry to
    // apiRequests.
    if (request.rawQuery != canonical)
        return Reply::withStatus(301).header("Location",
                                             (QStringLiteral("/api/v1") + path + u'?' + canonical).toUtf8());

    const QStringList languages =
        request.queryValue(QStringLiteral("languages")).split(u',', Qt::SkipEmptyParts);
    const QString hash = request.queryValue(QStringLiteral("moviehash"));
    const QString imdb = request.queryValue(QStringLiteral("imdb_id"));
    // A hash wins over an IMDb id, with no fallback when it has no results. An unknown key gives
    // an empty array, and so a 200 with a total_count of 0.
    QJsonArray all = !hash.isEmpty() ? byHash_.value(hash) : byImdb_.value(imdb);
    QJsonArray wanted;
    for (const auto& value : all) {
        const QString language = value.toObject()
                                     .value(QStringLiteral("attributes"))
                                     .toObject()
                                     .value(QStringLiteral("language"))
                                     .toString();
        // The requested languages are lower-case by now, so only the item's side is lowered. Whole
        // codes are compared: "pt-BR" matches "pt-br" but not "pt".
        if (languages.isEmpty() || languages.contains(language.toLower())) wanted.append(value);
    }
    // A missing or non-numeric page converts to 0 and is raised to 1.
    const int page = std::max(1, request.queryValue(QStringLiteral("page")).toInt());
    QJsonArray data;
    // Page 2 covers indexes 60 to 119. With 61 matches it holds one item, and total_pages is (61 +
    // 59) / 60 = 2; a page past the end has empty data.
    for (qsizetype i = qsizetype(page - 1) * kPageSize; i < wanted.size() && i < qsizetype(page) * kPageSize;
         ++i)
        data.append(wanted.at(i));
    const qsizetype total = wanted.size();
    return Reply::json(
        QJsonDocument(QJsonObject{{QStringLiteral("total_pages"), (total + kPageSize - 1) / kPageSize},
                                  {QStringLiteral("total_count"), total},
                                  {QStringLiteral("per_page"), kPageSize},
                                  {QStringLiteral("page"), page},
                                  {QStringLiteral("data"), data}}));
}

Reply FakeOpenSubtitles::downloadLink(const FakeHttpServer::Request& request) {
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const qint64 fileId = body.value(QStringLiteral("file_id")).toInteger();
    // Checked before the file lookup, so a spent quota answers 406 even for an unknown file id.
    if (downloadsLeft <= 0)
        return Reply::json(QJsonDocument(QJsonObject{
                               {QStringLiteral("requests"), 21},
                               {QStringLiteral("remaining"), -1},
                               {QStringLiteral("message"),
                                QStringLiteral("You have downloaded your allowed 20 subtitles for 24h.")}}),
                           406);
    // Has to stay ahead of the decrement, so that an unknown file costs nothing from the quota.
    if (!files_.contains(fileId)) return message(404, "File not found");
    --downloadsLeft;
    return Reply::json(QJsonDocument(
        QJsonObject{{QStringLiteral("link"), server_.url(QStringLiteral("/files/%1").arg(fileId)).toString()},
                    {QStringLiteral("file_name"), QStringLiteral("%1.srt").arg(fileId)},
                    {QStringLiteral("requests"), 3},
                    {QStringLiteral("remaining"), downloadsLeft},
                    {QStringLiteral("message"),
                     QStringLiteral("Your quota will be renewed in 07 hours and 30 minutes")}}));
}

} // namespace qm::test
