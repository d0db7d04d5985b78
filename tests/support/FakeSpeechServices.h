#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

#include "support/FakeHttpServer.h"

namespace qm::test {

// An OpenAI-compatible speech-to-text endpoint on 127.0.0.1 ("/api/v1/audio/transcriptions"): takes the
// JSON request with Base64 audio and answers verbose JSON with timed segments. Tests set what it hears
// (segments timed from the start of the uploaded audio, for the synthetic film: its lines in the
// window), refuse a format with 400 (the MP3, to force the WAV retry), and script replies ahead of the
// transcript (429 with Retry-After, 5xx, stalls), from the first upload or once some were answered.
// Every request is recorded.
class FakeSpeechToText {
  public:
    struct Segment {
        QString text;
        double start = 0;
        double end = 0;
    };
    struct Heard {
        QString model;
        QString format;
        std::optional<QString> language;
        QByteArray audio;
        QByteArray authorization;
        QJsonObject body;
    };

    explicit FakeSpeechToText(Clock* clock = nullptr);

    FakeHttpServer& server() { return server_; }
    QString endpoint() const;

    QByteArray key = QByteArrayLiteral("test-asr-key"); // the bearer key it asks for
    QList<Segment> segments;
    // When set, what it hears in each upload, in place of `segments` (a test that knows the film answers
    // for the window that was sent).
    std::function<QList<Segment>(const Heard&)> hears;
    std::optional<QString> language = QStringLiteral("en");
    bool untimed = false;                  // the transcript's text alone, without its segments
    std::optional<QByteArray> rawReply;    // sent as the body in place of the transcript
    QSet<QString> refusedFormats;          // answered 400
    QList<FakeHttpServer::Reply> scripted; // taken first, one per request (after `answeredFirst`)
    qsizetype answeredFirst = 0;           // uploads answered as usual before `scripted` is taken
    QList<Heard> heard;

    // The answer to a request; the relay forwards without a key of the caller's.
    FakeHttpServer::Reply answer(const FakeHttpServer::Request& request, bool checkKey);

  private:
    FakeHttpServer server_;
};

// An OpenAI-compatible chat-completion endpoint on 127.0.0.1 ("/v1/chat/completions") with knobs: each
// answer is computed from the ask (`respond`, by default the text "ok"), or taken from `scripted` first:
// 429 with Retry-After, 401, 402, 500, a slow or stalled answer (on the server's clock), no text,
// reasoning only, usage of the wrong type, prose around JSON, two JSON objects. Every ask is recorded.
class FakeChatCompletions {
  public:
    struct Ask {
        QString prompt;
        double temperature = 0;
        qint64 maxTokens = 0;
        QString model;
        QString reasoningEffort;
        QByteArray authorization;
        QByteArray userAgent;
    };
    struct Answer {
        std::optional<QString> content;
        std::optional<QString> reasoning;
        QJsonValue promptTokens = 100;
        QJsonValue completionTokens = 20;
        bool usage = true;
        int status = 200;
        QByteArray retryAfter; // the header, when set
        QByteArray body;       // the whole body instead (an error's text, or no chat reply at all)
        Millis delay{0};       // on the server's clock
        bool stall = false;    // never answers

        static Answer text(QString content);
        static Answer failing(int status, QByteArray body = QByteArrayLiteral("{\"error\":\"nope\"}"),
                              QByteArray retryAfter = {});
        static Answer reasoningOnly(QString reasoning);
        static Answer slow(Millis delay, QString content);
        static Answer hang();
    };

    explicit FakeChatCompletions(Clock* clock = nullptr);

    FakeHttpServer& server() { return server_; }
    QString endpoint() const;

    QByteArray key = QByteArrayLiteral("test-llm-key");
    std::function<Answer(const Ask&)> respond;
    QList<Answer> scripted;
    QList<Ask> asks;

    FakeHttpServer::Reply answer(const FakeHttpServer::Request& request, bool checkKey);

  private:
    FakeHttpServer server_;
};

} // namespace qm::test
