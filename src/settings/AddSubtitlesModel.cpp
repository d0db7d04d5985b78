/*
 * Works out what the add-subtitles sheet shows and does from two inputs, the film's title and the
 * shared subtitle job. state() is computed afresh on each call by matching the job's titleId()
 * against the title's name, and the header, outcome and footer texts follow from it. Language
 * edits take one path: read the shown codes, alter the list, and write it back through
 * setLanguages() into the job. The job's changed signal is passed on as the model's own, which
 * tells a view to read everything again. Once the job is destroyed, job_ reads null and the state
 * is idle.
 */
#include "settings/AddSubtitlesModel.h"

#include <QHash>

#include "subtitles/run/Run.h"
#include "subtitles/run/SubtitleRun.h"

namespace qm::settings {

namespace {
const QString kDot = QStringLiteral(" \u00b7 ");
} // namespace

// The job is held through a QPointer and not owned, so it may be destroyed first. A null clock
// means the shared one, and onClose may be empty, in which case close() does nothing.
AddSubtitlesModel::AddSubtitlesModel(LibraryTitle title, SubtitleJob& job, std::function<void()> onClose,
                                     Clock* clock, QObject* parent)
    : QObject(parent), title_(std::move(title)), job_(&job), onClose_(std::move(onClose)),
      clock_(clock ? clock : &Clock::shared()) {
    connect(&job, &SubtitleJob::changed, this, &AddSubtitlesModel::changed);
}

bool AddSubtitlesModel::runningHere() const {
    return job_ && job_->running() && job_->titleId() == title_.name;
}

// The opposite test on the title: the job is running, but for another film. With one job for all
// films, this sheet can then neither start nor stop anything.
bool AddSubtitlesModel::busyElsewhere() const {
    return job_ && job_->running() && job_->titleId() != title_.name;
}

// A job that ended with an empty outcome does not count as finished, so the sheet goes back to
// idle and can start again. The outcome of another film's job is ignored here too.
bool AddSubtitlesModel::finishedHere() const {
    return job_ && job_->titleId() == title_.name && !job_->running() && !job_->outcome().isEmpty();
}

// A null job fails all three tests and gives idle. Any other state therefore guarantees that job_
// is set, which statusTitle() relies on when it uses the pointer without a check.
AddSubtitlesModel::State AddSubtitlesModel::state() const {
    if (runningHere()) return State::runningHere;
    if (busyElsewhere()) return State::busyElsewhere;
    if (finishedHere()) return job_->failed() ? State::failedHere : State::doneHere;
    return State::idle;
}

// ---- header

QString AddSubtitlesModel::displayTitle() const {
    return SubtitleRun::cleanTitle(title_.name);
}

std::optional<QString> AddSubtitlesModel::year() const {
    return SubtitleRun::titleYear(title_.name);
}

// Whole seconds are kept and fractions dropped, so 59.9 s reads "59s" and 125 s reads "2m 5s".
// There is no hour unit: 3725 s reads "62m 5s".
QString AddSubtitlesModel::elapsedText(const QDateTime& start, const std::optional<QDateTime>& end,
                                       const QDateTime& now) {
    const QDateTime until = end ? *end : now;
    // A clock set back after the start would give a negative time, which is held at 0.
    const qint64 seconds = std::max<qint64>(0, start.msecsTo(until) / 1000);
    if (seconds < 60) return QString::number(seconds) + QStringLiteral("s");
    return QString::number(seconds / 60) + QStringLiteral("m ") + QString::number(seconds % 60) + QStringLiteral("s");
}

QString AddSubtitlesModel::statusTitle(const QDateTime& now) const {
    // A lambda, so that the job's times are read only in the states that show them. The idle state
    // must not touch job_, which may be null there.
    const auto elapsed = [&] { return elapsedText(job_->startedAt(), job_->endedAt(), now); };
    switch (state()) {
    case State::runningHere:
        return QStringLiteral("Making ") + job_->languageLabel() + QStringLiteral(" subtitles") + kDot + elapsed();
    case State::busyElsewhere:
        return QStringLiteral("Busy with \u201c") + job_->titleName() + QStringLiteral("\u201d");
    case State::failedHere:
        return QStringLiteral("Didn\u2019t finish") + kDot + elapsed();
    case State::doneHere:
        return QStringLiteral("Subtitles added") + kDot + elapsed();
    case State::idle:
        break;
    }
    return QStringLiteral("Add subtitles");
}

QString AddSubtitlesModel::closeTitle() const {
    return state() == State::idle ? QStringLiteral("Cancel") : QStringLiteral("Close");
}

void AddSubtitlesModel::close() {
    // Only the sheet goes; a job under way carries on.
    if (onClose_) onClose_();
}

// ---- languages

QStringList AddSubtitlesModel::shownLanguages() const {
    // An empty list stands for "no job", and the language methods below carry it through to
    // setLanguages(), which ignores it.
    if (!job_) return {};
    // A merged job has two lines, lang1 above lang2. A single language is always kept in lang2,
    // whatever lang1 still holds.
    if (job_->merged()) return {job_->lang1(), job_->lang2()};
    return {job_->lang2()};
}

// The write half of each language edit and the mirror of shownLanguages(): one code goes to lang2
// with merging off, two go to lang1 and lang2 with merging on. Codes after the second are ignored.
void AddSubtitlesModel::setLanguages(const QStringList& codes) {
    if (codes.isEmpty() || !job_) return;
    if (codes.size() == 1) {
        job_->setMerged(false);
        job_->setLang2(codes[0]);
        return;
    }
    job_->setMerged(true);
    job_->setLang1(codes[0]);
    job_->setLang2(codes[1]);
}

void AddSubtitlesModel::selectLanguage(const QString& code, int line) {
    QStringList codes = shownLanguages();
    if (line < 0 || line >= codes.size()) return;
    const int other = int(codes.indexOf(code));
    if (other >= 0 && other != line)
        codes.swapItemsAt(other, line); // the two lines never hold the same language
    else
        codes[line] = code;
    setLanguages(codes);
}

void AddSubtitlesModel::swapLines() {
    QStringList codes = shownLanguages();
    std::reverse(codes.begin(), codes.end());
    setLanguages(codes);
}

// Keeps the first line. With fr and en shown, the list becomes fr alone, so setLanguages() turns
// merging off and moves fr from lang1 into lang2.
void AddSubtitlesModel::removeSecondLanguage() {
    const QStringList codes = shownLanguages();
    if (!codes.isEmpty()) setLanguages({codes.first()});
}

// The new code goes below the present one: fr shown plus en makes lang1 fr and lang2 en. An empty
// code, which the menu's own placeholder entry carries, changes nothing.
void AddSubtitlesModel::addSecondLanguage(const QString& code) {
    if (code.isEmpty()) return;
    setLanguages(shownLanguages() << code);
}

// The lookup is exact, so the code must be one of these lower-case two-letter keys. An absent
// result makes previewLines() show the language's English name instead. The table is built once,
// on the first call.
std::optional<QString> AddSubtitlesModel::sampleSentence(const QString& code) {
    static const QHash<QString, QString> samples{
        {QStringLiteral("ar"), QStringLiteral("ستبدو الترجمة بهذا الشكل.")},
        {QStringLiteral("zh"), QStringLiteral("字幕将会是这样显示的。")},
        {QStringLiteral("nl"), QStringLiteral("Zo zullen de ondertitels eruitzien.")},
        {QStringLiteral("en"), QStringLiteral("Subtitles will look like this.")},
        {QStringLiteral("fr"), QStringLiteral("Les sous-titres ressembleront à ceci.")},
        {QStringLiteral("de"), QStringLiteral("So werden die Untertitel aussehen.")},
        {QStringLiteral("hi"), QStringLiteral("उपशीर्षक इस तरह दिखेंगे।")},
        {QStringLiteral("id"), QStringLiteral("Subtitle akan terlihat seperti ini.")},
        {QStringLiteral("it"), QStringLiteral("I sottotitoli appariranno così.")},
        {QStringLiteral("ja"), QStringLiteral("字幕はこのように表示されます。")},
        {QStringLiteral("ko"), QStringLiteral("자막은 이렇게 보입니다.")},
        {QStringLiteral("pl"), QStringLiteral("Tak będą wyglądać napisy.")},
        {QStringLiteral("pt"), QStringLiteral("As legendas ficarão assim.")},
        {QStringLiteral("ru"), QStringLiteral("Субтитры будут выглядеть так.")},
        {QStringLiteral("es"), QStringLiteral("Los subtítulos se verán así.")},
        {QStringLiteral("sv"), QStringLiteral("Undertexterna kommer att se ut så här.")},
        {QStringLiteral("th"), QStringLiteral("คำบรรยายจะมีลักษณะเช่นนี้")},
        {QStringLiteral("tr"), QStringLiteral("Altyazılar böyle görünecek.")},
        {QStringLiteral("vi"), QStringLiteral("Phụ đề sẽ trông như thế này.")},
    };
    const auto found = samples.constFind(code);
    if (found == samples.constEnd()) return std::nullopt;
    return *found;
}

QString AddSubtitlesModel::englishName(const QString& code) {
    return Run::languageName(code.toLower());
}

const QList<AddSubtitlesModel::Language>& AddSubtitlesModel::offeredLanguages() {
    return SubtitleRun::languages();
}

QStringList AddSubtitlesModel::previewLines() const {
    QStringList lines;
    for (const QString& code : shownLanguages())
        lines << sampleSentence(code).value_or(englishName(code));
    return lines;
}

// Recent codes keep the job's order and are left out of the rest, so no offered language is listed
// in both parts. With fr and en recent, the head is French then English. A recent code that is not
// among the offered ones still appears in the head.
AddSubtitlesModel::Menu AddSubtitlesModel::lineMenu() const {
    Menu menu;
    const QStringList recents = job_ ? job_->recents() : QStringList();
    for (const QString& code : recents)
        menu.head.append(Language{code, englishName(code)});
    for (const Language& language : offeredLanguages())
        if (!recents.contains(language.code)) menu.rest.append(language);
    return menu;
}

// Compares with lang2 alone, because that is where the one shown language sits while no second one
// is set.
QList<AddSubtitlesModel::Language> AddSubtitlesModel::secondMenu() const {
    QList<Language> out;
    const QString shown = job_ ? job_->lang2() : QString();
    for (const Language& language : offeredLanguages())
        if (language.code != shown) out.append(language);
    return out;
}

QString AddSubtitlesModel::removeAccessibleName() const {
    const QStringList codes = shownLanguages();
    return QStringLiteral("Remove ") + (codes.size() > 1 ? englishName(codes[1]) : QString());
}

// ---- progress and outcome

QStringList AddSubtitlesModel::stageNames() {
    return {QStringLiteral("Read the film"),          QStringLiteral("Find subtitle files"),
            QStringLiteral("Listen to the film"),     QStringLiteral("Check which file matches"),
            QStringLiteral("Lock the timing"),        QStringLiteral("Translate")};
}

// Splits the stages around the job's stage index. At index 2, stages 0 and 1 are finished, 2 is
// current and 3 to 5 are upcoming; at index 6 all six are finished. Without a job the first stage
// is current.
QList<AddSubtitlesModel::Stage> AddSubtitlesModel::stages() const {
    QList<Stage> out;
    const QStringList names = stageNames();
    const int at = job_ ? job_->stageIndex() : 0;
    const QMap<int, QString> facts = job_ ? job_->facts() : QMap<int, QString>();
    for (int i = 0; i < names.size(); ++i) {
        Stage stage;
        // Index 5 is the last entry of stageNames(), the only one whose wording depends on the
        // job. Reordering the names means changing this number too.
        stage.name = i == 5 && job_ ? QStringLiteral("Translate to ") + englishName(job_->lang2()) : names[i];
        stage.status = i < at ? Stage::Status::finished : i == at ? Stage::Status::current : Stage::Status::upcoming;
        // A fact the job already holds for the current or a later stage stays hidden until that
        // stage is finished.
        if (stage.status == Stage::Status::finished && facts.contains(i)) stage.fact = facts.value(i);
        out.append(stage);
    }
    return out;
}

QString AddSubtitlesModel::busyStageName() const {
    const QStringList names = stageNames();
    // The clamp keeps the index inside the list: 6 becomes 5, "Translate", and a negative one
    // becomes 0.
    const int at = job_ ? std::clamp(job_->stageIndex(), 0, int(names.size()) - 1) : 0;
    return names[at];
}

// Builds the success card only in the doneHere state. In any other state it describes the job's
// own outcome as a failure, so it is meant to be read once the job has ended for this film.
AddSubtitlesModel::Outcome AddSubtitlesModel::outcome() const {
    Outcome out;
    if (!job_) return out;
    if (state() == State::doneHere) {
        out.success = true;
        out.headline = job_->languageLabel() + QStringLiteral(", in Plex now");
        out.lines << (job_->timingSettled()
                          ? QStringLiteral("Timing verified ") + SubtitleRun::timingPhrase(job_->timingWhy()) +
                                QStringLiteral(" across the whole film.")
                          : QStringLiteral("Timing is a good fit but wasn't verified at both ends of the film."));
        // Coverage is a fraction of 1. From 0.999 up it counts as complete; below that the
        // percentage is cut, not rounded, so 0.9985 reads "Only 99% translated" and never 100%.
        const double coverage = job_->coverage();
        out.lines << (coverage >= 0.999 ? QStringLiteral("Play it and the track is already selected.")
                                        : QStringLiteral("Only ") + QString::number(qint64(coverage * 100)) +
                                              QStringLiteral("% translated; the rest shows the original text."));
        if (!job_->winnerRelease().isEmpty()) out.matched = QStringLiteral("Matched ") + job_->winnerRelease();
        return out;
    }
    out.headline = SubtitleRun::outcomeHeadline(job_->outcome());
    out.lines << job_->outcomeDetail();
    out.checklist = job_->checklist();
    // The promise that a retry is shorter is made only when the job supplies a checklist.
    if (!out.checklist.isEmpty())
        out.lines << QStringLiteral(
            "The matching subtitle and its timing are saved, so trying again only redoes the translation.");
    return out;
}

// ---- footer

QString AddSubtitlesModel::footerNote() const {
    switch (state()) {
    case State::runningHere:
        return QStringLiteral("Keeps going if you close this. Progress shows in the title bar.");
    case State::idle:
        return QStringLiteral("Takes a few minutes; carries on if you close this.");
    default:
        return {};
    }
}

// An empty title in the two running states makes the sheet hide the button, leaving only Stop or
// Close to press.
QString AddSubtitlesModel::primaryTitle() const {
    switch (state()) {
    case State::failedHere:
        return QStringLiteral("Try again");
    case State::idle:
        return QStringLiteral("Add subtitles");
    case State::doneHere:
        return QStringLiteral("Done");
    default:
        return {};
    }
}

// Looks at the job as a whole, not at this film, so a run for another film disables the button as
// well. The sheet uses the same answer for Redo.
bool AddSubtitlesModel::primaryEnabled() const {
    return job_ && !job_->running();
}

// The state is read at the moment of the press, so one button serves as start, retry and close. In
// the running states a press does nothing.
void AddSubtitlesModel::primary() {
    switch (state()) {
    case State::failedHere:
        // A failed job's remembered verdict (a no-match among them) would only end the same way again:
        // trying again judges afresh.
        startRun(true);
        break;
    case State::idle:
        startRun(false);
        break;
    case State::doneHere:
        close();
        break;
    default:
        break;
    }
}

QString AddSubtitlesModel::stopTitle() const {
    return job_ && job_->stopping() ? QStringLiteral("Stopping\u2026") : QStringLiteral("Stop");
}

// Stop can be pressed once per run: while the job is stopping, the button stays visible but
// disabled, with its title changed.
bool AddSubtitlesModel::stopEnabled() const {
    return job_ && !job_->stopping();
}

// A retry asks the job to judge the subtitle files again instead of using the saved verdict.
// Without a job nothing starts.
void AddSubtitlesModel::startRun(bool retry) {
    if (job_) job_->start(title_, retry);
}

void AddSubtitlesModel::stopRun() {
    if (job_) job_->stop();
}

} // namespace qm::settings
