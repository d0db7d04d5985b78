/*
 * Holds the picker's state and works out what its view asks for: the sources a cell lists, the
 * list below the grid, how many sources are hidden, and where an arrow key lands. These answers
 * are derived on each call from the stored result, the selection, the show-all flag and the
 * expanded cells, so an operation alters those fields and then emits changed(). start() launches
 * the load once, while present() fills the same fields directly and turns a later start() into a
 * no-op.
 */
#include "pickers/StreamPickerModel.h"

#include <algorithm>
#include <climits>

#include "core/AppConfig.h"
#include "core/LogFile.h"
#include "core/PickHistory.h"
#include "core/SettingsDefaults.h"
#include "engine/EngineSupervisor.h"
#include "pickers/StreamPickerTexts.h"

namespace qm::pickers {

// Config, catalog store and library are borrowed as plain pointers, so they have to outlive the
// model's use of them.
StreamPickerModel::Services StreamPickerModel::Services::program(AppConfig& config, EngineSupervisor& engine,
                                                                 CatalogStore* catalogStore) {
    Services services;
    services.config = &config;
    services.catalogStore = catalogStore;
    services.library = &engine.store();
    // The callbacks can be called after the engine is gone. The QPointer is null by then, so the
    // link speed reads as unknown and the two requests do nothing.
    QPointer<EngineSupervisor> supervisor(&engine);
    services.linkMbps = [supervisor]() -> std::optional<double> {
        return supervisor ? supervisor->linkMbps : std::nullopt;
    };
    services.requestPlexSync = [supervisor] {
        if (supervisor) supervisor->requestPlexSync();
    };
    services.requestSubtitleReimport = [supervisor](const LibraryTitle& title, double after) {
        if (supervisor) supervisor->requestSubtitleReimport(title, after);
    };
    return services;
}

// hover_ takes its clock from the member services_, since the parameter has been moved from by
// then. This relies on services_ being declared before hover_ in the class.
StreamPickerModel::StreamPickerModel(Inputs inputs, Services services, QObject* parent)
    : QObject(parent), inputs_(std::move(inputs)), services_(std::move(services)),
      hover_(services_.resolve.clock, this) {
    Q_ASSERT(services_.config);
}

// The load goes with the sheet; a pick under way does not.
StreamPickerModel::~StreamPickerModel() {
    loadTask_.cancel();
}

void StreamPickerModel::start() {
    // exchange() hands back the old flag, so the second call leaves here.
    if (std::exchange(started_, true)) return;
    QPointer<StreamPickerModel> self(this);
    loadTask_ = TaskHandle::start([self](CancelToken token) -> QCoro::Task<void> {
        if (!self) co_return;
        co_await self->loadCandidates(token);
    });
}

void StreamPickerModel::log(const QString& line) const {
    if (services_.log)
        services_.log(line);
    else
        LogFile::shared().log(line);
}

std::shared_ptr<DefaultsStore> StreamPickerModel::defaults() const {
    return services_.defaults ? services_.defaults : settingsDefaults();
}

PickHistory& StreamPickerModel::history() const {
    return services_.history ? *services_.history : PickHistory::shared();
}

// ---- derived ------------------------------------------------------------------------------------------

std::optional<StreamPickerModel::Choice> StreamPickerModel::choice(const std::optional<QUuid>& id) const {
    if (!id) return std::nullopt;
    // An id left over from an earlier result simply finds nothing, so callers have to handle an
    // empty answer.
    for (const Choice& c : result_.all)
        if (c.id() == *id) return c;
    return std::nullopt;
}

std::optional<QString> StreamPickerModel::runtimeText() const {
    if (!resolution_) return std::nullopt;
    return pickerText::runtimeText(resolution_->runtimeMinutes);
}

QString StreamPickerModel::subtitleText() const {
    if (!resolution_) return QStringLiteral("Choose a source");
    const auto cached = std::count_if(result_.all.cbegin(), result_.all.cend(),
                                      [](const Choice& c) { return c.candidate.isCached; });
    return pickerText::joined({runtimeText().value_or(QString()), pickerText::readyText(int(cached))});
}

StreamPickerModel::Notice StreamPickerModel::notice() const {
    // The early release is tested first, so such a film without a pick gives notOutOnDigital and
    // not downloadsFirst. A missing pick means something only once a resolution is there.
    if (result_.earlyRelease) return result_.pick ? Notice::mostlyRecordings : Notice::notOutOnDigital;
    if (resolution_ && !result_.pick) return Notice::downloadsFirst;
    return Notice::none;
}

void StreamPickerModel::setSelection(std::optional<QUuid> id) {
    if (id == selection_) return;
    selection_ = id;
    Q_EMIT changed();
}

// ---- the grid -----------------------------------------------------------------------------------------

QString StreamPickerModel::cellKey(const Row& row, int band) {
    // Expanded cells are remembered by this text and not by row position: resolution "1080p" with
    // band 2 gives "1080p-2".
    return row.resolution + QLatin1Char('-') + QString::number(band);
}

// The total is taken before the cut, so the view can tell how many were left out: seven visible
// sources with a limit of 4 give total 7 and four listed.
StreamPickerModel::CellChoices StreamPickerModel::cellChoices(const Row& row, int band) const {
    CellChoices out;
    if (band < 0 || band >= row.cells.size()) return out;
    // Uncached sources also show without show-all when there is neither a pick nor an early
    // release. hiddenCount() uses the opposite of that condition, so the two must change together.
    const bool showUncached = showAll_ || (!result_.pick && !result_.earlyRelease);
    QList<Choice> filtered;
    for (const Choice& c : row.cells[band])
        if (showUncached || c.candidate.isCached) filtered << c;
    out.total = int(filtered.size());
    if (!expanded_.contains(cellKey(row, band)) && filtered.size() > inputs_.cellLimit) {
        // The selected source first, whatever its seeders, then the well-shared ones, then the rest in
        // cell order.
        const auto priority = [this](const Choice& c) -> qint64 {
            // The top value keeps the selection from being cut away. Sources under 100 seeders all
            // tie at -1 and keep their cell order. With a limit of 2, seeders 40, 250, 90 and 120
            // leave 250 and 120; if the 40 is selected, it stays along with 250.
            if (selection_ && c.id() == *selection_) return LLONG_MAX;
            if (c.candidate.seeders && *c.candidate.seeders >= 100) return *c.candidate.seeders;
            return -1;
        };
        std::stable_sort(filtered.begin(), filtered.end(),
                         [&](const Choice& a, const Choice& b) { return priority(a) > priority(b); });
        filtered.resize(std::max(0, inputs_.cellLimit));
    }
    // Priority decides only which sources survive the cut; what remains is shown largest first.
    std::stable_sort(filtered.begin(), filtered.end(), [](const Choice& a, const Choice& b) { return a.bytes > b.bytes; });
    out.listed = std::move(filtered);
    return out;
}

// Works on the listed sources alone, so a hidden one can't be reached. Rows that list nothing are
// dropped, and a vertical step passes over them.
bool StreamPickerModel::moveSelection(int dx, int dy) {
    struct Entry {
        int band;
        QUuid id;
    };
    QList<QList<Entry>> lines;
    for (const Row& row : result_.rows) {
        QList<Entry> line;
        for (int band = 0; band < 4; ++band)
            for (const Choice& c : cellChoices(row, band).listed)
                line.append({band, c.id()});
        if (!line.isEmpty()) lines << line;
    }
    qsizetype lineIndex = -1, position = -1;
    for (qsizetype l = 0; l < lines.size() && lineIndex < 0; ++l)
        for (qsizetype p = 0; p < lines[l].size(); ++p)
            if (selection_ && lines[l][p].id == *selection_) {
                lineIndex = l;
                position = p;
                break;
            }
    // With no selection, or one that isn't listed, any arrow key goes to the first listed source,
    // or clears the selection if nothing is listed.
    if (lineIndex < 0) {
        setSelection(lines.isEmpty() ? std::nullopt : std::optional(lines.first().first().id));
        return true;
    }
    if (dx != 0) {
        const qsizetype next = position + dx;
        if (next >= 0 && next < lines[lineIndex].size()) setSelection(lines[lineIndex][next].id);
        return true;
    }
    if (dy != 0) {
        const qsizetype nextLine = lineIndex + dy;
        if (nextLine < 0 || nextLine >= lines.size()) return true;
        const int band = lines[lineIndex][position].band;
        // Picks the nearest band, the first one on a tie: from band 2, a line with bands 0, 1 and
        // 3 gives band 1. Lines are never empty, so best is set after the loop.
        const Entry* best = nullptr;
        for (const Entry& e : lines[nextLine])
            if (!best || std::abs(e.band - band) < std::abs(best->band - band)) best = &e;
        setSelection(best->id);
    }
    return true;
}

void StreamPickerModel::expand(const QString& key) {
    if (expanded_.contains(key)) return;
    expanded_.insert(key);
    Q_EMIT changed();
}

void StreamPickerModel::clickSource(const QUuid& id) {
    // Read before the reset, because clicking the source already selected emits nothing through
    // setSelection() and the vanished message still has to be announced.
    const bool hadError = pickError_.has_value();
    pickError_.reset();
    if (id != selection_) {
        setSelection(id);
    } else if (hadError) {
        Q_EMIT changed();
    }
}

void StreamPickerModel::doubleClickSource(const QUuid& id) {
    clickSource(id);
    confirm(id);
}

// ---- the list around the grid -------------------------------------------------------------------------

namespace {
// A cached source of size 0 doesn't count as ready, so among the unplaced ones it waits for
// show-all.
bool readyWithSize(const StreamPickerProcessor::Choice& c) {
    return c.candidate.isCached && c.bytes > 0;
}
} // namespace

QList<StreamPickerModel::Choice> StreamPickerModel::otherChoices() const {
    QList<Choice> out = result_.versions;
    for (const Choice& c : result_.unplaced)
        if (showAll_ || readyWithSize(c)) out << c;
    return out;
}

int StreamPickerModel::hiddenCount() const {
    // Show-all is left out of the count on purpose of the button: it must still find a number
    // above zero to offer the way back.
    int grid = 0;
    if (result_.pick || result_.earlyRelease)
        for (const Row& row : result_.rows)
            for (const auto& cell : row.cells)
                grid += int(std::count_if(cell.cbegin(), cell.cend(), [](const Choice& c) { return !c.candidate.isCached; }));
    const int list = int(std::count_if(result_.unplaced.cbegin(), result_.unplaced.cend(),
                                       [](const Choice& c) { return !readyWithSize(c); }));
    return grid + list;
}

void StreamPickerModel::toggleShowAll() {
    showAll_ = !showAll_;
    if (!showAll_) {
        // Without show-all, a selection that isn't ready falls back to the pick, or to none. The
        // field is set directly so that changed() goes out once, below.
        if (const auto selected = selectedChoice(); selected && !readyWithSize(*selected))
            selection_ = result_.pick ? std::optional(result_.pick->id()) : std::nullopt;
    }
    Q_EMIT changed();
}

void StreamPickerModel::present(Resolution resolution, Result result, std::optional<QUuid> selection) {
    started_ = true; // nothing left to load
    resolving_ = false;
    resolution_ = std::move(resolution);
    result_ = std::move(result);
    selection_ = selection;
    Q_EMIT changed();
}

// ---- header and footer --------------------------------------------------------------------------------

void StreamPickerModel::setShowInfo(bool show) {
    if (show == showInfo_) return;
    showInfo_ = show;
    Q_EMIT changed();
}

void StreamPickerModel::dismiss() {
    Q_EMIT dismissRequested();
}

} // namespace qm::pickers
