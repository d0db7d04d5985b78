/*
 * Turns a list of stream candidates into what the source picker shows: a pick, a grid of
 * resolutions against size bands, the releases that fit no cell, and other versions. process()
 * runs its steps in a fixed order, since each uses the results of earlier ones: release
 * information first, then the ranking and the pick, then a Choice for each ranked candidate. A
 * Context carries the shared state between them. Grid and versions are both drawn from those
 * choices, divided by version key: the grid shows one key, the versions list the others.
 */
#include "release/StreamPickerProcessor.h"

#include "release/ReleaseParser.h"
#include "release/StreamRanker.h"

namespace qm::StreamPickerProcessor {

namespace {

// Everything one run of process() shares: the inputs, the corrected release information of every
// candidate and, once chosen, the pick and its bit rate.
struct Context {
    // Held by reference, so the inputs must outlive the context.
    const Inputs& in;
    // Keyed by candidate id and filled completely before infoOf() is first called, because
    // infoOf() dereferences the lookup without a check. Ask only for candidates of
    // `in.candidates`.
    QHash<QUuid, ReleaseInfo> infos;
    std::optional<StreamCandidate> pick;
    std::optional<double> pickMbps;

    const ReleaseInfo& infoOf(const StreamCandidate& c) const { return *infos.constFind(c.id); }

    // In an early release a candidate needs a named group that is not among the recording groups.
    // Names are looked up in upper case, so the set has to hold them that way.
    bool eligible(const StreamCandidate& c) const {
        if (!in.earlyRelease) return true;
        const ReleaseInfo& info = infoOf(c);
        return info.group && !in.recordingGroups.contains(info.group->toUpper());
    }

    // Reads `pick` and `pickMbps`, so both must be settled before the first call; otherwise the
    // comparison with the pick is silently left out.
    Choice makeChoice(const StreamCandidate& candidate, std::optional<QString> headlineText) const {
        // Built whole: a default candidate would draw a fresh random id only to be overwritten.
        Choice choice{.candidate = candidate,
                      .info = infoOf(candidate),
                      .headline = std::nullopt,
                      .notes = {},
                      .bytes = 0,
                      .mbps = std::nullopt,
                      .reasons = {},
                      .suspect = false,
                      .known = false,
                      .chosenBefore = false,
                      .slow = false,
                      .copies = 0};
        const ReleaseInfo& info = choice.info;
        choice.notes = notes(candidate, info, in.runtimeMinutes, in.linkMbps);
        choice.bytes = sizeBytes(candidate);
        // Set exactly when the size is known. The dereferences of `mbps` below are guarded by
        // `bytes > 0` for this reason.
        if (choice.bytes > 0) choice.mbps = StreamRanker::mbps(choice.bytes, in.runtimeMinutes);

        // Bit rates are compared only within one resolution, and never for the pick against
        // itself. With a pick at 20 Mbps, 26 and above counts as more detail, 15 and below as
        // less, and anything between gets no note.
        if (pick && candidate.id != pick->id && info.resolution &&
            info.resolution == infoOf(*pick).resolution && choice.bytes > 0 && pickMbps) {
            const double m = *choice.mbps;
            const double p = *pickMbps;
            if (m >= 1.3 * p)
                choice.notes.prepend(QStringLiteral("More detail than the pick"));
            else if (m <= 0.75 * p)
                choice.notes.prepend(QStringLiteral("Less detail, smaller file"));
        }

        choice.reasons = StreamRanker::reasons(candidate, in.runtimeMinutes, in.chosenGroups);
        // Uses the corrected information, as eligible() does, so an eligible candidate is never
        // marked suspect.
        choice.suspect = isSuspect(info, in.earlyRelease, in.recordingGroups);
        if (info.group) {
            const QString group = info.group->toUpper();
            choice.known = StreamRanker::knownGroups().contains(group);
            choice.chosenBefore = in.chosenGroups.value(group, 0) >= 1;
        }
        // True in just those cases where notes() says the stream may pause.
        choice.slow =
            choice.bytes > 0 && candidate.isCached && in.linkMbps && 0.8 * *in.linkMbps < *choice.mbps;
        // Stays zero until collapseCopies() folds other choices into this one.
        choice.copies = 0;
        choice.headline = std::move(headlineText);
        return choice;
    }
};

// Choices of `choices` whose keys are counted, in order of first appearance, with their counts.
QList<std::pair<QString, int>> countKeys(const QList<Choice>& choices) {
    QList<std::pair<QString, int>> counts;
    // Maps each key to its position in `counts`. The list keeps the order of first appearance,
    // which a hash alone would lose and which process() needs to settle ties by rank.
    QHash<QString, qsizetype> index;
    for (const Choice& choice : choices) {
        const QString key = versionKey(choice.info);
        const auto it = index.constFind(key);
        if (it == index.cend()) {
            index.insert(key, counts.size());
            counts.append({key, 1});
        } else {
            ++counts[*it].second;
        }
    }
    return counts;
}

// Estimates the size a typical release of this resolution would have, and returns the band it
// falls in.
std::optional<int> rightBand(const QString& resolution, const QList<Choice>& row,
                             std::optional<int> runtimeMinutes) {
    // The row's most common codec; a tie goes to the codec met first in ranked order.
    QList<std::pair<QString, int>> counts;
    for (const Choice& choice : row) {
        if (!choice.info.codec) continue;
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const auto& entry) { return entry.first == *choice.info.codec; });
        if (it == counts.end())
            counts.append({*choice.info.codec, 1});
        else
            ++it->second;
    }
    // Stays empty when no choice of the row names a codec; the reference rate is then asked for
    // without one.
    std::optional<QString> codec;
    int best = 0;
    for (const auto& [name, count] : counts)
        if (count > best) {
            codec = name;
            best = count;
        }

    // The size estimate takes the runtime as given (no lower bound), unlike bit rates.
    const double minutes = runtimeMinutes ? static_cast<double>(*runtimeMinutes) : 110.0;
    // Megabits per second over the whole runtime, turned into bytes. At a reference rate of 10
    // Mbps, 110 minutes give 8.25 GB, which is band 2.
    const double typicalBytes =
        minutes * 60.0 * StreamRanker::referenceMbps(resolution, codec) * 1'000'000.0 / 8.0;
    // A runtime of zero or less ends here and leaves the row without a right band.
    if (!(typicalBytes > 0)) return std::nullopt;
    return sizeBand(typicalBytes);
}

} // namespace

const QStringList& gridResolutions() {
    // The order here is the order of the rows, and the texts must equal ReleaseInfo::resolution
    // exactly: a release with any other spelling goes to the unplaced list.
    static const QStringList list{QStringLiteral("4K"), QStringLiteral("1080p"), QStringLiteral("720p"),
                                  QStringLiteral("480p")};
    return list;
}

// All three fields are always written, so keys cannot run together: a plain release gives "||", an
// extended one tagged Italian "EXT||ITA".
QString versionKey(const ReleaseInfo& info) {
    return QStringList{info.extended ? QStringLiteral("EXT") : QString(),
                       info.directorsCut ? QStringLiteral("DC") : QString(),
                       foreignAudioTag(info, std::nullopt)}
        .join(QLatin1Char('|'));
}

QHash<QString, QList<Choice>> groupByVersionKey(const QList<Choice>& choices) {
    QHash<QString, QList<Choice>> groups;
    for (const Choice& choice : choices)
        groups[versionKey(choice.info)].append(choice);
    return groups;
}

// The counterpart of Context::eligible(): outside an early release nothing is suspect, and within
// one a missing group is enough.
bool isSuspect(const ReleaseInfo& info, bool earlyRelease, const QSet<QString>& recordingGroups) {
    return earlyRelease && (!info.group || recordingGroups.contains(info.group->toUpper()));
}

// Keeps the first choice of each set of copies, so the input should come in ranked order. `copies`
// counts the choices hidden behind the one shown.
QList<Choice> collapseCopies(const QList<Choice>& choices, const std::optional<QUuid>& pickId) {
    QList<Choice> cell;
    for (const Choice& choice : choices) {
        qsizetype match = -1;
        // Without a group or a size there is nothing to recognise a copy by, so such a choice
        // always gets its own entry.
        if (choice.info.group && choice.bytes > 0) {
            const QString group = choice.info.group->toUpper();
            for (qsizetype i = 0; i < cell.size(); ++i) {
                const Choice& entry = cell[i];
                // The sizes may differ by one percent of the entry already kept: beside an entry
                // of 10 GB, 10.08 GB is a copy and 10.2 GB is not. A cached and an uncached
                // release stay apart, since they start differently.
                if (entry.info.group && entry.info.group->toUpper() == group &&
                    entry.candidate.isCached == choice.candidate.isCached &&
                    std::abs(entry.bytes - choice.bytes) <= entry.bytes * 0.01) {
                    match = i;
                    break;
                }
            }
        }
        if (match < 0) {
            cell.append(choice);
        } else if (pickId && choice.candidate.id == *pickId) {
            // The pick must stay visible in its cell: it stands for the copies it replaces.
            const int copies = cell[match].copies + 1;
            cell[match] = choice;
            cell[match].copies = copies;
        } else {
            ++cell[match].copies;
        }
    }
    return cell;
}

Result process(const Inputs& in) {
    Context ctx{.in = in, .infos = {}, .pick = std::nullopt, .pickMbps = std::nullopt};

    // 1. Release information, with the read resolution filled in and original audio cleared.
    for (const StreamCandidate& c : in.candidates) {
        ReleaseInfo info = releaseInfo(c);
        if (!info.resolution) {
            // The file name has the first say; a read resolution only fills a gap.
            const auto read = in.readResolutions.constFind(c.id);
            if (read != in.readResolutions.cend()) info.resolution = *read;
        }
        // Clears the whole list, not just the one code: ENG and ITA with ENG as the original
        // leaves nothing. versionKey() is not told the original language and relies on this step.
        if (in.originalLanguage && info.languages.contains(*in.originalLanguage)) info.languages.clear();
        ctx.infos.insert(c.id, std::move(info));
    }

    // 2. Ranked list: cached streams first, each part in ranked order.
    const StreamRanker ranker{.preference = in.preference, .chosenGroups = in.chosenGroups};
    QList<StreamCandidate> ranked;
    {
        const QList<StreamCandidate> all = ranker.rank(in.candidates, in.runtimeMinutes, true);
        for (const StreamCandidate& c : all)
            if (c.isCached) ranked.append(c);
        for (const StreamCandidate& c : all)
            if (!c.isCached) ranked.append(c);
    }

    // 3. The foreign-audio tag most cached releases share.
    QList<ReleaseInfo> cachedInfos;
    for (const StreamCandidate& c : in.candidates)
        if (c.isCached) cachedInfos.append(ctx.infoOf(c));
    // Has no value when no cached release counts; every eligible candidate then enters the first
    // pool. An empty string is a real answer and is matched like any other tag.
    const std::optional<QString> dominant = dominantAudioTag(cachedInfos, in.originalLanguage);

    // 4. The pick: the best cached eligible release with the dominant audio, else the best eligible one.
    QList<StreamCandidate> firstPool;
    QList<StreamCandidate> secondPool;
    for (const StreamCandidate& c : in.candidates) {
        if (!ctx.eligible(c)) continue;
        secondPool.append(c);
        if (!dominant || foreignAudioTag(ctx.infoOf(c), in.originalLanguage) == *dominant)
            firstPool.append(c);
    }
    // The second pool is ranked only when the first yields nothing, so a release with other audio
    // is picked only as a last resort.
    for (const QList<StreamCandidate>* pool : {&firstPool, &secondPool}) {
        const QList<StreamCandidate> pickRank = ranker.rank(*pool, in.runtimeMinutes, false);
        if (!pickRank.isEmpty()) {
            ctx.pick = pickRank.first();
            break;
        }
    }

    // 5. The pick's bit rate.
    if (ctx.pick) {
        const double bytes = sizeBytes(*ctx.pick);
        // Has to come before the choices are made, as makeChoice() measures each of them against
        // this rate.
        if (bytes > 0) ctx.pickMbps = StreamRanker::mbps(bytes, in.runtimeMinutes);
    }

    // 6. Every choice, ranked.
    Result result;
    result.earlyRelease = in.earlyRelease;
    for (const StreamCandidate& c : ranked)
        result.all.append(ctx.makeChoice(c, std::nullopt));

    // 7. The pick's own choice.
    std::optional<Choice> pickChoice;
    // Taken from the finished choices, so the pick carries the same notes and marks as its entry
    // in the full list. If it is not there, `pickChoice` stays empty.
    if (ctx.pick) {
        for (const Choice& choice : result.all)
            if (choice.candidate.id == ctx.pick->id) {
                pickChoice = choice;
                break;
            }
    }
    const std::optional<QUuid> pickId =
        pickChoice ? std::optional<QUuid>(pickChoice->candidate.id) : std::nullopt;
    const std::optional<QString> pickKey =
        pickChoice ? std::optional<QString>(versionKey(pickChoice->info)) : std::nullopt;

    // 8. The usual version: the version key most cached, wanted choices share.
    QList<Choice> wanted;
    for (const Choice& choice : result.all)
        if (choice.candidate.isCached && !choice.info.isUnwanted()) wanted.append(choice);
    std::optional<QString> usualKey;
    {
        // The choices are still in ranked order here, so the first key to reach the highest count
        // belongs to the best-ranked version.
        const auto counts = countKeys(wanted);
        int most = 0;
        for (const auto& [key, count] : counts)
            most = std::max(most, count);
        for (const auto& [key, count] : counts) {
            if (count != most) continue;
            if (!usualKey) usualKey = key; // a tie without the pick goes to the best-ranked version
            // If "||" and "EXT||" both count five and the pick is extended, "EXT||" becomes the
            // usual version, which keeps the pick's version in the grid.
            if (pickKey && key == *pickKey) {
                usualKey = key;
                break;
            }
        }
    }

    // 9. Grid pool: wanted releases of the usual version; uncached ones too.
    QList<Choice> gridPool;
    // With no cached, wanted choice there is no usual key, and releases of every version share the
    // grid.
    for (const Choice& choice : result.all)
        if (!choice.info.isUnwanted() && (!usualKey || versionKey(choice.info) == *usualKey))
            gridPool.append(choice);

    // 10. Rows.
    for (const QString& resolution : gridResolutions()) {
        QList<Choice> rowChoices;
        for (const Choice& choice : gridPool)
            if (choice.info.resolution == resolution) rowChoices.append(choice);
        // A resolution without releases gets no row at all, so rows cannot be addressed by their
        // place in gridResolutions().
        if (rowChoices.isEmpty()) continue;

        Row row{.resolution = resolution,
                .cells = {},
                .rightBand = rightBand(resolution, rowChoices, in.runtimeMinutes),
                .usualBand = std::nullopt};
        if (in.favouriteCell && in.favouriteCell->first == resolution)
            row.usualBand = in.favouriteCell->second;
        // Every row gets four cells, empty ones included, so a cell's position is its band. A
        // choice of unknown size equals no band and is left for the unplaced list.
        for (int band = 0; band < 4; ++band) {
            QList<Choice> cell;
            for (const Choice& choice : rowChoices)
                if (sizeBand(choice.bytes) == band) cell.append(choice);
            row.cells.append(collapseCopies(cell, pickId));
        }
        result.rows.append(std::move(row));
    }

    // 11. Unplaced: no size band, or a resolution outside the grid.
    for (const Choice& choice : gridPool)
        if (!sizeBand(choice.bytes) || !choice.info.resolution ||
            !gridResolutions().contains(*choice.info.resolution))
            result.unplaced.append(choice);

    // The versions are described by how they differ from the pick, so without one the result ends
    // with the grid and the unplaced releases.
    if (!pickChoice) return result;
    result.pick = pickChoice;

    // 13. Versions: the best cached, wanted release of each other version key.
    QSet<QString> seen{usualKey.value_or(*pickKey)};
    // Points into `result.all` and `pickChoice`; neither may change until the loop below is done.
    QList<const Choice*> versionCandidates;
    // A pick outside the usual version goes first, so that it stands for its own key even when
    // another release of that key ranks higher.
    if (!usualKey || *pickKey != *usualKey) versionCandidates.append(&*pickChoice);
    for (const Choice& choice : result.all)
        if (choice.candidate.id != *pickId) versionCandidates.append(&choice);
    for (const Choice* choice : versionCandidates) {
        if (!choice->candidate.isCached || choice->info.isUnwanted()) continue;
        const QString key = versionKey(choice->info);
        if (seen.contains(key)) continue;
        seen.insert(key);
        // Made anew from the candidate to take the headline; the entry in `result.all` stays
        // without one.
        result.versions.append(ctx.makeChoice(choice->candidate, headline(choice->info, pickChoice->info)));
    }
    return result;
}

} // namespace qm::StreamPickerProcessor
