#include "shell/TokenCheck.h"

#include <QPointer>

#include "session/AuthCoordinator.h"

namespace qm::shell {

TokenCheck::TokenCheck(Check check, Clock* clock, QObject* parent)
    : QObject(parent), check_(check ? std::move(check) : Check(&AuthCoordinator::checkRealDebridKey)),
      clock_(clock ? clock : &Clock::shared()) {}

TokenCheck::~TokenCheck() {
    task_.cancel();
}

void TokenCheck::setKey(const QString& key) {
    const bool first = !task_.id();
    if (key == key_ && !first) return;
    key_ = key;
    task_.cancel();
    QPointer<TokenCheck> self(this);
    task_ = TaskHandle::start([self, key](CancelToken token) -> QCoro::Task<void> {
        if (self) co_await self->verify(key, token);
    });
    Q_EMIT changed();
}

QCoro::Task<void> TokenCheck::verify(QString key, CancelToken token) {
    QPointer<TokenCheck> self(this);
    const QString trimmed = key.trimmed();
    if (trimmed.isEmpty()) {
        info_.reset();
        isChecking_ = false;
        Q_EMIT changed();
        co_return;
    }
    try {
        co_await clock_->sleep(kPause, token);
    } catch (const Cancelled&) {
        co_return; // a newer text took over
    }
    if (!self || token.isCancelled()) co_return;
    isChecking_ = true;
    Q_EMIT changed();
    const Check check = check_;
    std::optional<RDUserInfo> answer = co_await check(trimmed);
    if (!self || token.isCancelled()) co_return;
    info_ = std::move(answer);
    isChecking_ = false;
    Q_EMIT changed();
}

TokenCheck::Status TokenCheck::status() const {
    if (isChecking_) return Status::verifying;
    if (info_) return Status::account;
    if (!key_.isEmpty()) return Status::couldNotVerify;
    return Status::none;
}

QString TokenCheck::accountText(const RDUserInfo& info) {
    const bool premium = info.type == QLatin1String("premium") && info.premium >= 1;
    return (premium ? QStringLiteral("Premium account") : QStringLiteral("Free account")) +
           QStringLiteral(", expires ") + rdExpiryText(info.expiration);
}

} // namespace qm::shell
