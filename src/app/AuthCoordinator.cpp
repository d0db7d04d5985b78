#include "app/AuthCoordinator.h"

namespace qm {

QCoro::Task<std::optional<RDUserInfo>> AuthCoordinator::checkRealDebridKey(QString key) {
    if (key.isEmpty()) co_return std::nullopt;
    try {
        const RDClient client(key);
        co_return co_await client.user();
    } catch (const std::exception&) {
        // RDError, HttpError, json::JsonError: the key cannot be confirmed.
    }
    co_return std::nullopt;
}

} // namespace qm
