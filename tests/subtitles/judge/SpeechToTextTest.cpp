// Windows of the synthetic film heard through the speech-to-text fake, directly and through the relay,
// and the service's failures.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "SpeechWorld.h"
#include "platform/Http.h"
#include "subtitles/judge/ASR.h"
#include "subtitles/judge/Text.h"
#include "support/RunTask.h"
#include "support/SyntheticFilm.h"

using namespace qm;
using namespace std::chrono_literals;
using qm::test::runTask;
using qm::test::startTask;

namespace {

// Serves the synthetic film over HTTP for ASR::listen to read, while the speech-to-text fake
// answers with canned segments. Those segments do not depend on the audio sent, so a test calls
// hear with the same start and length it then passes to listen. clock is declared before world
// because world is built on a reference to it and must be destroyed first.
class SpeechToText : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so nothing runs against a film
        // that could not be made.
        ASSERT_TRUE(film().ok()) << film().error.toStdString();
        host.on("GET", QStringLiteral("/film.mkv")).file(film().bytes, "video/x-matroska");
    }
    static const test::SyntheticFilm& film() { return test::syntheticFilm(); }
    QString filmUrl() const { return host.url(QStringLiteral("/film.mkv")).toString(); }

    // The fake hears the film's lines in [fromS, fromS + durS), timed from the window's start.
    void hear(double fromS, int durS) {
        // Cleared first, so that a second call replaces the earlier window instead of adding to
        // it.
        world.stt.segments.clear();
        for (const auto& line : film().linesIn(fromS, fromS + durS))
            world.stt.segments.append({line.text, line.startS, line.endS});
    }

    // Runs the task to its end and returns the error's wording. The service's own errors and the
    // relay's are separate types, hence two handlers; any other exception passes through and fails
    // the test. Success returns a marker text, so a comparison with an expected error fails
    // readably.
    QString failure(QCoro::Task<ASR::Transcript> task) {
        try {
            runTask(std::move(task));
        } catch (const ASR::Err& e) {
            return e.text();
        } catch (const Relay::Err& e) {
            return e.description();
        }
        return QStringLiteral("(no failure)");
    }

    SystemClock clock;
    test::SpeechWorld world{clock};
    test::FakeHttpServer host;
};

// The temporary folder pointed at a fresh one for a while, so that what a window leaves behind shows.
class PrivateTemp {
  public:
    // dir_ is declared before previous_ and both are initialised before the body runs, so the
    // fresh folder is created while TMPDIR still has its old value.
    PrivateTemp() : previous_(qgetenv("TMPDIR")) { qputenv("TMPDIR", dir_.path().toLocal8Bit()); }
    ~PrivateTemp() {
        // Unset and empty look the same here, and both end as unset. The variable is put back
        // before dir_ is destroyed and deletes its folder, so TMPDIR is not left naming a folder
        // that is gone.
        if (previous_.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", previous_);
    }
    QStringList leftovers() const { return QDir(dir_.path()).entryList(QDir::Files); }

  private:
    QTemporaryDir dir_;
    QByteArray previous_;
};

} // namespace

TEST_F(SpeechToText, HearsAWindowOfTheFilm) {
    hear(20, 30);
    // Made before listen runs, so that what the call writes to the temporary folder lands in the
    // private one.
    PrivateTemp temp;
    const ASR::Window w =
        runTask(ASR::listen(filmUrl(), 20, 30, QStringLiteral("en"), std::nullopt), test::kToolBound);

    ASSERT_EQ(world.stt.heard.size(), 1);
    const auto& asked = world.stt.heard.first();
    EXPECT_EQ(asked.format, QStringLiteral("mp3"));
    EXPECT_EQ(asked.model, QStringLiteral("microsoft/mai-transcribe-2"));
    EXPECT_EQ(asked.language, QStringLiteral("en"));
    EXPECT_EQ(asked.authorization, "Bearer " + world.stt.key);
    EXPECT_EQ(asked.body.value(QStringLiteral("response_format")).toString(), QStringLiteral("verbose_json"));
    // 32 kbit/s is 4000 bytes a second, about 120000 for 30 s; the bound of 90000 leaves room for
    // the encoder to come in lower.
    EXPECT_GT(asked.audio.size(), 30 * 3000); // 32 kbit/s

    QStringList said;
    for (const auto& s : world.stt.segments)
        said.append(s.text);
    EXPECT_EQ(w.window.text, said.join(u' '));
    EXPECT_EQ(w.window.segments.size(), size_t(world.stt.segments.size()));
    EXPECT_EQ(w.window.startS, 20);
    EXPECT_EQ(w.window.durS, 30);
    EXPECT_EQ(w.window.lang, QStringLiteral("en"));
    // The coarse envelope has one value a second and the fine one ten, so 30 s give 30 and 300.
    EXPECT_EQ(w.window.env.size(), 30u);
    EXPECT_EQ(w.window.envFine.size(), 300u);
    // Segment starts that the service placed near a run of speech now start on it.
    for (const auto& s : w.window.segments) {
        // An exact comparison of doubles on purpose: a snapped start has to be the onset's own
        // value, not merely close to it. Starts in the window's first half second are let off.
        const bool onOnset =
            std::find(w.window.onsets.begin(), w.window.onsets.end(), s.startS) != w.window.onsets.end();
        EXPECT_TRUE(onOnset || s.startS < 0.5) << s.text.toStdString() << " at " << s.startS;
    }
    EXPECT_TRUE(w.onsetSnapMs.has_value());
    EXPECT_EQ(w.chars, perceivedLength(w.window.text));
    EXPECT_EQ(w.segs, qint64(w.window.segments.size()));
    EXPECT_EQ(w.detected, QStringLiteral("en"));
    EXPECT_EQ(w.asrSeconds, 30);
    // Billed by the minute: 30 s is half a minute, so the cost is half the rate, about 0.00083.
    EXPECT_DOUBLE_EQ(w.asrUSD, 30.0 / 60 * 0.0016666666666666668);
    // At 32000 bytes a second, 30 s come to 937.5 KB; the tolerance of 40 KB is worth a little
    // over a second of sound.
    EXPECT_NEAR(w.wavKB, 30 * 32000 / 1024.0, 40);
    EXPECT_EQ(temp.leftovers(), QStringList());

    // The window as its cache file holds it.
    EXPECT_EQ(ASR::Window::fromJson(ASR::toJson(w)), w);
}

TEST_F(SpeechToText, ARefusedMp3IsSentOnceMoreAsWav) {
    hear(0, 12);
    // The fake turns down mp3 uploads from here on and still takes wav, so the second request can
    // succeed.
    world.stt.refusedFormats = {QStringLiteral("mp3")};
    const ASR::Window w =
        runTask(ASR::listen(filmUrl(), 0, 12, std::nullopt, std::nullopt), test::kToolBound);
    // Has to be fatal, because the lines below index the second request.
    ASSERT_EQ(world.stt.heard.size(), 2);
    EXPECT_EQ(world.stt.heard[0].format, QStringLiteral("mp3"));
    EXPECT_EQ(world.stt.heard[1].format, QStringLiteral("wav"));
    // A window asked for without a language sends none, on the repeated upload too.
    EXPECT_FALSE(world.stt.heard[1].language.has_value());
    // A WAV file is a RIFF container and opens with these four bytes, so the audio itself was
    // changed and not just the format's name.
    EXPECT_TRUE(world.stt.heard[1].audio.startsWith("RIFF"));
    EXPECT_FALSE(w.lang.has_value());
    EXPECT_FALSE(w.window.text.isEmpty());
}

// Calls transcribe directly, without listen, so a few placeholder bytes do for audio. The steps
// share one world and run in order: those that need the key come before it is unset.
TEST_F(SpeechToText, FailuresOfTheService) {
    const QByteArray audio("RIFF....WAVE");
    auto once = [&](test::FakeHttpServer::Reply reply) {
        world.stt.heard.clear();
        world.stt.scripted = {reply};
        // The language is given as "auto" so that the check on the request body below can show
        // that it is sent as no language field at all.
        return failure(ASR::transcribe(audio, QStringLiteral("mp3"), QStringLiteral("auto")));
    };
    // The error's text is the status and the reply's body; the Retry-After header does not show in
    // it.
    EXPECT_EQ(
        once(test::FakeHttpServer::Reply::json("{\"error\":\"slow down\"}", 429).header("Retry-After", "3")),
        QStringLiteral("openrouter asr 429: {\"error\":\"slow down\"}"));
    EXPECT_EQ(once(test::FakeHttpServer::Reply::withStatus(500, "upstream")),
              QStringLiteral("openrouter asr 500: upstream"));
    // A 4xx other than 429 is the upload refused; a 429 or 5xx is not.
    EXPECT_FALSE(world.stt.heard.first().body.contains(QStringLiteral("language")));
    try {
        world.stt.scripted = {test::FakeHttpServer::Reply::withStatus(400, "bad audio")};
        runTask(ASR::transcribe(audio, QStringLiteral("mp3"), std::nullopt));
    } catch (...) {
        EXPECT_TRUE(ASR::isClientRejection(std::current_exception()));
    }
    // A limit, a failure, a refused key or want of credit is no verdict on the upload's format.
    for (const int status : {429, 503, 401, 402, 403}) {
        EXPECT_FALSE(ASR::isClientRejection(std::make_exception_ptr(ASR::Err::http(status, {})))) << status;
        // The same statuses are tried on the relay's error type, since a failure can arrive by
        // either route and has to be judged alike.
        EXPECT_FALSE(ASR::isClientRejection(std::make_exception_ptr(Relay::Err(status, {})))) << status;
    }
    // 413 means the upload is too large, which does concern the upload, so it counts as a
    // rejection like the 400 above.
    EXPECT_TRUE(ASR::isClientRejection(std::make_exception_ptr(Relay::Err(413, {}))));
    EXPECT_FALSE(ASR::isClientRejection(std::make_exception_ptr(ASR::Err::noKey())));

    // A service quoting the key it refused never gets it into the error's text.
    world.stt.scripted = {test::FakeHttpServer::Reply::withStatus(401, "bad key " + world.stt.key)};
    EXPECT_EQ(failure(ASR::transcribe(audio, QStringLiteral("mp3"), std::nullopt)),
              QStringLiteral("openrouter asr 401: bad key [key]"));

    // The key is looked up again for each request, so unsetting it takes effect on the next call.
    // SpeechWorld clears the variable at the end, so nothing has to be restored here.
    qunsetenv("OPENROUTER_KEY");
    EXPECT_EQ(failure(ASR::transcribe(audio, QStringLiteral("mp3"), std::nullopt)),
              QStringLiteral("no OPENROUTER_KEY set"));
    // Blanks are no key either, and nothing goes out with them; a key is sent without the blanks around it.
    world.stt.heard.clear();
    qputenv("OPENROUTER_KEY", "  \t ");
    EXPECT_EQ(failure(ASR::transcribe(audio, QStringLiteral("mp3"), std::nullopt)),
              QStringLiteral("no OPENROUTER_KEY set"));
    // heard was emptied just before, so this shows that the call failed before any request was
    // sent.
    EXPECT_TRUE(world.stt.heard.isEmpty());
    qputenv("OPENROUTER_KEY", " " + world.stt.key + "\n");
    runTask(ASR::transcribe(audio, QStringLiteral("mp3"), std::nullopt));
    ASSERT_EQ(world.stt.heard.size(), 1);
    EXPECT_EQ(world.stt.heard.first().authorization, "Bearer " + world.stt.key);
}

TEST_F(SpeechToText, ThroughTheRelay) {
    // The program holds no key in this test, so a transcript can come only by way of the relay.
    qunsetenv("OPENROUTER_KEY");
    world.relayed();
    hear(0, 12);
    world.stt.refusedFormats = {QStringLiteral("mp3")};
    const ASR::Window w =
        runTask(ASR::listen(filmUrl(), 0, 12, QStringLiteral("en"), std::nullopt), test::kToolBound);
    EXPECT_FALSE(w.window.text.isEmpty());
    // The refused mp3 and the wav that follows it both pass through the relay, so the second
    // attempt works there as it does directly.
    ASSERT_EQ(world.relay.server().requestsTo(QStringLiteral("/subs/asr")).size(), 2);
    EXPECT_TRUE(world.relay.server().lastRequest().header("Authorization").isEmpty());
    // The relay reaches the fake through its speechToText pointer, not over HTTP, so a request
    // counted here would mean the program had gone round the relay.
    EXPECT_EQ(world.stt.server().requestCount(), 0);

    // Without a speech-to-text fake behind it the relay answers 502 by itself, and the error names
    // the relay rather than the service.
    world.relay.speechToText = nullptr;
    EXPECT_EQ(failure(ASR::transcribe("x", QStringLiteral("wav"), std::nullopt)),
              QStringLiteral("relay 502: no upstream"));
}

// Uses its own world instead of the fixture because the timeouts need a VirtualClock, which stands
// still until advance is called. Minutes of waiting then cost only the short real pauses in
// spinUntil.
TEST(SpeechToTextBounds, SilenceAndSlownessEndARequestAndALongReplyIsRefused) {
    VirtualClock clock;
    test::SpeechWorld world(clock);
    using Reply = test::FakeHttpServer::Reply;
    // Moves time on in steps, letting the request read what came in each; then checks how it ended.
    auto failsWith = [&](Reply reply, Millis step, Millis before, Millis at, HttpError::Case kind) {
        world.stt.scripted = {reply};
        // The count grows over the calls of failsWith, so the new request is recognised as one
        // more than before.
        const int sent = world.stt.server().requestCount();
        auto request = startTask(ASR::transcribe("audio", QStringLiteral("wav"), std::nullopt));
        // Time may move only once the request has arrived; advancing sooner would not measure the
        // wait for a reply.
        ASSERT_TRUE(test::spinUntil([&] { return world.stt.server().requestCount() == sent + 1; }));
        // What the client has sent and read so far settles before time moves.
        EXPECT_FALSE(test::spinUntil([&] { return request.done(); }, 50ms));
        // Goes up to before in pieces no longer than step. For 100 s and 419 s the clock stops at
        // 100, 200, 300, 400 and 419, and the request must still be open at each.
        for (Millis moved{0}; moved < before;) {
            const Millis next = std::min(step, before - moved);
            clock.advance(next);
            moved += next;
            EXPECT_FALSE(test::spinUntil([&] { return request.done(); }, 50ms))
                << "gave up at " << moved.count();
        }
        // The last stretch, one second in both calls, pins the limit: open at before, ended at at.
        clock.advance(at - before);
        ASSERT_TRUE(test::spinUntil([&] { return request.done(); })) << "still waiting";
        try {
            request.result();
            ADD_FAILURE() << "the request succeeded";
        } catch (const HttpError& e) {
            EXPECT_EQ(int(e.kind()), int(kind));
        }
    };
    // Nothing for 300 s ends it; a reply that keeps coming, a byte every 100 s, ends at the whole
    // deadline of 420 s.
    failsWith(Reply::stall(Reply::Behavior::StallBeforeHeaders), 299s, 299s, 300s,
              HttpError::Case::IdleTimeout);
    // 100 bytes at one per 100 s would take far longer than 420 s, and each byte comes well within
    // the 300 s of allowed silence, so only the whole deadline can end this one.
    failsWith(Reply::json(QByteArray(100, ' ')).trickle(1, 100s), 100s, 419s, 420s,
              HttpError::Case::Deadline);

    // One byte more than 4 MiB, 4194305 in all.
    world.stt.rawReply = QByteArray(4 * 1024 * 1024 + 1, ' ');
    try {
        runTask(ASR::transcribe("audio", QStringLiteral("wav"), std::nullopt));
        ADD_FAILURE() << "the long reply was taken";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Case::TooLarge);
    }
}

TEST(Transcripts, RepliesAreReadLeniently) {
    const auto t = ASR::decodeTranscript(R"({"text":"   ","language":"en","segments":[
        {"text":"Hello","start":1.5,"end":2},{"text":"  there ","end":3},{"text":"   ","start":4},
        {"text":7},"junk",{"start":"x","text":"bad start"}]})");
    // The reply's own text is blank, so the text is joined from the segments that were kept.
    // Dropped are the blank one, the one whose text is a number, the entry that is no object and
    // the one whose start is no number.
    EXPECT_EQ(t.text, QStringLiteral("Hello there"));
    ASSERT_EQ(t.segments.size(), 2u);
    // A missing start is read as 0, whereas a start of the wrong type drops the segment; the text
    // is trimmed.
    EXPECT_EQ(t.segments[1], (EngineWindow::Segment{0, 3, QStringLiteral("there")}));
    EXPECT_EQ(t.language, QStringLiteral("en"));
    for (const char* body : {"not json", "[]", R"({"text":5})", R"({"segments":{}})"}) {
        const auto empty = ASR::decodeTranscript(body);
        EXPECT_TRUE(empty.text.isEmpty() && empty.segments.empty() && !empty.language) << body;
    }
    // Text that is not blank wins over the segments, here "Hi." over "x".
    EXPECT_EQ(ASR::decodeTranscript(R"({"text":" Hi. ","segments":[{"text":"x"}]})").text,
              QStringLiteral("Hi."));

    EXPECT_FALSE(ASR::transcribeRequest("a", QStringLiteral("mp3"), QStringLiteral("auto"))
                     .contains(QStringLiteral("language")));
    EXPECT_EQ(ASR::transcribeRequest("a", QStringLiteral("mp3"), QStringLiteral("ko"))
                  .value(QStringLiteral("language")),
              QStringLiteral("ko"));

    // The dash becomes an underscore, 760.9 is cut down to 760 rather than rounded, and no
    // language is written as auto.
    EXPECT_EQ(ASR::windowCacheKey(QStringLiteral("abc-1"), 760.9, std::nullopt),
              QStringLiteral("win_abc_1_760_auto"));
    const QString key =
        ASR::windowCacheKey(QString(100, u'x') + QStringLiteral("|é"), 5, QStringLiteral("fr"));
    // What follows win_ is 80 characters: 73 x, an underscore for the bar, é, and the five of
    // _5_fr. The cut is made at the front, so the window's start and language stay in the key.
    // Letters outside ASCII are kept.
    EXPECT_EQ(key, QStringLiteral("win_") + QString(73, u'x') + QStringLiteral("_é_5_fr"));
}
