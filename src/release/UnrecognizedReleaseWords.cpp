#include "release/UnrecognizedReleaseWords.h"

#include <QJsonObject>

#include <algorithm>
#include <vector>

#include "core/DataFolder.h"
#include "core/StoreFileLoad.h"
#include "platform/Json.h"
#include "release/ReleaseParser.h"

namespace qm {

namespace {

const QString kCount = QStringLiteral("count");
const QString kExample = QStringLiteral("example");

// A missing or undecodable file starts the log empty; the next write replaces it. Something in its place
// that cannot be read (a folder among others) is set aside, since no write could replace it.
QHash<QString, UnrecognizedReleaseWords::Word> load(const std::optional<QString>& path) {
    QHash<QString, UnrecognizedReleaseWords::Word> words;
    if (!path) return words;
    const StoreFileLoad file = loadStoreFile(*path);
    if (!file.bytes) return words;
    try {
        const QJsonObject object = json::parseObject(*file.bytes);
        for (auto it = object.begin(); it != object.end(); ++it) {
            const QJsonObject entry = json::toObject(it.value());
            words.insert(it.key(),
                         {json::requireInteger(entry, kCount), json::requireString(entry, kExample)});
        }
    } catch (const json::JsonError&) {
        return {};
    }
    return words;
}

QByteArray encode(const QHash<QString, UnrecognizedReleaseWords::Word>& words) {
    QJsonObject object;
    for (auto it = words.begin(); it != words.end(); ++it)
        object.insert(it.key(), QJsonObject{{kCount, it->count}, {kExample, it->example}});
    return json::documentText(QJsonDocument(object));
}

} // namespace

UnrecognizedReleaseWords& UnrecognizedReleaseWords::shared() {
    static UnrecognizedReleaseWords log(supportFileURL(QStringLiteral("unrecognized-release-words.json")));
    return log;
}

UnrecognizedReleaseWords::UnrecognizedReleaseWords(std::optional<QString> file)
    : file_(std::move(file)), words_(load(file_)) {}

void UnrecognizedReleaseWords::record(const QStringList& names) {
    QList<NameWords> taken;
    {
        std::lock_guard guard(lock_);
        for (const QString& name : names) {
            if (seenNames_.contains(name)) continue;
            seenNames_.insert(name);
            taken.append({name, {}});
        }
    }
    if (taken.isEmpty()) return;
    // The expensive part, outside the lock.
    for (NameWords& t : taken)
        t.words = ReleaseParser::unrecognizedWords(t.name);

    std::lock_guard guard(lock_);
    merge(taken);
    if (unsaved_ > kUnsavedNamesBeforeWrite) flush();
}

void UnrecognizedReleaseWords::merge(const QList<NameWords>& taken) {
    for (const NameWords& t : taken)
        for (const QString& word : t.words) {
            auto it = words_.find(word);
            if (it == words_.end()) it = words_.insert(word, {0, t.name});
            ++it->count;
        }
    if (words_.size() > kMaxWords) {
        // Keep the most frequent words; among equal counts the order is of no consequence.
        std::vector<std::pair<qint64, QString>> byCount;
        byCount.reserve(size_t(words_.size()));
        for (auto it = words_.begin(); it != words_.end(); ++it)
            byCount.emplace_back(it->count, it.key());
        const auto excess = std::ptrdiff_t(byCount.size()) - kMaxWords;
        std::nth_element(byCount.begin(), byCount.begin() + excess, byCount.end());
        for (auto it = byCount.begin(); it != byCount.begin() + excess; ++it)
            words_.remove(it->second);
    }
    unsaved_ += int(taken.size());
}

// Takes the snapshot and queues its write in one step under the lock, so writes land in the order their
// snapshots were taken and the newest always lands last. Encoding and writing run on the writer's thread.
void UnrecognizedReleaseWords::flush() {
    unsaved_ = 0;
    if (!file_) return;
    writer_.writeEncoded(*file_, [snapshot = words_] { return encode(snapshot); });
}

QHash<QString, UnrecognizedReleaseWords::Word> UnrecognizedReleaseWords::words() const {
    std::lock_guard guard(lock_);
    return words_;
}

void UnrecognizedReleaseWords::waitForPendingWrites() {
    writer_.waitForPendingWrites();
}

} // namespace qm
