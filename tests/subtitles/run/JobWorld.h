#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

#include "FeatureFilm.h"
#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "core/LogFile.h"
#include "engine/EngineSupervisor.h"
#include "platform/Clock.h"
#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"
#include "subtitles/judge/SpeechWorld.h"
#include "subtitles/run/SubtitleRun.h"
#include "subtitles/sources/Providers.h"
#include "support/ClockDriver.h"
#include "support/CountingSyncLoop.h"
#include "support/FakeOpenSubtitles.h"
#include "support/FakeStremioAddon.h"
#include "support/FakeVideoHost.h"
#include "support/Printers.h"
#include "support/RunTask.h"

namespace qm::test {

// Every outside service of a subtitle job on 127.0.0.1, on one virtual clock: the film on a media host
// (HEAD and ranges), OpenSubtitles, the subtitles addon and Cinemeta (one addon fake), the relay, and the
// speech-to-text and chat fakes (through the relay, as the job switches the relay on). The listener hears
// the film's real lines in each uploaded window; the model names the audio language, writes a bible,
// translates by marking each word, and pairs segments with cues of the same text. One job model over a
// library that holds the film.
class JobWorld : public ::testing::Test {
  public: // the cases of a table reach into the world they set up
    using Answer = FakeChatCompletions::Answer;
    static constexpr const char* kImdb = "tt4200042";

    static void SetUpTestSuite() {
        // A minute of film tells whether films can be made here at all.
        if (!featureFilm(1).ok()) GTEST_SKIP_("the test film cannot be made here");
    }

    // The world around a film of this many minutes.
    explicit JobWorld(double minutes = 30) {
        speech.relay.openSubtitles = &os;
        AppConfig::SubtitleServices services;
        services.openSubtitlesApi = os.apiBase();
        services.subtitlesAddon = addon.base().toString();
        services.cinemeta = addon.base().toString();
        services.relay = speech.relay.origin();
        AppConfig::setSubtitleServices(services);
        qputenv("OPENSUBTITLES_KEY", os.key.toUtf8());
        // The request meter is the process's: the slots it holds were reckoned on an earlier test's clock,
        // and over many jobs in one program they would grow into a wait no pause covers.
        Providers::Meter::shared().reset();

        useFilm(minutes);
        speech.stt.hears = [this](const FakeSpeechToText::Heard& h) { return heardIn(film(), h.audio, h.format); };
        speech.chat.respond = [this](const FakeChatCompletions::Ask& ask) { return model(ask); };
        addon.setSubtitles(QStringLiteral("movie"), QString::fromLatin1(kImdb), QJsonArray());

        config = std::make_unique<AppConfig>(settings, secrets);
        library.upsert(title());
        EngineSetup setup;
        setup.clock = &clock;
        setup.dataFolder = dir.filePath(QStringLiteral("engine"));
        setup.defaults = settings;
        setup.logFile = &logFile;
        setup.makePlexSync = [this](AppConfig&, LibraryStore&, PlexSyncLoop::Callbacks, Clock&) {
            return std::make_unique<CountingSyncLoop>(&plexPasses);
        };
        engine = std::make_unique<EngineSupervisor>(*config, library, setup);
        run = makeRun();
    }
    ~JobWorld() override {
        endTheJob();
        run.reset();
        engine.reset();
        DefaultsStore::waitForWrites(); // the job's settings are written Soon: they land before the folder goes
        qunsetenv("OPENSUBTITLES_KEY");
    }

    const SyntheticFilm& film() const { return *shown; }
    // The film the host serves and the listener hears, of this many minutes (with this music, its lines at
    // this pace).
    void useFilm(double minutes, Music music = {}) { useFilm(minutes, std::vector<Music>{music}); }
    void useFilm(double minutes, const std::vector<Music>& stretches, Pace pace = {}) {
        shown = &featureFilm(minutes, stretches, pace);
        FakeVideoHost::Video& video = host.add(QStringLiteral("/film.mkv"), shown->bytes.size());
        // The film's own bytes, not a copy: the host answers pieces of many MiB.
        video.content = [this](qint64 offset, qint64 length) {
            const QByteArray& bytes = film().bytes;
            offset = std::clamp<qint64>(offset, 0, bytes.size());
            return QByteArray::fromRawData(bytes.constData() + offset, std::min(length, bytes.size() - offset));
        };
    }

    std::unique_ptr<SubtitleRun> makeRun() {
        SubtitleRun::Setup setup;
        setup.settings = settings;
        setup.dataFolder = dir.path();
        setup.clock = &jobClock;
        setup.logFile = &logFile;
        auto made = std::make_unique<SubtitleRun>(setup);
        QObject::connect(made.get(), &SubtitleRun::phaseChanged, made.get(),
                         [this](const QString& phase) { phases.append(phase); });
        QObject::connect(made.get(), &SubtitleRun::linesChanged, made.get(), [this](const QStringList& lines) {
            if (!lateAt.isEmpty() && !lines.isEmpty() && lines.last().contains(lateAt)) {
                lateAt.clear();
                jobClock.skew += Millis(1'201'000);
            }
        });
        return made;
    }

    LibraryTitle title() const {
        LibraryTitle t;
        t.name = QStringLiteral("Feature Film (2001) {imdb-tt4200042}.mkv");
        t.url = host.url(QStringLiteral("/film.mkv")).toString();
        t.rdFilename = QStringLiteral("Feature.Film.2001.1080p.WEB.mkv");
        return t;
    }

    // An OpenSubtitles file of the film (its lines timed by `offsetMs` and `scale`) under the film's id.
    void offer(qint64 fileId, const QString& release, const QString& language, qint64 downloads, qint64 offsetMs,
               double scale, const std::function<QString(const QString&)>& text = {}) {
        offerFile(fileId, release, language, downloads, subtitleFile(film(), offsetMs, scale, text));
    }
    // An OpenSubtitles file of this text under the film's id.
    void offerFile(qint64 fileId, const QString& release, const QString& language, qint64 downloads,
                   const QString& srt) {
        offered.append(FakeOpenSubtitles::item(fileId, release, language, downloads));
        os.setImdbResults(QStringLiteral("4200042"), offered);
        os.setFile(fileId, srt.toUtf8());
    }

    // Starts a job on the library's title and waits for its end.
    void runJob(bool retry = false) {
        run->start(library.titles().first(), *engine, *config, retry);
        waitForTheEnd();
    }
    // Real work (ffmpeg, the fakes) runs on the event loop; the services' own pauses (the OpenSubtitles
    // meter, retry waits) are moved to their end as soon as they are taken. Time-outs never fire.
    // The loop sleeps until its next event (or a tick of 50 ms) rather than spin: the tools the job runs
    // get the processors.
    void waitForTheEnd() {
        QDeadlineTimer deadline(std::chrono::minutes(10)); // a hang, not a slow runner
        QTimer tick;
        tick.start(50);
        for (;;) {
            while (run->running() && !pause()) {
                ASSERT_FALSE(deadline.hasExpired()) << "the job neither ended nor paused";
                QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            }
            if (!run->running()) return;
            const auto p = pause();
            clock.inner.advance(p->at + p->duration - clock.inner.monotonic());
        }
    }
    // A job still running as the test ends (its bound ran out, or an assertion left the test) is stopped,
    // and the world stays until it has ended: work of the job that resumed later (a worker's answer, a
    // child's end) would run into the world's freed objects, in a later test.
    void endTheJob() {
        if (!run || run->task().isFinished()) return;
        run->task().cancel();
        if (!spinUntil([this] { return run->task().isFinished(); }, kOutlivedGrace))
            endTheProgramBeside("a job still ran as its test ended, and did not end once stopped");
    }
    std::shared_ptr<RecordingClock::Sleep> pause() const {
        std::shared_ptr<RecordingClock::Sleep> first;
        for (const auto& s : clock.sleeps)
            if (!s->done && !s->timeout && s->duration <= Millis(60'000) &&
                (!first || s->at + s->duration < first->at + first->duration))
                first = s;
        return first;
    }

    QString subsFile(const QString& suffix) const {
        return dir.filePath(QStringLiteral("subs/Feature Film (2001) {imdb-tt4200042}.mkv") + suffix);
    }

    // The written file against the film: every line has its cue, in order (from the film's line
    // `firstLine` on, for a file that lacks the first ones), and how far the latest cue start lies from
    // where its line is spoken.
    struct Timing {
        qsizetype cues = 0;
        double worstS = 0;
    };
    Timing timing(const QString& srt, qsizetype firstLine = 0) const {
        Timing t;
        const QList<EngineCue> cues = parseSRT(srt);
        t.cues = cues.size();
        for (qsizetype i = 0; i < std::min(cues.size(), film().lines.size() - firstLine); ++i)
            t.worstS = std::max(t.worstS,
                                std::abs(double(cues[i].startMs) / 1000 - film().lines[firstLine + i].startS));
        return t;
    }

    bool logged(const QString& text) const {
        return std::any_of(run->lines().cbegin(), run->lines().cend(),
                           [&](const QString& l) { return l.contains(text); });
    }
    int asks(const QString& start) const {
        return int(std::count_if(speech.chat.asks.cbegin(), speech.chat.asks.cend(),
                                 [&](const auto& a) { return a.prompt.startsWith(start); }));
    }

    Answer model(const FakeChatCompletions::Ask& ask) {
        const QString& p = ask.prompt;
        if (p.startsWith(QStringLiteral("Identify the language"))) return Answer::text(audioLanguage);
        if (p.startsWith(QStringLiteral("You are preparing a translation bible")))
            return Answer::text(QStringLiteral("NAMES\nMartha, Peter, Anna: kept as they are."));
        if (p.startsWith(QStringLiteral("Translate these film subtitle lines"))) {
            if (!translateInto) return Answer::failing(402);
            const QString lines = p.mid(p.indexOf(QStringLiteral("LINES\n")) + 6);
            QJsonObject out;
            for (const QString& line : lines.split(u'\n')) {
                const qsizetype colon = line.indexOf(QStringLiteral(": "));
                if (colon > 0) out.insert(line.left(colon), translateInto(line.mid(colon + 2)));
            }
            return Answer::text(QString::fromUtf8(QJsonDocument(out).toJson()));
        }
        ++pairingAsks;
        return pairingModel(ask, cuesSay);
    }
    // The model's Vietnamese: every word marked, so each piece of a sentence spread over its cues reads
    // as the language.
    static QString translated(const QString& text) {
        return text.split(u' ').join(QStringLiteral("\u01A1 ")) + QStringLiteral("\u01A1");
    }

    // The job's clock: the world's, moved on by `skew` as if the job had been at it that much longer than
    // its work took; it waits on the world's clock.
    struct SkewedClock final : Clock {
        explicit SkewedClock(RecordingClock& c) : base(c) {}
        RecordingClock& base;
        Millis skew{0};
        QDateTime now() const override { return base.now().addMSecs(skew.count()); }
        Millis monotonic() const override { return base.monotonic() + skew; }
        QCoro::Task<void> sleep(Millis d, CancelToken token = CancelToken()) override {
            return base.sleep(d, std::move(token));
        }
        QCoro::Task<void> sleepAsTimeout(Millis d, CancelToken token = CancelToken()) override {
            return base.sleepAsTimeout(d, std::move(token));
        }
    };

    const SyntheticFilm* shown = nullptr;
    RecordingClock clock;
    SkewedClock jobClock{clock};
    // Once a line of the job holds this, the job's clock is moved on past the job's deadline (1,200 s).
    QString lateAt;
    SpeechWorld speech{clock};
    FakeOpenSubtitles os{&clock};
    FakeStremioAddon addon{&clock};
    FakeVideoHost host{&clock};
    QTemporaryDir dir;
    std::shared_ptr<DefaultsStore> settings = std::make_shared<DefaultsStore>(dir.filePath(QStringLiteral("settings.json")));
    SecretStore secrets{nullptr, dir.filePath(QStringLiteral("secrets.json"))};
    LogFile logFile{dir.filePath(QStringLiteral("logs"))};
    std::unique_ptr<AppConfig> config;
    LibraryStore library{dir.filePath(QStringLiteral("library.json")), clock};
    int plexPasses = 0;
    std::unique_ptr<EngineSupervisor> engine;
    std::unique_ptr<SubtitleRun> run;
    QStringList phases;
    QJsonArray offered;
    QString audioLanguage = QStringLiteral("en");
    // What the model makes of a line asked to be translated; none: it refuses every such ask.
    std::function<QString(const QString&)> translateInto = translated;
    int pairingAsks = 0;
    // What the cues of a file in another language say for a line of the film, for the model's pairing;
    // none: the files are in the film's words.
    std::function<QString(const QString&)> cuesSay;
};

} // namespace qm::test
