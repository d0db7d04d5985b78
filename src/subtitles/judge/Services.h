#pragma once

#include <QString>

namespace qm {

// The addresses of the paid services a subtitle job calls directly with its keys (while no relay is in
// use). Read at every request; tests point them at fakes on 127.0.0.1.
struct SpeechServices {
    QString speechToText = QStringLiteral("https://openrouter.ai/api/v1/audio/transcriptions");
    QString chatCompletions = QStringLiteral("https://api.cerebras.ai/v1/chat/completions");

    static SpeechServices current();
    static void set(const SpeechServices& services);
};

} // namespace qm
