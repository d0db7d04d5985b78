#include "subtitles/sources/EphemeralHttp.h"

#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QStringDecoder>

namespace qm::subtitleHttp {

QCoro::Task<HttpResponse> send(HttpRequest request, CancelToken token) {
    // The request ends inside a signal of one of the manager's replies, so the manager goes only once
    // control is back in the event loop.
    struct Manager {
        QNetworkAccessManager* nam = new QNetworkAccessManager;
        ~Manager() { nam->deleteLater(); }
    } manager;
    manager.nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    HttpClient client(manager.nam);
    co_return co_await client.send(std::move(request), std::move(token));
}

QString bodyExcerpt(const QByteArray& body) {
    return QString::fromUtf8(body.left(300));
}

std::optional<QString> percentDecoded(const QString& text) {
    static const QRegularExpression brokenEscape(QStringLiteral("%(?![0-9A-Fa-f]{2})"));
    if (brokenEscape.match(text).hasMatch()) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(QByteArray::fromPercentEncoding(text.toUtf8()));
    if (decoder.hasError()) return std::nullopt;
    return decoded;
}

} // namespace qm::subtitleHttp
