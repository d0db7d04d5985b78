/*
 * Replaces Qt's message handler and stores every message that arrives, next to the thread it came
 * from. Qt takes a plain function pointer, so the handler finds the live object through a static
 * pointer; that leaves room for one capture at a time. Messages are not passed on to the previous
 * handler, which returns when the capture ends.
 */
#pragma once

#include <QCoreApplication>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <mutex>

namespace qm::test {

// Collects the system-log lines written while it lives, from any thread, with the thread that wrote each.
class LogCapture {
  public:
    LogCapture() {
        // Set before the handler is installed, so that the first message already finds its object.
        current() = this;
        previous_ = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const QString& part) const {
        // Searches a copy, so the lock is not held while the strings are compared.
        const QStringList all = lines();
        return std::any_of(all.begin(), all.end(), [&](const QString& l) { return l.contains(part); });
    }
    int count(const QString& part) const {
        const QStringList all = lines();
        return int(std::count_if(all.begin(), all.end(), [&](const QString& l) { return l.contains(part); }));
    }
    // Whether the first line holding `part` was written on the main thread.
    bool writtenOnMainThread(const QString& part) const {
        std::lock_guard lock(mutex_);
        // Index i means the same message in both lists, because handle() appends to both, and
        // clear() empties both, under one lock.
        for (qsizetype i = 0; i < lines_.size(); ++i)
            if (lines_[i].contains(part)) return threads_[i] == QCoreApplication::instance()->thread();
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        threads_.clear();
    }

  private:
    static LogCapture*& current() {
        static LogCapture* instance = nullptr;
        return instance;
    }
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
        if (LogCapture* self = current()) {
            std::lock_guard lock(self->mutex_);
            self->lines_.append(message);
            self->threads_.append(QThread::currentThread());
        }
    }
    QtMessageHandler previous_ = nullptr;
    mutable std::mutex mutex_;
    QStringList lines_;
    QList<QThread*> threads_;
};

} // namespace qm::test
