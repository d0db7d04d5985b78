#include "subtitles/sources/EphemeralHttp.h"

#include <QCoreApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QThread>

#include <vector>

#include "platform/HttpConnectionPool.h"

namespace qm::subtitleHttp {

namespace {

// The calling thread's connection pools for the subtitle services: each carries one request at a time (a
// pool holds at most six connections to a host, and a job asks twelve things of one service at once), and
// keeps nothing between requests but its connections: no cookie, no cache and no credentials (a pool has
// none of them). Pools are kept for the thread's life, not made and dropped a request.
class Managers {
  public:
    ~Managers() {
        for (const auto& pool : idle_)
            if (pool && !pool->parent()) delete pool.data();
    }
    HttpConnectionPool* take() {
        while (!idle_.empty()) {
            QPointer<HttpConnectionPool> pool = idle_.back();
            idle_.pop_back();
            if (pool) return pool;
        }
        QCoreApplication* app = QCoreApplication::instance();
        const bool mainThread = app && QThread::currentThread() == app->thread();
        return new HttpConnectionPool(mainThread ? app : nullptr);
    }
    void giveBack(HttpConnectionPool* pool) { idle_.emplace_back(pool); }

  private:
    std::vector<QPointer<HttpConnectionPool>> idle_;
};

Managers& managers() {
    thread_local Managers pool;
    return pool;
}

} // namespace

QCoro::Task<HttpResponse> send(HttpRequest request, CancelToken token) {
    struct Lent {
        HttpConnectionPool* pool = managers().take();
        ~Lent() { managers().giveBack(pool); }
    } lent;
    HttpClient client(lent.pool);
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
