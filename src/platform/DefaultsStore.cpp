#include "platform/DefaultsStore.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <cmath>
#include <map>
#include <stdexcept>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/StoreHealth.h"

Q_LOGGING_CATEGORY(lcDefaults, "qm.platform.defaults")

namespace qm {

namespace {
// Bytes have no JSON form of their own; they are kept as {"$bytes": "<base64>"}.
const QString kBytesTag = QStringLiteral("$bytes");

std::mutex registryMutex;
std::map<QString, std::shared_ptr<DefaultsStore>>& registry() {
    static std::map<QString, std::shared_ptr<DefaultsStore>> suites;
    return suites;
}
} // namespace

QString DefaultsStore::configFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Quillmoor");
}

QString DefaultsStore::suitePath(const QString& suite) {
    return configFolder() + QLatin1Char('/') + suite + QStringLiteral(".json");
}

std::shared_ptr<DefaultsStore> DefaultsStore::suite(const QString& name) {
    // A suite name becomes a file name: keep it to one plain path segment.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')))
        throw std::invalid_argument("invalid defaults suite name");
    std::lock_guard lock(registryMutex);
    const QString path = suitePath(name);
    auto& slot = registry()[path];
    if (!slot) slot = std::make_shared<DefaultsStore>(path);
    return slot;
}

void DefaultsStore::removeSuite(const QString& name) {
    const QString path = suitePath(name);
    std::shared_ptr<DefaultsStore> open;
    {
        std::lock_guard lock(registryMutex);
        if (auto it = registry().find(path); it != registry().end()) open = it->second;
    }
    if (open) {
        std::lock_guard lock(open->mutex_);
        open->values_ = QJsonObject();
    }
    QFile::remove(path);
}

DefaultsStore::DefaultsStore(QString filePath) : filePath_(std::move(filePath)) {
    load();
}

void DefaultsStore::load() {
    removeLeftoverTemporaries(filePath_);
    const FileRead file = readWholeFile(filePath_);
    if (file.status == FileRead::Status::Missing) return;
    if (file.status == FileRead::Status::Read) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(file.bytes, &error);
        if (error.error == QJsonParseError::NoError && doc.isObject()) {
            values_ = doc.object();
            return;
        }
    }
    // Keep the damaged or unreadable file for the user rather than overwriting it with the next change.
    // Each is kept under a name of its own (it may hold the user's real settings), owner-only.
    const QString tag = QStringLiteral("corrupt-") + asideStamp(Clock::shared().now());
    const auto aside = setFileAside(filePath_, tag);
    qCWarning(lcDefaults).noquote()
        << QStringLiteral("settings file %1 %2; kept as %3")
               .arg(filePath_,
                    file.status == FileRead::Status::Read
                        ? QStringLiteral("was damaged")
                        : QStringLiteral("couldn't be opened (%1)").arg(file.error),
                    aside.value_or(QStringLiteral("(could not be moved)")));
}

bool DefaultsStore::contains(const QString& key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

QStringList DefaultsStore::keys() const {
    std::lock_guard lock(mutex_);
    return values_.keys();
}

void DefaultsStore::remove(const QString& key) {
    std::lock_guard lock(mutex_);
    if (!values_.contains(key)) return;
    values_.remove(key);
    saveLocked();
}

void DefaultsStore::clear() {
    std::lock_guard lock(mutex_);
    values_ = QJsonObject();
    saveLocked();
}

QJsonValue DefaultsStore::jsonValue(const QString& key) const {
    std::lock_guard lock(mutex_);
    return values_.value(key);
}

std::optional<bool> DefaultsStore::boolValue(const QString& key) const {
    const QJsonValue v = jsonValue(key);
    if (!v.isBool()) return std::nullopt;
    return v.toBool();
}

std::optional<qint64> DefaultsStore::intValue(const QString& key) const {
    const QJsonValue v = jsonValue(key);
    if (!v.isDouble()) return std::nullopt;
    const qint64 a = v.toInteger(0);
    if (a != v.toInteger(1)) return std::nullopt; // a fraction or out of range
    return a;
}

std::optional<double> DefaultsStore::doubleValue(const QString& key) const {
    const QJsonValue v = jsonValue(key);
    if (!v.isDouble()) return std::nullopt;
    return v.toDouble();
}

std::optional<QString> DefaultsStore::stringValue(const QString& key) const {
    const QJsonValue v = jsonValue(key);
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

std::optional<QByteArray> DefaultsStore::bytesValue(const QString& key) const {
    const QJsonValue v = jsonValue(key);
    if (!v.isObject()) return std::nullopt;
    const QJsonObject o = v.toObject();
    if (o.size() != 1 || !o.value(kBytesTag).isString()) return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(o.value(kBytesTag).toString().toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return *decoded;
}

void DefaultsStore::setBool(const QString& key, bool value) {
    setJson(key, QJsonValue(value));
}
void DefaultsStore::setInt(const QString& key, qint64 value) {
    setJson(key, QJsonValue(value));
}
void DefaultsStore::setDouble(const QString& key, double value) {
    // JSON has no NaN or infinity; writing one would silently turn into null.
    if (!std::isfinite(value)) throw std::invalid_argument("a defaults value must be a finite number");
    setJson(key, QJsonValue(value));
}
void DefaultsStore::setString(const QString& key, const QString& value) {
    setJson(key, QJsonValue(value));
}
void DefaultsStore::setBytes(const QString& key, const QByteArray& value) {
    setJson(key, QJsonObject{{kBytesTag, QString::fromLatin1(value.toBase64())}});
}

void DefaultsStore::setJson(const QString& key, const QJsonValue& value) {
    std::lock_guard lock(mutex_);
    if (value.isUndefined()) {
        values_.remove(key);
    } else {
        values_.insert(key, value);
    }
    saveLocked();
}

void DefaultsStore::saveLocked() {
    // A folder we create holds settings only: owner-only (writeFileAtomically). An existing folder keeps
    // its mode.
    try {
        writeFileAtomically(filePath_, json::documentText(QJsonDocument(values_), QJsonDocument::Indented));
    } catch (const FileError& e) {
        // The values stay in memory; they are written whole again on the back-off and by the next change.
        StoreHealth::shared().reportFailure(filePath_, QString::fromUtf8(e.what()),
                                            [weak = weak_from_this()] {
                                                if (const auto self = weak.lock()) {
                                                    std::lock_guard lock(self->mutex_);
                                                    self->saveLocked();
                                                }
                                            });
        return;
    }
    StoreHealth::shared().reportSaved(filePath_);
}

} // namespace qm
