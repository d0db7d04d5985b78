#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>

#include <functional>

#include "core/AppConfig.h"
#include "platform/Clock.h"
#include "subtitles/judge/Services.h"
#include "subtitles/sources/Relay.h"
#include "support/FakeSpeechServices.h"
#include "support/FakeSubtitleRelay.h"

namespace qm::test {

// The paid services of a subtitle job on 127.0.0.1, on one clock: the speech-to-text and chat fakes, and
// the relay that forwards to them. The program points at them with the fakes' keys in the environment
// and the relay off; relayed() switches the relay on. Everything is put back at the end.
struct SpeechWorld {
    explicit SpeechWorld(Clock& c) : clock(c), stt(&c), chat(&c), relay(&c), shared(c) {
        relay.speechToText = &stt;
        relay.chat = &chat;
        SpeechServices::set({stt.endpoint(), chat.endpoint()});
        AppConfig::SubtitleServices services;
        services.relay = relay.origin();
        AppConfig::setSubtitleServices(services);
        Relay::setInUse(false);
        for (const char* name : {"CUEMILL_CB_MODEL", "CEREBRAS_API_KEY", "CUEMILL_ASR_MODEL"})
            qunsetenv(name);
        qputenv("OPENROUTER_KEY", stt.key);
        qputenv("QUILLMOOR_CEREBRAS_API_KEY", chat.key);
    }
    ~SpeechWorld() {
        SpeechServices::set({});
        AppConfig::setSubtitleServices({});
        Relay::setInUse(false);
        for (const char* name :
             {"OPENROUTER_KEY", "QUILLMOOR_CEREBRAS_API_KEY", "CEREBRAS_API_KEY", "CUEMILL_CB_MODEL"})
            qunsetenv(name);
    }
    SpeechWorld(const SpeechWorld&) = delete;
    SpeechWorld& operator=(const SpeechWorld&) = delete;

    void relayed() { Relay::setInUse(true); }

    Clock& clock;
    FakeSpeechToText stt;
    FakeChatCompletions chat;
    FakeSubtitleRelay relay;

  private:
    ScopedSharedClock shared;
};

// A model that pairs each transcript segment with the offered cue of the same text, or, for cues in
// another language, with the cue that says what the segment says (`inCueLanguage` of its text).
inline FakeChatCompletions::Answer
pairingModel(const FakeChatCompletions::Ask& ask,
             const std::function<QString(const QString&)>& inCueLanguage = {}) {
    static const QRegularExpression segment(QStringLiteral("^\\[(\\d+)\\] \\+[0-9.]+s (.*)$"));
    static const QRegularExpression cue(QStringLiteral("^(\\d+) \\d\\d:\\d\\d:\\d\\d,\\d\\d\\d (.*)$"));
    QHash<QString, int> cueByText;
    QList<std::pair<int, QString>> segments;
    for (const QString& line : ask.prompt.split(u'\n')) {
        if (const auto m = segment.match(line); m.hasMatch())
            segments.append({m.captured(1).toInt(), m.captured(2)});
        else if (const auto c = cue.match(line); c.hasMatch())
            cueByText.insert(c.captured(2), c.captured(1).toInt());
    }
    QJsonArray pairs;
    for (const auto& [index, text] : segments)
        if (const QString said = inCueLanguage ? inCueLanguage(text) : text; cueByText.contains(said))
            pairs.append(
                QJsonObject{{QStringLiteral("seg"), index}, {QStringLiteral("cue"), cueByText.value(said)}});
    return FakeChatCompletions::Answer::text(
        QStringLiteral("```json\n") +
        QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("pairs"), pairs}}).toJson()) +
        QStringLiteral("```"));
}

} // namespace qm::test
