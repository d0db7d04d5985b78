#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"

namespace qm {

// The user's settings: one long-lived service on the main thread, made once by the application and
// handed to the views and services that need it. Every setting is a property with a getter, a setter and
// a change signal; the setter writes through to the settings store at once (also when the value is
// unchanged) and signals only a real change. Nothing is flushed at quit.
//
// The Plex tokens and the Real-Debrid key are kept in the secret storage (keyring or a 0600 file), never
// in the settings file; a value an earlier run left in the settings file is moved there at start.
//
// Besides the stored settings it derives the connection values the rest of the program uses: the Plex
// server access, the control addresses of the two library engines, the main stream addon and the inputs
// of the extra stream addons.
class AppConfig : public QObject {
    Q_OBJECT
  public:
    // Settings keys; other parts keep further keys in the same store.
    struct Keys {
        static inline const QString token = QStringLiteral("token");
        static inline const QString rdKey = QStringLiteral("rdKey");
        static inline const QString pmsURLString = QStringLiteral("pmsURLString");
        static inline const QString controlURLString = QStringLiteral("controlURLString");
        static inline const QString streamAddonOverride = QStringLiteral("streamAddonOverride");
        static inline const QString useComet = QStringLiteral("useComet");
        static inline const QString mediafusionURL = QStringLiteral("mediafusionURL");
        static inline const QString plexUsername = QStringLiteral("plexUsername");
        static inline const QString plexServerName = QStringLiteral("plexServerName");
        static inline const QString pendingPlexSyncPath = QStringLiteral("pendingPlexSyncPath");
        static inline const QString clientIdentifier = QStringLiteral("clientIdentifier");
        static inline const QString quality = QStringLiteral("quality");
        static inline const QString cacheLimitGB = QStringLiteral("cacheLimitGB");
        static inline const QString rerankExisting = QStringLiteral("rerankExisting");
        static inline const QString allowTS = QStringLiteral("allowTS");
        static inline const QString legacyStreamPreference = QStringLiteral("streamPreference");
        static inline const QString legacyCompanionVersions = QStringLiteral("companionVersions");
    };

    static inline const QString kDefaultPmsURL = QStringLiteral("http://127.0.0.1:32400");
    static inline const QString kDefaultControlURL = QStringLiteral("http://127.0.0.1:12050");
    static constexpr int kDefaultControlPort = 12050;
    // The one address the library engines listen on.
    static inline const QString kEngineHost = QStringLiteral("127.0.0.1");
    static constexpr int kBalancedQuality = 1;
    static constexpr qint64 kDefaultCacheLimitGB = 32;
    static constexpr qint64 kMinCacheLimitGB = 8;
    static constexpr qint64 kMaxCacheLimitGB = 128;

    // What the Plex client of the user's server is built from, at the time of use.
    struct PMSAccess {
        QUrl baseURL;
        QString token;
        QString clientIdentifier;
    };

    // What stream resolution derives its extra addons and its Real-Debrid key from (see publishProviders).
    struct ProviderSettings {
        QString rdKey;
        bool useComet = true;
        QString mediafusionURL;
        std::optional<QUrl> streamAddonURL; // the main addon
    };
    using ProviderSink = std::function<void(const ProviderSettings&)>;

    // Seam to stream resolution: the process-wide stream provider registry installs the sink that turns
    // the settings into its extra providers (Comet from the key on its public host when useComet, the
    // MediaFusion address when it normalises) and its resolving key (the one inside the main addon's
    // address, else rdKey). Install it before the first AppConfig is made; nullptr removes it.
    static void setProviderSink(ProviderSink sink);

    // Seam to the quality levels: reads the earlier quality setting's stored data as a level (0…3),
    // none when it does not decode. Until one is installed, every legacy value migrates to balanced.
    using LegacyQualityReader = std::function<std::optional<int>(const QByteArray&)>;
    static void setLegacyQualityReader(LegacyQualityReader reader);

    // The public Torrentio addon base the main addon falls back to (with "realdebrid=<key>/" appended).
    static QString defaultStreamAddonBase();
    static void setDefaultStreamAddonBase(const QString& base);

    // Where the subtitle sources reach their outside services: public defaults, replaced by tests (and by
    // a deployment that runs the shared subtitle cache). Process-wide; readable from any thread.
    struct SubtitleServices {
        QString openSubtitlesApi = QStringLiteral("https://api.opensubtitles.com/api/v1");
        QString subtitlesAddon = QStringLiteral("https://opensubtitles-v3.strem.io");
        QString cinemeta = QStringLiteral("https://v3-cinemeta.strem.io");
        // The shared subtitle cache's origin (its paths are under "/subs"); empty: there is none, and
        // the subtitle sources never use it.
        QString relay;
    };
    static SubtitleServices subtitleServices();
    static void setSubtitleServices(const SubtitleServices& services);

    // The program's settings store and secret storage (UI-test mode aware).
    explicit AppConfig(QObject* parent = nullptr);
    AppConfig(std::shared_ptr<DefaultsStore> defaults, SecretStore& secrets, QObject* parent = nullptr);

    // The Plex account token: the account service and Discover take it.
    QString token() const { return token_; }
    // The user's server's own access token, as the account service lists it; empty when it gave none.
    QString serverToken() const { return serverToken_; }
    // The token the user's server takes: its own access token when there is one, else the account token
    // (a server shared with the user answers only to its own).
    QString pmsToken() const;
    QString rdKey() const { return rdKey_; }
    QString pmsURLString() const { return pmsURLString_; }
    QString controlURLString() const { return controlURLString_; }
    QString streamAddonOverride() const { return streamAddonOverride_; }
    bool useComet() const { return useComet_; }
    QString mediafusionURL() const { return mediafusionURL_; }
    QString plexUsername() const { return plexUsername_; }
    QString plexServerName() const { return plexServerName_; }
    std::optional<QString> pendingPlexSyncPath() const { return pendingPlexSyncPath_; }
    QString clientIdentifier() const { return clientIdentifier_; }
    // The picture-quality level as stored: fast 0, balanced 1, high 2, best 3.
    int quality() const { return quality_; }
    qint64 cacheLimitGB() const { return cacheLimitGB_; }
    bool rerankExisting() const { return rerankExisting_; }
    bool allowTS() const { return allowTS_; }
    // Whether 4K titles get a 1080p companion version: the levels whose resolution order starts with 4K
    // (high and best). Derived from quality; never stored.
    bool companionVersions() const { return companionVersions_; }

    void setToken(const QString& value);
    void setServerToken(const QString& value);
    // Kept without surrounding white space: a key pasted with a line break is stored and published bare.
    void setRdKey(const QString& value);
    void setPmsURLString(const QString& value);
    void setControlURLString(const QString& value);
    void setStreamAddonOverride(const QString& value);
    void setUseComet(bool value);
    void setMediafusionURL(const QString& value);
    void setPlexUsername(const QString& value);
    void setPlexServerName(const QString& value);
    // None removes the key.
    void setPendingPlexSyncPath(const std::optional<QString>& value);
    void setQuality(int level);
    // Stored as given; the next start reads it clamped to 8…128.
    void setCacheLimitGB(qint64 value);
    void setRerankExisting(bool value);
    void setAllowTS(bool value);
    void setCompanionVersions(bool value);

    // Signs out of Plex: clears both tokens, the user name and the server name; everything else stays.
    void signOut();

    // Hands the settings that stream resolution depends on to the provider sink. Runs at construction and
    // after every assignment of rdKey, streamAddonOverride, useComet and mediafusionURL.
    void publishProviders();
    ProviderSettings providerSettings() const;

    // The main stream addon: the override when set (none when it does not parse), else the default
    // Torrentio addon with the Real-Debrid key, else none without a key.
    std::optional<QUrl> streamAddonURL() const;
    // The Real-Debrid key stream addresses carry, which stored addresses are rebuilt with
    // (LibraryTitle::withKey): the one inside the main addon's address, else rdKey.
    QString addressKey() const;
    // The engines listen on 127.0.0.1 only, and are called there whatever host the control address
    // setting names; the setting gives their ports. "127.0.0.1:<port>" of the films engine's control API
    // (the setting's port, 12050 when it names none) and of the series engine (that port plus 2); the
    // default ports when the address is unusable.
    QString movieControlHostPort() const;
    QString tvControlHostPort() const;
    // The control bases: the setting with the host 127.0.0.1 and the engine's port; for films none when
    // the setting is not a URL, for series the default when it is not, none past port 65535.
    std::optional<QUrl> movieControlURL() const;
    std::optional<QUrl> tvControlURL() const;
    // The host the setting names when it is neither 127.0.0.1 nor "localhost" (its name): the engines are
    // not reached there, and not called there.
    std::optional<QString> unusedControlHost() const;
    bool isConfigured() const;
    bool isPlexConnected() const;
    std::optional<PMSAccess> pmsClient() const;

  Q_SIGNALS:
    void tokenChanged(const QString& value);
    void serverTokenChanged(const QString& value);
    void rdKeyChanged(const QString& value);
    void pmsURLStringChanged(const QString& value);
    void controlURLStringChanged(const QString& value);
    void streamAddonOverrideChanged(const QString& value);
    void useCometChanged(bool value);
    void mediafusionURLChanged(const QString& value);
    void plexUsernameChanged(const QString& value);
    void plexServerNameChanged(const QString& value);
    void pendingPlexSyncPathChanged(const std::optional<QString>& value);
    void qualityChanged(int level);
    void cacheLimitGBChanged(qint64 value);
    void rerankExistingChanged(bool value);
    void allowTSChanged(bool value);
    void companionVersionsChanged(bool value);

  private:
    void load();
    void loadSecrets();
    int loadQuality();
    void deriveFromQuality();
    void writeString(const QString& key, const QString& value);
    void writeBool(const QString& key, bool value);
    void writeInt(const QString& key, qint64 value);
    bool writeSecret(const QString& name, const QString& value); // false when it could not be saved
    QString loadAddress(const QString& key, const QString& secretName);
    void storeAddress(const QString& key, const QString& secretName, const QString& address);
    bool rekeyAddress(QString& address, const QString& oldKey, const QString& key, const QString& secretName);

    std::shared_ptr<DefaultsStore> defaults_;
    SecretStore& secrets_;

    QString token_;
    QString serverToken_;
    QString rdKey_;
    QString pmsURLString_;
    QString controlURLString_;
    QString streamAddonOverride_;
    bool useComet_ = true;
    QString mediafusionURL_;
    QString plexUsername_;
    QString plexServerName_;
    std::optional<QString> pendingPlexSyncPath_;
    QString clientIdentifier_;
    int quality_ = kBalancedQuality;
    qint64 cacheLimitGB_ = kDefaultCacheLimitGB;
    bool rerankExisting_ = true;
    bool allowTS_ = false;
    bool companionVersions_ = false;
};

} // namespace qm
