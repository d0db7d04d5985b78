#include "subtitles/sources/Funnel.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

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

// Saves cut short in an earlier run left their temporary files beside the store file: removed at the
// first read of it in this run, which comes before its first save (each load-and-save holds the store
// lock).
void removeLeftoversOnce(const QString& file) {
    static std::mutex mutex;
    static QSet<QString> done;
    {
        std::lock_guard lock(mutex);
        if (done.contains(file)) return;
        done.insert(file);
    }
    removeLeftoverTemporaries(file);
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
    return Store<AssetEntry>{subtitleCacheFolder() + QStringLiteral("/assets.json")};
}

Store<TranslationEntry> translationStore() {
    return Store<TranslationEntry>{subtitleCacheFolder() + QStringLiteral("/translations.json")};
}

namespace detail {

std::optional<QJsonObject> readStoreObject(const QString& file) {
    removeLeftoversOnce(file);
    const FileRead read = readWholeFile(file, kLargeStoreFileLimit); // verdicts with their cues, per film
    if (read.status == FileRead::Status::Missing) return std::nullopt;
    // Read as empty and left in place, the file would be replaced by the next put, with every entry in it.
    // Moved aside, it stays beside the fresh file that put writes.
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
    return doc.object();
}

bool writeStoreObject(const QString& file, const QJsonObject& object, std::function<void()> retry) {
    try {
        writeFileAtomically(
            file, json::documentText(QJsonDocument(object), QJsonDocument::Indented)); // makes the folder
        StoreHealth::shared().reportSaved(file);
        return true;
    } catch (const FileError& error) {
        StoreHealth::shared().reportFailure(file, QString::fromStdString(error.what()), std::move(retry));
        return false;
    }
}

void logSkippedEntry(const QString& file, const QString& key, const QString& reason) {
    log(QFileInfo(file).fileName() + QStringLiteral(": left out the entry \"") + key +
        QStringLiteral("\", which does not read (") + reason + u')');
}

} // namespace detail

} // namespace qm::Funnel
