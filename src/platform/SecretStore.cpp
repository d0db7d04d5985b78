#include "platform/SecretStore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QThread>

#include <qt6keychain/keychain.h>

#include <atomic>

#include "platform/Clock.h"
#include "platform/DefaultsStore.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/StoreHealth.h"

Q_LOGGING_CATEGORY(lcSecrets, "qm.platform.secrets")

namespace qm {

namespace {

const QString kKeyringService = QStringLiteral("Quillmoor");

bool sessionBusReachable() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    // systemd user sessions put the bus here without exporting the variable.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

class KeyringBackend final : public SecretStore::Backend {
  public:
    Status read(const QString& name, QString* value) override {
        QKeychain::ReadPasswordJob job(kKeyringService);
        job.setKey(name);
        const Status status = run(job);
        if (status == Status::Ok) *value = job.textData();
        return status;
    }
    Status write(const QString& name, const QString& value) override {
        QKeychain::WritePasswordJob job(kKeyringService);
        job.setKey(name);
        job.setTextData(value);
        return run(job);
    }
    Status remove(const QString& name) override {
        QKeychain::DeletePasswordJob job(kKeyringService);
        job.setKey(name);
        const Status status = run(job);
        return status == Status::NotFound ? Status::Ok : status;
    }

  private:
    // Runs one job to its end on a local event loop: the callers are synchronous by design.
    static Status run(QKeychain::Job& job) {
        if (!sessionBusReachable() || !QCoreApplication::instance() ||
            QThread::currentThread() != QCoreApplication::instance()->thread())
            return Status::Unavailable;
        job.setAutoDelete(false);
        // Never let the library keep a secret in a plain settings file behind our back.
        job.setInsecureFallback(false);
        QEventLoop loop;
        bool done = false;
        QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
            done = true;
            loop.quit();
        });
        job.start();
        if (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);
        switch (job.error()) {
        case QKeychain::NoError:
            return Status::Ok;
        case QKeychain::EntryNotFound:
            return Status::NotFound;
        default:
            qCInfo(lcSecrets) << "keyring unavailable:" << job.errorString();
            return Status::Unavailable;
        }
    }
};

std::atomic<SecretStore*> sharedOverride{nullptr};

} // namespace

std::unique_ptr<SecretStore::Backend> SecretStore::makeKeyringBackend() {
    return std::make_unique<KeyringBackend>();
}

QString SecretStore::defaultFilePath() {
    return DefaultsStore::configFolder() + QStringLiteral("/secrets.json");
}

SecretStore& SecretStore::shared() {
    if (SecretStore* store = sharedOverride.load(std::memory_order_acquire)) return *store;
    static const std::unique_ptr<SecretStore> store = [] {
        const bool fileOnly =
            qEnvironmentVariableIsSet("QM_NO_KEYRING") || qEnvironmentVariableIsSet("QM_UITEST_HOME");
        return std::make_unique<SecretStore>(fileOnly ? nullptr : makeKeyringBackend(), defaultFilePath());
    }();
    return *store;
}

void SecretStore::setShared(SecretStore* store) {
    sharedOverride.store(store, std::memory_order_release);
}

SecretStore::SecretStore(std::unique_ptr<Backend> keyring, QString filePath)
    : keyring_(std::move(keyring)), filePath_(std::move(filePath)) {
    removeLeftoverTemporaries(filePath_); // of saves cut short; none of ours is under way yet
}

SecretStore::~SecretStore() = default;

bool SecretStore::usesKeyring() const {
    std::lock_guard lock(mutex_);
    return keyring_ != nullptr;
}

void SecretStore::dropKeyring() {
    if (!keyring_) return;
    qCInfo(lcSecrets) << "no keyring answers; secrets are kept in" << filePath_;
    // Kept, not destroyed: a call of it may still be on the stack below this one.
    droppedKeyring_ = std::move(keyring_);
}

bool SecretStore::onKeyringThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void SecretStore::onKeyringThreadLater(std::function<void()> operation) {
    std::weak_ptr<bool> alive = alive_;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [alive, operation = std::move(operation)] {
            if (alive.lock()) operation();
        },
        Qt::QueuedConnection);
}

std::optional<QString> SecretStore::get(const QString& name) {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
    // The keyring answers on the main thread only; elsewhere a secret not read yet comes from the file.
    if (keyring_ && !onKeyringThread()) return readFile(name);
    // A copy in the file was saved while no keyring answered, so it is newer than whatever the keyring
    // still holds: it wins, and moves into the keyring once one answers.
    std::optional<QString> value = readFile(name);
    if (value && keyring_) {
        switch (keyring_->write(name, *value)) {
        case Backend::Status::Ok:
            writeFile(name, QJsonValue::Undefined);
            break;
        case Backend::Status::NotFound:
            break;
        case Backend::Status::Unavailable:
            dropKeyring();
            break;
        }
    } else if (keyring_ && fileMentions(name)) {
        // Removed while no keyring answered: finish removing it there.
        if (keyring_->remove(name) == Backend::Status::Unavailable) {
            dropKeyring();
        } else {
            writeFile(name, QJsonValue::Undefined);
        }
    } else if (keyring_) {
        QString text;
        switch (keyring_->read(name, &text)) {
        case Backend::Status::Ok:
            value = text;
            break;
        case Backend::Status::NotFound:
            break;
        case Backend::Status::Unavailable:
            dropKeyring();
            break;
        }
    }
    // A change made while the keyring was asked (by a call its nested event loop ran) is newer.
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
    cache_[name] = value;
    return value;
}

void SecretStore::set(const QString& name, const QString& value) {
    if (value.isEmpty()) {
        remove(name);
        return;
    }
    std::lock_guard lock(mutex_);
    if (keyring_ && !onKeyringThread()) {
        cache_[name] = value;
        onKeyringThreadLater([this, name, value] { set(name, value); });
        return;
    }
    if (keyring_) {
        if (keyring_->write(name, value) == Backend::Status::Ok) {
            cache_[name] = value;
            // Leave no clear-text copy behind from a run without a keyring.
            if (fileMentions(name)) writeFile(name, QJsonValue::Undefined);
            return;
        }
        dropKeyring();
    }
    writeFile(name, QJsonValue(value));
    cache_[name] = value;
}

void SecretStore::remove(const QString& name) {
    std::lock_guard lock(mutex_);
    if (keyring_ && !onKeyringThread()) {
        cache_[name] = std::nullopt;
        onKeyringThreadLater([this, name] { remove(name); });
        return;
    }
    if (keyring_ && keyring_->remove(name) == Backend::Status::Unavailable) dropKeyring();
    if (droppedKeyring_ && !keyring_) {
        // The keyring did not answer and may still hold the secret: the file keeps a null in its place,
        // so the next run that reaches the keyring removes it there instead of bringing it back.
        writeFile(name, QJsonValue::Null);
    } else if (fileMentions(name)) {
        writeFile(name, QJsonValue::Undefined);
    }
    cache_[name] = std::nullopt;
}

QJsonObject SecretStore::readAllFromFile() const {
    const FileRead file = readWholeFile(filePath_);
    if (file.status == FileRead::Status::Missing) return {};
    if (file.status == FileRead::Status::Read) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(file.bytes, &error);
        if (error.error == QJsonParseError::NoError && doc.isObject()) return doc.object();
    }
    // Read as empty, the next save would keep only the new secret and lose the others: keep the file for
    // the user instead (owner-only, an earlier copy never replaced) and start from an empty one.
    const auto aside =
        setFileAside(filePath_, QStringLiteral("unreadable-") + asideStamp(Clock::shared().now()));
    qCWarning(lcSecrets).noquote() << QStringLiteral("secrets file %1 couldn't be read (%2); kept as %3")
                                          .arg(filePath_,
                                               file.status == FileRead::Status::Read
                                                   ? QStringLiteral("damaged")
                                                   : file.error,
                                               aside.value_or(QStringLiteral("(could not be moved)")));
    return {};
}

std::optional<QString> SecretStore::readFile(const QString& name) const {
    const QJsonValue value = readAllFromFile().value(name);
    if (!value.isString() || value.toString().isEmpty()) return std::nullopt;
    return value.toString();
}

bool SecretStore::fileMentions(const QString& name) const {
    return readAllFromFile().contains(name);
}

void SecretStore::writeFile(const QString& name, const QJsonValue& value) {
    QJsonObject all = readAllFromFile();
    if (value.isUndefined()) {
        all.remove(name);
    } else {
        all.insert(name, value);
    }
    try {
        // A folder it creates is owner-only.
        writeFileAtomically(filePath_, json::documentText(QJsonDocument(all), QJsonDocument::Indented),
                            kPrivateFile);
    } catch (const FileError& e) {
        // The change is cached; it is made again on the back-off and by the next change of the file.
        StoreHealth::shared().reportFailure(filePath_, QString::fromUtf8(e.what()),
                                            [this, alive = std::weak_ptr<bool>(alive_), name, value] {
                                                if (!alive.lock()) return;
                                                std::lock_guard lock(mutex_);
                                                try {
                                                    writeFile(name, value);
                                                } catch (const FileError&) {
                                                }
                                            });
        throw;
    }
    StoreHealth::shared().reportSaved(filePath_);
}

} // namespace qm
