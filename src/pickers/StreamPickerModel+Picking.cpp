// A pick: the chosen candidate finalized into a library title, stored, synced and counted, or the
// failure shown with the next best selected when Real-Debrid cannot serve it.
#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "core/LogFile.h"
#include "core/PickHistory.h"
#include "pickers/StreamPickerModel.h"
#include "resolve/LibraryNames.h"

namespace qm::pickers {

// What a pick needs, copied when it starts: the task outlives the sheet, which it reaches only through
// `sheet` while that lives.
struct StreamPickerModel::PickContext {
    QPointer<StreamPickerModel> sheet;
    Services services;
    std::function<void(const LibraryTitle&)> onPick;
    QUrl addon;
    bool allowTS = false;
    Choice chosen;
    std::optional<QUuid> recommended;
    Resolution resolution;

    // Does not go through the sheet, so a pick that outlives it can still write its lines.
    void log(const QString& line) const {
        if (services.log)
            services.log(line);
        else
            LogFile::shared().log(line);
    }
    PickHistory& history() const { return services.history ? *services.history : PickHistory::shared(); }
};

// Does nothing while another pick runs, before a load has succeeded, or when the id matches no
// listed source.
void StreamPickerModel::confirm(const std::optional<QUuid>& id) {
    if (pickingId_ || !resolution_) return;
    const std::optional<Choice> chosen = choice(id);
    if (!chosen) return;
    const std::optional<QUrl> addon = services_.config->streamAddonURL();
    if (!addon) {
        log(QStringLiteral("[picker] pick aborted — no addon url"));
        return;
    }
    // Set before the task starts, so a second confirm right after this one is refused too.
    pickingId_ = chosen->id();
    sheetError_.reset();
    pickError_.reset();
    Q_EMIT changed();
    log(QStringLiteral("[picker] finalizing %1 via %2")
            .arg(chosen->candidate.filename, streamProviderKind::displayName(chosen->candidate.provider)));

    auto context = std::make_shared<PickContext>();
    context->sheet = this;
    context->services = services_;
    context->services.resolve.token = CancelToken(); // not the sheet's: closing it does not stop the pick
    context->onPick = inputs_.onPick;
    context->addon = *addon;
    context->allowTS = services_.config->allowTS();
    context->chosen = *chosen;
    // The recommendation as it stood at this moment: the reading of nameless sources may replace
    // result_ while the pick runs.
    if (result_.pick) context->recommended = result_.pick->id();
    context->resolution = *resolution_;
    // The task holds the context and not `this`, so it has all it needs after the sheet is gone.
    pickTask_ = TaskHandle::start([context](CancelToken) { return runPick(context); });
}

QCoro::Task<void> StreamPickerModel::runPick(std::shared_ptr<PickContext> context) {
    // Points into the context, which this coroutine's own shared pointer keeps alive across the
    // await.
    const StreamCandidate& candidate = context->chosen.candidate;
    const StremioResolver resolver(context->addon, context->allowTS, context->services.resolve);
    std::optional<LibraryTitle> title;
    std::optional<QString> failure;
    bool noPlayableStream = false;
    try {
        LibraryTitle finalized = co_await resolver.finalize(candidate, context->resolution);
        title = std::move(finalized);
    } catch (const Cancelled&) {
        throw;
    } catch (const StremioResolver::ResolveError& e) {
        failure = e.description();
        // Only this kind of failure makes finalizeFailed() mark the source as failed and move the
        // selection.
        noPlayableStream = e.errorCase() == StremioResolver::ResolveError::Case::noPlayableStream;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }

    if (failure) {
        context->log(QStringLiteral("[picker] finalize failed for %1: %2").arg(candidate.filename, *failure));
        if (StreamPickerModel* sheet = context->sheet) sheet->finalizeFailed(context->chosen, *failure, noPlayableStream);
        co_return;
    }

    // Filled in before the upsert, so the stored title has its mirrors too.
    title->mirrorURLs = mirrorURLs(candidate, context->resolution.streams);
    context->log(QStringLiteral("[picker] added %1 (%2 bytes)").arg(title->name).arg(title->size));
    const Services& services = context->services;
    const LibraryTitle stored = services.library ? services.library->upsert(*title) : *title;
    if (services.requestPlexSync) services.requestPlexSync();
    if (stored.subtitlePath && services.requestSubtitleReimport)
        services.requestSubtitleReimport(stored, kSubtitleReimportDelay);
    // Counts the release only if it differs from the recommended one. Without a recommendation the
    // empty optional differs from every id, so the pick counts.
    if (context->recommended != candidate.id) context->history().recordRelease(candidate.filename);
    // The cell needs both a resolution and a size band; unlike the release, it is also recorded
    // for a recommended pick.
    if (context->chosen.info.resolution)
        if (const auto band = StreamPickerProcessor::sizeBand(context->chosen.bytes))
            context->history().recordCell(*context->chosen.info.resolution, *band);
    if (context->onPick) context->onPick(*title);
    // The sheet is looked up again after onPick, which may have closed it.
    if (StreamPickerModel* sheet = context->sheet) sheet->dismiss();
}

void StreamPickerModel::finalizeFailed(const Choice& chosen, const QString& description, bool noPlayableStream) {
    // Lets the next confirm() through, whichever failure this was.
    pickingId_.reset();
    // Any other failure only shows its text: the source stays selected and unmarked, so it can be
    // tried again.
    if (!noPlayableStream) {
        pickError_ = description;
        Q_EMIT changed();
        return;
    }
    // Looked up anew, as the layout may have changed during the pick. A source no longer listed,
    // or one without a group, is called "That source".
    const std::optional<Choice> listed = choice(chosen.id());
    const QString subject =
        listed && listed->info.group ? *listed->info.group : QStringLiteral("That source");
    // Must come before the search, or the source that just failed could be selected again.
    failed_.insert(chosen.id());
    selection_.reset();
    // Takes the first that fits in the order of result_.all: if the first has failed and the
    // second is not cached, the third is tried next.
    for (const Choice& c : result_.all) {
        if (!c.candidate.isCached || c.info.isUnwanted() || c.suspect || failed_.contains(c.id())) continue;
        selection_ = c.id();
        break;
    }
    pickError_ = subject + QStringLiteral(" didn't play: Real-Debrid can't serve it right now. The next best is selected.");
    Q_EMIT changed();
}

} // namespace qm::pickers
