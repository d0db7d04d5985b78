#pragma once

// What Http.cpp shares with the exchanges of a QNetworkAccessManager (HttpQt.cpp): one hop of a request.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "platform/Http.h"

class QNetworkAccessManager;

namespace qm::httpdetail {

struct Hop {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
    bool truncated = false;
};

// Says a host that could not be reached to the unreachable log, once per run for each cause.
void sayUnreachable(const QString& host, const QString& cause);

// One hop through a QNetworkAccessManager (the poster loader's, with its disk cache).
QCoro::Task<Hop> sendOnceQt(QNetworkAccessManager* nam, Clock* clock, QByteArray method, QUrl url,
                            HttpHeaders headers, QByteArray body, Millis idle, std::optional<Millis> deadline,
                            std::shared_ptr<std::optional<Millis>> deadlineStart,
                            std::optional<qint64> maxBytes, std::function<bool(int, const QByteArray&)> sink,
                            std::function<void(int, const HttpHeaders&)> headSink, bool followsRedirects,
                            bool logFailure, CancelToken token);

} // namespace qm::httpdetail
