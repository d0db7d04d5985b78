#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include "support/FakeHttpServer.h"

namespace qm::test {

// The OpenSubtitles REST API on 127.0.0.1, under "/api/v1", as the real service behaves: an Api-Key
// check (403), the canonical query form (keys sorted, values lower-case, IMDb ids as digits without
// leading zeros; anything else 301 to the canonical address), searches by movie hash and by IMDb id in
// pages of 60 with "total_count", language filtering, a download step that trades a file id for a link
// (406 when the daily quota is spent), the linked files themselves under "/files/", and scripted 429s.
class FakeOpenSubtitles {
  public:
    explicit FakeOpenSubtitles(Clock* clock = nullptr);

    FakeHttpServer& server() { return server_; }
    // http://127.0.0.1:<port>/api/v1
    QString apiBase() const;

    QString key = QStringLiteral("OSTESTKEY");
    int downloadsLeft = 100;

    // A search item in the service's shape (reference search reply); language two-letter or regional.
    static QJsonObject item(qint64 fileId, const QString& release, const QString& language, qint64 downloads,
                            bool hearingImpaired = false);
    // Results of a search by that hash (each marked moviehash_match) and by those IMDb digits.
    void setHashResults(const QString& hash, QJsonArray items);
    void setImdbResults(const QString& digits, QJsonArray items);
    // The file behind a download link.
    void setFile(qint64 fileId, QByteArray content);

    // The next `count` API requests get 429 with this Retry-After (none when empty).
    void rateLimit(int count, const QByteArray& retryAfter = QByteArrayLiteral("1"));

    // Answers an API request as the service does; `path` is the part after "/api/v1". The relay fake
    // forwards to it without a key.
    FakeHttpServer::Reply answer(const FakeHttpServer::Request& request, const QString& path, bool checkKey);

    // API requests received (forwarded ones included), with their path after "/api/v1".
    QList<FakeHttpServer::Request> apiRequests;

  private:
    FakeHttpServer::Reply search(const FakeHttpServer::Request& request, const QString& path);
    FakeHttpServer::Reply downloadLink(const FakeHttpServer::Request& request);

    FakeHttpServer server_;
    QMap<QString, QJsonArray> byHash_;
    QMap<QString, QJsonArray> byImdb_;
    QMap<qint64, QByteArray> files_;
    int rateLimited_ = 0;
    QByteArray retryAfter_;
};

} // namespace qm::test
