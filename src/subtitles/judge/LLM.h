#pragma once

#include <QByteArray>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <stdexcept>

#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "platform/Http.h"

namespace qm {

// The text with every occurrence of the key blanked: error texts quote replies, and a reply may quote
// the key it refused.
QString withoutKey(QString text, const QString& key);

// The account of one subtitle job's paid calls: language-model tokens, cost and time per backend,
// speech-to-text seconds, downloads, strikes against slow or failing backends, the backends that are out,
// and the client's log lines. Lives on the main thread, where every caller's coroutine runs, so its
// read-modify-write steps never interleave.
class Ledger {
  public:
    struct Calls {
        int n = 0;
        double seconds = 0; // total wall time, kept rounded to 0.1 s
    };

    int llmCalls = 0;
    qint64 promptTokens = 0;
    qint64 completionTokens = 0;
    double llmUSD = 0;
    qint64 asrSeconds = 0;
    double asrUSD = 0;
    int osDownloads = 0;
    QMap<QString, Calls> backends;
    QMap<QString, int> strikes;
    QSet<QString> dead;
    QStringList log;

    // One strike more; the second benches the backend (one line, then none for later strikes).
    void strike(const QString& name, const QString& why);
    // Out for the rest of the job (one line the first time).
    void retire(const QString& name, const QString& why);
    // True when names is not empty and every one of them is out.
    bool allOut(const QStringList& names) const;
    // "cerebras 4x2.3s, …" by name, or "no llm".
    QString backendSummary() const;
};

namespace LLM {

struct Backend {
    QString name; // "cerebras"
    QString model;
    QString url;
    QString key; // empty: reached through the shared cache's relay
    friend bool operator==(const Backend&, const Backend&) = default;
};

class Err : public std::runtime_error {
  public:
    enum class Case { allFailed, rated, timeout, noBackend };

    static Err allFailed(QString last); // "all LLM backends failed; last: …"
    static Err rated(int status, QString body, std::optional<double> retryAfter); // "http 429: …"
    static Err timeout(QString label);                                            // "<label> exceeded 90s"
    static Err noBackend();

    Case errorCase() const { return case_; }
    int status() const { return status_; }
    std::optional<double> retryAfter() const { return retryAfter_; }
    QString description() const { return description_; }

  private:
    Err(Case c, QString description, int status = 0, std::optional<double> retryAfter = {});
    Case case_;
    QString description_;
    int status_ = 0;
    std::optional<double> retryAfter_;
};

struct TryResult {
    enum class Kind { ok, retry, nextBackend };
    Kind kind = Kind::retry;
    QString text; // the reply (untrimmed) for ok, the failure's message otherwise
    friend bool operator==(const TryResult&, const TryResult&) = default;
};

// How long one try may take, whatever the request's own time-out.
inline constexpr Millis kTryDeadline{90'000};

// The configured backends: one, reached through the relay while the relay is in use, else directly with
// QUILLMOOR_CEREBRAS_API_KEY (or CEREBRAS_API_KEY); none without either. The model is CUEMILL_CB_MODEL or
// "qwen-3.8-27b". Read anew at every call.
QList<Backend> backends();
// The backends usable for the next request: not out, and not benched while an unbenched one is left.
// Throws Err noBackend, or allFailed("every backend is out for this job").
QList<Backend> liveBackends(const Ledger& ledger);

// US dollars per million prompt and completion tokens by "name/model"; none for a model not listed.
std::optional<std::pair<double, double>> modelPrice(const QString& key);

// The wait before the next try after an HTTP failure, in seconds; none when it is not worth retrying
// (401, 402, 403).
std::optional<double> retryDelay(int status, std::optional<double> retryAfter, int attempt);

// The reply of one request: its text (the first choice's content, else its reasoning, else empty) and
// token counts.
struct Reply {
    QString text;
    qint64 promptTokens = 0;
    qint64 completionTokens = 0;
};
// Reads a chat-completion reply body; a body that does not decode is an empty reply.
Reply decodeReply(const QByteArray& body);
// One chat-completion request. Throws Err rated for a status outside 2xx, Relay::Err for a failed relay
// reply, HttpError for a transport failure, Cancelled.
QCoro::Task<Reply> post(Backend backend, QString prompt, int maxTokens, double temperature,
                        CancelToken token = CancelToken());

// One request raced against kTryDeadline on the clock (null: Clock::shared()): throws Err timeout
// ("llm <name> exceeded 90s") when the deadline comes first, else what post() throws.
QCoro::Task<Reply> postWithin(Backend backend, QString prompt, int maxTokens, double temperature,
                              CancelToken token = CancelToken(), Clock* clock = nullptr);
// Books a reply with text: tokens, cost, and the backend's call count and time.
void book(Ledger* ledger, const Backend& backend, const Reply& reply, double elapsedS);

// One try against one backend, raced against kTryDeadline on the clock (null: Clock::shared()): books
// a reply with text and returns ok; an empty reply is logged and retried at once; a failure goes to
// attempt(). Never throws but Cancelled.
QCoro::Task<TryResult> complete(Backend backend, QString prompt, int maxTokens, double temperature,
                                int attempt, Ledger* ledger, CancelToken token = CancelToken(),
                                Clock* clock = nullptr);

// A failed try: its description, and the HTTP status and Retry-After when the service refused it.
struct Failure {
    QString description;
    std::optional<int> status;
    std::optional<double> retryAfter;
};
Failure failureOf(std::exception_ptr error);
// Handles a failed try: logs it, strikes a slow backend, then retires it (not retryable) or waits its
// back-off and asks for a retry. A cancelled wait still returns retry.
QCoro::Task<TryResult> attempt(Backend backend, Failure failure, double elapsedS, int attemptNumber,
                               Ledger* ledger, CancelToken token = CancelToken(), Clock* clock = nullptr);

// The standard request loop: every live backend in order, `tries` tries each, until one answers.
// Returns the reply and the backend's name; adds one to llmCalls. Throws Err (noBackend, allFailed with
// "none" or the last try's message).
struct Answer {
    QString text;
    QString backend;
};
QCoro::Task<Answer> request(QString prompt, int maxTokens, double temperature, int tries, Ledger* ledger,
                            CancelToken token = CancelToken(), Clock* clock = nullptr);

// The JSON object of a reply: from its first "{" to its last "}".
const QRegularExpression& jsonObjectRegex();

} // namespace LLM

} // namespace qm
