#pragma once

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "resolve/RDClient.h"

namespace qm::shell {

// The Real-Debrid token field's check: 400 ms after the text last changed, the trimmed token is asked of
// the Real-Debrid account; only the check of the text as it stands writes the outcome. Main thread.
class TokenCheck : public QObject {
    Q_OBJECT
  public:
    static constexpr Millis kPause{400};
    using Check = std::function<QCoro::Task<std::optional<RDUserInfo>>(QString key)>;

    enum class Status {
        none,           // nothing typed
        verifying,      // "Verifying…"
        account,        // "Premium account, expires …"
        couldNotVerify, // "Could not verify — check your token"
    };

    // check null: AuthCoordinator::checkRealDebridKey. clock null: Clock::shared().
    explicit TokenCheck(Check check = {}, Clock* clock = nullptr, QObject* parent = nullptr);
    ~TokenCheck() override;

    const QString& key() const { return key_; }
    // The text as typed (never trimmed here); starts a new check and drops the one under way.
    void setKey(const QString& key);
    const std::optional<RDUserInfo>& info() const { return info_; }
    bool isChecking() const { return isChecking_; }
    Status status() const;
    // "Premium account, expires 3 Mar 2027" ("Free account" unless the type is "premium" with premium ≥ 1).
    static QString accountText(const RDUserInfo& info);

  Q_SIGNALS:
    void changed();

  private:
    QCoro::Task<void> verify(QString key, CancelToken token);

    Check check_;
    Clock* clock_;
    QString key_;
    std::optional<RDUserInfo> info_;
    bool isChecking_ = false;
    TaskHandle task_;
};

} // namespace qm::shell
