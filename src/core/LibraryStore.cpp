#include "core/LibraryStore.h"

#include "core/ImdbIds.h"
#include "core/QuarantineUnreadable.h"
#include "platform/Json.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <mutex>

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

namespace {

bool ranksAtLeastAsHigh(const LibraryTitle& a, const LibraryTitle& b) {
    const bool aStream = !a.url.isEmpty(), bStream = !b.url.isEmpty();
    if (aStream != bStream) return aStream;
    // A missing date counts as the distant past.
    if (!b.resolvedAt) return true;
    if (!a.resolvedAt) return false;
    return *a.resolvedAt >= *b.resolvedAt;
}

std::optional<QString> showOf(const LibraryTitle& title, const QString& episodeKeyText) {
    if (title.seriesImdbId) return title.seriesImdbId;
    if (auto parts = parseEpisodeKey(episodeKeyText)) return parts->seriesId;
    return std::nullopt;
}

} // namespace

LibraryStore::LibraryStore(QString fileURL, Clock& clock, QObject* parent)
    : QObject(parent), fileURL_(std::move(fileURL)), clock_(clock), pending_(std::make_shared<PendingSave>()) {
    load();
}

LibraryStore::~LibraryStore() = default;

std::optional<QString> LibraryStore::keyOf(const LibraryTitle& title) {
    if (auto key = episodeKey(title.name)) return key;
    return imdbId(title.name);
}

void LibraryStore::load() {
    QFile file(fileURL_);
    if (!file.open(QIODevice::ReadOnly)) return; // not there yet: start empty, touch nothing
    QList<LibraryTitle> loaded;
    try {
        loaded = LibraryTitle::decodeList(file.readAll());
    } catch (const json::JsonError&) {
        file.close();
        quarantineUnreadable(fileURL_, clock_);
        return;
    }
    bool changed = false;

    // One winner per key: a title with a stream beats one without, then the later resolution; on a
    // full tie the earlier title in the file stays.
    QHash<QString, qsizetype> winner;
    QList<std::optional<QString>> keys;
    keys.reserve(loaded.size());
    for (qsizetype i = 0; i < loaded.size(); ++i) {
        keys.append(keyOf(loaded[i]));
        if (!keys[i]) continue;
        auto it = winner.find(*keys[i]);
        if (it == winner.end())
            winner.insert(*keys[i], i);
        else if (!ranksAtLeastAsHigh(loaded[*it], loaded[i]))
            *it = i;
    }
    titles_.reserve(loaded.size());
    for (qsizetype i = 0; i < loaded.size(); ++i) {
        if (keys[i] && loaded[i].name != loaded[winner.value(*keys[i])].name) {
            changed = true;
            continue;
        }
        titles_.append(std::move(loaded[i]));
    }
    for (auto& title : titles_) {
        if (!title.resolvedAt) {
            title.resolvedAt = clock_.now();
            changed = true;
        }
    }
    for (auto& title : titles_) {
        if (!title.keepsAltVersion()) {
            title.altVersion.reset();
            changed = true;
        }
    }
    rebuildIndexes();
    if (changed) save();
}

LibraryTitle LibraryStore::upsert(LibraryTitle t) {
    if (!t.keepsAltVersion()) t.altVersion.reset();
    const auto key = keyOf(t);
    auto found = std::find_if(titles_.begin(), titles_.end(), [&](const LibraryTitle& e) {
        if (e.name == t.name) return true;
        return key && keyOf(e) == key;
    });
    if (found != titles_.end()) {
        const LibraryTitle& e = *found;
        t.name = e.name;
        // A new stream of the same release keeps the subtitle made for it; its timing state is the new
        // title's own.
        if (!t.subtitlePath && e.rdFilename && t.rdFilename && *e.rdFilename == *t.rdFilename) {
            t.subtitlePath = e.subtitlePath;
            t.subtitleLang = e.subtitleLang;
            t.subtitleLang2 = e.subtitleLang2;
        }
        *found = t;
    } else {
        titles_.append(t);
    }
    Q_EMIT titlesChanged();
    rebuildIndexes();
    save();
    return t;
}

void LibraryStore::remove(const QString& name) {
    if (titles_.removeIf([&](const LibraryTitle& t) { return t.name == name; }) > 0) Q_EMIT titlesChanged();
    rebuildIndexes();
    save();
}

bool LibraryStore::applyVerifiedSizes(const QHash<QString, qint64>& sizes) {
    if (sizes.isEmpty()) return false;
    bool changed = false;
    for (auto& title : titles_) {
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
    }
    if (changed) {
        Q_EMIT titlesChanged();
        rebuildIndexes();
        save();
    }
    return changed;
}

void LibraryStore::rebuildIndexes() {
    TitleTable byImdb;
    byImdb.reserve(titles_.size());
    TitleTable byEpisode;
    SeriesTable bySeries;
    for (const auto& title : titles_) {
        if (auto key = episodeKey(title.name)) {
            byEpisode.insert(*key, title);
            if (auto show = showOf(title, *key)) bySeries[*show].append(title);
        } else if (auto id = imdbId(title.name)) {
            byImdb.insert(*id, title);
        }
    }
    for (auto& episodes : bySeries) {
        std::stable_sort(episodes.begin(), episodes.end(), [](const LibraryTitle& a, const LibraryTitle& b) {
            return std::pair(a.season.value_or(0), a.episode.value_or(0)) <
                   std::pair(b.season.value_or(0), b.episode.value_or(0));
        });
    }
    if (byImdb != titlesByImdb_) {
        titlesByImdb_ = std::move(byImdb);
        Q_EMIT titlesByImdbChanged();
    }
    if (byEpisode != titlesByEpisodeKey_) {
        titlesByEpisodeKey_ = std::move(byEpisode);
        Q_EMIT titlesByEpisodeKeyChanged();
    }
    if (bySeries != titlesBySeries_) {
        titlesBySeries_ = std::move(bySeries);
        Q_EMIT titlesBySeriesChanged();
    }
}

void LibraryStore::save() {
    bool queued;
    {
        std::lock_guard lock(pending_->mutex);
        queued = pending_->next.has_value();
        pending_->next = titles_;
    }
    if (queued) return;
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

void LibraryStore::waitForPendingWrites() { writer_.waitForPendingWrites(); }

int LibraryStore::writesCompleted() const { return pending_->written.load(); }

} // namespace qm
