/*
 * Runs the check of a token as a cancellable coroutine. setKey drops what belonged to the old
 * text, commit starts verify, and verify pauses, asks and hands the answer to settle, which stores
 * it and signals. After a wait the coroutine must first test that the object still lives and the
 * run was not cancelled, or an old answer would land on a newer text.
 */
#include "shell/TokenCheck.h"

#include <QPointer>

namespace qm::shell {

TokenCheck::TokenCheck(Check check, Clock* clock, QObject* parent)
    : QObject(parent), check_(check ? std::move(check) : Check(&AuthCoordinator::verifyRealDebridKey)),
      clock_(clock ? clock : &Clock::shared()) {}

TokenCheck::~TokenCheck() {
    task_.cancel();
}

void TokenCheck::setKey(const QString& key) {
    if (key == key_) return;
    key_ = key;
    task_.cancel();
    // Lets commit start a check for the new text.
    started_ = false;
    outcome_.reset();
    info_.reset();
    isChecking_ = false;
    if (key.isEmpty()) {
        settle({}); // an emptied field needs no check
        return;
    }
    Q_EMIT changed();
}

void TokenCheck::commit() {
    if (started_ || key_.isEmpty()) return;
    started_ = true;
    QPointer<TokenCheck> self(this);
    const QString key = key_;
    task_ = TaskHandle::start([self, key](CancelToken token) -> QCoro::Task<void> {
        if (self) co_await self->verify(key, token);
    });
}

void TokenCheck::settle(const Result& result) {
    outcome_ = result;
    info_ = result.account;
    isChecking_ = false;
    Q_EMIT changed();
    Q_EMIT checked(key_, result);
}

QCoro::Task<void> TokenCheck::verify(QString key, CancelToken token) {
    QPointer<TokenCheck> self(this);
    const QString trimmed = key.trimmed();
    if (trimmed.isEmpty()) {
        settle({}); // blanks alone are never sent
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
    // The copy lives in the coroutine's frame, so the function outlasts this object if that is
    // destroyed during the wait.
    const Check check = check_;
    const Result answer = co_await check(trimmed);
    if (!self || token.isCancelled()) co_return;
    settle(answer);
}

TokenCheck::Status TokenCheck::status() const {
    if (isChecking_) return Status::verifying;
    if (info_) return Status::account;
    // An emptied field has an outcome too, from settle({}), but shows nothing; blanks alone, with
    // the same outcome, read as could not verify.
    if (!outcome_ || key_.isEmpty()) return Status::none;
    if (outcome_->unreachableHost) return Status::unreachable;
    return Status::couldNotVerify;
}

QString TokenCheck::accountText(const RDUserInfo& info) {
    // Type "premium" with premium 0 still reads as a free account.
    const bool premium = info.type == QLatin1String("premium") && info.premium >= 1;
    return (premium ? QStringLiteral("Premium account") : QStringLiteral("Free account")) +
           QStringLiteral(", expires ") + rdExpiryText(info.expiration);
}

QString TokenCheck::statusText() const {
    switch (status()) {
    case Status::none:
        return {};
    case Status::verifying:
        return QStringLiteral("Verifying\u2026");
    case Status::account:
        return accountText(*info_);
    case Status::couldNotVerify:
        return QStringLiteral("Could not verify \u2014 check your token");
    case Status::unreachable:
        // status() gives unreachable only when unreachableHost is set, so it can be dereferenced
        // here.
        return QStringLiteral("Can't reach ") + *outcome_->unreachableHost +
               QStringLiteral(" \u2014 the token is kept, unverified");
    }
    return {};
}

} // namespace qm::shell
