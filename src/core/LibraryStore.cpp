#include "core/LibraryStore.h"

#include "core/ImdbIds.h"
#include "core/QuarantineUnreadable.h"
#include "core/StoreFileLoad.h"
#include "platform/Json.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

namespace qm {

// A save that has been queued but has not taken its snapshot yet. A change made meanwhile replaces the
// snapshot instead of queueing one more full write: bulk changes (a pass adding hundreds of episodes to a
// large library) would otherwise pile up one copy of the whole list per change behind the disk. Every
// change is still followed by a write holding it, in call order.
struct LibraryStore::PendingSave {
    std::mutex mutex;
    std::optional<QList<LibraryTitle>> next;
    std::atomic<int> written{0};
};

// Edits the list and hands it to the writer when `edit` returns true. A queued save that has not taken
// its snapshot yet shares the list, so editing it would copy all of it, and dropping the old snapshot
// would free all of that again: at every change of a large library while the disk is busy. The queued
// save lets go of its snapshot for the edit and takes the edited list back before the lock is released,
// so the writer never finds it without one. Titles only: no signal is sent under the lock.
template <typename Edit> bool LibraryStore::changeAndSave(Edit&& edit) {
    bool changed = false, queue = false;
    {
        std::lock_guard lock(pending_->mutex);
        const bool queued = pending_->next.has_value();
        pending_->next.reset();
        try {
            changed = edit(titles_);
        } catch (...) {
            if (queued) pending_->next = titles_;
            throw;
        }
        if (changed || queued) pending_->next = titles_;
        queue = changed && !queued;
    }
    if (queue) queueWrite();
    return changed;
}

namespace {

// A 64-bit hash of a text, for the store's own tables and searches (names and keys of local titles).
size_t hashText(QStringView text) {
    constexpr std::uint64_t k = 0xff51afd7ed558ccdULL;
    const char* p = reinterpret_cast<const char*>(text.utf16());
    size_t n = size_t(text.size()) * sizeof(char16_t);
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * k;
        h ^= h >> 29;
    }
    if (n > 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ w) * k;
    }
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return size_t(h);
}

bool ranksAtLeastAsHigh(const LibraryTitle& a, const LibraryTitle& b) {
    const bool aStream = !a.url.isEmpty(), bStream = !b.url.isEmpty();
    if (aStream != bStream) return aStream;
    // A missing date counts as the distant past.
    if (!b.resolvedAt) return true;
    if (!a.resolvedAt) return false;
    return *a.resolvedAt >= *b.resolvedAt;
}

// By season, then episode, a missing number counting as 0; equal pairs keep list order.
void sortEpisodes(QList<qsizetype>& episodes, const QList<LibraryTitle>& titles) {
    std::stable_sort(episodes.begin(), episodes.end(), [&titles](qsizetype a, qsizetype b) {
        const LibraryTitle &x = titles[a], &y = titles[b];
        return std::pair(x.season.value_or(0), x.episode.value_or(0)) <
               std::pair(y.season.value_or(0), y.episode.value_or(0));
    });
}

} // namespace

LibraryStore::LibraryStore(QString fileURL, Clock& clock, QObject* parent)
    : LibraryStore(fileURL, clock, load(fileURL, clock), parent) {}

LibraryStore::LibraryStore(QString fileURL, Clock& clock, Loaded loaded, QObject* parent)
    : QObject(parent), fileURL_(std::move(fileURL)), clock_(clock), titles_(std::move(loaded.titles)),
      keys_(std::move(loaded.keys)), titlesByImdb_(std::move(loaded.tables.byImdb)),
      titlesByEpisodeKey_(std::move(loaded.tables.byEpisode)),
      titlesBySeries_(std::move(loaded.tables.bySeries)), pending_(std::make_shared<PendingSave>()) {
    titlesByImdb_.titles_ = titlesByEpisodeKey_.titles_ = titlesBySeries_.titles_ = &titles_;
    if (loaded.repaired) save();
}

QCoro::Task<std::unique_ptr<LibraryStore>> LibraryStore::open(QString fileURL, Clock& clock) {
    Clock* c = &clock;
    // A named future: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    QFuture<Loaded> reading = QtConcurrent::run([fileURL, c] { return load(fileURL, *c); });
    Loaded loaded = co_await reading;
    co_return std::unique_ptr<LibraryStore>(
        new LibraryStore(std::move(fileURL), clock, std::move(loaded), nullptr));
}

LibraryStore::~LibraryStore() = default;

std::optional<QString> LibraryStore::keyOf(const LibraryTitle& title) {
    if (auto key = episodeKey(title.name)) return key;
    return imdbId(title.name);
}

LibraryStore::TableKey::TableKey(QString key) : text(std::move(key)), hash(hashText(text)) {}

LibraryStore::Keys LibraryStore::keysFor(const LibraryTitle& title) {
    Keys keys;
    std::optional<QString> id = imdbId(title.name);
    if (id) {
        if (auto episode = episodeKeyWithId(title.name, *id)) keys.episodeKey.emplace(std::move(*episode));
    }
    if (!keys.episodeKey) {
        if (id) keys.imdbId.emplace(std::move(*id));
    } else {
        keys.show.emplace(title.seriesImdbId ? *title.seriesImdbId : *id); // else the id in the episode key
    }
    keys.nameHash = hashText(title.name);
    return keys;
}

// ---- tables ---------------------------------------------------------------------------------------------

void LibraryStore::touch(Touched& touched, const Keys& keys) const {
    const auto note = [this](auto& before, const TableKey& key, const TitleTable& table) {
        if (before.contains(key)) return; // noted before an earlier edit reached it
        const auto at = table.at_.constFind(key);
        before.insert(key, at == table.at_.cend() ? std::nullopt : std::optional(titles_[*at]));
    };
    if (keys.episodeKey) note(touched.episodes, *keys.episodeKey, titlesByEpisodeKey_);
    if (keys.imdbId) note(touched.imdb, *keys.imdbId, titlesByImdb_);
    if (keys.show && !touched.shows.contains(*keys.show))
        touched.shows.insert(*keys.show, titlesBySeries_.valueAt(*keys.show));
}

LibraryStore::Loaded LibraryStore::load(const QString& fileURL, Clock& clock) {
    Loaded out;
    StoreFileLoad file = loadStoreFile(fileURL, clock, kLargeStoreFileLimit);
    if (!file.bytes) return out; // not there yet (or set aside): start empty, write nothing now
    QList<LibraryTitle> loaded;
    try {
        loaded = LibraryTitle::decodeList(*file.bytes);
    } catch (const json::JsonError&) {
        quarantineUnreadable(fileURL, clock);
        return out;
    }
    file.bytes.reset(); // the text is not needed beside the titles

    // One winner per key: a title with a stream beats one without, then the later resolution; on a
    // full tie the earlier title in the file stays.
    QHash<TableKey, qsizetype> winner;
    winner.reserve(loaded.size());
    QList<Keys> keys;
    keys.reserve(loaded.size());
    for (qsizetype i = 0; i < loaded.size(); ++i) {
        keys.append(keysFor(loaded[i]));
        const auto& key = keys[i].key();
        if (!key) continue;
        auto it = winner.find(*key);
        if (it == winner.end())
            winner.insert(*key, i);
        else if (!ranksAtLeastAsHigh(loaded[*it], loaded[i]))
            *it = i;
    }
    // Which titles stay is settled before any is moved out: a later title is compared with a winner's name.
    std::vector<bool> stays(size_t(loaded.size()), true);
    qsizetype dropped = 0;
    for (qsizetype i = 0; i < loaded.size(); ++i) {
        const auto& key = keys[i].key();
        if (key && loaded[i].name != loaded[winner.value(*key)].name) {
            stays[size_t(i)] = false;
            ++dropped;
        }
    }
    if (dropped == 0) {
        out.titles = std::move(loaded);
        out.keys = std::move(keys);
    } else {
        out.repaired = true;
        out.titles.reserve(loaded.size() - dropped);
        out.keys.reserve(loaded.size() - dropped);
        for (qsizetype i = 0; i < loaded.size(); ++i) {
            if (!stays[size_t(i)]) continue;
            out.titles.append(std::move(loaded[i]));
            out.keys.append(std::move(keys[i]));
        }
    }
    for (auto& title : out.titles) {
        if (!title.resolvedAt) {
            title.resolvedAt = clock.now();
            out.repaired = true;
        }
    }
    for (auto& title : out.titles) {
        if (!title.keepsAltVersion()) {
            title.altVersion.reset();
            out.repaired = true;
        }
        // Addresses written with the Real-Debrid key in them (by older builds) are written again without.
        if (title.removeKeys()) out.repaired = true;
    }
    out.tables = buildTables(out.titles, out.keys);
    return out;
}

LibraryTitle LibraryStore::upsert(LibraryTitle title) {
    LibraryTitle t = std::move(title);
    t.removeKeys();
    if (!t.keepsAltVersion()) t.altVersion.reset();
    Keys keys = keysFor(t);
    const auto& key = keys.key();
    const QList<LibraryTitle>& titles = titles_; // read-only: a queued save may share the list
    qsizetype found = -1;
    for (qsizetype i = 0; i < titles.size() && found < 0; ++i) {
        const Keys& stored = std::as_const(keys_)[i];
        if ((stored.nameHash == keys.nameHash && titles[i].name == t.name) || (key && stored.key() == key))
            found = i;
    }
    Touched touched;
    if (found >= 0) {
        const LibraryTitle& e = titles[found];
        if (t.name != e.name) {
            t.name = e.name;
            keys = keysFor(t);
        }
        // A new stream of the same release keeps the subtitle made for it; its timing state is the new
        // title's own.
        if (!t.subtitlePath && e.rdFilename && t.rdFilename && *e.rdFilename == *t.rdFilename) {
            t.subtitlePath = e.subtitlePath;
            t.subtitleLang = e.subtitleLang;
            t.subtitleLang2 = e.subtitleLang2;
        }
        touch(touched, std::as_const(keys_)[found]);
    }
    touch(touched, keys);
    changeAndSave([&](QList<LibraryTitle>& list) {
        if (found >= 0) {
            list[found] = t;
            keys_[found] = std::move(keys);
        } else {
            list.append(t);
            keys_.append(std::move(keys));
        }
        return true;
    });
    Q_EMIT titlesChanged();
    refreshIndexes(touched);
    return t;
}

void LibraryStore::remove(const QString& name) {
    remove(QSet<QString>{name});
}

// One pass over the list however many go: the tables are rebuilt once rather than mended per title, and a
// table is announced when a title that goes was one of its entries (an entry, or a show's episode).
void LibraryStore::remove(const QSet<QString>& names) {
    QList<qsizetype> removed;
    bool imdbChanged = false, episodesChanged = false, seriesChanged = false;
    for (qsizetype i = 0; i < titles_.size(); ++i) {
        if (!names.contains(std::as_const(titles_)[i].name)) continue;
        removed.append(i);
        const Keys& k = std::as_const(keys_)[i];
        if (k.imdbId) imdbChanged = imdbChanged || titlesByImdb_.at_.value(*k.imdbId, -1) == i;
        if (k.episodeKey) {
            episodesChanged = episodesChanged || titlesByEpisodeKey_.at_.value(*k.episodeKey, -1) == i;
            seriesChanged = seriesChanged || k.show.has_value();
        }
    }
    changeAndSave([&](QList<LibraryTitle>& list) {
        if (removed.isEmpty()) return true; // saved even when nothing matched
        qsizetype kept = removed.first(), next = 0;
        for (qsizetype at = removed.first(); at < list.size(); ++at) {
            if (next < removed.size() && removed[next] == at) {
                ++next;
                continue;
            }
            list[kept] = std::move(list[at]);
            keys_[kept] = std::move(keys_[at]);
            ++kept;
        }
        list.resize(kept);
        keys_.resize(kept);
        return true;
    });
    if (!removed.isEmpty()) {
        Tables tables = buildTables(titles_, keys_);
        titlesByImdb_ = std::move(tables.byImdb);
        titlesByEpisodeKey_ = std::move(tables.byEpisode);
        titlesBySeries_ = std::move(tables.bySeries);
    }
    // An in-place change of the list is announced whether or not a title matched, like every other one.
    Q_EMIT titlesChanged();
    if (imdbChanged) Q_EMIT titlesByImdbChanged();
    if (episodesChanged) Q_EMIT titlesByEpisodeKeyChanged();
    if (seriesChanged) Q_EMIT titlesBySeriesChanged();
}

bool LibraryStore::applyVerifiedSizes(const QHash<QString, qint64>& sizes) {
    if (sizes.isEmpty()) return false;
    Touched touched;
    const bool anyChanged = changeAndSave([&](QList<LibraryTitle>& list) {
        bool any = false;
        for (qsizetype i = 0; i < list.size(); ++i) {
            const LibraryTitle& before = std::as_const(list)[i];
            const auto size = sizes.constFind(before.name);
            const bool titleChanges = size != sizes.constEnd() && *size > 0 &&
                                      (before.size != *size || before.sizeVerified != true);
            const auto altSize =
                before.altVersion ? sizes.constFind(before.altVersion->name) : sizes.constEnd();
            const bool altChanges =
                altSize != sizes.constEnd() && *altSize > 0 &&
                !(before.altVersion->size == *altSize && before.altVersion->sizeVerified == true);
            if (!titleChanges && !altChanges) continue;
            touch(touched, std::as_const(keys_)[i]);
            LibraryTitle& title = list[i];
            if (titleChanges) {
                title.size = *size;
                title.sizeVerified = true;
            }
            if (altChanges) {
                title.altVersion->size = *altSize;
                title.altVersion->sizeVerified = true;
            }
            any = true;
        }
        return any;
    });
    if (anyChanged) {
        Q_EMIT titlesChanged();
        refreshIndexes(touched);
    }
    return anyChanged;
}

LibraryStore::Tables LibraryStore::buildTables(const QList<LibraryTitle>& titles, const QList<Keys>& keys) {
    Tables tables;
    tables.byImdb.titles_ = tables.byEpisode.titles_ = tables.bySeries.titles_ = &titles;
    tables.byImdb.at_.reserve(titles.size());
    tables.byEpisode.at_.reserve(titles.size());
    for (qsizetype i = 0; i < titles.size(); ++i) {
        const Keys& k = keys[i];
        if (k.episodeKey) {
            tables.byEpisode.at_.insert(*k.episodeKey, i);
            if (k.show) tables.bySeries.at_[*k.show].append(i);
        } else if (k.imdbId) {
            tables.byImdb.at_.insert(*k.imdbId, i);
        }
    }
    for (auto& episodes : tables.bySeries.at_)
        sortEpisodes(episodes, titles);
    return tables;
}

void LibraryStore::refreshIndexes(const Touched& touched) {
    const QList<LibraryTitle>& titles = titles_; // read-only: a queued save may share the list
    // The entry of a key is the last title in list order that has it, as a full rebuild leaves it.
    const auto refresh = [&](TitleTable& table, const QHash<TableKey, std::optional<LibraryTitle>>& before,
                             std::optional<TableKey> Keys::*field) {
        bool changed = false;
        for (auto entry = before.cbegin(); entry != before.cend(); ++entry) {
            const TableKey& key = entry.key();
            qsizetype last = -1;
            for (qsizetype i = titles.size() - 1; i >= 0 && last < 0; --i)
                if (std::as_const(keys_)[i].*field == key) last = i;
            if (last < 0) {
                table.at_.remove(key);
                changed = changed || entry->has_value();
            } else {
                table.at_.insert(key, last);
                changed = changed || !entry->has_value() || !(**entry == titles[last]);
            }
        }
        return changed;
    };
    if (refresh(titlesByImdb_, touched.imdb, &Keys::imdbId)) Q_EMIT titlesByImdbChanged();
    if (refresh(titlesByEpisodeKey_, touched.episodes, &Keys::episodeKey)) Q_EMIT titlesByEpisodeKeyChanged();

    bool seriesChanged = false;
    for (auto entry = touched.shows.cbegin(); entry != touched.shows.cend(); ++entry) {
        const TableKey& show = entry.key();
        QList<qsizetype> episodes;
        for (qsizetype i = 0; i < titles.size(); ++i) {
            const Keys& keys = std::as_const(keys_)[i];
            if (keys.episodeKey && keys.show == show) episodes.append(i);
        }
        sortEpisodes(episodes, titles);
        if (episodes.isEmpty())
            titlesBySeries_.at_.remove(show);
        else
            titlesBySeries_.at_.insert(show, std::move(episodes));
        seriesChanged = seriesChanged || titlesBySeries_.valueAt(show) != *entry;
    }
    if (seriesChanged) Q_EMIT titlesBySeriesChanged();
}

void LibraryStore::save() {
    changeAndSave([](QList<LibraryTitle>&) { return true; });
}

void LibraryStore::queueWrite() {
    writer_.writeEncoded(fileURL_, [pending = pending_] {
        QList<LibraryTitle> snapshot;
        {
            std::lock_guard lock(pending->mutex);
            snapshot = std::move(*pending->next);
            pending->next.reset();
        }
        QByteArray bytes = LibraryTitle::encodeList(snapshot);
        ++pending->written;
        return bytes;
    });
}

void LibraryStore::waitForPendingWrites() {
    writer_.waitForPendingWrites();
}

int LibraryStore::writesCompleted() const {
    return pending_->written.load();
}

} // namespace qm
