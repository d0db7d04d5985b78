/*
 * Stands in for two services, one that turns audio into text and one that completes chats. Both
 * take a JSON POST, record what was asked before anything can refuse it, check the key, and then
 * let a queued scripted answer go ahead of the default one. Without a script, the speech side
 * builds its reply from the segments it was told to hear, and the chat side asks a callback that a
 * test can replace.
 */
#include "support/FakeSpeechServices.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace qm::test {

namespace {
using Reply = FakeHttpServer::Reply;

// An empty key turns the check off, so a request without an Authorization header passes too.
bool authorised(const FakeHttpServer::Request& request, const QByteArray& key) {
    return key.isEmpty() || request.header("Authorization") == "Bearer " + key;
}
} // namespace

FakeSpeechToText::FakeSpeechToText(Clock* clock) : server_(clock) {
    server_.on("POST", QStringLiteral("/api/v1/audio/transcriptions")).handle([this](const auto& r) {
        return answer(r, true);
    });
}

QString FakeSpeechToText::endpoint() const {
    return server_.url(QStringLiteral("/api/v1/audio/transcriptions")).toString();
}

Reply FakeSpeechToText::answer(const FakeHttpServer::Request& request, bool checkKey) {
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QJsonObject input = body.value(QStringLiteral("input_audio")).toObject();
    Heard h{body.value(QStringLiteral("model")).toString(),
            input.value(QStringLiteral("format")).toString(),
            std::nullopt,
            QByteArray::fromBase64(input.value(QStringLiteral("data")).toString().toLatin1()),
            request.header("Authorization"),
            body};
    // Left unset when the field is absent, so a test can tell "no language sent" from an empty
    // one.
    if (body.contains(QStringLiteral("language")))
        h.language = body.value(QStringLiteral("language")).toString();
    // Appended before any refusal, and so already counted when the size is compared below.
    heard.append(h);
    if (checkKey && !authorised(request, key))
        return Reply::json(QByteArrayLiteral("{\"error\":\"no key\"}"), 401);
    // This request is in the count: with answeredFirst at 2, the first two get the normal answer
    // and the third takes the first script. A script also goes ahead of the format check.
    if (!scripted.isEmpty() && heard.size() > answeredFirst) return scripted.takeFirst();
    if (refusedFormats.contains(h.format))
        return Reply::json(QByteArrayLiteral("{\"error\":\"unsupported audio format\"}"), 400);
    if (rawReply) return Reply::json(*rawReply);
    QJsonArray list;
    QStringList texts;
    // The callback, when set, replaces the fixed segments and can choose by what this request
    // sent.
    for (const auto& s : hears ? hears(h) : segments) {
        // Each segment's text starts with a space but the whole text is joined from the bare ones:
        // "a" and "b" give segments " a" and " b" and the text "a b".
        list.append(QJsonObject{{QStringLiteral("text"), u' ' + s.text},
                                {QStringLiteral("start"), s.start},
                                {QStringLiteral("end"), s.end}});
        texts.append(s.text);
    }
    QJsonObject reply{{QStringLiteral("text"), texts.join(u' ')}};
    if (!untimed) reply.insert(QStringLiteral("segments"), list);
    if (language) reply.insert(QStringLiteral("language"), *language);
    return Reply::json(QJsonDocument(reply));
}

FakeChatCompletions::Answer FakeChatCompletions::Answer::text(QString content) {
    Answer a;
    a.content = std::move(content);
    return a;
}
FakeChatCompletions::Answer FakeChatCompletions::Answer::failing(int status, QByteArray body,
                                                                 QByteArray retryAfter) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    a.retryAfter = std::move(retryAfter);
    return a;
}
// Content stays unset, which answer() sends as an explicit null beside the reasoning.
FakeChatCompletions::Answer FakeChatCompletions::Answer::reasoningOnly(QString reasoning) {
    Answer a;
    a.reasoning = std::move(reasoning);
    return a;
}
FakeChatCompletions::Answer FakeChatCompletions::Answer::slow(Millis delay, QString content) {
    Answer a = text(std::move(content));
    a.delay = delay;
    return a;
}
FakeChatCompletions::Answer FakeChatCompletions::Answer::hang() {
    Answer a;
    a.stall = true;
    return a;
}

FakeChatCompletions::FakeChatCompletions(Clock* clock) : server_(clock) {
    // Gives a plain answer until a test sets its own callback, as answer() calls this whenever the
    // script list is empty.
    respond = [](const Ask&) { return Answer::text(QStringLiteral("ok")); };
    server_.on("POST", QStringLiteral("/v1/chat/completions")).handle([this](const auto& r) {
        return answer(r, true);
    });
}

QString FakeChatCompletions::endpoint() const {
    return server_.url(QStringLiteral("/v1/chat/completions")).toString();
}

Reply FakeChatCompletions::answer(const FakeHttpServer::Request& request, bool checkKey) {
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    Ask ask;
    // Only the first message is read. With no messages, each lookup in the chain yields an empty
    // value and the prompt is an empty string.
    ask.prompt = body.value(QStringLiteral("messages"))
                     .toArray()
                     .at(0)
                     .toObject()
                     .value(QStringLiteral("content"))
                     .toString();
    ask.temperature = body.value(QStringLiteral("temperature")).toDouble();
    ask.maxTokens = body.value(QStringLiteral("max_tokens")).toInteger();
    ask.model = body.value(QStringLiteral("model")).toString();
    ask.reasoningEffort = body.value(QStringLiteral("reasoning_effort")).toString();
    ask.authorization = request.header("Authorization");
    ask.userAgent = request.header("User-Agent");
    asks.append(ask);
    if (checkKey && !authorised(request, key))
        return Reply::json(QByteArrayLiteral("{\"error\":\"invalid api key\"}"), 401);

    // The callback runs only when no script is left, so it does not see requests a script
    // answered.
    const Answer a = scripted.isEmpty() ? respond(ask) : scripted.takeFirst();
    // A stall ends here, so its status, body and delay play no part.
    if (a.stall) return Reply::stall();
    Reply reply;
    // A given body goes out as it is, even with status 200, and any other status skips the
    // completion shape even when its body is empty.
    if (!a.body.isEmpty() || a.status != 200) {
        reply = Reply::json(a.body, a.status);
    } else {
        QJsonObject message;
        if (a.content)
            message.insert(QStringLiteral("content"), *a.content);
        else
            message.insert(QStringLiteral("content"), QJsonValue::Null);
        QJsonObject choice{{QStringLiteral("message"), message}};
        // Placed on the choice, next to the message and not inside it.
        if (a.reasoning) choice.insert(QStringLiteral("reasoning"), *a.reasoning);
        QJsonObject out{{QStringLiteral("choices"), QJsonArray{choice}}};
        if (a.usage)
            out.insert(QStringLiteral("usage"),
                       QJsonObject{{QStringLiteral("prompt_tokens"), a.promptTokens},
                                   {QStringLiteral("completion_tokens"), a.completionTokens}});
        reply = Reply::json(QJsonDocument(out));
    }
    // Set for both kinds of reply, so a successful answer can carry the header too.
    if (!a.retryAfter.isEmpty()) reply.header("Retry-After", a.retryAfter);
    reply.delay = a.delay;
    return reply;
}

} // namespace qm::test
