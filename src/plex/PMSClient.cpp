// The request core of the Plex Media Server client: addresses, headers, time-outs, caps and the status
// rule every operation goes through, and the server identity.
#include "plex/PMSClient.h"

#include <QUrlQuery>

#include <algorithm>

#include "core/AppConfig.h"
#include "plex/PlexDecoding.h"
#include "plex/PlexRequests.h"

namespace qm {

// description() reads case_ and status_, so it may run only once both are set. Its bytes are kept
// in text_ because what() hands out a bare pointer, which must stay valid as long as the error
// does.
PMSClient::PMSError::PMSError(Case c, int status) : case_(c), status_(status) {
    text_ = description().toUtf8();
}

QString PMSClient::PMSError::description() const {
    switch (case_) {
    case Case::badStatus:
        return QStringLiteral("PMS returned HTTP ") + QString::number(status_);
    case Case::noToken:
        return QStringLiteral("No Plex token configured");
    case Case::incompleteList:
        return QStringLiteral("PMS returned an incomplete list");
    }
    return {};
}

PMSClient::PMSClient(QUrl baseURL, QString token, QString clientIdentifier, Clock* clock)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), clientIdentifier_(std::move(clientIdentifier)),
      clock_(clock) {}

std::optional<PMSClient> pmsClient(const AppConfig& config, Clock* clock) {
    const auto access = config.pmsClient();
    if (!access) return std::nullopt;
    return PMSClient(access->baseURL, access->token, access->clientIdentifier, clock);
}

QUrl PMSClient::address(const QString& path, const Query& query) const {
    return plexRequests::joinedAddress(baseURL_, path, query);
}

// All the other operations in this document reach the server through here, except artworkRequest,
// which only prepares a request for someone else to send.
QCoro::Task<QByteArray> PMSClient::request(QString path, QByteArray method, Query query, Millis timeout,
                                           qint64 maxBytes, CancelToken cancel) const {
    const PMSClient self = *this;
    // Checked before anything is built, so without a token no request leaves the program.
    if (self.token_.isEmpty()) throw PMSError::noToken();
    HttpRequest request =
        plexRequests::bounded(self.address(path, query), std::move(method), timeout, maxBytes);
    plexRequests::addServerHeaders(request, self.token_, self.clientIdentifier_);
    // The client is a local of the coroutine and so outlives the suspended send.
    HttpClient http(nullptr, self.clock_);
    const HttpResponse response = co_await http.send(std::move(request), std::move(cancel));
    if (!response.isSuccess()) throw PMSError::badStatus(response.status);
    co_return response.body;
}

// Needs no copy of the client: token_ is read before the first suspension, and request makes its
// own copy before it suspends.
QCoro::Task<void> PMSClient::put(QString path, Query query, CancelToken cancel) const {
    query.append({QStringLiteral("X-Plex-Token"), token_});
    co_await request(std::move(path), "PUT", std::move(query), kWriteTimeout, kWriteReplyCap,
                     std::move(cancel));
}

QCoro::Task<void> PMSClient::post(QString path, Query query, CancelToken cancel) const {
    query.append({QStringLiteral("X-Plex-Token"), token_});
    co_await request(std::move(path), "POST", std::move(query), kWriteTimeout, kWriteReplyCap,
                     std::move(cancel));
}

QUrl PMSClient::artworkAddress(const PlexArtworkPath& artwork, std::optional<int> side) const {
    if (!side) return address(artwork.path());
    // A side of 0 becomes 1 and one of 9000 becomes 4096. Since artworkRequest rebuilds the
    // address through this method, an address asking for a larger side never matches.
    const QString pixels = QString::number(std::clamp(*side, 1, kMaxArtworkSide));
    // The order and the spelling of these pairs are part of the contract with artworkRequest,
    // which compares whole addresses as text.
    return address(QStringLiteral("/photo/:/transcode"), {{QStringLiteral("width"), pixels},
                                                          {QStringLiteral("height"), pixels},
                                                          {QStringLiteral("minSize"), QStringLiteral("1")},
                                                          {QStringLiteral("url"), artwork.path()}});
}

// Works by parsing and rebuilding: it takes the artwork path and the side out of the address, has
// artworkAddress make the address again, and accepts only an identical text. A change to one of
// the two methods must be matched in the other.
std::optional<HttpRequest> PMSClient::artworkRequest(const QUrl& image) const {
    // The artwork the address names, read back from it; the address must then be the very one
    // artworkAddress makes of that artwork, so nothing else on this server is ever asked for.
    QString path = image.path(QUrl::FullyDecoded);
    const QString base = baseURL_.path(QUrl::FullyDecoded);
    // A base path "/media/" gives the prefix "/media", so "/media/library/x" leaves "/library/x"
    // with its leading slash. A base path of "/" gives an empty prefix.
    const QString prefix = base.endsWith(u'/') ? base.chopped(1) : base;
    if (!path.startsWith(prefix)) return std::nullopt;
    path = path.mid(prefix.size());
    std::optional<PlexArtworkPath> artwork;
    std::optional<int> side;
    if (path == QLatin1String("/photo/:/transcode")) {
        const QUrlQuery query(image);
        artwork =
            PlexArtworkPath::fromServerPath(query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded));
        bool number = false;
        // Only the width is read. The rebuilt address uses it for both dimensions, so width 200
        // with height 300 fails the comparison below.
        side = query.queryItemValue(QStringLiteral("width")).toInt(&number);
        if (!number) return std::nullopt;
    } else {
        artwork = PlexArtworkPath::fromServerPath(path);
    }
    if (!artwork) return std::nullopt;
    const QUrl canonical = artworkAddress(*artwork, side);
    // Any additional query pair, other order or other host shows up here as a difference.
    if (!canonical.isValid() || canonical.toString(QUrl::FullyEncoded) != image.toString(QUrl::FullyEncoded))
        return std::nullopt;
    // The request is made from the rebuilt address, not from the one passed in, with the longer
    // time-out and the largest reply cap.
    HttpRequest request = plexRequests::bounded(canonical, "GET", kWriteTimeout, kItemListCap);
    plexRequests::addServerHeaders(request, token_, clientIdentifier_);
    // The reply is an image, so the "Accept" header that addServerHeaders puts on the other
    // requests is taken out.
    request.headers.removeIf([](const auto& h) { return h.first == "Accept"; });
    return request;
}

QCoro::Task<PMSClient::Identity> PMSClient::identity(CancelToken cancel) const {
    const PMSClient self = *this;
    const QByteArray body =
        co_await self.request(QStringLiteral("/"), "GET", {}, kReadTimeout, kSmallReplyCap, cancel);
    const RootResponse root = RootResponse::decode(body);
    std::optional<QString> machine = root.mediaContainer.machineIdentifier;
    // Servers need not name themselves at the root; their identity endpoint always does.
    if (!machine || machine->isEmpty()) {
        // A failed second read is swallowed so that the user name already read from the root is
        // still returned. Failure of the root read itself is not caught.
        try {
            const QByteArray answer = co_await self.request(QStringLiteral("/identity"), "GET", {},
                                                            kReadTimeout, kSmallReplyCap, std::move(cancel));
            machine = plexDecoding::orEmpty([&] {
                return json::optionalString(plexDecoding::mediaContainer(answer),
                                            plexDecoding::key("machineIdentifier"));
            });
        } catch (const HttpError&) {
        } catch (const PMSError&) {
        }
    }
    // An empty identifier counts as none; otherwise it would pass for a name and namesMachine()
    // would be true.
    if (machine && machine->isEmpty()) machine.reset();
    co_return Identity{machine.value_or(Identity::kNoMachine), root.mediaContainer.myPlexUsername};
}

// Only one trailing slash is dropped: "a/b/" gives "b", but "a//" gives an empty text. A path
// without a slash is returned whole.
QString PMSClient::lastPathComponent(const QString& path) {
    QStringView view(path);
    if (view.endsWith(u'/')) view.chop(1);
    const qsizetype slash = view.lastIndexOf(u'/');
    return (slash < 0 ? view : view.mid(slash + 1)).toString();
}

} // namespace qm
