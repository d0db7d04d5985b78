#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

#include <optional>
#include <utility>

#include "platform/Json.h"
#include "subtitles/sources/AssetEntry.h"
#include "subtitles/sources/JudgeVerdict.h"
#include "subtitles/sources/Providers.h"
#include "subtitles/sources/TranslationEntry.h"

// The small decisions that narrow a subtitle job's candidates down to one, the keys of its stored
// records, and the two stores that keep verdicts and translations already paid for.
namespace qm::Funnel {

// The three-letter codes of the guess, English and the two wanted languages, without "", "und" and
// "auto", distinct and sorted.
QStringList wantedLanguages(const std::optional<QString>& guess, const std::optional<QString>& first,
                            const std::optional<QString>& second);

// "match" 5, "rate-mismatch" 4, "different-cut" 3, "no-match" 1, anything else 0.
int verdictRank(const QString& verdict);

// One judged candidate with its position in the judged list.
struct Judged {
    qsizetype position = 0;
    Judge::Verdict verdict;
    Providers::Candidate candidate;
};

// True when a should win over b: a hash match, then the film's spoken language (`audioLang` in the
// speech-to-text form, when known), then English ("eng"), then a settled timing, then the smaller
// residual when both have one, more matched windows, the higher mean score, the earlier position.
bool isBetter(const Judged& a, const Judged& b, const std::optional<QString>& audioLang);

using JudgedPair = std::pair<Judge::Verdict, Providers::Candidate>;
// The best pair by isBetter; complete ties keep the earlier one. None for an empty list.
std::optional<JudgedPair> pickWinner(const QList<JudgedPair>& judged,
                                     const std::optional<QString>& audioLang);

// Start seconds of up to two more listening windows of windowS seconds, at 5 % and 95 % of the film (the
// latter no later than the last window that ends within the film), each kept only when it is at least
// 31 s in, more than 30 s before the end and more than freeGapS from every window heard.
QList<qint64> edgeSpots(const QSet<qint64>& heard, double duration, int windowS = 120, int freeGapS = 150);

// kind|imdb|size|hash (or "nohash"): the key of a film file's verdict.
QString assetKey(const QString& kind, const QString& imdb, qint64 sizeBytes,
                 const std::optional<QString>& movieHash);
// assetKey|fileId|target, the target made three-letter: the key of one translation.
QString translationKey(const QString& assetKey, const QString& fileId, const QString& target);

// The one lock of both store files. Held only from a load to the end of its save, never across a wait.
std::mutex& storeLock();

// The folder "subtitle-cache" in the data folder, where both store files and downloads live.
QString subtitleCacheFolder();

namespace detail {
// The top-level object of a store file; none when missing. A file that cannot be read or is not an
// object is logged and moved aside ("<name>.unreadable-<time>") and reads as none, so that no save
// replaces it.
std::optional<QJsonObject> readStoreObject(const QString& file);
// Writes the object pretty-printed and whole (a temporary file, then a rename), and reports the save to
// the store health; a failure is reported there with `retry`, and gives false.
bool writeStoreObject(const QString& file, const QJsonObject& object, std::function<void()> retry);
void logSkippedEntry(const QString& file, const QString& key, const QString& reason);
} // namespace detail

// A JSON object file of records by key. Each record is decoded on its own: one that does not decode is
// left out (and logged), so it cannot hide the others or have them wiped by the next save.
template <typename Record> struct Store {
    QString file;

    QMap<QString, Record> load() const {
        QMap<QString, Record> out;
        const auto object = detail::readStoreObject(file);
        if (!object) return out;
        for (auto it = object->begin(); it != object->end(); ++it) {
            try {
                out.insert(it.key(), Record::fromJson(json::toObject(it.value(), it.key())));
            } catch (const json::JsonError& error) {
                detail::logSkippedEntry(file, it.key(), error.message());
            }
        }
        return out;
    }

    // Writes the whole map; a failed save is retried later (under the store lock) by the store health.
    bool save(const QMap<QString, Record>& map) const {
        return detail::writeStoreObject(file, toObject(map), [store = *this, map] {
            std::lock_guard lock(storeLock());
            store.save(map);
        });
    }

    // One entry, read under the store lock.
    std::optional<Record> entry(const QString& key) const {
        std::lock_guard lock(storeLock());
        const auto map = load();
        const auto it = map.constFind(key);
        if (it == map.constEnd()) return std::nullopt;
        return *it;
    }

    // Inserts or replaces one entry: load, set, save, all under the store lock.
    // A failed save is retried later as this same put, so entries written meanwhile are kept.
    bool put(const QString& key, const Record& record) const {
        std::lock_guard lock(storeLock());
        auto map = load();
        map.insert(key, record);
        return detail::writeStoreObject(file, toObject(map),
                                        [store = *this, key, record] { store.put(key, record); });
    }

  private:
    static QJsonObject toObject(const QMap<QString, Record>& map) {
        QJsonObject object;
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object.insert(it.key(), toJson(it.value()));
        return object;
    }
};

// The subtitle run's two stores in the subtitle cache folder.
Store<AssetEntry> assetStore();
Store<TranslationEntry> translationStore();

} // namespace qm::Funnel
