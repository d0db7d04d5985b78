/*
 * Runs one subtitle job at a time for a library title and publishes its progress and result as
 * observable fields. start() copies the title and settings into a Job, records the job as pending
 * and launches the runTask() coroutine. That coroutine takes a RunPass through its stages and
 * queues each line, then the outcome, back to this object's event loop. There finish() publishes
 * the outcome, and writeSRT() saves the file and updates the library, but only for an "ok" outcome
 * whose title is still present with the same release. The pending record stays in the settings
 * until finish() removes it, so resumePending() can start an interrupted job again from the
 * beginning.
 */
#include "subtitles/run/SubtitleRun.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <mutex>

#include "core/AppConfig.h"
#include "core/DataFolder.h"
#include "core/ImdbIds.h"
#include "core/JsonEncode.h"
#include "core/LibraryStore.h"
#include "core/LogFile.h"
#include "core/SettingsDefaults.h"
#include "engine/EngineSupervisor.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Observable.h"
#include "resolve/RDClient.h"
#include "subtitles/run/RunPass.h"
#include "subtitles/sources/LanguageCodes.h"
#include "subtitles/sources/Relay.h"

namespace qm {

namespace {

// Every one is set from the window's thread and written Soon: a settings file's write waits on the disk,
// which held the window for tens of ms, hundreds on a busy disk. What is set reads back at once.
namespace Keys {
const QString merged = QStringLiteral("subs.merged");
const QString lang1 = QStringLiteral("subs.lang1");
const QString lang2 = QStringLiteral("subs.lang2");
const QString recents = QStringLiteral("subs.recents");
const QString pending = QStringLiteral("subs.pending");
// The legacy keys are only read: their values count when subs.lang1 or subs.lang2 has none, and
// nothing here writes them.
const QString legacyLang1 = QStringLiteral("subtitleLang1");
const QString legacyLang2 = QStringLiteral("subtitleLang2");
} // namespace Keys

constexpr int kMaxRecents = 5;
// Handed to the reimport request that writeSRT() makes right after it asks for a Plex sync.
constexpr double kReimportDelaySeconds = 4.0;

// Guards the holder below. It is not recursive, so the holder must not be called while it is
// locked.
std::mutex awakeMutex;
// Returns a reference to the one shared holder, so a caller must keep awakeMutex locked for as
// long as it reads or writes through it.
SubtitleRun::AwakeHolder& awakeHolder() {
    static SubtitleRun::AwakeHolder holder;
    return holder;
}

// Keeps a slash in a title's name from turning into a folder in the paths built from it:
// "a/Film.mkv" gives "Film.mkv".
QString lastPathComponent(const QString& name) {
    return QFileInfo(name).fileName();
}

} // namespace

// What a job needs, copied at the start so that later changes to the settings or the library don't
// reach it. The coroutine and the queued finish() share it as const. The engine is a QPointer
// because it may be destroyed while the job runs, and then it reads as null.
struct SubtitleRun::Job {
    LibraryTitle title; // as it was at the start
    Run::Request request;
    QString rdKey;
    QString cache;
    QString tag; // the first language of the file, fixed at the start
    QPointer<EngineSupervisor> engine;
    Clock* clock = nullptr;
};

void SubtitleRun::setAwakeHolder(AwakeHolder holder) {
    std::lock_guard lock(awakeMutex);
    awakeHolder() = std::move(holder);
}

// Created on first use and not deleted, so the destructor, with its cancel, does not run for this
// instance at exit.
SubtitleRun& SubtitleRun::shared() {
    static SubtitleRun* const run = new SubtitleRun();
    return *run;
}

SubtitleRun::SubtitleRun(QObject* parent) : SubtitleRun(Setup(), parent) {}

// Whatever the setup leaves empty falls back to the application's own settings, data folder, clock
// and log file. The start time is a placeholder in year 1 until reset() sets a real one.
SubtitleRun::SubtitleRun(Setup setup, QObject* parent)
    : QObject(parent), settings_(setup.settings ? std::move(setup.settings) : settingsDefaults()),
      dataFolder_(setup.dataFolder.isEmpty() ? appSupportFolder() : std::move(setup.dataFolder)),
      clock_(setup.clock ? setup.clock : &Clock::shared()),
      logFile_(setup.logFile ? setup.logFile : &LogFile::shared()),
      startedAt_(QDate(1, 1, 1), QTime(0, 0), Qt::UTC) {
    // Subtitle files, run logs, downloaded candidates and cached transcripts are written atomically; what
    // a kill left of a save goes before any job writes there again.
    for (const char* folder : {"subs", "subtitle-cache"})
        removeLeftoverTemporariesIn(QDir(dataFolder_).filePath(QLatin1String(folder)));
    const DefaultsStore& d = *settings_;
    merged_ = d.boolValue(Keys::merged).value_or(true);
    // A stored value is taken as it stands; a legacy or default one is made two-letter.
    lang1_ = d.stringValue(Keys::lang1).value_or(
        twoLetter(d.stringValue(Keys::legacyLang1).value_or(QStringLiteral("eng"))));
    // The second language follows the same order: the stored value, then the legacy one, then
    // "vie", with only the last two going through twoLetter().
    lang2_ = d.stringValue(Keys::lang2).value_or(
        twoLetter(d.stringValue(Keys::legacyLang2).value_or(QStringLiteral("vie"))));
    const QJsonValue stored = d.jsonValue(Keys::recents);
    if (stored.isArray()) {
        QStringList codes;
        // The stored list is taken whole or not at all: a single entry that isn't a string leaves
        // the recents empty.
        bool strings = true;
        for (const QJsonValue& v : stored.toArray()) {
            strings = strings && v.isString();
            codes.append(v.toString());
        }
        if (strings) recents_ = codes;
    }
    // Compiled at the first match on the window's thread, the patterns held it for tens of ms as the first
    // job started: they are compiled now, on the thread pool.
    static std::once_flag compiled;
    // The flag is static, so further instances don't compile again. Dropping the returned QFuture
    // neither waits for the work nor cancels it.
    std::call_once(compiled, [] { (void)QtConcurrent::run(&SubtitleRun::compilePatterns); });
}

// Cancelling only asks the coroutine to end; it may still be running after this. It holds a
// QPointer to this object, which is null from then on, so what it posts later is dropped.
SubtitleRun::~SubtitleRun() {
    task_.cancel();
}

// Two-letter codes are only lowercased, without a look at the table. A longer code the table
// doesn't know comes back lowercased at its own length, so callers can't count on two letters.
QString SubtitleRun::twoLetter(const QString& code) {
    const QString lower = code.toLower();
    if (lower.size() == 2) return lower;
    return ASR::twoLetterCodes().value(lower, lower);
}

// A job already running keeps the value it was started with, because start() copied it into the
// request. The same holds for both languages.
void SubtitleRun::setMerged(bool value) {
    assignAndNotify(this, merged_, value, &SubtitleRun::mergedChanged);
    settings_->setBool(Keys::merged, value, DefaultsStore::Write::Soon);
}

void SubtitleRun::setLang1(const QString& value) {
    assignAndNotify(this, lang1_, value, &SubtitleRun::lang1Changed);
    settings_->setString(Keys::lang1, value, DefaultsStore::Write::Soon);
}

void SubtitleRun::setLang2(const QString& value) {
    assignAndNotify(this, lang2_, value, &SubtitleRun::lang2Changed);
    settings_->setString(Keys::lang2, value, DefaultsStore::Write::Soon);
}

// Puts the new codes first and drops repeats, keeping the earliest place of each. With "vi", "en"
// added to "en", "fr", "de", "es", "it", the joined list is "vi", "en", "fr", "de", "es", "it",
// and the cut to five drops "it".
void SubtitleRun::noteRecents(const QStringList& codes) {
    QStringList list;
    for (const QString& code : codes + recents_)
        if (!list.contains(code)) list.append(code);
    list = list.mid(0, kMaxRecents);
    setRecents(list);
    settings_->setJson(Keys::recents, QJsonArray::fromStringList(list), DefaultsStore::Write::Soon);
}

// ---- the pending job

QJsonObject SubtitleRun::Pending::toJson() const {
    // The keys must match those fromJson() requires, or a saved job can't be read back.
    return QJsonObject{{QStringLiteral("title"), title},
                       {QStringLiteral("merged"), merged},
                       {QStringLiteral("lang1"), lang1},
                       {QStringLiteral("lang2"), lang2},
                       {QStringLiteral("retry"), retry}};
}

// All five fields are required, and a record that lacks one counts as no record. Requiring a
// further field here would therefore discard the records already saved.
std::optional<SubtitleRun::Pending> SubtitleRun::Pending::fromJson(const QByteArray& bytes) {
    try {
        const QJsonObject o = json::parseObject(bytes);
        return Pending{json::requireString(o, QStringLiteral("title")), json::requireBool(o, QStringLiteral("merged")),
                       json::requireString(o, QStringLiteral("lang1")), json::requireString(o, QStringLiteral("lang2")),
                       json::requireBool(o, QStringLiteral("retry"))};
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

// Takes the languages and the merged flag from the live settings, so it has to run before anything
// can change them for this job. start() calls it right after its running check.
void SubtitleRun::savePending(const QString& title, bool retry) {
    const Pending pending{title, merged_, lang1_, lang2_, retry};
    QByteArray data;
    try {
        data = encodeJsonCompact(pending.toJson());
    } catch (const JsonEncodeError&) {
        return; // the job runs without a record
    }
    settings_->setBytes(Keys::pending, data, DefaultsStore::Write::Soon);
}

std::optional<SubtitleRun::Pending> SubtitleRun::loadPending() const {
    const std::optional<QByteArray> data = settings_->bytesValue(Keys::pending);
    if (!data) return std::nullopt;
    return Pending::fromJson(*data);
}

void SubtitleRun::removePending() {
    settings_->remove(Keys::pending, DefaultsStore::Write::Soon);
}

// ---- start, stop, resume

QString SubtitleRun::cleanTitle(const QString& name) {
    // The tag is matched together with the blanks before it, so none are left where it stood. The
    // year pattern is anchored to the end of the text.
    static const QRegularExpression tag(QStringLiteral("\\s*\\{imdb-[^}]*\\}"));
    static const QRegularExpression year(QStringLiteral("\\s*\\([12]\\d{3}\\)\\s*$"));
    QString text = lastPathComponent(name);
    // The extension goes first, then the tag, then the year, because the year is only found once
    // it stands last. "Some Film (1999) {imdb-tt0000001}.mkv" loses ".mkv", then "
    // {imdb-tt0000001}", then " (1999)", which leaves "Some Film". A dot in first place is not
    // taken as the start of an extension.
    if (const qsizetype dot = text.lastIndexOf(u'.'); dot > 0) text.truncate(dot);
    const QRegularExpressionMatch t = tag.match(text);
    if (t.hasMatch()) text.remove(t.capturedStart(), t.capturedLength());
    const QRegularExpressionMatch y = year.match(text);
    if (y.hasMatch()) text.remove(y.capturedStart(), y.capturedLength());
    return Run::trimmedBlanks(text);
}

// Looks anywhere in the name, so the tag and the extension may still follow the year. It returns
// the first match without its parentheses, "1999" for "(1999)", and nullopt when there is none.
std::optional<QString> SubtitleRun::titleYear(const QString& name) {
    static const QRegularExpression year(QStringLiteral("\\(([12]\\d{3})\\)"));
    const QRegularExpressionMatch m = year.match(name);
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1);
}

// Clears what the previous job left in the fields. The settings, the recents and the awake token
// are not touched here.
void SubtitleRun::reset(const QString& name, const QString& id) {
    setTitleName(name);
    setTitleId(id);
    setLines({});
    setResult(QString());
    setOutcome(QString());
    setFacts({});
    setOutput(std::nullopt);
    setPercent(0);
    setStageIndex(0);
    setWinnerRelease(QString());
    setTimingWhy(QString());
    setTimingSettled(false);
    setCoverage(1.0);
    setCueCount(0);
    setEndedAt(std::nullopt);
    setPhase(QStringLiteral("Starting\u2026"));
    setStartedAt(clock_->now());
    // Set after the fields above, so whoever reacts to runningChanged already reads the new job's
    // values and not the last one's.
    setRunning(true);
    setStopping(false);
}

void SubtitleRun::start(const LibraryTitle& title, EngineSupervisor& engine, const AppConfig& config, bool retry) {
    // running_ stays true from reset() until finish(), also while a stop is under way, so a start
    // in that time is ignored and not queued.
    if (running_) return;
    // The shared cache (when one is configured) serves and learns from this job.
    Relay::setInUse(true);
    // A file in a single language uses lang2, so lang1 is noted only for a merged one. Either way
    // lang2 ends up at the head of the recents.
    noteRecents(merged_ ? QStringList{lang2_, lang1_} : QStringList{lang2_});
    savePending(title.name, retry);

    auto job = std::make_shared<Job>();
    job->title = title;
    Run::Request& request = job->request;
    // The library keeps addresses without the Real-Debrid key; the key of the moment goes back in.
    request.url = title.withKey(config.addressKey()).url;
    // Read by hand: compiling the tag's pattern at a run's first job held the window for tens of ms.
    request.imdb = imdbId(title.name).value_or(QString());
    request.kind = QStringLiteral("movie");
    request.lang1 = lang1_;
    request.lang2 = lang2_;
    // An absent or empty Real-Debrid file name falls back to the library's name, so the release is
    // not left blank when the title has a name.
    request.release = title.rdFilename && !title.rdFilename->isEmpty() ? *title.rdFilename : title.name;
    request.title = cleanTitle(title.name);
    request.year = titleYear(title.name);
    request.retry = retry;
    request.merged = merged_;

    // The window gets the cleaned title, while the id is the full library name, which is also what
    // finish() and resumePending() match titles by.
    reset(*request.title, title.name);
    job->cache = QDir(dataFolder_).filePath(QStringLiteral("subtitle-cache"));
    QDir().mkpath(job->cache);
    // With lang1 "en" and lang2 "vi", a merged file is tagged "en" and a single-language one "vi".
    // The tag becomes part of the file's name in writeSRT().
    job->tag = merged_ ? lang1_ : lang2_;
    job->rdKey = config.rdKey();
    job->engine = &engine;
    job->clock = clock_;

    AwakeHolder holder;
    {
        // The holder is copied under the lock and called after it is released, so a holder that
        // itself calls setAwakeHolder() doesn't deadlock.
        std::lock_guard lock(awakeMutex);
        holder = awakeHolder();
    }
    // The token is held in awake_ for the whole job and let go in finish(). Without a holder the
    // job runs with no token.
    setAwake(holder ? holder(QStringLiteral("Adding subtitles")) : nullptr);

    QPointer<SubtitleRun> self(this);
    std::shared_ptr<const Job> held = job;
    // This lambda only calls the coroutine and is not one itself. runTask() takes its arguments by
    // value, so they live in its own frame; a coroutine lambda would read its captures from a
    // closure that may be gone after the first suspension.
    task_ = TaskHandle::start([self, held](CancelToken token) { return runTask(self, held, std::move(token)); });
    Q_EMIT taskChanged();
}

// Only asks for the end: running_ stays true until the outcome arrives in finish(). A second call,
// or one with no job running, does nothing.
void SubtitleRun::stop() {
    if (!running_ || stopping_) return;
    setStopping(true);
    setPhase(QStringLiteral("Stopping\u2026"));
    task_.cancel();
}

void SubtitleRun::resumePending(const LibraryStore& library, EngineSupervisor& engine, const AppConfig& config) {
    if (running_) return;
    const std::optional<Pending> pending = loadPending();
    if (!pending) return;
    const QList<LibraryTitle>& titles = library.titles();
    const auto title = std::find_if(titles.cbegin(), titles.cend(),
                                    [&](const LibraryTitle& t) { return t.name == pending->title; });
    // The title has left the library, so the record could not be resumed at a later launch either.
    if (title == titles.cend()) {
        removePending();
        return;
    }
    // start() reads the languages and the merged flag from the fields, so the recorded values must
    // be in place before it is called. They also replace the stored settings.
    setMerged(pending->merged);
    setLang1(pending->lang1);
    setLang2(pending->lang2);
    log(QStringLiteral("[subtitles] resuming ") + pending->title + QStringLiteral(" from the last launch"));
    start(*title, engine, config, pending->retry);
}

// ---- the job's task

QCoro::Task<std::optional<QString>> SubtitleRun::refreshStreamURL(std::optional<QString> rdLink, QString rdKey,
                                                                   Clock* clock, CancelToken token) {
    // With no link or no key there is nothing to ask Real-Debrid for, and nullopt makes runTask()
    // keep the address already in the request.
    if (!rdLink || rdLink->isEmpty() || rdKey.isEmpty()) co_return std::nullopt;
    const RDClient client(rdKey, clock);
    const QString link = *rdLink;
    try {
        const RDClient::Unrestricted fresh = co_await client.unrestrict(link, token);
        if (fresh.url.isEmpty()) co_return std::nullopt;
        co_return fresh.url;
    } catch (const Cancelled&) {
        // Caught ahead of the catch-all below, which would otherwise pass a stop off as a failed
        // refresh.
        throw;
    } catch (...) {
        co_return std::nullopt; // the stored link is used
    }
}

// A stage that returns an outcome ends the job there, and the later, dearer stages are skipped.
// The pass is taken by reference, which holds because it lives in the frame of runTask(), which
// awaits this call.
QCoro::Task<Run::Outcome> SubtitleRun::runPass(RunPass& pass) {
    std::optional<Run::Outcome> ended = co_await pass.probe();
    if (ended) co_return *ended;
    // Gives no outcome of its own; whether the job can already end is decided by localLookup(),
    // which has to come after it.
    co_await pass.sharedLookup();
    ended = co_await pass.localLookup();
    if (ended) co_return *ended;
    // The flag only picks the reported line here; the stages that follow are the same for both.
    if (pass.req.retry)
        pass.step(QStringLiteral("retry \u2014 ignoring any remembered verdict, paying again"));
    else
        pass.step(QStringLiteral("cache miss \u2014 this title pays for everyone after it"));
    ended = co_await pass.gather();
    if (ended) co_return *ended;
    ended = co_await pass.fetchCandidates();
    if (ended) co_return *ended;
    pass.planInitialSpots();
    // Rounds go on until the batch is empty or a round returns false, and finish() then makes the
    // outcome in both cases. With nothing planned the loop is skipped.
    while (!pass.batch.isEmpty()) {
        // A stop between two rounds is seen here and skips finish(). One that interrupts an await
        // arrives in runTask() as Cancelled; both end as "stopped".
        if (pass.token.isCancelled()) co_return Run::Outcome::with(QStringLiteral("stopped"), QStringLiteral("stopped"));
        const bool goOn = co_await pass.asrRound();
        if (!goOn) break;
    }
    co_return co_await pass.finish();
}

QCoro::Task<void> SubtitleRun::runTask(QPointer<SubtitleRun> self, std::shared_ptr<const Job> job,
                                       CancelToken token) {
    // Lines and the end reach the model through the event loop, in the order they were made, and only
    // while it exists.
    const auto post = [self](std::function<void(SubtitleRun&)> action) {
        if (!self) return;
        // Queued even when the caller is on the same thread, so an action runs from the event loop
        // and not nested inside the pass. The pointer is checked again at delivery, as the object
        // may have gone in between.
        QMetaObject::invokeMethod(
            self.data(),
            [self, action = std::move(action)] {
                if (self) action(*self);
            },
            Qt::QueuedConnection);
    };

    Run::Request request = job->request;
    std::optional<QString> fresh;
    try {
        fresh = co_await refreshStreamURL(job->title.rdLink, job->rdKey, job->clock, token);
    } catch (const Cancelled&) {
        // The pass's first step sees the stop.
    }
    // Only this coroutine's copy of the request gets the new address; the shared Job is const and
    // keeps the stored one.
    if (fresh) {
        request.url = *fresh;
        post([](SubtitleRun& run) { run.onStep(QStringLiteral("refreshed the stream url through Real-Debrid")); });
    }

    // Shared with the pass, because its log is still read here after the pass has ended.
    auto ledger = std::make_shared<Ledger>();
    RunPass pass(request, job->cache, ledger,
                 [post](const QString& line) { post([line](SubtitleRun& run) { run.onStep(line); }); }, token,
                 job->clock);
    Run::Outcome outcome;
    try {
        outcome = co_await runPass(pass);
    } catch (const Cancelled&) {
        outcome = Run::Outcome::with(QStringLiteral("stopped"), QStringLiteral("stopped"));
    }
    outcome.log = pass.log + ledger->log;
    // Posted last, so it runs after each line queued before it. The captured pointer keeps the Job
    // alive until then.
    post([outcome, job](SubtitleRun& run) { run.finish(outcome, *job); });
}

// ---- the end of a job

QString SubtitleRun::shown(const QString& text) {
    return LogFile::redact(text);
}

void SubtitleRun::finish(const Run::Outcome& passed, const Job& job) {
    // What the job says of its end reaches the window, the run log and the log file redacted.
    Run::Outcome outcome = passed;
    for (QString& line : outcome.log)
        line = shown(line);
    outcome.why = shown(outcome.why);
    // The complete log, pass lines first and ledger lines after, replaces the lines shown while
    // the job ran.
    setLines(outcome.log);
    setRunning(false);
    setAwake(nullptr);
    setEndedAt(clock_->now());
    // Removed whatever the outcome, so a job that was stopped or failed is not resumed at the next
    // launch.
    removePending();
    setPercent(100);
    setWinnerRelease(outcome.winner ? outcome.winner->release : QString());
    setTimingSettled(outcome.timingSettled);
    setTimingWhy(outcome.verdict ? outcome.verdict->timingWhy : QString());
    setCoverage(outcome.coverage);
    // Needs stopping_ as it was during the job, so it has to come before the flag is cleared on
    // the next line.
    setOutcome(classifyOutcome(outcome, stopping_));
    setStopping(false);
    // Writes lines_, so it must follow setLines() above. It comes before the outcome is looked at,
    // so failed and stopped jobs leave a run log too.
    writeRunLog(job.title);

    if (outcome_ != QLatin1String("ok")) {
        setResult(outcome.why.isEmpty() ? outcomeHeadline(outcome_) : outcome.why);
        setPhase(outcomeHeadline(outcome_));
        log(QStringLiteral("[subtitles] ") + titleName_ + QStringLiteral(": ") + outcome_ + QStringLiteral(" \u2014 ") +
            outcome.why);
        return;
    }
    // The title may have left the library, or changed its release, while the job ran.
    std::optional<LibraryTitle> current;
    // If the engine is gone this stays empty, and the job ends as "title-gone" without a look at
    // any library.
    if (job.engine) {
        const QList<LibraryTitle>& titles = job.engine->store().titles();
        const auto found = std::find_if(titles.cbegin(), titles.cend(),
                                        [&](const LibraryTitle& t) { return t.name == job.title.name; });
        if (found != titles.cend()) current = *found;
    }
    // The subtitles were made for the release the job started with. If that was "A.mkv" and the
    // entry now says "B.mkv", nothing is attached and the outcome is "source-changed". Two absent
    // names count as equal.
    if (current && current->rdFilename == job.title.rdFilename) {
        writeSRT(outcome, *current, job);
        return;
    }
    setOutcome(current ? QStringLiteral("source-changed") : QStringLiteral("title-gone"));
    setResult(outcomeHeadline(outcome_));
    setPhase(result_);
    log(QStringLiteral("[subtitles] ") + titleName_ + QStringLiteral(": ") + outcome_ +
        QStringLiteral(" \u2014 nothing attached"));
}

// Creates the folder on each call, so it may be deleted between jobs; mkpath() also succeeds when
// the folder is already there.
QString SubtitleRun::subsFolder() const {
    const QString folder = QDir(dataFolder_).filePath(QStringLiteral("subs"));
    QDir().mkpath(folder);
    return folder;
}

void SubtitleRun::writeSRT(const Run::Outcome& outcome, const LibraryTitle& current, const Job& job) {
    // The video's extension stays in the name: "Film (1999).mkv" with the tag "en" becomes "Film
    // (1999).mkv.en.srt". A later job for the same name and tag replaces that file.
    const QString path =
        QDir(subsFolder()).filePath(lastPathComponent(current.name) + u'.' + job.tag + QStringLiteral(".srt"));
    // The file is written before the library is touched, so after a failure the entry still points
    // to what it had. The "ok" set by finish() is then replaced by "write-failed".
    try {
        writeFileAtomically(path, outcome.srt.toUtf8());
    } catch (const FileError& error) {
        const QString description = QString::fromUtf8(error.what());
        setOutcome(QStringLiteral("write-failed"));
        setResult(description);
        setPhase(outcomeHeadline(outcome_));
        log(QStringLiteral("[subtitles] write failed: ") + description);
        return;
    }
    // Built on the entry as it is now and not on the job's copy, so changes made to it during the
    // job are kept.
    LibraryTitle copy = current;
    copy.subtitlePath = path;
    copy.subtitleLang = twoLetter(job.tag);
    // The languages of the file just written, whatever the settings say by now.
    copy.subtitleLang2 = job.request.merged ? std::optional<QString>(twoLetter(job.request.lang2)) : std::nullopt;
    copy.subtitleState = outcome.timingSettled ? SubtitleState::Synced : SubtitleState::Auto;
    // The pointer is not checked again: finish() gets here only after finding the title through
    // the same engine, in the same call.
    EngineSupervisor& engine = *job.engine;
    const LibraryTitle stored = engine.store().upsert(copy);
    engine.requestPlexSync();
    if (stored.subtitlePath) engine.requestSubtitleReimport(stored, kReimportDelaySeconds);
    setOutput(path);
    // The label comes from the job's request, so it names the languages in the file even if the
    // settings have changed since.
    setPhase(languageLabelOf(job.request.merged, job.request.lang1, job.request.lang2));
    setResult(phase_);
    log(QStringLiteral("[subtitles] ") + titleName_ + QStringLiteral(": ") + result_ + QStringLiteral(" \u2192 ") + path);
}

// One log is kept per title, and the next job for it replaces the file.
void SubtitleRun::writeRunLog(const LibraryTitle& title) {
    const QString path =
        QDir(subsFolder()).filePath(lastPathComponent(title.name) + QStringLiteral(".subtitles.log"));
    try {
        writeFileAtomically(path, lines_.join(u'\n').toUtf8());
    } catch (const FileError&) {
        // The run log is for reading later; the job's result does not depend on it.
    }
}

void SubtitleRun::log(const QString& line) const {
    logFile_->log(line);
}

// ---- fields

void SubtitleRun::setTitleName(const QString& v) { assignAndNotify(this, titleName_, v, &SubtitleRun::titleNameChanged); }
void SubtitleRun::setTitleId(const QString& v) { assignAndNotify(this, titleId_, v, &SubtitleRun::titleIdChanged); }
void SubtitleRun::setRunning(bool v) { assignAndNotify(this, running_, v, &SubtitleRun::runningChanged); }
void SubtitleRun::setStopping(bool v) { assignAndNotify(this, stopping_, v, &SubtitleRun::stoppingChanged); }
void SubtitleRun::setPercent(int v) { assignAndNotify(this, percent_, v, &SubtitleRun::percentChanged); }
void SubtitleRun::setPhase(const QString& v) { assignAndNotify(this, phase_, v, &SubtitleRun::phaseChanged); }
void SubtitleRun::setLines(const QStringList& v) { assignAndNotify(this, lines_, v, &SubtitleRun::linesChanged); }
void SubtitleRun::setResult(const QString& v) { assignAndNotify(this, result_, v, &SubtitleRun::resultChanged); }
void SubtitleRun::setOutcome(const QString& v) { assignAndNotify(this, outcome_, v, &SubtitleRun::outcomeChanged); }
void SubtitleRun::setStageIndex(int v) { assignAndNotify(this, stageIndex_, v, &SubtitleRun::stageIndexChanged); }
void SubtitleRun::setFacts(const QMap<int, QString>& v) { assignAndNotify(this, facts_, v, &SubtitleRun::factsChanged); }
void SubtitleRun::setStartedAt(const QDateTime& v) { assignAndNotify(this, startedAt_, v, &SubtitleRun::startedAtChanged); }
void SubtitleRun::setEndedAt(const std::optional<QDateTime>& v) { assignAndNotify(this, endedAt_, v, &SubtitleRun::endedAtChanged); }
void SubtitleRun::setOutput(const std::optional<QString>& v) { assignAndNotify(this, output_, v, &SubtitleRun::outputChanged); }
void SubtitleRun::setWinnerRelease(const QString& v) { assignAndNotify(this, winnerRelease_, v, &SubtitleRun::winnerReleaseChanged); }
void SubtitleRun::setTimingSettled(bool v) { assignAndNotify(this, timingSettled_, v, &SubtitleRun::timingSettledChanged); }
void SubtitleRun::setTimingWhy(const QString& v) { assignAndNotify(this, timingWhy_, v, &SubtitleRun::timingWhyChanged); }
void SubtitleRun::setCoverage(double v) { assignAndNotify(this, coverage_, v, &SubtitleRun::coverageChanged); }
void SubtitleRun::setCueCount(int v) { assignAndNotify(this, cueCount_, v, &SubtitleRun::cueCountChanged); }
// Changes only the field; noteRecents() writes the list to the settings itself.
void SubtitleRun::setRecents(const QStringList& v) { assignAndNotify(this, recents_, v, &SubtitleRun::recentsChanged); }

// Signals only when holding begins or ends: null to a token emits true, a token to null emits
// false, and one token replaced by another emits nothing. The old state is read first because the
// move overwrites it.
void SubtitleRun::setAwake(std::shared_ptr<void> token) {
    const bool was = awake_ != nullptr;
    awake_ = std::move(token);
    if (was != (awake_ != nullptr)) Q_EMIT awakeChanged(awake_ != nullptr);
}

} // namespace qm
