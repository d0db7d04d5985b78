#include "core/AppConfig.h"

#include <QJsonDocument>
#include <QUuid>

#include <mutex>

#include "core/KeyedAddress.h"
#include "core/LogFile.h"
#include "core/SettingsDefaults.h"
#include "platform/Files.h"
#include "platform/Observable.h"

namespace qm {

namespace {

// Secret-storage names of the addon addresses that hold a Real-Debrid key of their own.
const QString kStreamAddonOverrideSecret = QStringLiteral("streamAddonOverride");
const QString kMediafusionURLSecret = QStringLiteral("mediafusionURL");
// The user's server's own access token, as the account service gives it.
const QString kServerTokenSecret = QStringLiteral("plexServerToken");

struct Hooks {
    std::mutex mutex;
    AppConfig::ProviderSink providerSink;
    AppConfig::LegacyQualityReader legacyQualityReader;
    QString streamAddonBase = QStringLiteral("https://torrentio.strem.fun/");
    AppConfig::SubtitleServices subtitleServices;
};

Hooks& hooks() {
    static Hooks h;
    return h;
}

template <typename T> T readHook(T Hooks::*field) {
    std::lock_guard lock(hooks().mutex);
    return hooks().*field;
}

template <typename T> void writeHook(T Hooks::*field, T value) {
    std::lock_guard lock(hooks().mutex);
    hooks().*field = std::move(value);
}

bool isQualityLevel(qint64 value) {
    return value >= 0 && value <= 3;
}

} // namespace

void AppConfig::setProviderSink(ProviderSink sink) {
    writeHook(&Hooks::providerSink, std::move(sink));
}
void AppConfig::setLegacyQualityReader(LegacyQualityReader reader) {
    writeHook(&Hooks::legacyQualityReader, std::move(reader));
}
QString AppConfig::defaultStreamAddonBase() {
    return readHook(&Hooks::streamAddonBase);
}
void AppConfig::setDefaultStreamAddonBase(const QString& base) {
    writeHook(&Hooks::streamAddonBase, base);
}
AppConfig::SubtitleServices AppConfig::subtitleServices() {
    return readHook(&Hooks::subtitleServices);
}
void AppConfig::setSubtitleServices(const SubtitleServices& services) {
    writeHook(&Hooks::subtitleServices, services);
}

AppConfig::AppConfig(QObject* parent) : AppConfig(settingsDefaults(), settingsSecrets(), parent) {}

AppConfig::AppConfig(std::shared_ptr<DefaultsStore> defaults, SecretStore& secrets, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), secrets_(secrets) {
    load();
    publishProviders();
}

// Reading writes nothing but the client identifier, the migrated quality level and the secrets moved out
// of the settings file; the setters and their write-through do not run for the values read.
void AppConfig::load() {
    auto& d = *defaults_;
    if (auto stored = d.stringValue(Keys::clientIdentifier)) {
        clientIdentifier_ = *stored;
    } else {
        clientIdentifier_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        writeString(Keys::clientIdentifier, clientIdentifier_);
    }

    pmsURLString_ = d.stringValue(Keys::pmsURLString).value_or(kDefaultPmsURL);
    controlURLString_ = d.stringValue(Keys::controlURLString).value_or(kDefaultControlURL);
    plexUsername_ = d.stringValue(Keys::plexUsername).value_or(QString());
    plexServerName_ = d.stringValue(Keys::plexServerName).value_or(QString());
    loadSecrets();
    streamAddonOverride_ = loadAddress(Keys::streamAddonOverride, kStreamAddonOverrideSecret);
    pendingPlexSyncPath_ = d.stringValue(Keys::pendingPlexSyncPath);

    quality_ = loadQuality();
    companionVersions_ = false;
    deriveFromQuality();

    rerankExisting_ = d.boolValue(Keys::rerankExisting).value_or(true);
    if (auto stored = d.intValue(Keys::cacheLimitGB))
        cacheLimitGB_ = std::clamp(*stored, kMinCacheLimitGB, kMaxCacheLimitGB);
    else
        cacheLimitGB_ = kDefaultCacheLimitGB;
    allowTS_ = d.boolValue(Keys::allowTS).value_or(false);
    useComet_ = d.boolValue(Keys::useComet).value_or(true);
    mediafusionURL_ = loadAddress(Keys::mediafusionURL, kMediafusionURLSecret);
}

// The token and the key live in the secret storage. A value found in the settings file (written there by
// hand or by an older build) is moved into it and removed from the file; when the secret storage already
// holds one, that one wins. A value is only removed from the file once the secret storage has taken it.
void AppConfig::loadSecrets() {
    const auto take = [this](const QString& key, const QString& name) {
        const auto inFile = defaults_->stringValue(key);
        std::optional<QString> secret = secrets_.get(name);
        if (defaults_->contains(key)) {
            try {
                if (!secret && inFile && !inFile->isEmpty()) {
                    secrets_.set(name, *inFile);
                    secret = inFile;
                }
                defaults_->remove(key);
            } catch (const FileError& error) {
                LogFile::shared().log(QStringLiteral("[Settings] couldn't move ") + key +
                                      QStringLiteral(" to the secret storage: ") +
                                      QString::fromUtf8(error.what()));
                if (!secret) secret = inFile;
            }
        }
        return secret.value_or(QString());
    };
    token_ = take(Keys::token, SecretStore::kPlexToken);
    serverToken_ = secrets_.get(kServerTokenSecret).value_or(QString());
    rdKey_ = take(Keys::rdKey, SecretStore::kRealDebridKey); // as stored, not trimmed
}

// An addon address lives in the settings file with the Real-Debrid key taken out (see keyedAddress), or
// whole in the secret storage when it holds a key of its own. One written in plain by an older build is
// stored again in that form.
QString AppConfig::loadAddress(const QString& key, const QString& secretName) {
    if (auto whole = secrets_.get(secretName)) return *whole;
    const auto stored = defaults_->stringValue(key);
    if (!stored) return {};
    const QString address = keyedAddress::withKey(*stored, rdKey_);
    if (keyedAddress::holdsAKey(*stored) || (!rdKey_.isEmpty() && stored->contains(rdKey_)))
        storeAddress(key, secretName, address);
    return address;
}

void AppConfig::storeAddress(const QString& key, const QString& secretName, const QString& address) {
    const QString stored = keyedAddress::withoutKey(address, rdKey_);
    if (keyedAddress::holdsAKey(stored)) {
        // Only once the secret storage has the address does the plain copy go.
        if (writeSecret(secretName, address)) defaults_->remove(key);
        return;
    }
    writeString(key, stored);
    if (secrets_.get(secretName)) writeSecret(secretName, QString());
}

// After a change of the Real-Debrid key, an address that held the old key holds the new one; true when
// the address changed.
bool AppConfig::rekeyAddress(QString& address, const QString& oldKey, const QString& key,
                             const QString& secretName) {
    if (oldKey.isEmpty() || !address.contains(oldKey)) return false;
    address = keyedAddress::withKey(keyedAddress::withoutKey(address, oldKey), rdKey_);
    storeAddress(key, secretName, address);
    return true;
}

int AppConfig::loadQuality() {
    auto& d = *defaults_;
    if (auto stored = d.intValue(Keys::quality); stored && isQualityLevel(*stored)) return int(*stored);

    // Absent, not an integer or out of range: migrate the earlier quality setting, if any.
    int level = kBalancedQuality;
    std::optional<QByteArray> legacy = d.bytesValue(Keys::legacyStreamPreference);
    if (!legacy) {
        const QJsonValue json = d.jsonValue(Keys::legacyStreamPreference);
        if (json.isObject())
            legacy = QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact);
        else if (json.isString())
            legacy = json.toString().toUtf8();
    }
    if (legacy) {
        if (const auto reader = readHook(&Hooks::legacyQualityReader)) {
            if (const auto migrated = reader(*legacy); migrated && isQualityLevel(*migrated))
                level = *migrated;
        }
    }
    writeInt(Keys::quality, level);
    d.remove(Keys::legacyStreamPreference);
    d.remove(Keys::legacyCompanionVersions);
    return level;
}

// Quality seam: the stream preference (bitrate cap, resolution order, H.264 and HDR flags) is derived here
// too once the quality levels are wired in; until then only the companion flag is, which holds for the
// levels whose resolution order starts with 4K.
void AppConfig::deriveFromQuality() {
    setCompanionVersions(quality_ == 2 || quality_ == 3);
}

// A failed write is reported and retried by the settings store itself.
void AppConfig::writeString(const QString& key, const QString& value) {
    defaults_->setString(key, value);
}
void AppConfig::writeBool(const QString& key, bool value) {
    defaults_->setBool(key, value);
}
void AppConfig::writeInt(const QString& key, qint64 value) {
    defaults_->setInt(key, value);
}

bool AppConfig::writeSecret(const QString& name, const QString& value) {
    try {
        secrets_.set(name, value);
        return true;
    } catch (const FileError& error) {
        // Name only: the value is a secret.
        LogFile::shared().log(QStringLiteral("[Settings] couldn't save ") + name + QStringLiteral(": ") +
                              QString::fromUtf8(error.what()));
        return false;
    }
}

// Every setter stores the value, runs its write-through (also for an unchanged value), and only then
// signals, and only when the value changed.

void AppConfig::setToken(const QString& value) {
    const bool changed = assignIfChanged(token_, value);
    writeSecret(SecretStore::kPlexToken, token_);
    if (changed) Q_EMIT tokenChanged(token_);
}

void AppConfig::setServerToken(const QString& value) {
    const bool changed = assignIfChanged(serverToken_, value);
    writeSecret(kServerTokenSecret, serverToken_);
    if (changed) Q_EMIT serverTokenChanged(serverToken_);
}

void AppConfig::setRdKey(const QString& value) {
    // Trimmed before it is stored, so observers never see the pasted form with its line break.
    const QString oldKey = rdKey_;
    const bool changed = assignIfChanged(rdKey_, value.trimmed());
    writeSecret(SecretStore::kRealDebridKey, rdKey_);
    const bool overrideChanged =
        changed &&
        rekeyAddress(streamAddonOverride_, oldKey, Keys::streamAddonOverride, kStreamAddonOverrideSecret);
    const bool mediafusionChanged =
        changed && rekeyAddress(mediafusionURL_, oldKey, Keys::mediafusionURL, kMediafusionURLSecret);
    publishProviders();
    if (changed) Q_EMIT rdKeyChanged(rdKey_);
    if (overrideChanged) Q_EMIT streamAddonOverrideChanged(streamAddonOverride_);
    if (mediafusionChanged) Q_EMIT mediafusionURLChanged(mediafusionURL_);
}

void AppConfig::setPmsURLString(const QString& value) {
    const bool changed = assignIfChanged(pmsURLString_, value);
    writeString(Keys::pmsURLString, value);
    if (changed) Q_EMIT pmsURLStringChanged(pmsURLString_);
}

void AppConfig::setControlURLString(const QString& value) {
    const bool changed = assignIfChanged(controlURLString_, value);
    writeString(Keys::controlURLString, value);
    if (changed) Q_EMIT controlURLStringChanged(controlURLString_);
}

void AppConfig::setStreamAddonOverride(const QString& value) {
    const bool changed = assignIfChanged(streamAddonOverride_, value);
    storeAddress(Keys::streamAddonOverride, kStreamAddonOverrideSecret, value);
    publishProviders();
    if (changed) Q_EMIT streamAddonOverrideChanged(streamAddonOverride_);
}

void AppConfig::setUseComet(bool value) {
    const bool changed = assignIfChanged(useComet_, value);
    writeBool(Keys::useComet, value);
    publishProviders();
    if (changed) Q_EMIT useCometChanged(useComet_);
}

void AppConfig::setMediafusionURL(const QString& value) {
    const bool changed = assignIfChanged(mediafusionURL_, value);
    storeAddress(Keys::mediafusionURL, kMediafusionURLSecret, value);
    publishProviders();
    if (changed) Q_EMIT mediafusionURLChanged(mediafusionURL_);
}

void AppConfig::setPlexUsername(const QString& value) {
    const bool changed = assignIfChanged(plexUsername_, value);
    writeString(Keys::plexUsername, value);
    if (changed) Q_EMIT plexUsernameChanged(plexUsername_);
}

void AppConfig::setPlexServerName(const QString& value) {
    const bool changed = assignIfChanged(plexServerName_, value);
    writeString(Keys::plexServerName, value);
    if (changed) Q_EMIT plexServerNameChanged(plexServerName_);
}

void AppConfig::setPendingPlexSyncPath(const std::optional<QString>& value) {
    const bool changed = assignIfChanged(pendingPlexSyncPath_, value);
    if (value)
        writeString(Keys::pendingPlexSyncPath, *value);
    else
        defaults_->remove(Keys::pendingPlexSyncPath);
    if (changed) Q_EMIT pendingPlexSyncPathChanged(pendingPlexSyncPath_);
}

void AppConfig::setQuality(int level) {
    if (!isQualityLevel(level)) {
        LogFile::shared().log(QStringLiteral("[Settings] ignored unknown quality level ") +
                              QString::number(level));
        return;
    }
    const bool changed = assignIfChanged(quality_, level);
    writeInt(Keys::quality, level);
    deriveFromQuality();
    if (changed) Q_EMIT qualityChanged(quality_);
}

void AppConfig::setCacheLimitGB(qint64 value) {
    const bool changed = assignIfChanged(cacheLimitGB_, value);
    writeInt(Keys::cacheLimitGB, value);
    if (changed) Q_EMIT cacheLimitGBChanged(cacheLimitGB_);
}

void AppConfig::setRerankExisting(bool value) {
    const bool changed = assignIfChanged(rerankExisting_, value);
    writeBool(Keys::rerankExisting, value);
    if (changed) Q_EMIT rerankExistingChanged(rerankExisting_);
}

void AppConfig::setAllowTS(bool value) {
    const bool changed = assignIfChanged(allowTS_, value);
    writeBool(Keys::allowTS, value);
    if (changed) Q_EMIT allowTSChanged(allowTS_);
}

void AppConfig::setCompanionVersions(bool value) {
    assignAndNotify(this, companionVersions_, value, &AppConfig::companionVersionsChanged);
}

void AppConfig::signOut() {
    setToken(QString());
    setServerToken(QString());
    setPlexUsername(QString());
    setPlexServerName(QString());
}

AppConfig::ProviderSettings AppConfig::providerSettings() const {
    return ProviderSettings{rdKey_, useComet_, mediafusionURL_, streamAddonURL()};
}

void AppConfig::publishProviders() {
    if (const auto sink = readHook(&Hooks::providerSink)) sink(providerSettings());
}

} // namespace qm
