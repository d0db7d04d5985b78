#include "subtitles/sources/Funnel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include "core/DataFolder.h"
#include "core/LogFile.h"
#include "platform/Files.h"

namespace qm::Funnel {

namespace {
constexpr auto kFolderMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

void log(const QString& line) {
    LogFile::shared().log(QStringLiteral("[subtitles] ") + line);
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
    QFile f(file);
    if (!f.exists()) return std::nullopt;
    const QString name = QFileInfo(file).fileName();
    if (!f.open(QIODevice::ReadOnly)) {
        log(name + QStringLiteral(" could not be opened (") + f.errorString() +
            QStringLiteral("); read as empty"));
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        log(name + QStringLiteral(" is not a JSON object; read as empty"));
        return std::nullopt;
    }
    return doc.object();
}

bool writeStoreObject(const QString& file, const QJsonObject& object) {
    const QString folder = QFileInfo(file).absolutePath();
    try {
        if (!QDir(folder).exists()) ensureDirectory(folder, kFolderMode);
    } catch (const FileError&) {
        // the write below fails and says so
    }
    try {
        writeFileAtomically(file, QJsonDocument(object).toJson(QJsonDocument::Indented));
        return true;
    } catch (const FileError& error) {
        log(QStringLiteral("couldn't save ") + QFileInfo(file).fileName() + QStringLiteral(": ") +
            QString::fromStdString(error.what()));
        return false;
    }
}

void logSkippedEntry(const QString& file, const QString& key, const QString& reason) {
    log(QFileInfo(file).fileName() + QStringLiteral(": left out the entry \"") + key +
        QStringLiteral("\", which does not read (") + reason + u')');
}

} // namespace detail

} // namespace qm::Funnel
