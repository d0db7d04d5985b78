#pragma once

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "resolve/RDClient.h"
#include "session/AuthCoordinator.h"

namespace qm::shell {

// The Real-Debrid token field's check. A token is checked once it is complete: pasted, committed with
// Return, or left (and when a field comes on screen holding one), never while it is being typed. The
// trimmed token is asked of the Real-Debrid account 400 ms after that; only the check of the text as it
// stands writes the outcome. Main thread.
class TokenCheck : public QObject {
    Q_OBJECT
  public:
    static constexpr Millis kPause{400};
    using Result = AuthCoordinator::RealDebridKeyCheck;
    using Check = std::function<QCoro::Task<Result>(QString key)>;

    enum class Status {
        none,           // nothing typed, or a token still being typed
        verifying,      // "Verifying…"
        account,        // "Premium account, expires …"
        couldNotVerify, // "Could not verify — check your token"
        unreachable,    // "Can't reach api.real-debrid.com — the token is kept, unverified"
    };

    // check null: AuthCoordinator::verifyRealDebridKey. clock null: Clock::shared().
    explicit TokenCheck(Check check = {}, Clock* clock = nullptr, QObject* parent = nullptr);
    ~TokenCheck() override;

    const QString& key() const { return key_; }
    // The text as typed (never trimmed here): drops the check under way and the outcome of an earlier
    // text, and checks nothing, since a token being typed is not complete. An emptied text is settled at
    // once (`checked` with no account).
    void setKey(const QString& key);
    // The text is complete: it is checked, unless its check is done or under way.
    void commit();
    const std::optional<RDUserInfo>& info() const { return info_; }
    bool isChecking() const { return isChecking_; }
    Status status() const;
    // "Premium account, expires 3 Mar 2027" ("Free account" unless the type is "premium" with premium ≥ 1).
    static QString accountText(const RDUserInfo& info);
    // The status line's text for a status (the account's for `account`).
    QString statusText() const;

  Q_SIGNALS:
    void changed();
    // The check of `key`, the text as it stands, ended with `result`.
    void checked(const QString& key, const qm::shell::TokenCheck::Result& result);

  private:
    QCoro::Task<void> verify(QString key, CancelToken token);
    void settle(const Result& result);

    Check check_;
    Clock* clock_;
    QString key_;
    bool started_ = false;           // a check of key_ was started (it may have ended)
    std::optional<Result> outcome_; // of key_
    std::optional<RDUserInfo> info_;
    bool isChecking_ = false;
    TaskHandle task_;
};

} // namespace qm::shell
