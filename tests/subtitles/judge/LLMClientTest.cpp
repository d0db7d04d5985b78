// The language-model client against the chat fake: backends from the environment, one try and its
// failures on a virtual clock, and the job's ledger.
#include <gtest/gtest.h>

#include "SpeechWorld.h"
#include "subtitles/judge/LLM.h"
#include "support/ClockDriver.h"
#include "support/RunTask.h"

using namespace qm;
using namespace std::chrono_literals;
using qm::test::runTask;
using qm::test::startTask;
using Answer = qm::test::FakeChatCompletions::Answer;
using Kind = qm::LLM::TryResult::Kind;

namespace {

// The tests share one virtual clock, one fake world and one ledger. Strikes, retirements and log
// lines left by one try still count for the next try in the same test, and gtest builds a fresh
// fixture for each test.
class LLMClient : public ::testing::Test {
  protected:
    // The environment is read anew on each call, so a test can change a variable and see the
    // effect at once. With no backend configured, value(0) gives a default-built one instead of
    // reading past the end of the list.
    LLM::Backend backend() const { return LLM::backends().value(0); }

    // One try, started now; the test drives the clock.
    test::StartedTask<LLM::TryResult> tryOnce(int attempt = 0) {
        // The task holds pointers to the fixture's ledger and clock, so it must not outlive the
        // test. attempt counts from 0: attempt 1 is logged as try 2.
        return startTask(LLM::complete(backend(), QStringLiteral("Say ok"), 50, 0.1, attempt, &ledger,
                                       CancelToken(), &clock));
    }
    // Moves the clock to the end of each pause (a back-off, a slow answer) until the task ends; the
    // time-outs of work under way (the try's deadline, the HTTP watchdog) are left to the test.
    template <typename T> T finish(test::StartedTask<T>& task) {
        // Each round waits until the task is done or sleeps in a pause, then moves the clock just
        // to that pause's end. A task with several pauses in a row takes several rounds.
        for (;;) {
            std::shared_ptr<test::RecordingClock::Sleep> pause;
            auto paused = [&] {
                // spinUntil runs this check repeatedly, so the pick starts afresh each time; a
                // pause found earlier may be over by now.
                pause.reset();
                // Of the open pauses the one ending first is taken, so the clock never jumps over
                // another one's end.
                for (const auto& s : clock.sleeps)
                    if (!s->done && !s->timeout &&
                        (!pause || s->at + s->duration < pause->at + pause->duration))
                        pause = s;
                return pause != nullptr;
            };
            // A task waiting on a time-out alone shows no pause here and ends in this exception;
            // the test has to advance the clock past the time-out before it calls finish.
            if (!test::spinUntil([&] { return task.done() || paused(); })) throw std::runtime_error("stuck");
            if (task.done()) return task.result();
            // Only the time still left is added: a 3 s pause begun at 90 s ends at 93 s, however
            // far the clock has moved since it began.
            clock.inner.advance(pause->at + pause->duration - clock.inner.monotonic());
        }
    }

    // The clock is declared before the world, which is built on it and so has to be destroyed
    // first.
    test::RecordingClock clock;
    test::SpeechWorld world{clock};
    Ledger ledger;
};

} // namespace

TEST_F(LLMClient, BackendsFromTheEnvironment) {
    EXPECT_EQ(backend(), (LLM::Backend{QStringLiteral("cerebras"), QStringLiteral("qwen-3.8-27b"),
                                       world.chat.endpoint(), QString::fromUtf8(world.chat.key)}));
    // A variable set to nothing counts as unset, so the default model stays.
    qputenv("CUEMILL_CB_MODEL", "");
    EXPECT_EQ(backend().model, QStringLiteral("qwen-3.8-27b"));
    qputenv("CUEMILL_CB_MODEL", "gpt-oss-120b");
    EXPECT_EQ(backend().model, QStringLiteral("gpt-oss-120b"));
    // With the first key variable blank, the second one supplies the key; once that is gone too,
    // the list of backends is empty.
    qputenv("QUILLMOOR_CEREBRAS_API_KEY", "");
    qputenv("CEREBRAS_API_KEY", "second");
    EXPECT_EQ(backend().key, QStringLiteral("second"));
    qunsetenv("CEREBRAS_API_KEY");
    EXPECT_TRUE(LLM::backends().isEmpty());
    try {
        LLM::liveBackends(ledger);
        ADD_FAILURE();
    } catch (const LLM::Err& e) {
        EXPECT_EQ(e.description(), QStringLiteral("no LLM backend (need QUILLMOOR_CEREBRAS_API_KEY)"));
    }
    // By way of the relay a backend exists without any key in the environment, and its own key
    // stays empty.
    world.relayed();
    EXPECT_EQ(backend().url, world.relay.origin() + QStringLiteral("/subs/llm"));
    EXPECT_TRUE(backend().key.isEmpty());
}

TEST_F(LLMClient, ARequestAndItsBooking) {
    world.chat.scripted = {Answer::text(QStringLiteral(" Bonjour ")), Answer::text(QStringLiteral("Salut"))};
    world.chat.scripted[0].promptTokens = 1000;
    world.chat.scripted[0].completionTokens = 200;
    auto first = tryOnce();
    EXPECT_EQ(first.result(), (LLM::TryResult{Kind::ok, QStringLiteral(" Bonjour ")}));
    // Prices are per million tokens: (1000 × 0.4 + 200 × 0.8) / 1e6 = 0.00056.
    EXPECT_DOUBLE_EQ(ledger.llmUSD, 0.00056);
    const auto& ask = world.chat.asks.first();
    EXPECT_EQ(ask.prompt, QStringLiteral("Say ok"));
    EXPECT_EQ(ask.maxTokens, 50);
    EXPECT_EQ(ask.temperature, 0.1);
    EXPECT_EQ(ask.model, QStringLiteral("qwen-3.8-27b"));
    EXPECT_EQ(ask.reasoningEffort, QStringLiteral("none"));
    EXPECT_EQ(ask.authorization, "Bearer " + world.chat.key);
    EXPECT_EQ(ask.userAgent, "cuemill/0.2");

    // The standard loop counts the call; the totals add up exactly.
    const LLM::Answer answer =
        runTask(LLM::request(QStringLiteral("again"), 10, 0.2, 3, &ledger, CancelToken(), &clock));
    EXPECT_EQ(answer.text, QStringLiteral("Salut"));
    EXPECT_EQ(answer.backend, QStringLiteral("cerebras"));
    // The ledger holds two answers but one call: a bare try books its tokens and cost, and only
    // the request loop counts a call. The backend's own n below counts both.
    EXPECT_EQ(ledger.llmCalls, 1);
    EXPECT_EQ(ledger.promptTokens, 1100);
    EXPECT_EQ(ledger.completionTokens, 220);
    EXPECT_DOUBLE_EQ(ledger.llmUSD, 0.00056 + (100 * 0.4 + 20 * 0.8) / 1e6);
    EXPECT_EQ(ledger.backends.value(QStringLiteral("cerebras")).n, 2);

    // A model without a price costs nothing.
    qputenv("CUEMILL_CB_MODEL", "unpriced");
    const double before = ledger.llmUSD;
    EXPECT_EQ(tryOnce().result().kind, Kind::ok);
    EXPECT_EQ(ledger.llmUSD, before);
}

TEST_F(LLMClient, RepliesAreReadAsAWhole) {
    // Null content falls back to the reasoning beside the message, while an empty string is taken
    // as the answer, so the reasoning is not used.
    EXPECT_EQ(LLM::decodeReply(R"({"choices":[{"message":{"content":null},"reasoning":"thinking"}]})").text,
              QStringLiteral("thinking"));
    EXPECT_EQ(LLM::decodeReply(R"({"choices":[{"message":{"content":""},"reasoning":"thinking"}]})").text,
              QString());
    // A token count of the wrong type voids the whole reply: the text is lost too, though it is
    // well formed, and no tokens are reported.
    const auto badUsage = LLM::decodeReply(
        R"({"choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":"12","completion_tokens":3}})");
    EXPECT_EQ(badUsage.text, QString());
    EXPECT_EQ(badUsage.promptTokens, 0);
    EXPECT_EQ(LLM::decodeReply(R"({"choices":[]})").text, QString());
    EXPECT_EQ(LLM::decodeReply("<html>").text, QString());
    EXPECT_EQ(LLM::decodeReply(R"({"choices":[{"message":{"content":7}}]})").text, QString());

    // Reasoning only still answers; no text at all is logged and retried at once.
    world.chat.scripted = {Answer::reasoningOnly(QStringLiteral("fr")), Answer::text(QStringLiteral("  \n"))};
    EXPECT_EQ(tryOnce().result(), (LLM::TryResult{Kind::ok, QStringLiteral("fr")}));
    // Text of nothing but white space counts as no text.
    EXPECT_EQ(tryOnce(1).result(), (LLM::TryResult{Kind::retry, QStringLiteral("empty response")}));
    EXPECT_EQ(ledger.log, QStringList{QStringLiteral("llm cerebras returned no text (try 2)")});
    // Neither try slept, so an empty answer costs no back-off.
    EXPECT_EQ(clock.monotonic(), 0ms);
}

TEST_F(LLMClient, BackOffAndRetirement) {
    // 429 waits as Retry-After says, at most 60 s.
    world.chat.scripted = {Answer::failing(429, "{\"error\":\"busy\"}", "2")};
    auto rated = tryOnce();
    EXPECT_EQ(finish(rated), (LLM::TryResult{Kind::retry, QStringLiteral("http 429: {\"error\":\"busy\"}")}));
    EXPECT_EQ(clock.monotonic(), 2s);
    // The logged time is that of the call alone; the 2 s pause after it is not in it.
    EXPECT_EQ(ledger.log,
              QStringList{QStringLiteral("llm cerebras failed in 0s: http 429: {\"error\":\"busy\"}")});

    // Other failures wait 1.5 s per try number.
    world.chat.scripted = {Answer::failing(500)};
    auto failed = tryOnce(1);
    EXPECT_EQ(finish(failed).kind, Kind::retry);
    // 2 s from the first failure, then 1.5 s × 2 for attempt 1.
    EXPECT_EQ(clock.monotonic(), 5s);

    // 401 (a quoted key blanked) puts the backend out for the job, once.
    world.chat.scripted = {Answer::failing(401, "bad key " + world.chat.key)};
    // No finish is needed: a retirement does not pause before it returns.
    EXPECT_EQ(tryOnce().result(),
              (LLM::TryResult{Kind::nextBackend, QStringLiteral("http 401: bad key [key]")}));
    EXPECT_EQ(ledger.log.last(),
              QStringLiteral(
                  "llm: cerebras is out for this job (http 401 \u2014 not retryable) \u2014 no more calls"));
    for (const auto& line : ledger.log)
        EXPECT_FALSE(line.contains(QString::fromUtf8(world.chat.key)));
    try {
        LLM::liveBackends(ledger);
        ADD_FAILURE();
    } catch (const LLM::Err& e) {
        EXPECT_EQ(e.description(),
                  QStringLiteral("all LLM backends failed; last: every backend is out for this job"));
    }
    try {
        runTask(LLM::request(QStringLiteral("x"), 10, 0.2, 3, &ledger, CancelToken(), &clock));
        ADD_FAILURE();
    } catch (const LLM::Err& e) {
        EXPECT_EQ(e.errorCase(), LLM::Err::Case::allFailed);
    }
}

TEST_F(LLMClient, TheNinetySecondRaceAndSlowCalls) {
    world.chat.scripted = {Answer::hang()};
    auto hung = tryOnce(1);
    // The request has to reach the fake before the clock moves, so that the 90 s run on a call
    // under way.
    ASSERT_TRUE(test::spinUntil([&] { return world.chat.asks.size() == 1; }));
    clock.inner.advance(89s);
    // Gives a deadline that fired too early the chance to end the task before the check.
    QCoreApplication::processEvents();
    EXPECT_FALSE(hung.done());
    // The deadline is a time-out, which finish leaves alone, so the test steps over it by hand.
    clock.inner.advance(1s);
    EXPECT_EQ(finish(hung), (LLM::TryResult{Kind::retry, QStringLiteral("llm cerebras exceeded 90s")}));
    EXPECT_EQ(clock.monotonic(), 93s); // the deadline, then 2 × 1.5 s
    EXPECT_EQ(ledger.log,
              QStringList{QStringLiteral("llm cerebras failed in 90s: llm cerebras exceeded 90s")});
    EXPECT_EQ(ledger.strikes.value(QStringLiteral("cerebras")), 1);

    // A slow answer is used, and strikes again: the second strike benches.
    world.chat.scripted = {Answer::slow(25s, QStringLiteral("late"))};
    auto slow = tryOnce();
    EXPECT_EQ(finish(slow), (LLM::TryResult{Kind::ok, QStringLiteral("late")}));
    EXPECT_EQ(ledger.log.last(), QStringLiteral("llm: benched cerebras for this job (25.0s per call)"));
    // Benched, it is still used when nothing better is left.
    EXPECT_EQ(LLM::liveBackends(ledger).size(), 1);
}

TEST(Ledger, StrikesRetirementAndSummary) {
    Ledger ledger;
    ledger.strike(QStringLiteral("cerebras"), QStringLiteral("slow"));
    // The first strike is silent; the second benches and logs its own reason, and the third adds
    // nothing.
    EXPECT_TRUE(ledger.log.isEmpty());
    ledger.strike(QStringLiteral("cerebras"), QStringLiteral("slower"));
    ledger.strike(QStringLiteral("cerebras"), QStringLiteral("slowest"));
    EXPECT_EQ(ledger.log, QStringList{QStringLiteral("llm: benched cerebras for this job (slower)")});
    ledger.retire(QStringLiteral("cerebras"), QStringLiteral("http 402"));
    ledger.retire(QStringLiteral("cerebras"), QStringLiteral("http 402"));
    // One line for the benching and one for the retirement: retiring the same backend again logs
    // nothing.
    EXPECT_EQ(ledger.log.size(), 2);
    // An empty list is not all out, which keeps having no backend apart from having lost every
    // one.
    EXPECT_FALSE(ledger.allOut({}));
    EXPECT_TRUE(ledger.allOut({QStringLiteral("cerebras")}));

    EXPECT_EQ(Ledger().backendSummary(), QStringLiteral("no llm"));
    const LLM::Backend b{QStringLiteral("cerebras"), QStringLiteral("m"), {}, {}};
    LLM::book(&ledger, b, {}, 2.34);
    // Seconds are kept to a tenth: 2.34 is booked as 2.3, and 2.31 more makes 4.6, so the
    // summary's mean over two calls is 2.3.
    EXPECT_EQ(ledger.backends.value(QStringLiteral("cerebras")).seconds, 2.3);
    LLM::book(&ledger, b, {}, 2.31);
    EXPECT_EQ(ledger.backends.value(QStringLiteral("cerebras")).seconds, 4.6);
    EXPECT_EQ(ledger.backendSummary(), QStringLiteral("cerebras 2x2.3s"));
}

TEST(LLMRetry, Delays) {
    struct Case {
        int status;
        std::optional<double> retryAfter;
        int attempt;
        // No value means the status is not retried at all.
        std::optional<double> wait;
    };
    // 401, 402 and 403 are final even with a Retry-After. A 429 takes the header's seconds up to
    // 60, a negative number unchanged; without one it waits 5 s doubled per attempt, so 5, then 20
    // at attempt 2, and 160 cut to 60 at attempt 5. Other statuses ignore the header and wait 1.5
    // s × (attempt + 1): 4.5 s for the 503.
    const Case cases[] = {
        {401, std::nullopt, 0, std::nullopt}, {402, 5.0, 1, std::nullopt},
        {403, std::nullopt, 2, std::nullopt}, {429, 120.0, 0, 60.0},
        {429, std::nullopt, 0, 5.0},          {429, std::nullopt, 2, 20.0},
        {429, std::nullopt, 5, 60.0},         {429, -3.0, 0, -3.0},
        {500, std::nullopt, 0, 1.5},          {503, 9.0, 2, 4.5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LLM::retryDelay(c.status, c.retryAfter, c.attempt), c.wait) << c.status;
}

TEST_F(LLMClient, RetryAfterAsADateCountsAsNone) {
    world.chat.scripted = {Answer::failing(429, "{}", "Wed, 21 Oct 2026 07:28:00 GMT")};
    auto dated = tryOnce(1);
    EXPECT_EQ(finish(dated).kind, Kind::retry);
    // The doubling wait for a 429 without seconds: 5 s × 2 at attempt 1.
    EXPECT_EQ(clock.monotonic(), 10s);
}

TEST_F(LLMClient, TheKeyGoesToItsOwnHostOnly) {
    test::FakeHttpServer elsewhere(&clock);
    elsewhere.on("POST", QStringLiteral("/v1/chat/completions"))
        .reply(test::FakeHttpServer::Reply::json(R"({"choices":[{"message":{"content":"moved"}}]})"));
    // Gives the first server a host name of its own, so that the redirect leads to another host.
    world.chat.server().aliasHost(QStringLiteral("chat.example"));
    SpeechServices services = SpeechServices::current();
    services.chatCompletions = QStringLiteral("http://chat.example/v1/chat/completions");
    SpeechServices::set(services);
    // A 307 keeps the method and body, so the second server is asked by POST as well.
    world.chat.server()
        .on("POST", QStringLiteral("/v1/chat/completions"))
        .reply(test::FakeHttpServer::Reply::redirect(
            elsewhere.url(QStringLiteral("/v1/chat/completions")).toString().toUtf8(), 307));
    EXPECT_EQ(tryOnce().result(), (LLM::TryResult{Kind::ok, QStringLiteral("moved")}));
    EXPECT_EQ(world.chat.server().lastRequest().header("Authorization"), "Bearer " + world.chat.key);
    // The redirect is followed and its answer used, but the key is dropped on the way.
    EXPECT_TRUE(elsewhere.lastRequest().header("Authorization").isEmpty());
}

TEST_F(LLMClient, ThroughTheRelay) {
    world.relayed();
    world.chat.scripted = {Answer::text(QStringLiteral("relayed"))};
    EXPECT_EQ(tryOnce().result(), (LLM::TryResult{Kind::ok, QStringLiteral("relayed")}));
    EXPECT_TRUE(world.relay.server().lastRequest().header("Authorization").isEmpty());
    EXPECT_EQ(world.relay.server().lastRequest().path, QStringLiteral("/subs/llm"));
    // A relay failure is an ordinary one: linear back-off, never retirement.
    world.relay.chat = nullptr;
    auto down = tryOnce();
    // The 502 comes back as a retry after a pause, which is why finish has to drive the clock
    // here.
    EXPECT_EQ(finish(down), (LLM::TryResult{Kind::retry, QStringLiteral("relay 502: no upstream")}));
    EXPECT_TRUE(ledger.dead.isEmpty());
}
