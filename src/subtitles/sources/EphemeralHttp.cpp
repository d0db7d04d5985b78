#include "subtitles/sources/EphemeralHttp.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QThread>

#include <vector>

namespace qm::subtitleHttp {

namespace {

// Takes no cookie and hands none out.
class NoCookies : public QNetworkCookieJar {
  public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

// The calling thread's managers for the subtitle services: each carries one request at a time (a manager
// holds at most six connections to a host, and a job asks twelve things of one service at once), and
// keeps nothing between requests: no cookie (NoCookies), no cache (it has none) and no credentials (none
// is ever given it). Managers are kept for the thread's life, not made and dropped a request: dropping
// one costs the thread that does it a pause of its own (its worker thread ends with it).
class Managers {
  public:
    ~Managers() {
        for (const auto& nam : idle_)
            if (nam && !nam->parent()) delete nam.data();
    }
    QNetworkAccessManager* take() {
        while (!idle_.empty()) {
            QPointer<QNetworkAccessManager> nam = idle_.back();
            idle_.pop_back();
            if (nam) return nam;
        }
        QCoreApplication* app = QCoreApplication::instance();
        const bool mainThread = app && QThread::currentThread() == app->thread();
        auto* nam = new QNetworkAccessManager(mainThread ? app : nullptr);
        nam->setCookieJar(new NoCookies(nam));
        nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        return nam;
    }
    void giveBack(QNetworkAccessManager* nam) { idle_.emplace_back(nam); }

  private:
    std::vector<QPointer<QNetworkAccessManager>> idle_;
};

Managers& managers() {
    thread_local Managers pool;
    return pool;
}

} // namespace

QCoro::Task<HttpResponse> send(HttpRequest request, CancelToken token) {
    struct Lent {
        QNetworkAccessManager* nam = managers().take();
        ~Lent() { managers().giveBack(nam); }
    } lent;
    HttpClient client(lent.nam);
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
