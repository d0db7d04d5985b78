#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

#include "support/FakeHttpServer.h"

namespace qm::test {

class FakeOpenSubtitles;

// The shared subtitle cache on 127.0.0.1 under "/subs": lookup, store/asset and store/translation, and
// the OpenSubtitles calls it forwards ("/subs/opensubtitles/…", answered by `openSubtitles` without a
// key check). A lookup gives the stored asset and the stored translations of its winner's file for the
// targets asked; "translations" is always present.
class FakeSubtitleRelay {
  public:
    explicit FakeSubtitleRelay(Clock* clock = nullptr);

    FakeHttpServer& server() { return server_; }
    // http://127.0.0.1:<port>, the origin the program is configured with.
    QString origin() const;

    FakeOpenSubtitles* openSubtitles = nullptr;

    QMap<QString, QJsonObject> assets;       // by asset key
    QMap<QString, QJsonObject> translations; // by "fileId|target"

  private:
    FakeHttpServer::Reply lookup(const FakeHttpServer::Request& request);

    FakeHttpServer server_;
};

} // namespace qm::test
