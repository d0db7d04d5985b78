/*
 * Keeps one process-wide set of service addresses behind a mutex; readers get a copy, so a later
 * set never changes it.
 */
#include "subtitles/judge/Services.h"

#include <mutex>

namespace qm {

namespace {
std::mutex servicesMutex;
SpeechServices& slot() {
    static SpeechServices services;
    return services;
}
} // namespace

SpeechServices SpeechServices::current() {
    std::lock_guard lock(servicesMutex);
    return slot();
}

void SpeechServices::set(const SpeechServices& services) {
    std::lock_guard lock(servicesMutex);
    slot() = services;
}

} // namespace qm
