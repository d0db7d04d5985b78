// Candidate subtitle files: searched on both sources, downloaded and gated, ranked again, and the first
// listening spots planned on the biggest cut.
#include "subtitles/run/RunPass.h"

#include <QDir>

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

#include "platform/Tasks.h"
#include "subtitles/judge/Text.h"
#include "subtitles/sources/Relay.h"
#include "subtitles/sources/SubtitleLimits.h"

namespace qm {

namespace {

// Passed to freeRankCount as the base size. The message in fetchCandidates tests for 7, one above
// this, to tell a widened choice, so the two numbers change together.
constexpr qsizetype kFreeRank = 6;
// Limits the task group, not the choice: with ten files chosen, all ten are still added to it.
constexpr int kMaxDownloads = 8;
// More spots than one batch takes: takeBatch removes the first one or two, and the rest stay in
// spots as stock for nextSpots.
constexpr int kFirstSpots = 10;

// Gives an empty string when no URL can be built. The caller fetches it inside its try block, so
// an exception from that fetch becomes a provider note.
QString addonListURL(const QString& kind, const QString& imdb) {
    const auto url = Providers::stremioSubtitlesURL(kind, imdb);
    return url ? url->toString() : QString();
}

// The end of a pass that found nothing it could use while a provider did not answer: that provider may
// have the film's file, so this is no finding. Names each provider's note, then the files the others
// offered that could not be used (at most three).
Run::Outcome providersDown(const QStringList& unanswered, const QStringList& unusable) {
    QString why = QStringLiteral("not every provider answered: ") + unanswered.join(QStringLiteral("; "));
    if (!unusable.isEmpty()) why += Run::unusableFilesLead() + unusable.mid(0, 3).join(QStringLiteral("; "));
    return Run::Outcome::with(QStringLiteral("providers-down"), why);
}

} // namespace

// Asks the two sources in turn and merges their candidates unranked. OpenSubtitles reports trouble
// through its note, the addon by throwing, and both end up in notes, which gather reads as "did
// not answer". A failure of the second source keeps what the first one found.
QCoro::Task<RunPass::Search> RunPass::searchSources(QStringList languages) {
    Search search;
    // Copied before the first co_await, so both sources are asked about the same film whatever
    // happens to the members while this coroutine is suspended.
    const QString id = imdb;
    const QString name = videoName;
    const std::optional<QString> hash = movieHash;
    const Providers::SearchResult os = co_await Providers::searchOpenSubtitles(id, name, languages, hash, token);
    search.candidates = os.candidates;
    if (os.note) search.notes.append(*os.note);
    const QString url = addonListURL(req.kind, id);
    try {
        const QByteArray body = co_await Providers::fetch(url, subtitleLimits::addonList, token);
        const std::optional<QList<Providers::StremioSub>> entries = Providers::decodeStremioSubs(body);
        // A reply that does not decode counts as a provider failure, not as an empty list: the
        // catch below turns it into a note, and the pass cannot then conclude that no subtitles
        // exist.
        if (!entries) throw Providers::Err::notItsReply();
        search.candidates.append(Providers::stremioCandidates(*entries, name, languages));
    } catch (const Cancelled&) {
        // Rethrown ahead of the catch-all, which would otherwise record a cancelled pass as a
        // provider that is down and carry on.
        throw;
    } catch (...) {
        search.notes.append(QStringLiteral("stremio: ") + Run::errorText(std::current_exception()));
    }
    co_return search;
}

// Returns nothing when rows holds candidates and the pass may go on, or the outcome that ends it.
// An empty first search gets one more try under a re-resolved ID, if the request has a title to
// look up.
QCoro::Task<std::optional<Run::Outcome>> RunPass::gather() {
    wantLangs = Funnel::wantedLanguages(guess, req.lang1, req.lang2);
    // Trimmed so that a release name of blanks alone counts as missing and the file name takes its
    // place.
    videoName = req.release.value_or(QString()).trimmed();
    if (videoName.isEmpty()) videoName = fileName;
    step(QStringLiteral("gathering candidates (") + wantLangs.join(QStringLiteral(", ")) + QStringLiteral(") for \"") +
         leftPerceived(videoName, 80) + QStringLiteral("\"\u2026"));
    const Search search = co_await searchSources(wantLangs);
    rows = Providers::ranked(search.candidates);
    // Kept even when rows were found: if fetchCandidates can use none of them, these notes decide
    // between "providers-down" and "none".
    unanswered = search.notes;
    step(QString::number(rows.size()) + QStringLiteral(" candidates from metadata search"));
    for (const QString& down : search.notes)
        step(QStringLiteral("  provider DOWN \u2014 ") + leftPerceived(down, 90));
    if (!rows.isEmpty()) co_return std::nullopt;

    const QString title = req.title.value_or(QString());
    if (!title.isEmpty()) {
        step(QStringLiteral("0 candidates in every language \u2014 suspecting the film ID\u2026"));
        co_await reresolve(title);
        if (!rows.isEmpty()) co_return std::nullopt;
    }
    // Nothing found where a provider did not answer says nothing of the film's subtitles.
    if (!unanswered.isEmpty()) {
        step(QStringLiteral("no candidates, and not every provider answered \u2014 stopping. No audio streamed."));
        co_return providersDown(unanswered, {});
    }
    if (title.isEmpty()) {
        step(QStringLiteral("no candidates \u2014 stopping. No audio streamed."));
        co_return Run::Outcome::with(QStringLiteral("none"), QStringLiteral("no candidates returned by any provider"));
    }
    step(QStringLiteral("TRUE ZERO \u2014 stopping. No audio streamed. Cost: $0.00"));
    co_return Run::Outcome::with(QStringLiteral("none"),
                                 QStringLiteral("no subtitles exist for this film on any provider (after ID re-resolution)"));
}

// Looks the film up by title and, if that gives another ID, moves the pass to it and searches
// again. With no match, or the same ID, it returns with rows still empty, since repeating the same
// search would tell nothing new.
QCoro::Task<void> RunPass::reresolve(QString title) {
    const std::optional<QString> year = req.year;
    const QString kind = req.kind;
    const std::optional<Providers::CinemetaMatch> found = co_await Providers::cinemetaSearch(title, year, kind, token);
    if (!found || found->id == imdb) co_return;
    step(QStringLiteral("re-resolved: ") + found->id + QStringLiteral(" (") + found->name + u' ' + found->year +
         QStringLiteral(") \u2014 retrying"));
    imdb = found->id;
    // The key is built from the ID, so it has to follow the change above. Cached windows are filed
    // under it, and a stale key would file them under the wrong film.
    asset = Funnel::assetKey(req.kind, imdb, size, movieHash);
    const Search search = co_await searchSources(wantLangs);
    rows = Providers::ranked(search.candidates);
    // Added to the first search's notes, not put in their place: a provider silent in either
    // search leaves the result open. One that failed twice with the same note is then named once.
    unanswered.append(search.notes);
    unanswered.removeDuplicates();
    step(QString::number(rows.size()) + QStringLiteral(" candidates after re-resolution"));
}

// Downloads the top rows and fills cands with the files that pass. If none does, the order of the
// checks picks the outcome: a silent provider first, then "none" if every file arrived and was
// rejected, and "download-failed" if at least one never came.
QCoro::Task<std::optional<Run::Outcome>> RunPass::fetchCandidates() {
    const qsizetype n = Providers::freeRankCount(rows, kFreeRank);
    const QList<Providers::Candidate> chosen = rows.mid(0, n);
    QStringList described;
    for (const Providers::Candidate& c : chosen.mid(0, 3))
        described.append(Run::describe(c));
    QString line = QStringLiteral("free rank: ") + described.join(QStringLiteral("; "));
    // With six asked for, a count of 6 adds nothing, while 8 adds "(tied — widened to 8)".
    if (n >= 7) line += QStringLiteral(" (tied \u2014 widened to ") + QString::number(n) + u')';
    step(line);

    TaskGroup<Run::Fetched> downloads(kMaxDownloads, token);
    // Each task gets its own copies of the candidate, folder and duration and no pointer to the
    // pass. The shared lists and the ledger are touched only in the loop below, so the tasks need
    // no locking for them.
    for (const Providers::Candidate& candidate : chosen)
        downloads.add([candidate, folder = cache, durationS = dur](CancelToken t) {
            return fetchOne(candidate, folder, durationS, std::move(t));
        });
    QStringList failures, rejections;
    QList<Run::WorkRef> early;
    cands.clear();
    while (std::optional<Run::Fetched> fetched = co_await downloads.next(token)) {
        if (!fetched->wasCached) ++ledger->osDownloads;
        // judging returns null exactly when why is set, so both branches below can dereference
        // why.
        if (Run::WorkRef work = judging(*fetched)) {
            cands.append(work);
            if (work->endsEarly) early.append(work);
        } else if (fetched->failedToArrive) {
            failures.append(Run::note(fetched->row, *fetched->why));
            neverArrived.append(Run::named(fetched->row));
        } else {
            rejections.append(Run::note(fetched->row, *fetched->why));
        }
    }
    for (const QString& failure : failures)
        step(QStringLiteral("  \u2717 download failed \u2014 ") + failure);
    for (const QString& rejection : rejections)
        step(QStringLiteral("  \u2717 rejected \u2014 ") + rejection);
    for (const Run::WorkRef& work : early)
        sayEndsEarly(*work);
    // The ranks so far were given among all rows, including those now dropped. Ranking again also
    // makes the order of cands independent of the order in which downloads finished.
    rerankCandidates();
    step(QString::number(cands.size()) +
         QStringLiteral(" candidates passed shape gates (coverage, junk, encoding); ") +
         QString::number(rejections.size()) + QStringLiteral(" rejected, ") + QString::number(failures.size()) +
         QStringLiteral(" never arrived"));
    if (!cands.isEmpty()) co_return std::nullopt;
    // The files of the providers that answered, turned away or never come, say nothing of those of one
    // that did not.
    if (!unanswered.isEmpty()) {
        step(QStringLiteral("no usable candidate, and not every provider answered \u2014 stopping. No audio "
                            "streamed."));
        // Failures go first because providersDown quotes only three: with two failures and four
        // rejections, it names both failures and one rejection.
        co_return providersDown(unanswered, failures + rejections);
    }
    if (failures.isEmpty())
        co_return Run::Outcome::with(QStringLiteral("none"), QStringLiteral("all candidates failed shape gates: ") +
                                                                 rejections.mid(0, 3).join(QStringLiteral("; ")));
    // A file that never came may be the film's own, however many others were turned away: a failure, not
    // a finding. The reason names those that never came, then those turned away.
    QString why = QStringLiteral("no subtitle could be downloaded: ") + failures.mid(0, 2).join(QStringLiteral("; "));
    if (!rejections.isEmpty()) why += Run::unusableFilesLead() + rejections.mid(0, 3).join(QStringLiteral("; "));
    co_return Run::Outcome::with(QStringLiteral("download-failed"), why);
}

// Turns every failure except cancellation into a Fetched that carries its reason, so one bad file
// does not stop the others.
QCoro::Task<Run::Fetched> RunPass::fetchOne(Providers::Candidate candidate, QString cacheFolder, double durationS,
                                            CancelToken token) {
    Run::Fetched fetched;
    fetched.row = candidate;
    try {
        const Providers::Download download = co_await Providers::download(candidate, cacheFolder, token);
        // A feature's file is some thousand cues: parsed and gated on the thread pool.
        const QString text = download.text;
        // The text and duration are captured by value, so the worker thread never reads this
        // coroutine's frame.
        QFuture<std::pair<QList<EngineCue>, Providers::Shape>> reading = QtConcurrent::run([text, durationS] {
            QList<EngineCue> cues = parseSRT(text);
            Providers::Shape shape = Providers::shape(cues, durationS);
            return std::pair{std::move(cues), std::move(shape)};
        });
        const auto [cues, shape] = co_await reading;
        fetched.cues = cues;
        // The same text means two things. For a file that ends early it is only a remark, and why
        // stays empty so that judging accepts the file; otherwise a text in why rejects it, and an
        // empty why lets it pass.
        if (shape.endsEarly)
            fetched.endsEarly = shape.why;
        else
            fetched.why = shape.why;
        fetched.wasCached = download.wasCached;
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        fetched.cues.clear();
        fetched.why = Run::errorText(std::current_exception());
        // Nothing was downloaded, and the caller adds to osDownloads for each result not marked as
        // cached, so this keeps a failure out of that count.
        fetched.wasCached = true;
        fetched.failedToArrive = true;
    }
    co_return fetched;
}

// Needs endsEarly to be set, as it is dereferenced unchecked; fetchCandidates passes only files
// that have it.
void RunPass::sayEndsEarly(const Run::Work& work) {
    step(QStringLiteral("  ~ ends early \u2014 ") + Run::note(work.row, *work.endsEarly) +
         QStringLiteral("; judged, and partial only if the film's speech goes on past it"));
}

// The result is shared: cands and the caller's list of early-ending files point to the same Work,
// so a rank changed later shows in both.
Run::WorkRef RunPass::judging(const Run::Fetched& fetched) {
    if (fetched.why) return nullptr;
    auto work = std::make_shared<Run::Work>();
    work->row = fetched.row;
    work->cues = fetched.cues;
    work->endsEarly = fetched.endsEarly;
    return work;
}

void RunPass::rerankCandidates() {
    QList<Providers::Candidate> current;
    for (const Run::WorkRef& work : cands)
        current.append(work->row);
    const QList<Providers::Candidate> ranked = Providers::ranked(current);
    QHash<QString, qint64> rankOf;
    // Where a file ID occurs twice, the first in ranked order wins, and every work with that ID
    // gets the same rank.
    for (const Providers::Candidate& c : ranked)
        if (!rankOf.contains(c.fileId)) rankOf.insert(c.fileId, c.rank);
    for (const Run::WorkRef& work : cands)
        work->row.rank = rankOf.value(work->row.fileId);
    // Ties in rank fall back to the file ID, so equal input gives equal order: (2, b), (1, z), (2,
    // a) becomes z, a, b.
    std::stable_sort(cands.begin(), cands.end(), [](const Run::WorkRef& a, const Run::WorkRef& b) {
        if (a->row.rank != b->row.rank) return a->row.rank < b->row.rank;
        return a->row.fileId < b->row.fileId;
    });
}

// Groups the candidates by cut, scores spots on the first cut's profile and takes the first batch.
// It needs cands in final order. With no cuts, spots and batch both end up empty.
void RunPass::planInitialSpots() {
    QList<Windows::ClusterInput> inputs;
    for (const Run::WorkRef& work : cands)
        inputs.append(Windows::ClusterInput{work->row.fileId, work->cues});
    const QList<Windows::Cut> cuts = Windows::clusterCuts(inputs, dur);
    spots.clear();
    if (!cuts.isEmpty() && !cuts.first().members.isEmpty()) {
        const QString anchorId = cuts.first().members.first().fileId;
        const auto anchor = std::find_if(cands.cbegin(), cands.cend(),
                                         [&](const Run::WorkRef& w) { return w->row.fileId == anchorId; });
        // The first member lends its cues to the scoring. If its ID is not among cands, the spots
        // are still scored, from the profile alone.
        const std::optional<QList<EngineCue>> anchorCues =
            anchor != cands.cend() ? std::optional<QList<EngineCue>>((*anchor)->cues) : std::nullopt;
        spots = Windows::scoreSpots(cuts.first().profile, anchorCues, kFirstSpots, dur);
    }
    QStringList sizes, starts;
    for (const Windows::Cut& cut : cuts)
        sizes.append(QString::number(cut.size));
    for (const Windows::Spot& spot : spots.mid(0, 4))
        starts.append(srtTimestamp(spot.startS * 1000));
    step(QString::number(cuts.size()) + QStringLiteral(" cut cluster(s) sizes=[") + sizes.join(QStringLiteral(", ")) +
         QStringLiteral("]; window spots: ") + starts.join(QStringLiteral(", ")) + QStringLiteral("\u2026"));
    // Comes after the message, because it removes spots from the front of the list the message
    // shows.
    takeBatch();
}

// Moves the next spots from the plan into batch: of ten, one when the relay is in use, leaving
// nine, and otherwise two, leaving eight.
void RunPass::takeBatch() {
    const qsizetype k = Relay::inUse() ? 1 : 2;
    batch = spots.mid(0, k);
    // mid shortens itself at the end of a list, but remove needs a count within range: with k at 2
    // and one spot left, one is removed.
    spots.remove(0, std::min(k, spots.size()));
}

} // namespace qm
