#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

#include "platform/Cancel.h"

namespace qm {

class Clock;

// Whether every store file can be saved: the one place a failed save is heard of. Every store reports
// each save of its file here, from any thread:
//
//   try { writeFileAtomically(path, bytes); StoreHealth::shared().reportSaved(path); }
//   catch (const FileError& e) { StoreHealth::shared().reportFailure(path, reason, retry); }
//
// A file's failing spell starts with its first failed save: one line in the system log and one
// `saveFailed` signal; further failures of the same file say nothing more. While it fails, the last
// `retry` given is run on the main thread after 5 s, then after twice as long each time up to 5 min, until
// a save of the file succeeds, which ends the spell with one line and one `saveRecovered`. A newer failure
// replaces the retry, so only the newest content is tried again. Views show `failingFiles()`.
class StoreHealth : public QObject {
    Q_OBJECT
  public:
    static constexpr int kFirstRetryMs = 5000;
    static constexpr int kLongestRetryMs = 300000;

    // `clock` nullptr waits on Clock::shared().
    explicit StoreHealth(Clock* clock = nullptr, QObject* parent = nullptr);
    ~StoreHealth() override;

    // The process-wide instance, on the main thread. Replaceable (tests install one on their own clock,
    // whose retries end with it); nullptr restores the default.
    static StoreHealth& shared();
    static void setShared(StoreHealth* health);

    // A save of `path` failed for `reason`; `retry` (may be empty) saves the newest content again.
    void reportFailure(const QString& path, const QString& reason, std::function<void()> retry = {});
    // A save of `path` succeeded.
    void reportSaved(const QString& path);

    // The files whose last save failed, with the reason.
    QHash<QString, QString> failingFiles() const;
    bool isFailing(const QString& path) const;

  Q_SIGNALS:
    void saveFailed(const QString& path, const QString& reason);
    void saveRecovered(const QString& path);

  private:
    struct Spell {
        QString reason;
        std::function<void()> retry;
        bool retrying = false; // a retry loop runs for this spell
        quint64 id = 0;        // tells a retry loop of an ended spell from one of a new spell
    };
    void startRetries(const QString& path);

    Clock* clock_;
    mutable std::mutex mutex_;
    QHash<QString, Spell> spells_;
    CancelToken lifetime_;
};

// Installs a StoreHealth as StoreHealth::shared() for the life of the scope.
class ScopedSharedStoreHealth {
  public:
    explicit ScopedSharedStoreHealth(StoreHealth& health) { StoreHealth::setShared(&health); }
    ~ScopedSharedStoreHealth() { StoreHealth::setShared(nullptr); }
    ScopedSharedStoreHealth(const ScopedSharedStoreHealth&) = delete;
    ScopedSharedStoreHealth& operator=(const ScopedSharedStoreHealth&) = delete;
};

} // namespace qm
