#pragma once

#include <QString>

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

} // namespace qm::test
