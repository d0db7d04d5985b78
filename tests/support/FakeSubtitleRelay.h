#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

#include "support/FakeHttpServer.h"

namespace qm::test {

class FakeOpenSubtitles;
class FakeSpeechToText;
class FakeChatCompletions;

// The shared subtitle cache on 127.0.0.1 under "/subs": lookup, store/asset and store/translation, and
// the calls it forwards without a key of the caller's: OpenSubtitles ("/subs/opensubtitles/…", answered
// by `openSubtitles`, whose redirects it follows), speech-to-text ("/subs/asr", by `speechToText`) and chat
// completions ("/subs/llm", by `chat`); 502 when the service is not set. A lookup gives the stored asset and
// the stored translations of its winner's file for the targets asked; "translations" is always present.
class FakeSubtitleRelay {
  public:
    explicit FakeSubtitleRelay(Clock* clock = nullptr);

    FakeHttpServer& server() { return server_; }
    // http://127.0.0.1:<port>, the origin the program is configured with.
    QString origin() const;

    FakeOpenSubtitles* openSubtitles = nullptr;
    FakeSpeechToText* speechToText = nullptr;
    FakeChatCompletions* chat = nullptr;

    QMap<QString, QJsonObject> assets;       // by asset key
    QMap<QString, QJsonObject> translations; // by "fileId|target"

  private:
    FakeHttpServer::Reply lookup(const FakeHttpServer::Request& request);

    FakeHttpServer server_;
};

} // namespace qm::test
