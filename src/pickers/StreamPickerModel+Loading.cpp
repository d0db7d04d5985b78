// The sheet's load: the candidates from the addons, the vetting marks, the nameless sources held back
// and read from their files, and the processor's layout before and after the reading.
#include <QJsonObject>

#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "core/LogFile.h"
#include "core/PickHistory.h"
#include "pickers/StreamPickerModel.h"
#include "platform/DefaultsStore.h"
#include "platform/Files.h"
#include "platform/WebUrl.h"
#include "publish/MediaProbe.h"
#include "release/QualitySettings.h"
#include "release/ReleaseParser.h"
#include "resolve/RDClient.h"
#include "resolvepasses/PassSupport.h"

namespace qm::pickers {

namespace {

using Reading = std::pair<StreamCandidate, std::optional<QString>>;

// The remembered resolutions as stored; anything but an object of texts counts as none.
QHash<QString, QString> readRemembered(const DefaultsStore& defaults) {
    const QJsonValue value = defaults.jsonValue(StreamPickerModel::kRememberedKey);
    QHash<QString, QString> out;
    if (!value.isObject()) return out;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString()) return {};
        out.insert(it.key(), it.value().toString());
    }
    return out;
}

// Adds the labels found to what is stored now and saves it, cut to the limit. A failed save is heard of
// through the store's health report.
void rememberLabels(DefaultsStore& defaults, const QList<Reading>& found) {
    QJsonObject object;
    const QHash<QString, QString> stored = readRemembered(defaults);
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        object.insert(it.key(), it.value());
    // Inserted after the stored labels, so a fresh reading replaces an old one of the same key.
    // Each reading passed in must hold a label, as it is dereferenced unchecked.
    for (const Reading& r : found)
        object.insert(StreamPickerModel::rememberedKey(r.first), *r.second);
    if (object.size() > StreamPickerModel::kRememberedLimit) {
        QJsonObject cut;
        for (auto it = object.begin(); it != object.end() && cut.size() < StreamPickerModel::kRememberedLimit; ++it)
            cut.insert(it.key(), it.value());
        object = cut;
    }
    try {
        defaults.setJson(StreamPickerModel::kRememberedKey, object);
    } catch (const FileError&) {
    }
}

bool isRecordingSource(const std::optional<QString>& source) {
    return source && (*source == QStringLiteral("CAM") || *source == QStringLiteral("TS") ||
                      *source == QStringLiteral("TC") || *source == QStringLiteral("SCR"));
}

} // namespace

// The key under which a label is stored: name "A.mkv" and size "2 GB" give "A.mkv|2 GB", and
// without a size "A.mkv|".
QString StreamPickerModel::rememberedKey(const StreamCandidate& candidate) {
    return candidate.filename + QLatin1Char('|') + candidate.size.value_or(QString());
}

// True for a cached source whose file name yields no resolution and none of the marks tested here,
// such as a cinema recording or an upscale. An uncached source is never nameless, so it is neither
// looked up nor read.
bool StreamPickerModel::isNameless(const StreamCandidate& candidate) {
    if (!candidate.isCached) return false;
    const ReleaseInfo info = ReleaseParser::parse(candidate.filename);
    return !info.resolution && !isRecordingSource(info.source) && !info.upscaled && !info.notTheFilm &&
           !info.stereo3D;
}

QHash<QString, QString> StreamPickerModel::remembered() const {
    return readRemembered(*defaults());
}

// Splits the nameless sources into those with a stored label and those to read. One past
// kReadLimit lands in neither list, so it is not held back and appears in the first layout without
// a read resolution.
StreamPickerModel::Partition StreamPickerModel::partitionNameless(const std::vector<StreamCandidate>& streams) const {
    Partition out;
    const QHash<QString, QString> stored = remembered();
    for (const StreamCandidate& c : streams) {
        if (!isNameless(c)) continue;
        const auto hit = stored.constFind(rememberedKey(c));
        // The scan goes on after the limit is reached, because a later source may still have a
        // stored label.
        if (hit != stored.cend())
            out.known.insert(c.id, hit.value());
        else if (int(out.toRead.size()) < kReadLimit)
            out.toRead.push_back(c);
    }
    return out;
}

// Builds the processor's inputs from scratch and replaces the whole result. A load calls it once
// with the sources to read withheld, and again with nothing withheld when they have been read. It
// does not touch selection_, which stays with the callers.
void StreamPickerModel::applyCandidates(const Resolution& resolution, const QHash<QUuid, QString>& known,
                                        const QSet<QUuid>& withheld) {
    StreamPickerProcessor::Inputs in;
    for (const StreamCandidate& c : resolution.streams)
        if (!withheld.contains(c.id)) in.candidates << c;
    in.preference = streamPreference(*services_.config);
    in.runtimeMinutes = resolution.runtimeMinutes;
    in.linkMbps = services_.linkMbps ? services_.linkMbps() : std::nullopt;
    in.earlyRelease = resolution.earlyRelease;
    in.recordingGroups = resolution.recordingGroups;
    const QHash<QString, qint64> counts = history().groupCounts();
    // The counts are 64-bit and the processor takes int: 3000000000 becomes 2147483647, and a
    // negative count becomes 0.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        in.chosenGroups.insert(it.key(), int(std::clamp<qint64>(it.value(), 0, INT_MAX)));
    if (const auto cell = history().favouriteCell()) in.favouriteCell = std::pair(cell->row, int(cell->band));
    in.readResolutions = known;
    in.originalLanguage = resolution.originalLanguage;
    result_ = StreamPickerProcessor::process(in);
    Q_EMIT changed();
}

// The sheet may be deleted during any await here, so `self` is checked after each one before a
// member is used.
QCoro::Task<void> StreamPickerModel::loadCandidates(CancelToken token) {
    QPointer<StreamPickerModel> self(this);
    const QString id = inputs_.imdbId;
    const std::optional<QUrl> addon = services_.config->streamAddonURL();
    if (!addon) {
        log(QStringLiteral("[picker] %1 no addon url — RD key missing and no override").arg(id));
        sheetError_ = QStringLiteral("Connect RealDebrid in Settings");
        resolving_ = false;
        Q_EMIT changed();
        co_return;
    }
    log(QStringLiteral("[picker] %1 loading candidates").arg(id));
    const bool allowTS = services_.config->allowTS();
    ResolveEnvironment env = services_.resolve;
    // Only this copy of the environment gets the load's token; the one in services_ keeps its own.
    env.token = token;
    const StremioResolver resolver(*addon, allowTS, env);

    std::optional<Resolution> loaded;
    std::optional<QString> error;
    try {
        Resolution r = co_await resolver.resolve(QStringLiteral("detail/movie/") + id);
        if (!self) co_return;
        if (r.streams.empty()) {
            log(QStringLiteral("[picker] %1 %2 listed, 0 playable after filtering").arg(id).arg(r.rawStreamCount));
            using Case = StremioResolver::ResolveError::Case;
            Case why = Case::catalogUnavailable;
            if (r.recordings > 0) {
                why = Case::onlyRecordings;
            } else if (r.fakes >= r.rawStreamCount) {
                bool healthy = false;
                if (services_.catalogHealth) {
                    healthy = co_await services_.catalogHealth(*addon, allowTS);
                } else {
                    healthy = co_await StreamResolver::catalogHealth(*addon, allowTS, env);
                }
                if (!self) co_return;
                // The title is marked failed only if the catalogue answers as healthy; an outage
                // must not count against the film. The message is the same in both cases.
                if (healthy && services_.catalogStore) services_.catalogStore->markFailed(id);
                why = Case::noPlayableStream;
            }
            error = StremioResolver::ResolveError::description(why);
        } else {
            loaded = std::move(r);
        }
    } catch (const Cancelled&) {
        // Passed on as it is, so a cancelled load shows no error on the sheet.
        throw;
    } catch (const StremioResolver::ResolveError& e) {
        error = e.description();
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (!self) co_return;

    // From here exactly one of `error` and `loaded` is set, which is why the else branch below may
    // dereference `loaded` unchecked.
    std::vector<StreamCandidate> toRead;
    QHash<QUuid, QString> known;
    if (error) {
        log(QStringLiteral("[picker] %1 load failed: %2").arg(id, *error));
        sheetError_ = error;
    } else {
        log(QStringLiteral("[picker] %1 %2 candidates of %3 listed")
                .arg(id)
                .arg(loaded->streams.size())
                .arg(loaded->rawStreamCount));
        if (services_.catalogStore) services_.catalogStore->markVetted(id);
        resolution_ = loaded;
        Partition partition = partitionNameless(loaded->streams);
        known = partition.known;
        toRead = std::move(partition.toRead);
        // The first layout leaves out the sources still to be read: of 12 candidates with 2 to
        // read, it gets 10. They join in the second layout.
        QSet<QUuid> withheld;
        for (const StreamCandidate& c : toRead)
            withheld.insert(c.id);
        applyCandidates(*loaded, known, withheld);
        // Set for the first layout only. The second one leaves the selection alone, so a choice
        // made during the reading stands.
        selection_ = result_.pick ? std::optional(result_.pick->id()) : std::nullopt;
    }
    // The load itself is over here; the reading that may follow has its own flag, reading_.
    resolving_ = false;
    Q_EMIT changed();
    if (resolution_ && !toRead.empty())
        co_await readNamelessResolutions(std::move(toRead), *resolution_, std::move(known), token);
}

// The arguments are taken by value, so they live in the coroutine and stay valid when the sheet
// and its resolution_ are gone.
QCoro::Task<void> StreamPickerModel::readNamelessResolutions(std::vector<StreamCandidate> toRead,
                                                             Resolution resolution, QHash<QUuid, QString> known,
                                                             CancelToken token) {
    QPointer<StreamPickerModel> self(this);
    reading_ = true;
    Q_EMIT changed();
    // What the end of the reading needs even once the sheet is gone.
    const std::shared_ptr<DefaultsStore> store = defaults();
    const auto write = [log = services_.log](const QString& line) {
        if (log)
            log(line);
        else
            LogFile::shared().log(line);
    };
    const QString id = inputs_.imdbId;
    const QString key = services_.config->rdKey();
    Clock* clock = services_.resolve.clock;
    // Uses the injected probe if there is one. It captures copies and not `this`, because readings
    // can go on after the sheet has closed.
    const auto probeFn = [custom = services_.probeResolution,
                          clock](QString url, CancelToken t) -> QCoro::Task<std::optional<QString>> {
        if (custom) co_return co_await custom(std::move(url), std::move(t));
        co_return co_await probeResolution(std::move(url), clock, std::move(t));
    };

    // The limit equals the length of the list, so no direct reading waits for another; those
    // through Real-Debrid are held to kCometReadsAtOnce.
    TaskGroup<Reading> direct(std::max<int>(1, int(toRead.size())), token);
    TaskGroup<Reading> comet(kCometReadsAtOnce, token);
    for (const StreamCandidate& candidate : toRead) {
        if (candidate.provider == StreamProviderKind::comet) {
            comet.add([candidate, key, clock, probeFn](CancelToken t) -> QCoro::Task<Reading> {
                std::optional<QString> label = co_await readThroughRealDebrid(candidate, key, clock, probeFn, t);
                co_return Reading(candidate, std::move(label));
            });
        } else {
            direct.add([candidate, probeFn](CancelToken t) -> QCoro::Task<Reading> {
                std::optional<QString> label = co_await probeFn(candidate.url, t);
                co_return Reading(candidate, std::move(label));
            });
        }
    }
    // Every reading is awaited to its end, also after a cancellation: a Real-Debrid one still deletes
    // its torrent then.
    QList<Reading> found;
    for (TaskGroup<Reading>* group : {&direct, &comet}) {
        for (;;) {
            std::optional<Reading> reading;
            try {
                reading = co_await group->next();
            } catch (const std::exception&) {
                continue; // a reading that failed or was cancelled found nothing
            }
            // An empty result means the group has no readings left. A failed one takes the
            // `continue` above instead, so it does not end the draining early.
            if (!reading) break;
            if (reading->second) found << *reading;
        }
    }
    // Comes before the cancellation check, so a sheet that is still there does not keep showing a
    // reading that has ended.
    if (self) {
        self->reading_ = false;
        Q_EMIT self->changed();
    }
    write(QStringLiteral("[picker] %1 read the resolution of %2/%3 nameless sources")
              .arg(id)
              .arg(found.size())
              .arg(toRead.size()));
    // Saved before the cancellation check as well: labels already read are kept for the next load
    // even if the sheet was closed.
    rememberLabels(*store, found);
    if (token.isCancelled() || !self) co_return;
    for (const Reading& r : found)
        if (!known.contains(r.first.id)) known.insert(r.first.id, *r.second);
    // With nothing withheld, the sources held back before now appear whether or not a label was
    // found for them.
    self->applyCandidates(resolution, known, {});
}

// Adds the torrent to Real-Debrid by its info hash, waits for a link, turns that into a direct
// address and probes it, then removes the torrent whatever happened in between. Without an info
// hash, or when already cancelled, it ends before anything is added.
QCoro::Task<std::optional<QString>> StreamPickerModel::readThroughRealDebrid(
    StreamCandidate candidate, QString key, Clock* clock,
    std::function<QCoro::Task<std::optional<QString>>(QString, CancelToken)> probe, CancelToken token) {
    if (!candidate.infoHash || token.isCancelled()) co_return std::nullopt;
    const RDClient rd(key, clock);
    // The add is not cut short: once Real-Debrid has the torrent, only its id lets us remove it again.
    QString torrent;
    try {
        torrent = co_await rd.addMagnet(*candidate.infoHash, CancelToken());
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    std::optional<QString> label;
    bool cancelled = false;
    try {
        // The add ignores a cancellation, so it is noticed here, inside the try, where the torrent
        // is still deleted afterwards.
        token.throwIfCancelled();
        const std::optional<QString> link = co_await rd.waitForLinks(torrent, true, kRealDebridLinkBudget, token);
        if (link) {
            const RDClient::Unrestricted direct = co_await rd.unrestrict(*link, token);
            if (isWebUrl(direct.url)) label = co_await probe(QUrl(direct.url).toString(), token);
        }
    } catch (const Cancelled&) {
        // Only noted for now: the deletion has to come first, and C++ allows no co_await inside a
        // catch handler.
        cancelled = true;
    } catch (const std::exception&) {
    }
    // Shielded from the reading's cancellation, bounded by the client's own request time-out.
    try {
        co_await rd.deleteTorrent(torrent, CancelToken());
    } catch (const std::exception&) {
    }
    // Passed on once the torrent has been dealt with, so the group sees a cancelled reading and
    // not one that found nothing.
    if (cancelled) throw Cancelled();
    co_return label;
}

} // namespace qm::pickers
