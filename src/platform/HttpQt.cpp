// Exchanges through a QNetworkAccessManager: for a caller whose manager keeps a disk cache (the poster
// loader). Every other request goes through HttpConnectionPool, which never reads a body ahead of its
// caller; the toolkit's reader does for a chunk of any size, so only answers of a known small kind come here.
#include <QAbstractNetworkCache>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include "platform/HttpHop.h"
#include "platform/HttpRules.h"

namespace qm::httpdetail {

namespace {

class ManagerHop : public HopReply {
  public:
    ManagerHop(QNetworkReply* reply, QString host) : reply_(reply), host_(std::move(host)) {}
    // The manager deletes its replies when it goes (with its owner), so the reply is only watched.
    ~ManagerHop() override {
        if (reply_) reply_->deleteLater();
    }
    QIODevice* device() const override { return reply_.data(); }
    void watch(Events events) override {
        QNetworkReply* reply = reply_.data();
        QObject::connect(reply, &QNetworkReply::socketStartedConnecting, reply, events.connecting);
        QObject::connect(reply, &QNetworkReply::requestSent, reply, events.connecting);
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply, events.moved);
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, events.moved);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, events.headIn);
        QObject::connect(reply, &QNetworkReply::finished, reply, events.ended);
    }
    int status() const override {
        return reply_ ? reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    }
    HttpHeaders headers() const override { return reply_ ? reply_->rawHeaderPairs() : HttpHeaders(); }
    bool isFinished() const override { return !reply_ || reply_->isFinished(); }
    void abort() override {
        if (reply_) reply_->abort();
    }
    std::optional<Failure> failure() const override {
        if (!reply_) return std::nullopt;
        // Transport and protocol failures (refused, reset, a body cut short, TLS) fail the request even
        // after a status line arrived; Qt's other error codes only restate the HTTP status.
        const int code = int(reply_->error());
        const int status = this->status();
        // Qt reports a plain 400 answer as ProtocolInvalidOperationError: with a status line it is an answer.
        const bool badRequestAnswer = code == QNetworkReply::ProtocolInvalidOperationError && status != 0;
        const bool transportFailure =
            (code > 0 && code < 200) || (code >= 300 && code < 400 && !badRequestAnswer);
        if (!transportFailure && (code == 0 || status != 0)) return std::nullopt;
        // Qt's text may quote the whole address; keep only the host.
        QString reason = reply_->errorString();
        reason.replace(reply_->request().url().toString(), host_);
        return Failure{reason,
                       code == QNetworkReply::ConnectionRefusedError ? HttpError::Transport::Refused
                       : code == QNetworkReply::HostNotFoundError    ? HttpError::Transport::NameNotFound
                                                                     : HttpError::Transport::Other,
                       code == QNetworkReply::RemoteHostClosedError};
    }
    void forgetStored() override {
        if (!reply_ || !reply_->manager()) return;
        if (QAbstractNetworkCache* cache = reply_->manager()->cache()) cache->remove(reply_->request().url());
    }

  private:
    QPointer<QNetworkReply> reply_;
    QString host_;
};

} // namespace

std::unique_ptr<HopReply> startOnManager(QNetworkAccessManager* nam, const QByteArray& method,
                                         const QUrl& url, const QUrl& target, const HttpHeaders& headers,
                                         const QByteArray& body) {
    QNetworkRequest request(target);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& header : headers)
        if (isSendable(header)) request.setRawHeader(header.first, header.second);
    QNetworkReply* reply =
        // HEAD must go through head(): as a custom verb Qt would wait for the body its length announces.
        // A GET through get(): the manager's cache stores and serves no custom verb.
        method == "HEAD"                    ? nam->head(request)
        : method == "GET" && body.isEmpty() ? nam->get(request)
        : body.isEmpty() && method != "POST" && method != "PUT" && method != "PATCH"
            ? nam->sendCustomRequest(request, method)
            : nam->sendCustomRequest(request, method, body);
    // Qt reads the body ahead of us on a thread of its own, without a limit unless one is set: a fast
    // peer's body would pile up there while this thread is busy, whatever the cap keeps of it. A request
    // that carries a body is started from the event loop, and the limit set before that never reaches the
    // thread that reads: set it again once the request is under way.
    reply->setReadBufferSize(kReadAhead);
    QMetaObject::invokeMethod(
        reply, [reply] { reply->setReadBufferSize(kReadAhead); }, Qt::QueuedConnection);
    return std::make_unique<ManagerHop>(reply, HttpClient::describe(url));
}

} // namespace qm::httpdetail
