#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <optional>

namespace qm::bench {

// Runs a coroutine to its end on this thread's event loop.
template <typename T> T runToEnd(QCoro::Task<T> task) {
    std::optional<T> result;
    bool done = false;
    auto runner = [](QCoro::Task<T> t, std::optional<T>& out, bool& finished) -> QCoro::Task<void> {
        out.emplace(co_await std::move(t));
        finished = true;
    };
    auto started = runner(std::move(task), result, done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return std::move(*result);
}

// The fakes read their payloads from the project's test data (unless QM_TEST_DATA names another
// folder); what the program writes to its data and settings folders goes to a throwaway one. Made
// before the application object.
class BenchHome {
  public:
    explicit BenchHome(const char* testData) {
        if (qEnvironmentVariableIsEmpty("QM_TEST_DATA")) qputenv("QM_TEST_DATA", testData);
        qputenv("XDG_DATA_HOME", home_.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", home_.path().toUtf8());
    }

  private:
    QTemporaryDir home_;
};

} // namespace qm::bench
