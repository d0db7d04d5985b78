/*
 * Talks to the Real-Debrid REST API and turns replies into typed values or exceptions. An
 * operation builds a path or a form, passes it through request or postForm into the common send
 * coroutine, and decodes the body where it needs one. The client keeps no state between calls, so
 * the caller carries the results along: the id from addMagnet goes to waitForLinks, and the link
 * found there goes to unrestrict.
 */
#include "resolve/RDClient.h"

#include "resolve/DateText.h"
#include <QRegularExpression>
#include <QUrl>

#include "platform/Clock.h"
#include "platform/Http.h"
#include "platform/Json.h"
#include "resolve/RequestLimits.h"
#include "resolve/ResolveEndpoints.h"
#include "platform/WebUrl.h"

namespace qm {

namespace {

QString text(const char* s) {
    return QString::fromLatin1(s);
}

// "<path><id>" with the torrent id as one path segment: ids are plain letters and digits, and anything
// else ("/", "..", "?") must not steer the request to another endpoint.
QString torrentPath(const char* path, const QString& id) {
    const auto segment = urlPathSegment(id);
    if (!segment) throw HttpError(HttpError::Case::InvalidUrl, QStringLiteral("The address is not valid."));
    return QLatin1String(path) + *segment;
}

} // namespace

// ---- errors

RDClient::RDError::RDError(Case c, int status, QString torrent)
    : case_(c), status_(status), torrent_(std::move(torrent)) {
    // Kept as bytes because what() returns a raw pointer, which must stay valid as long as the
    // exception does. description() reads the three members above, so it can run only after they
    // are set.
    text_ = description().toUtf8();
}

bool RDClient::RDError::refusesRelease() const {
    switch (case_) {
    case Case::refused:
        return true;
    case Case::http:
        // A 404 gives true; a 429 or a 503 gives false.
        return status_ >= 400 && status_ <= 499 && status_ != 401 && status_ != 403 && status_ != 429;
    case Case::noFile:
        return true;
    case Case::noKey:
        return false;
    }
    return false;
}

QString RDClient::RDError::description() const {
    switch (case_) {
    case Case::http:
        return QStringLiteral("RealDebrid returned HTTP ") + QString::number(status_);
    case Case::refused:
        // torrent_ holds the status that ended the wait, such as "dead", not the name of a
        // torrent.
        return QStringLiteral("RealDebrid refused this release (") + torrent_ + QLatin1Char(')');
    case Case::noKey:
        return QStringLiteral("No RealDebrid key set (Settings)");
    case Case::noFile:
        return QStringLiteral("The release holds no file of this title");
    }
    return {};
}

// ---- replies

RDUserInfo RDUserInfo::decode(const QByteArray& body) {
    using namespace json;
    const QJsonObject o = parseObject(body);
    RDUserInfo info;
    info.type = requireString(o, text("type"));
    info.premium = requireInteger(o, text("premium"));
    info.expiration = requireString(o, text("expiration"));
    return info;
}

RDClient::AddMagnetResp RDClient::AddMagnetResp::decode(const QByteArray& body) {
    return {json::requireString(json::parseObject(body), text("id"))};
}

RDClient::TorrentInfo RDClient::TorrentInfo::decode(const QByteArray& body) {
    using namespace json;
    const QJsonObject o = parseObject(body);
    TorrentInfo info;
    info.status = requireString(o, text("status"));
    // An absent list stays empty rather than failing the reply, so wait has to test for it before
    // use.
    if (const auto files = optionalArray(o, text("files"))) {
        try {
            const auto list = decodeObjects(*files, [](const QJsonObject& f) {
                // One file without an id or a size fails the whole reply, while a missing path
                // becomes an empty text and a missing selected flag counts as not selected. The
                // flag is a number in the reply: 0 is false, anything else true.
                return TorrentFile{requireInteger(f, text("id")), requireInteger(f, text("bytes")),
                                   optionalString(f, text("path")).value_or(QString()),
                                   optionalInteger(f, text("selected")).value_or(0) != 0};
            });
            info.files = std::vector<TorrentFile>(list.begin(), list.end());
        } catch (const JsonError& error) {
            throw error.within(text("files"));
        }
    }
    if (const auto links = optionalArray(o, text("links"))) {
        try {
            const auto list = decodeArray(*links, [](const QJsonValue& v) { return toString(v); });
            info.links = QStringList(list.begin(), list.end());
        } catch (const JsonError& error) {
            throw error.within(text("links"));
        }
    }
    return info;
}

RDClient::UnrestrictResp RDClient::UnrestrictResp::decode(const QByteArray& body) {
    using namespace json;
    const QJsonObject o = parseObject(body);
    UnrestrictResp r;
    r.download = requireString(o, text("download"));
    // The link is handed to the player and the library engine: only a web address may go there.
    if (!isWebUrl(r.download)) throw JsonError(text("not an http(s) address"), text("download"));
    r.filesize = optionalInteger(o, text("filesize"));
    return r;
}

// ---- requests

RDClient::RDClient(QString key, Clock* clock, QString base)
    : key_(std::move(key)), clock_(clock),
      base_(base.isEmpty() ? resolveEndpoints::realDebridBase() : std::move(base)) {}

QByteArray RDClient::formBody(const FormFields& fields) {
    QByteArray body;
    for (const auto& [name, value] : fields) {
        // The body is empty only before the first pair, since even a pair of empty texts adds "=".
        if (!body.isEmpty()) body += '&';
        // Encoding both sides keeps a "&" or "=" inside a value from splitting the form. The value
        // "magnet:?xt=urn" goes out as "magnet%3A%3Fxt%3Durn".
        body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

namespace {

// What send needs of the client, held by value: request and postForm return the task without
// awaiting it, so send may still be running when their own locals are gone. The clock is still a
// plain pointer and must outlive the call.
struct Call {
    QString key;
    Clock* clock;
    QString base;
};

QCoro::Task<QByteArray> send(Call call, QString path, QByteArray method, std::optional<QByteArray> form,
                             CancelToken token) {
    // Checked before a request is built, so an empty key costs no network traffic. The exception
    // reaches the caller at its co_await.
    if (call.key.isEmpty()) throw RDClient::RDError::noKey();
    // The presence of a form, not the method, picks the limits: 20 s and 1 MiB with one, 15 s and
    // 8 MiB without.
    HttpRequest request(QUrl(call.base + path),
                        form ? requestLimits::realDebridForm : requestLimits::realDebridRequest,
                        std::move(method));
    request.header("Authorization", "Bearer " + call.key.toUtf8());
    if (form) {
        request.header("Content-Type", "application/x-www-form-urlencoded");
        request.body = std::move(*form);
    }
    HttpClient http(nullptr, call.clock);
    const HttpResponse response = co_await http.send(std::move(request), token);
    // Only the status survives a failed request; the body of the error reply is dropped.
    // refusesRelease later judges by that number.
    if (!response.isSuccess()) throw RDClient::RDError::http(response.status);
    co_return response.body;
}

} // namespace

QCoro::Task<QByteArray> RDClient::request(QString path, QByteArray method, CancelToken token) const {
    return send(Call{key_, clock_, base_}, std::move(path), std::move(method), std::nullopt,
                std::move(token));
}

QCoro::Task<QByteArray> RDClient::postForm(QString path, FormFields fields, CancelToken token) const {
    return send(Call{key_, clock_, base_}, std::move(path), QByteArrayLiteral("POST"), formBody(fields),
                std::move(token));
}

QCoro::Task<RDUserInfo> RDClient::user(CancelToken token) const {
    const QByteArray body = co_await request(QStringLiteral("user"), QByteArray("GET"), std::move(token));
    co_return RDUserInfo::decode(body);
}

QCoro::Task<QString> RDClient::addMagnet(QString infoHash, CancelToken token) const {
    FormFields fields;
    fields.append({QStringLiteral("magnet"), QStringLiteral("magnet:?xt=urn:btih:") + infoHash});
    const QByteArray body = co_await postForm(QStringLiteral("torrents/addMagnet"), fields, std::move(token));
    co_return AddMagnetResp::decode(body).id;
}

QCoro::Task<RDClient::TorrentInfo> RDClient::torrentInfo(QString id, CancelToken token) const {
    const QByteArray body =
        co_await request(torrentPath("torrents/info/", id), QByteArray("GET"), std::move(token));
    co_return TorrentInfo::decode(body);
}

QCoro::Task<void> RDClient::deleteTorrent(QString id, CancelToken token) const {
    // The reply body is ignored, but a failure status still throws from send.
    co_await request(torrentPath("torrents/delete/", id), QByteArrayLiteral("DELETE"), std::move(token));
}

QCoro::Task<RDClient::Unrestricted> RDClient::unrestrict(QString link, CancelToken token) const {
    FormFields fields;
    fields.append({QStringLiteral("link"), link});
    const QByteArray body = co_await postForm(QStringLiteral("unrestrict/link"), fields, std::move(token));
    const auto resp = UnrestrictResp::decode(body);
    co_return Unrestricted{resp.download, resp.filesize.value_or(0)};
}

RDClient::FileChooser RDClient::largestFile() {
    return [](const std::vector<TorrentFile>& files) -> std::optional<qint64> {
        // front() needs a non-empty list, which wait tests before it asks a chooser. The strict
        // comparison below keeps the earlier of equals: sizes 700, 900, 900 give the second file.
        const TorrentFile* best = &files.front();
        for (const auto& f : files)
            if (f.bytes > best->bytes) best = &f;
        return best->id;
    };
}

QCoro::Task<std::optional<QString>> RDClient::waitForLinks(QString id, bool pickLargest, double budgetSeconds,
                                                           CancelToken token) const {
    // Without pickLargest the chooser stays empty, which makes wait select "all".
    FileChooser choose = pickLargest ? largestFile() : FileChooser();
    co_return co_await wait(std::move(id), std::move(choose), false, budgetSeconds, std::move(token));
}

QCoro::Task<std::optional<QString>> RDClient::waitForLinks(QString id, FileChooser choose,
                                                           double budgetSeconds, CancelToken token) const {
    co_return co_await wait(std::move(id), std::move(choose), true, budgetSeconds, std::move(token));
}

// Each round polls once, then returns a link, selects files, throws, gives up or pauses. The
// deadline is tested only after a poll, so even a budget of 0 gets one look at the torrent. Pauses
// are not shortened to fit: with a budget of 5 s, a pause begun at 4.9 s ends at 7.9 s, and that
// poll can still return a link.
QCoro::Task<std::optional<QString>> RDClient::wait(QString id, FileChooser choose, bool chosenFilesLink,
                                                   double budgetSeconds, CancelToken token) const {
    Clock& clock = clock_ ? *clock_ : Clock::shared();
    // Monotonic time, so a change of the system's date neither stretches nor cuts the budget.
    const Millis start = clock.monotonic();
    const Millis deadline = start + millisFromSeconds(budgetSeconds);
    // Set once a selection was tried, even if it failed. It stops a second selection and switches
    // off the link matching below.
    bool selected = false;
    for (;;) {
        const TorrentInfo info = co_await torrentInfo(id, token);
        if (info.status == QLatin1String("downloaded")) {
            if (!info.links || info.links->isEmpty()) co_return std::nullopt;
            qsizetype link = 0;
            // Downloaded before any selection of ours (a torrent the service had whole): a link per
            // selected file, in the files' order; the wanted file's, when it is among them.
            if (chosenFilesLink && !selected && choose && info.files && !info.files->empty() &&
                info.links->size() > 1) {
                const std::optional<qint64> wanted = choose(*info.files);
                if (!wanted) throw RDError::noFile();
                // -1 means the wanted file is not among the selected ones. place counts selected
                // files only, because the links run parallel to those: with files 1, 2, 3 and only
                // 1 and 3 selected, wanting id 3 gives link 1.
                link = -1;
                qsizetype place = 0;
                for (const auto& f : *info.files) {
                    if (!f.selected) continue;
                    if (f.id == *wanted) link = place;
                    ++place;
                }
                // The upper test covers a reply with fewer links than selected files: the third
                // selected file of a reply with two links has index 2, which at() must not be
                // given.
                if (link < 0 || link >= info.links->size()) co_return std::nullopt;
            }
            const QString found = info.links->at(link);
            if (!isWebUrl(found)) co_return std::nullopt; // only a web link goes on to unrestrict
            co_return found;
        }
        // If the status is still the same after our attempt, the round falls through to the
        // deadline test and the pause instead of posting again.
        if (info.status == QLatin1String("waiting_files_selection") && !selected) {
            QString files = QStringLiteral("all");
            // An empty or absent list never reaches the chooser; "all" is sent instead.
            if (choose && info.files && !info.files->empty()) {
                const std::optional<qint64> wanted = choose(*info.files);
                if (!wanted) throw RDError::noFile();
                files = QString::number(*wanted);
            }
            bool cancelled = false;
            try {
                FormFields fields;
                fields.append({QStringLiteral("files"), files});
                co_await postForm(torrentPath("torrents/selectFiles/", id), fields, token);
            } catch (const Cancelled&) {
                cancelled = true;
            } catch (...) {
                // A failed selection never fails the wait: later polls see the status again.
            }
            // Cancellation is the one failure of the selection that ends the wait.
            if (cancelled) throw Cancelled();
            selected = true;
            // Polls again at once, without a pause or a deadline test, to see what the selection
            // changed.
            continue;
        }
        // A status that none of these tests names counts as still in progress and is polled until
        // the budget is spent.
        if (refusedTorrentStatuses().contains(info.status)) throw RDError::refused(info.status);
        const Millis now = clock.monotonic();
        if (now >= deadline) co_return std::nullopt;
        // Short pauses while a quick result is likely, longer ones later. With instant replies the
        // polls fall at 0, 0.7, 1.4, 2.1, 2.8, 3.5 and then 6.5 s.
        const Millis pause = (now - start) < Millis(3000) ? Millis(700) : Millis(3000);
        try {
            co_await clock.sleep(pause, token);
        } catch (const Cancelled&) {
            // An interrupted pause is not an error; the next poll ends on the cancelled token.
        }
    }
}

const QSet<QString>& refusedTorrentStatuses() {
    // Built on the first call and then shared, so the returned reference stays valid for later
    // use.
    static const QSet<QString> statuses{QStringLiteral("magnet_error"), QStringLiteral("error"),
                                        QStringLiteral("virus"), QStringLiteral("dead")};
    return statuses;
}

QString rdExpiryText(const QString& expiration) {
    // Only a full internet date-time (date, time with seconds, zone) is a date here; Qt alone would also
    // take a bare date or a time without a zone.
    static const QRegularExpression internetDateTime(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?(Z|[+-]\\d{2}:?\\d{2})$"));
    if (!internetDateTime.match(expiration).hasMatch()) return expiration;
    QDateTime date = QDateTime::fromString(expiration, Qt::ISODateWithMs);
    if (!date.isValid()) date = QDateTime::fromString(expiration, Qt::ISODate);
    // The pattern checks only the shape: a month of 13 passes it, fails here and comes back as the
    // original text.
    if (!date.isValid()) return expiration;
    // Converted to local time before the date is taken, since the day can differ: 23:30 UTC is
    // already the next day at UTC+2.
    return mediumDateText(date.toLocalTime().date());
}

} // namespace qm
