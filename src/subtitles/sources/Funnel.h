#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>
#include <mutex>
#include <vector>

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

// The one lock of both stores. Held only around one store operation, never across a wait.
std::mutex& storeLock();

// The folder "subtitle-cache" in the data folder, where both stores and downloads live.
QString subtitleCacheFolder();

namespace detail {
// The folder of a store named "<cache>/<name>.json": "<cache>/<name>", one file an entry.
QString entryFolder(const QString& file);
// The file of one key in that folder (the key's SHA-1 in hex, ".json").
QString entryFile(const QString& file, const QString& key);
// The record stored under `key` in its file; none when missing, unreadable, not one record of that key
// (logged, and left to be replaced by the next put of the key).
std::optional<QJsonObject> readEntry(const QString& file, const QString& key);
// Writes one entry whole (a temporary file, then a rename; 0600), dated `savedAt` when given (an entry
// taken over from an older file keeps its age), keeps the store to its `bound` newest entries, and
// reports the save to the store health under the store's name (a failure with `retry`, run on the thread
// pool); false when it failed.
bool writeEntry(const QString& file, const QString& key, const QJsonObject& record, qsizetype bound,
                std::function<void()> retry, std::optional<QDateTime> savedAt = std::nullopt);
// The entries of the whole-file store an older build wrote ("<cache>/<name>.json", a JSON object of
// records by key), when there is one: `decode` checks each (one that does not decode is logged and left
// out). A file that cannot be read or is not an object is set aside ("<name>.unreadable-<time>").
using Decoded = std::vector<std::pair<QString, QJsonObject>>;
std::optional<Decoded> readOlderFile(const QString& file, const std::function<void(const QJsonObject&)>& decode);
// The older file, once its entries are each in a file of their own, goes.
void dropOlderFile(const QString& file);
// The keys of every entry in the store's folder.
QStringList keys(const QString& file);
void logSkippedEntry(const QString& file, const QString& key, const QString& reason);
} // namespace detail

// A store of records by key: one small file an entry in the folder named after the store, so a lookup
// reads one film's entry and a save writes one, whatever the store holds. It keeps its `bound` newest
// entries (by the time each was saved) and lets the older ones go. The whole-file store of older builds
// ("<name>.json", every record in one JSON object) is taken over at the first use that finds it.
//
// The blocking operations may run on any thread and take the store lock for their whole length; the
// pass awaits them on the thread pool (fetch, store, storeIfAbsent), so the store's files are never read
// or written on the main thread.
template <typename Record> struct Store {
    QString file;            // "<cache>/assets.json": the store's name, and where an older build kept it
    qsizetype bound = 500;   // entries kept, the newest

    // One entry; none when missing or unreadable.
    std::optional<Record> entry(const QString& key) const {
        std::lock_guard lock(storeLock());
        takeOverOlderFile();
        return decoded(key, detail::readEntry(file, key));
    }

    // Inserts or replaces one entry. A failed save is reported and retried later as this same put.
    bool put(const QString& key, const Record& record) const {
        std::lock_guard lock(storeLock());
        takeOverOlderFile();
        return save(key, record);
    }

    // Inserts the entry unless the key has one already; true when it was written.
    bool putIfAbsent(const QString& key, const Record& record) const {
        std::lock_guard lock(storeLock());
        takeOverOlderFile();
        if (decoded(key, detail::readEntry(file, key))) return false;
        return save(key, record);
    }

    // Every entry that reads (tests and tools; a pass asks by key).
    QMap<QString, Record> load() const {
        std::lock_guard lock(storeLock());
        takeOverOlderFile();
        QMap<QString, Record> out;
        for (const QString& key : detail::keys(file))
            if (auto record = decoded(key, detail::readEntry(file, key))) out.insert(key, std::move(*record));
        return out;
    }

    // (g++ 12: the future is named before it is awaited; a closure inside the awaited expression
    // miscompiles.)
    QCoro::Task<std::optional<Record>> fetch(QString key) const {
        QFuture<std::optional<Record>> done = QtConcurrent::run([self = *this, key] { return self.entry(key); });
        co_return co_await done;
    }
    QCoro::Task<bool> store(QString key, Record record) const {
        QFuture<bool> done = QtConcurrent::run([self = *this, key, record] { return self.put(key, record); });
        co_return co_await done;
    }
    QCoro::Task<bool> storeIfAbsent(QString key, Record record) const {
        QFuture<bool> done =
            QtConcurrent::run([self = *this, key, record] { return self.putIfAbsent(key, record); });
        co_return co_await done;
    }

  private:
    std::optional<Record> decoded(const QString& key, const std::optional<QJsonObject>& object) const {
        if (!object) return std::nullopt;
        try {
            return Record::fromJson(*object);
        } catch (const json::JsonError& error) {
            detail::logSkippedEntry(file, key, error.message());
            return std::nullopt;
        }
    }

    bool save(const QString& key, const Record& record) const {
        return detail::writeEntry(file, key, toJson(record), bound, [self = *this, key, record] {
            self.put(key, record);
        });
    }

    // Called under the store lock.
    void takeOverOlderFile() const {
        const auto older = detail::readOlderFile(file, [](const QJsonObject& o) { Record::fromJson(o); });
        if (!older) return;
        bool whole = true;
        for (const auto& [key, object] : *older) {
            if (detail::readEntry(file, key)) continue;
            const double created = object.value(QStringLiteral("createdAt")).toDouble();
            whole = detail::writeEntry(file, key, object, bound, {},
                                       QDateTime::fromMSecsSinceEpoch(qint64(created * 1000), Qt::UTC)) &&
                    whole;
        }
        if (whole) detail::dropOlderFile(file);
    }
};

// The subtitle run's two stores in the subtitle cache folder: the newest 500 films' verdicts and 1,000
// translations (each film's entry holds its winner's cues, some 100 KB).
inline constexpr qsizetype kKeptVerdicts = 500;
inline constexpr qsizetype kKeptTranslations = 1000;
Store<AssetEntry> assetStore();
Store<TranslationEntry> translationStore();

} // namespace qm::Funnel
