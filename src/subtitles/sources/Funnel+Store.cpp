#include "subtitles/sources/Funnel.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>

#include <QtConcurrent/QtConcurrentRun>

#include "core/DataFolder.h"
#include "core/LogFile.h"
#include "core/QuarantineUnreadable.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/StoreHealth.h"

namespace qm::Funnel {

namespace {
void log(const QString& line) {
    LogFile::shared().log(QStringLiteral("[subtitles] ") + line);
}

const QString kKeyField = QStringLiteral("key");
const QString kRecordField = QStringLiteral("record");

// Saves cut short in an earlier run left their temporary files (".<name>.XXXXXX") in a store's folder:
// removed at the first use of the folder in this run, which comes before its first save (every
// operation holds the store lock).
void removeLeftoversOnce(const QString& folder) {
    static std::mutex mutex;
    static QSet<QString> done;
    {
        std::lock_guard lock(mutex);
        if (done.contains(folder)) return;
        done.insert(folder);
    }
    const QDir dir(folder);
    for (const QString& name : dir.entryList({QStringLiteral(".*.json.*")}, QDir::Files | QDir::Hidden))
        QFile::remove(dir.filePath(name));
}

// Keeps the newest `bound` entries of the folder, by the time each was saved. The names are counted first
// (no file's times read) and sorted only when there are too many.
void keepNewest(const QString& folder, qsizetype bound) {
    const QDir dir(folder);
    if (dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Unsorted).size() <= bound) return;
    const QFileInfoList entries =
        dir.entryInfoList({QStringLiteral("*.json")}, QDir::Files, QDir::Time); // newest first
    for (qsizetype i = bound; i < entries.size(); ++i)
        QFile::remove(entries[i].absoluteFilePath());
}
} // namespace

std::mutex& storeLock() {
    static std::mutex lock;
    return lock;
}

QString subtitleCacheFolder() {
    return appSupportFolder() + QStringLiteral("/subtitle-cache");
}

Store<AssetEntry> assetStore() {
    return Store<AssetEntry>{subtitleCacheFolder() + QStringLiteral("/assets.json"), kKeptVerdicts};
}

Store<TranslationEntry> translationStore() {
    return Store<TranslationEntry>{subtitleCacheFolder() + QStringLiteral("/translations.json"), kKeptTranslations};
}

namespace detail {

QString entryFolder(const QString& file) {
    const QFileInfo info(file);
    return info.dir().filePath(info.completeBaseName());
}

QString entryFile(const QString& file, const QString& key) {
    const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex();
    return QDir(entryFolder(file)).filePath(QString::fromLatin1(hash) + QStringLiteral(".json"));
}

std::optional<QJsonObject> readEntry(const QString& file, const QString& key) {
    const QString folder = entryFolder(file);
    removeLeftoversOnce(folder);
    const QString path = entryFile(file, key);
    const FileRead read = readWholeFile(path);
    if (read.status == FileRead::Status::Missing) return std::nullopt;
    // One film's entry: a damaged one is only this film's, and the next save of it replaces it.
    if (read.status != FileRead::Status::Read) {
        log(QFileInfo(file).fileName() + QStringLiteral(": an entry could not be read (") + read.error + u')');
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(read.bytes, &error);
    const QJsonObject object = doc.object();
    if (error.error != QJsonParseError::NoError || !object.value(kRecordField).isObject()) {
        logSkippedEntry(file, key, QStringLiteral("not a stored entry"));
        return std::nullopt;
    }
    if (object.value(kKeyField).toString() != key) return std::nullopt;
    return object.value(kRecordField).toObject();
}

bool writeEntry(const QString& file, const QString& key, const QJsonObject& record, qsizetype bound,
                std::function<void()> retry, std::optional<QDateTime> savedAt) {
    const QString folder = entryFolder(file);
    removeLeftoversOnce(folder);
    const QJsonObject entry{{kKeyField, key}, {kRecordField, record}};
    try {
        const QString path = entryFile(file, key);
        writeFileAtomically(path, json::documentText(QJsonDocument(entry), QJsonDocument::Compact)); // makes the folder
        if (savedAt) {
            QFile written(path);
            if (written.open(QIODevice::ReadOnly)) written.setFileTime(*savedAt, QFileDevice::FileModificationTime);
        }
        keepNewest(folder, bound);
        StoreHealth::shared().reportSaved(file);
        return true;
    } catch (const FileError& error) {
        // The store's files are never written on the main thread: its retry goes to the thread pool.
        std::function<void()> later;
        if (retry) later = [retry] { (void)QtConcurrent::run(retry); };
        StoreHealth::shared().reportFailure(file, QString::fromStdString(error.what()), std::move(later));
        return false;
    }
}

std::optional<Decoded> readOlderFile(const QString& file, const std::function<void(const QJsonObject&)>& decode) {
    if (!QFileInfo::exists(file) && !QFileInfo(file).isSymLink()) return std::nullopt;
    removeLeftoverTemporaries(file);
    const FileRead read = readWholeFile(file, kLargeStoreFileLimit); // verdicts with their cues, per film
    if (read.status == FileRead::Status::Missing) return std::nullopt;
    // Read as empty and dropped, the file would take every entry in it along. Moved aside, it stays.
    const auto setAside = [&file](const QString& fault) {
        const QString aside = QFileInfo(quarantineUnreadable(file)).fileName();
        log(QFileInfo(file).fileName() + u' ' + fault + QStringLiteral("; kept as ") + aside +
            QStringLiteral(", starting empty"));
        return std::nullopt;
    };
    if (read.status == FileRead::Status::Unreadable)
        return setAside(QStringLiteral("could not be read (") + read.error + u')');
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(read.bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return setAside(QStringLiteral("is not a JSON object"));
    const QJsonObject object = doc.object();
    Decoded out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        try {
            const QJsonObject record = json::toObject(it.value(), it.key());
            decode(record);
            out.emplace_back(it.key(), record);
        } catch (const json::JsonError& e) {
            logSkippedEntry(file, it.key(), e.message());
        }
    }
    return out;
}

void dropOlderFile(const QString& file) {
    QFile::remove(file);
}

QStringList keys(const QString& file) {
    QStringList out;
    const QDir folder(entryFolder(file));
    for (const QString& name : folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        const FileRead read = readWholeFile(folder.filePath(name));
        if (read.status != FileRead::Status::Read) continue;
        const QJsonObject object = QJsonDocument::fromJson(read.bytes).object();
        const QString key = object.value(kKeyField).toString();
        if (!key.isEmpty() && entryFile(file, key) == folder.filePath(name)) out.append(key);
    }
    out.sort();
    return out;
}

void logSkippedEntry(const QString& file, const QString& key, const QString& reason) {
    log(QFileInfo(file).fileName() + QStringLiteral(": left out the entry \"") + key +
        QStringLiteral("\", which does not read (") + reason + u')');
}

} // namespace detail

} // namespace qm::Funnel
