#include "core/LibraryStore.h"

#include "core/ImdbIds.h"
#include "core/QuarantineUnreadable.h"
#include "core/StoreFileLoad.h"
#include "platform/Json.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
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

bool ranksAtLeastAsHigh(const LibraryTitle& a, const LibraryTitle& b) {
    const bool aStream = !a.url.isEmpty(), bStream = !b.url.isEmpty();
    if (aStream != bStream) return aStream;
    // A missing date counts as the distant past.
    if (!b.resolvedAt) return true;
    if (!a.resolvedAt) return false;
    return *a.resolvedAt >= *b.resolvedAt;
}

// By season, then episode, a missing number counting as 0; equal pairs keep list order.
void sortEpisodes(QList<LibraryTitle>& episodes) {
    std::stable_sort(episodes.begin(), episodes.end(), [](const LibraryTitle& a, const LibraryTitle& b) {
        return std::pair(a.season.value_or(0), a.episode.value_or(0)) <
               std::pair(b.season.value_or(0), b.episode.value_or(0));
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

LibraryStore::Keys LibraryStore::keysFor(const LibraryTitle& title) {
    Keys keys;
    const std::optional<QString> id = imdbId(title.name);
    if (id) keys.episodeKey = episodeKeyWithId(title.name, *id);
    if (!keys.episodeKey) {
        keys.imdbId = id;
    } else if (title.seriesImdbId) {
        keys.show = title.seriesImdbId;
    } else if (auto parts = parseEpisodeKey(*keys.episodeKey)) {
        keys.show = parts->seriesId;
    }
    keys.nameHash = qHash(title.name);
    if (const auto& key = keys.key()) keys.keyHash = qHash(*key);
    if (keys.show) keys.showHash = qHash(*keys.show);
    return keys;
}

void LibraryStore::Touched::add(const Keys& keys) {
    if (keys.episodeKey) episodeKeys.insert(*keys.episodeKey);
    if (keys.imdbId) imdbIds.insert(*keys.imdbId);
    if (keys.show) shows.insert(*keys.show);
}

LibraryStore::Loaded LibraryStore::load(const QString& fileURL, Clock& clock) {
    Loaded out;
    StoreFileLoad file = loadStoreFile(fileURL, clock);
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
    QHash<QString, qsizetype> winner;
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
        LibraryTitle keyless = title.withoutKeys();
        if (keyless != title) {
            title = std::move(keyless);
            out.repaired = true;
        }
    }
    out.tables = buildTables(out.titles, out.keys);
    return out;
}

LibraryTitle LibraryStore::upsert(LibraryTitle title) {
    LibraryTitle t = title.withoutKeys();
    if (!t.keepsAltVersion()) t.altVersion.reset();
    Keys keys = keysFor(t);
    const auto& key = keys.key();
    const QList<LibraryTitle>& titles = titles_; // read-only: a queued save may share the list
    qsizetype found = -1;
    for (qsizetype i = 0; i < titles.size() && found < 0; ++i) {
        const Keys& stored = std::as_const(keys_)[i];
        if ((stored.nameHash == keys.nameHash && titles[i].name == t.name) ||
            (key && stored.keyHash == keys.keyHash && stored.key() == key))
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
        touched.add(keys_[found]);
    }
    touched.add(keys);
    changeAndSave([&](QList<LibraryTitle>& list) {
        if (found >= 0) {
            list[found] = t;
            keys_[found] = keys;
        } else {
            list.append(t);
            keys_.append(keys);
        }
        return true;
    });
    Q_EMIT titlesChanged();
    refreshIndexes(touched);
    return t;
}

void LibraryStore::remove(const QString& name) {
    Touched touched;
    changeAndSave([&](QList<LibraryTitle>& list) {
        for (qsizetype i = list.size() - 1; i >= 0; --i) {
            if (std::as_const(list)[i].name != name) continue;
            touched.add(keys_[i]);
            list.removeAt(i);
            keys_.removeAt(i);
        }
        return true; // saved even when nothing matched
    });
    // An in-place change of the list is announced whether or not a title matched, like every other one.
    Q_EMIT titlesChanged();
    refreshIndexes(touched);
}

bool LibraryStore::applyVerifiedSizes(const QHash<QString, qint64>& sizes) {
    if (sizes.isEmpty()) return false;
    Touched touched;
    const bool anyChanged = changeAndSave([&](QList<LibraryTitle>& list) {
        bool any = false;
        for (qsizetype i = 0; i < list.size(); ++i) {
            LibraryTitle& title = list[i];
            bool changed = false;
            if (auto it = sizes.constFind(title.name); it != sizes.constEnd() && *it > 0) {
                if (title.size != *it) {
                    title.size = *it;
                    changed = true;
                }
                if (title.sizeVerified != true) {
                    title.sizeVerified = true;
                    changed = true;
                }
            }
            if (title.altVersion) {
                auto& alt = *title.altVersion;
                if (auto it = sizes.constFind(alt.name);
                    it != sizes.constEnd() && *it > 0 && !(alt.size == *it && alt.sizeVerified == true)) {
                    alt.size = *it;
                    alt.sizeVerified = true;
                    changed = true;
                }
            }
            if (changed) touched.add(keys_[i]);
            any = any || changed;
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
    tables.byImdb.reserve(titles.size());
    tables.byEpisode.reserve(titles.size());
    for (qsizetype i = 0; i < titles.size(); ++i) {
        const Keys& k = keys[i];
        if (k.episodeKey) {
            tables.byEpisode.insert(*k.episodeKey, titles[i]);
            if (k.show) tables.bySeries[*k.show].append(titles[i]);
        } else if (k.imdbId) {
            tables.byImdb.insert(*k.imdbId, titles[i]);
        }
    }
    for (auto& episodes : tables.bySeries)
        sortEpisodes(episodes);
    return tables;
}

void LibraryStore::refreshIndexes(const Touched& touched) {
    const QList<LibraryTitle>& titles = titles_; // read-only: a queued save may share the list
    // The entry of a key is the last title in list order that has it, as a full rebuild leaves it.
    const auto refresh = [&](TitleTable& table, const QSet<QString>& touchedKeys,
                             std::optional<QString> Keys::*field) {
        bool changed = false;
        for (const QString& key : touchedKeys) {
            const size_t hash = qHash(key); // the table's key is the title's key
            qsizetype last = -1;
            for (qsizetype i = titles.size() - 1; i >= 0 && last < 0; --i)
                if (std::as_const(keys_)[i].keyHash == hash && std::as_const(keys_)[i].*field == key)
                    last = i;
            auto it = table.find(key);
            if (last < 0) {
                if (it != table.end()) {
                    table.erase(it);
                    changed = true;
                }
            } else if (it == table.end()) {
                table.insert(key, titles[last]);
                changed = true;
            } else if (!(*it == titles[last])) {
                *it = titles[last];
                changed = true;
            }
        }
        return changed;
    };
    if (refresh(titlesByImdb_, touched.imdbIds, &Keys::imdbId)) Q_EMIT titlesByImdbChanged();
    if (refresh(titlesByEpisodeKey_, touched.episodeKeys, &Keys::episodeKey))
        Q_EMIT titlesByEpisodeKeyChanged();

    bool seriesChanged = false;
    for (const QString& show : touched.shows) {
        const size_t hash = qHash(show);
        QList<LibraryTitle> episodes;
        for (qsizetype i = 0; i < titles.size(); ++i) {
            const Keys& keys = std::as_const(keys_)[i];
            if (keys.showHash == hash && keys.episodeKey && keys.show == show) episodes.append(titles[i]);
        }
        sortEpisodes(episodes);
        auto it = titlesBySeries_.find(show);
        if (episodes.isEmpty()) {
            if (it != titlesBySeries_.end()) {
                titlesBySeries_.erase(it);
                seriesChanged = true;
            }
        } else if (it == titlesBySeries_.end() || *it != episodes) {
            titlesBySeries_.insert(show, std::move(episodes));
            seriesChanged = true;
        }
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
