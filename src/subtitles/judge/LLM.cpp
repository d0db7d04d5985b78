/*
 * Sends a prompt to a chat-completion backend, retries what fails, and keeps the job's account in
 * a Ledger. request() takes the usable backends from liveBackends() and calls complete() for each
 * try; that goes through postWithin() for the deadline and post() for the HTTP exchange, whose
 * body decodeReply() reads. A reply with text is booked, while an error is reduced by failureOf()
 * and handed to attempt(), which waits or gives the backend up. The Ledger ties the requests of a
 * job together: strikes and retirements made in one decide which backends the next may use.
 */
#include "subtitles/judge/LLM.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

#include "subtitles/judge/Services.h"
#include "core/JsonEncode.h"
#include "platform/Json.h"
#include "platform/Tasks.h"
#include "subtitles/sources/EphemeralHttp.h"
#include "subtitles/sources/Relay.h"

namespace qm {

namespace {

// A chat reply of up to 4000 tokens is a few tens of KB; the try's own 90 s deadline ends a call first.
constexpr HttpLimits kChatLimits{std::chrono::seconds(240), 4 * 1024 * 1024};

QString env(const char* name) {
    return qEnvironmentVariable(name);
}

double seconds(Millis d) {
    return double(d.count()) / 1000.0;
}

} // namespace

// The check for an empty key matters for relay backends, which have none: replacing an empty
// string in Qt would insert the marker around every character.
QString withoutKey(QString text, const QString& key) {
    // A service that quotes the key it refused would have it written into the job's log.
    if (!key.isEmpty()) text.replace(key, QStringLiteral("[key]"));
    return text;
}

// Benching is nothing more than this count: liveBackends() passes over a backend with two or more
// strikes while another is left. The equality test keeps later strikes out of the log.
void Ledger::strike(const QString& name, const QString& why) {
    const int count = ++strikes[name];
    if (count == 2) log.append(QStringLiteral("llm: benched %1 for this job (%2)").arg(name, why));
}

void Ledger::retire(const QString& name, const QString& why) {
    if (dead.contains(name)) return;
    dead.insert(name);
    log.append(QStringLiteral("llm: %1 is out for this job (%2) \u2014 no more calls").arg(name, why));
}

bool Ledger::allOut(const QStringList& names) const {
    // No names means nothing is configured, which is a different failure from having used up every
    // backend.
    if (names.isEmpty() || dead.isEmpty()) return false;
    for (const auto& n : names)
        if (!dead.contains(n)) return false;
    return true;
}

QString Ledger::backendSummary() const {
    QStringList parts;
    for (auto it = backends.cbegin(); it != backends.cend(); ++it) {
        // Entries without calls are skipped, which also keeps the average from dividing by zero.
        // Four calls totalling 9.2 s read "4x2.3s".
        if (it->n <= 0) continue;
        parts.append(
            QStringLiteral("%1 %2x%3s").arg(it.key()).arg(it->n).arg(it->seconds / it->n, 0, 'f', 1));
    }
    return parts.isEmpty() ? QStringLiteral("no llm") : parts.join(QStringLiteral(", "));
}

namespace LLM {

// The base class is initialised first, so it reads the description before the member initialiser
// moves it away.
Err::Err(Case c, QString description, int status, std::optional<double> retryAfter)
    : std::runtime_error(description.toStdString()), case_(c), description_(std::move(description)),
      status_(status), retryAfter_(retryAfter) {}

Err Err::allFailed(QString last) {
    return Err(Case::allFailed, QStringLiteral("all LLM backends failed; last: ") + last);
}
Err Err::rated(int status, QString body, std::optional<double> retryAfter) {
    return Err(Case::rated, QStringLiteral("http %1: %2").arg(status).arg(body), status, retryAfter);
}
Err Err::timeout(QString label) {
    // The text spells out the limit, so it has to change together with kTryDeadline.
    return Err(Case::timeout, label + QStringLiteral(" exceeded 90s"));
}
Err Err::noBackend() {
    return Err(Case::noBackend, QStringLiteral("no LLM backend (need QUILLMOOR_CEREBRAS_API_KEY)"));
}

// The relay wins over any key in the environment. An empty key in the result is what tells post()
// to go through the relay.
QList<Backend> backends() {
    QString model = env("CUEMILL_CB_MODEL");
    if (model.isEmpty()) model = QStringLiteral("qwen-3.8-27b");
    if (Relay::inUse()) {
        QUrl url = *Relay::baseURL();
        // Appends to the base path instead of replacing it: "/v1" becomes "/v1/llm". post() does
        // not read this URL for a relay backend; it asks Relay for the request by name.
        url.setPath(url.path() + QStringLiteral("/llm"));
        return {Backend{QStringLiteral("cerebras"), model, url.toString(), QString()}};
    }
    QString key = env("QUILLMOOR_CEREBRAS_API_KEY");
    if (key.isEmpty()) key = env("CEREBRAS_API_KEY");
    if (key.isEmpty()) return {};
    return {Backend{QStringLiteral("cerebras"), model, SpeechServices::current().chatCompletions, key}};
}

QList<Backend> liveBackends(const Ledger& ledger) {
    const QList<Backend> all = backends();
    if (all.isEmpty()) throw Err::noBackend();
    QStringList names;
    for (const auto& b : all)
        names.append(b.name);
    // Past this check at least one backend is not out, so the list returned below is never empty.
    if (ledger.allOut(names)) throw Err::allFailed(QStringLiteral("every backend is out for this job"));
    QList<Backend> fresh, alive;
    for (const auto& b : all) {
        if (ledger.dead.contains(b.name)) continue;
        alive.append(b);
        // One strike is forgiven. value() gives 0 for a backend without strikes and adds no entry
        // to the ledger.
        if (ledger.strikes.value(b.name) <= 1) fresh.append(b);
    }
    // A benched backend is used only when nothing better is left.
    return fresh.isEmpty() ? alive : fresh;
}

std::optional<std::pair<double, double>> modelPrice(const QString& key) {
    static const QMap<QString, std::pair<double, double>> prices{
        {QStringLiteral("cerebras/qwen-3.8-27b"), {0.4, 0.8}},
        {QStringLiteral("cerebras/gemma-4-31b"), {0.99, 1.49}},
        {QStringLiteral("cerebras/gpt-oss-120b"), {0.35, 0.75}},
        {QStringLiteral("cerebras/qwen-3-32b"), {0.4, 0.8}},
        {QStringLiteral("deepinfra/google/gemma-4-26B-A4B-it"), {0.07, 0.34}},
    };
    const auto it = prices.constFind(key);
    if (it == prices.constEnd()) return std::nullopt;
    return *it;
}

// The attempt counts from 0. A 429 without Retry-After waits 5, 10, 20, 40, then 60 s at most, and
// a Retry-After of 120 is cut to 60 as well. Other statuses wait 1.5, 3, 4.5 s and so on.
std::optional<double> retryDelay(int status, std::optional<double> retryAfter, int attempt) {
    if (status == 401 || status == 402 || status == 403) return std::nullopt;
    if (status == 429) {
        if (retryAfter) return std::min(*retryAfter, 60.0);
        return std::min(5.0 * std::pow(2.0, attempt), 60.0);
    }
    return (attempt + 1) * 1.5;
}

const QRegularExpression& jsonObjectRegex() {
    // The match is greedy, so nested objects stay whole, and the dot option lets it span line
    // breaks, without which an indented object would not match.
    static const QRegularExpression pattern(QStringLiteral("\\{.*\\}"),
                                            QRegularExpression::DotMatchesEverythingOption);
    return pattern;
}

Reply decodeReply(const QByteArray& body) {
    // A reply is read as a whole: any field of the wrong type (but the texts, which count as absent
    // then) leaves it empty.
    try {
        const QJsonObject object = json::parseObject(body);
        Reply reply;
        // Usage is read before the choices, so a reply without choices still carries its token
        // counts.
        if (const auto usage = json::optionalObject(object, QStringLiteral("usage"))) {
            reply.promptTokens = json::optionalInteger(*usage, QStringLiteral("prompt_tokens")).value_or(0);
            reply.completionTokens =
                json::optionalInteger(*usage, QStringLiteral("completion_tokens")).value_or(0);
        }
        const auto choices = json::optionalArray(object, QStringLiteral("choices"));
        if (!choices || choices->isEmpty()) return reply;
        // The result is dropped on purpose: the call is there to reject the whole reply when a
        // choice is not an object.
        for (const auto& c : *choices)
            json::toObject(c);
        const QJsonObject first = choices->first().toObject();
        std::optional<QString> content;
        // Read as a plain value, so a null content counts as absent and does not raise an error.
        if (const auto message = json::optionalObject(first, QStringLiteral("message")))
            if (const QJsonValue v = message->value(QStringLiteral("content")); v.isString())
                content = v.toString();
        const QJsonValue reasoning = first.value(QStringLiteral("reasoning"));
        // An empty content string still wins over the reasoning; the text is then empty and
        // complete() asks again.
        if (content)
            reply.text = *content;
        else if (reasoning.isString())
            reply.text = reasoning.toString();
        return reply;
    } catch (const json::JsonError&) {
        return {};
    }
}

QCoro::Task<Reply> post(Backend backend, QString prompt, int maxTokens, double temperature,
                        CancelToken token) {
    HttpRequest request;
    if (backend.key.isEmpty()) {
        request = Relay::request(QStringLiteral("llm"), {}, kChatLimits);
    } else {
        request = HttpRequest(QUrl(backend.url), kChatLimits);
        // The key goes to its own service alone: the HTTP layer drops it on a redirect to another host.
        request.header("Authorization", "Bearer " + backend.key.toUtf8());
    }
    request.method = QByteArrayLiteral("POST");
    request.header("Content-Type", "application/json");
    request.header("User-Agent", subtitleHttp::kUserAgent);
    const QJsonObject body{
        {QStringLiteral("messages"), QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                            {QStringLiteral("content"), prompt}}}},
        {QStringLiteral("temperature"), temperature},
        {QStringLiteral("model"), backend.model},
        {QStringLiteral("max_tokens"), maxTokens},
        {QStringLiteral("reasoning_effort"), QStringLiteral("none")}};
    request.body = encodeJsonCompact(body);
    const HttpResponse response = co_await subtitleHttp::send(std::move(request), token);
    // Comes before the status check below, so a failure of the relay itself surfaces as Relay::Err
    // and not as a rated Err.
    if (backend.key.isEmpty()) Relay::check(response);
    if (!response.isSuccess()) {
        std::optional<double> retryAfter;
        bool ok = false;
        const double value = response.header("retry-after").trimmed().toDouble(&ok);
        // Retry-After may also be an HTTP date, which does not parse as a number and is treated as
        // absent; retryDelay() then picks the wait. The finite test is needed because Qt also
        // parses "inf" and "nan".
        if (ok && std::isfinite(value)) retryAfter = value;
        throw Err::rated(response.status, withoutKey(subtitleHttp::bodyExcerpt(response.body), backend.key),
                         retryAfter);
    }
    co_return decodeReply(response.body);
}

// Reduces a caught exception to what attempt() needs; the pointer must not be null. The specific
// types come before std::exception, from which Err derives, or its status would be lost. Only a
// rated Err carries a status, so other failures get the plain growing wait.
Failure failureOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Err& e) {
        if (e.errorCase() == Err::Case::rated) return {e.description(), e.status(), e.retryAfter()};
        return {e.description(), {}, {}};
    } catch (const Relay::Err& e) {
        return {e.description(), {}, {}};
    } catch (const HttpError& e) {
        return {e.message(), {}, {}};
    } catch (const std::exception& e) {
        return {QString::fromUtf8(e.what()), {}, {}};
    } catch (...) {
        return {QStringLiteral("unknown failure"), {}, {}};
    }
}

QCoro::Task<TryResult> attempt(Backend backend, Failure failure, double elapsedS, int attemptNumber,
                               Ledger* ledger, CancelToken token, Clock* clock) {
    Clock& c = clock ? *clock : Clock::shared();
    const QString& desc = failure.description;
    const qint64 whole = qint64(elapsedS);
    // The strike goes by the exact time, while the messages show whole seconds: 20.7 s earns a
    // strike and is logged as 20s. A try that ran into the deadline therefore also counts as slow.
    if (elapsedS > 20.0)
        ledger->strike(backend.name, desc.left(40) + QStringLiteral(" after %1s").arg(whole));
    ledger->log.append(
        QStringLiteral("llm %1 failed in %2s: %3").arg(backend.name).arg(whole).arg(desc.left(90)));
    // For failures without an HTTP status, such as a timeout or a lost connection: 1.5 s after the
    // first try, 3 s after the second.
    double wait = (attemptNumber + 1) * 1.5;
    if (failure.status) {
        const auto delay = retryDelay(*failure.status, failure.retryAfter, attemptNumber);
        if (!delay) {
            // The refusal concerns the account or key, so more tries would meet the same answer.
            // nextBackend makes request() drop the remaining tries for this backend.
            ledger->retire(backend.name, QStringLiteral("http %1 \u2014 not retryable").arg(*failure.status));
            co_return TryResult{TryResult::Kind::nextBackend, desc};
        }
        wait = *delay;
    }
    // A cancelled wait just ends early; a cancellation raised during the next try is passed on by
    // complete().
    try {
        co_await c.sleep(millisFromSeconds(wait), token);
    } catch (const Cancelled&) {
    }
    co_return TryResult{TryResult::Kind::retry, desc};
}

QCoro::Task<Reply> postWithin(Backend backend, QString prompt, int maxTokens, double temperature,
                              CancelToken token, Clock* clock) {
    // Held in a local so that the callable lives in the coroutine frame for the whole wait. It
    // uses the token handed to it by withDeadline, not the caller's.
    std::function<QCoro::Task<Reply>(CancelToken)> call = [backend, prompt, maxTokens,
                                                           temperature](CancelToken t) {
        return post(backend, prompt, maxTokens, temperature, t);
    };
    try {
        co_return co_await withDeadline<Reply>(kTryDeadline, call, token, clock);
    } catch (const DeadlineExceeded&) {
    }
    throw Err::timeout(QStringLiteral("llm ") + backend.name);
}

void book(Ledger* ledger, const Backend& backend, const Reply& reply, double elapsedS) {
    ledger->promptTokens += reply.promptTokens;
    ledger->completionTokens += reply.completionTokens;
    // A model without a listed price still has its tokens counted but adds no cost. With prices
    // 0.4 and 0.8, 3000 prompt and 1000 completion tokens cost (1200 + 800) / 1e6 = 0.002 dollars.
    if (const auto price = modelPrice(backend.name + u'/' + backend.model))
        ledger->llmUSD +=
            (double(reply.promptTokens) * price->first + double(reply.completionTokens) * price->second) /
            1e6;
    Ledger::Calls& calls = ledger->backends[backend.name];
    calls.n += 1;
    // The running total is rounded, not just the new call: 2.3 + 1.26 is stored as 3.6.
    calls.seconds = std::round((calls.seconds + elapsedS) * 10) / 10;
}

QCoro::Task<TryResult> complete(Backend backend, QString prompt, int maxTokens, double temperature,
                                int attemptNumber, Ledger* ledger, CancelToken token, Clock* clock) {
    Clock& c = clock ? *clock : Clock::shared();
    const Millis started = c.monotonic();
    Reply reply;
    // Keeps the exception past the handler, because C++ does not allow co_await inside a catch
    // block and attempt() has to be awaited.
    std::exception_ptr failure;
    try {
        reply = co_await postWithin(backend, prompt, maxTokens, temperature, token, &c);
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    const double elapsed = seconds(c.monotonic() - started);
    if (failure)
        co_return co_await attempt(backend, failureOf(failure), elapsed, attemptNumber, ledger, token, &c);
    // A slow success is struck as well. Two of them bench the backend for later requests, though
    // this answer is still used.
    if (elapsed > 20.0) ledger->strike(backend.name, QStringLiteral("%1s per call").arg(elapsed, 0, 'f', 1));
    // Returns before book(), so a reply without text adds no tokens, cost or call to the ledger.
    if (reply.text.trimmed().isEmpty()) {
        ledger->log.append(
            QStringLiteral("llm %1 returned no text (try %2)").arg(backend.name).arg(attemptNumber + 1));
        co_return TryResult{TryResult::Kind::retry, QStringLiteral("empty response")};
    }
    book(ledger, backend, reply, elapsed);
    co_return TryResult{TryResult::Kind::ok, reply.text};
}

// Goes through the backends in order and stops at the first answer. The list is taken once at the
// start, so strikes given meanwhile affect only later requests; a retirement takes effect at once
// through nextBackend.
QCoro::Task<Answer> request(QString prompt, int maxTokens, double temperature, int tries, Ledger* ledger,
                            CancelToken token, Clock* clock) {
    const QList<Backend> live = liveBackends(*ledger);
    if (live.isEmpty()) throw Err::allFailed(QStringLiteral("none"));
    QString last;
    for (const Backend& backend : live) {
        for (int t = 0; t < tries; ++t) {
            const TryResult r =
                co_await complete(backend, prompt, maxTokens, temperature, t, ledger, token, clock);
            if (r.kind == TryResult::Kind::ok) {
                // Counts answered requests, not tries: a request that succeeds on its third try
                // adds one.
                ledger->llmCalls += 1;
                co_return Answer{r.text, backend.name};
            }
            // Overwritten by each failed try, so the final error quotes the most recent one.
            last = r.text;
            if (r.kind == TryResult::Kind::nextBackend) break;
        }
    }
    throw Err::allFailed(last);
}

} // namespace LLM

} // namespace qm
