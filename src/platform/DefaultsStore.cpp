#include "platform/DefaultsStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QThreadPool>

#include <atomic>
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

// The thread the stores' Soon writes run on, one after another. Never destroyed: a write may be queued
// from a static's destructor.
QThreadPool& writer() {
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool();
        made->setMaxThreadCount(1);
        return made;
    }();
    return *pool;
}

// Has the end of the running application wait for the writes queued (once per application: a test
// program may make several one after another). False when there is no application to end.
std::atomic<bool> flushRegistered{false};
void flushAtExit() {
    DefaultsStore::waitForWrites();
    flushRegistered = false; // the application's post routines are done with; a next one registers again
}
bool flushedAtExit() {
    if (!QCoreApplication::instance()) return false;
    if (!flushRegistered.exchange(true)) qAddPostRoutine(flushAtExit);
    return true;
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
        // A write still queued finds the file's state newer than its own and leaves the file gone.
        std::lock_guard lock(open->mutex_);
        open->values_ = QJsonObject();
        std::lock_guard file(open->writeMutex_);
        open->written_ = ++open->generation_;
        QFile::remove(path);
        return;
    }
    QFile::remove(path);
}

void DefaultsStore::waitForWrites() {
    writer().waitForDone();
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

void DefaultsStore::remove(const QString& key, Write write) {
    std::lock_guard lock(mutex_);
    if (!values_.contains(key)) return;
    values_.remove(key);
    changedLocked(write);
}

void DefaultsStore::clear() {
    std::lock_guard lock(mutex_);
    values_ = QJsonObject();
    changedLocked(Write::Now);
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

void DefaultsStore::setBool(const QString& key, bool value, Write write) {
    setJson(key, QJsonValue(value), write);
}
void DefaultsStore::setInt(const QString& key, qint64 value, Write write) {
    setJson(key, QJsonValue(value), write);
}
void DefaultsStore::setDouble(const QString& key, double value, Write write) {
    // JSON has no NaN or infinity; writing one would silently turn into null.
    if (!std::isfinite(value)) throw std::invalid_argument("a defaults value must be a finite number");
    setJson(key, QJsonValue(value), write);
}
void DefaultsStore::setString(const QString& key, const QString& value, Write write) {
    setJson(key, QJsonValue(value), write);
}
void DefaultsStore::setBytes(const QString& key, const QByteArray& value, Write write) {
    setJson(key, QJsonObject{{kBytesTag, QString::fromLatin1(value.toBase64())}}, write);
}

void DefaultsStore::setJson(const QString& key, const QJsonValue& value, Write write) {
    std::lock_guard lock(mutex_);
    if (value.isUndefined()) {
        values_.remove(key);
    } else {
        values_.insert(key, value);
    }
    changedLocked(write);
}

void DefaultsStore::changedLocked(Write write) {
    ++generation_;
    if (write == Write::Soon) {
        if (writeQueued_) return; // the write queued takes the values as they are when it runs
        // Queued only where it is sure to be written: the store outlives the write (the task holds it),
        // and the application's end waits for it.
        if (auto self = weak_from_this().lock(); self && flushedAtExit()) {
            writeQueued_ = true;
            writer().start([self = std::move(self)] { self->writeQueued(); });
            return;
        }
    }
    std::lock_guard file(writeMutex_);
    writeLocked(values_, generation_);
}

void DefaultsStore::writeQueued() {
    std::unique_lock lock(mutex_);
    writeQueued_ = false;
    const QJsonObject values = values_;
    const quint64 generation = generation_;
    lock.unlock();
    std::lock_guard file(writeMutex_);
    writeLocked(values, generation);
}

void DefaultsStore::writeLocked(const QJsonObject& values, quint64 generation) {
    if (generation <= written_) return;
    // A folder we create holds settings only: owner-only (writeFileAtomically). An existing folder keeps
    // its mode.
    try {
        writeFileAtomically(filePath_, json::documentText(QJsonDocument(values), QJsonDocument::Indented));
    } catch (const FileError& e) {
        // The values stay in memory; they are written whole again on the back-off and by the next change.
        StoreHealth::shared().reportFailure(filePath_, QString::fromUtf8(e.what()),
                                            [weak = weak_from_this()] {
                                                if (const auto self = weak.lock()) {
                                                    std::lock_guard lock(self->mutex_);
                                                    std::lock_guard file(self->writeMutex_);
                                                    self->writeLocked(self->values_, self->generation_);
                                                }
                                            });
        return;
    }
    written_ = generation;
    StoreHealth::shared().reportSaved(filePath_);
}

} // namespace qm
