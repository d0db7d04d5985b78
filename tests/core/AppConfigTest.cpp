/*
 * Exercises AppConfig against real files in a temporary folder: one settings file for plain values
 * and a separate secret storage for tokens and keys. A shared fixture owns both stores and records
 * each set of provider settings AppConfig hands to its static sink. Most cases follow one path:
 * seed a store or call a setter, check the getters, signals and published settings, then build a
 * second AppConfig over the same files to see what survived. The recurring rule is that a key may
 * be part of an address in memory but must not appear in the settings file.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/AppConfig.h"
#include "core/KeyedAddress.h"
#include "core/SettingsDefaults.h"
#include "support/Printers.h"

namespace {

using qm::AppConfig;
using Keys = AppConfig::Keys;

// Owns the files, the two stores and the record of published settings for one test. googletest
// builds a new fixture for each test, so no stored value carries over from one to the next.
class AppConfigTest : public ::testing::Test {
  protected:
    AppConfigTest() {
        // The sink is static and shared by all AppConfig objects, so it is set before a test
        // builds its first config; otherwise the publish made at construction would be missed.
        AppConfig::setProviderSink([this](const AppConfig::ProviderSettings& s) { published.push_back(s); });
    }
    ~AppConfigTest() override {
        // The sink captures this fixture and outlives it as a static. Clearing it keeps a config
        // built by a later test from writing into a destroyed vector.
        AppConfig::setProviderSink(nullptr);
        // One test installs a reader of its own. Resetting it here, even if that test stops early,
        // keeps the fake levels out of the other tests.
        AppConfig::setLegacyQualityReader(nullptr);
    }

    QString settingsPath() const { return tmp.path() + QStringLiteral("/settings.json"); }
    QByteArray settingsFile() const {
        QFile f(settingsPath());
        // A file that can't be opened reads as empty bytes, so a check that some text is absent
        // also holds when nothing has been written yet.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // A fresh view of the same files, as the next start of the program sees them.
    std::unique_ptr<AppConfig> restart() {
        // Both members are replaced, so after a restart the tests look at the new stores through
        // defaults and secrets. The assignment below destroys the earlier SecretStore; a config
        // built on it must not be used any more.
        defaults = std::make_shared<qm::DefaultsStore>(settingsPath());
        secrets = std::make_unique<qm::SecretStore>(nullptr, tmp.path() + QStringLiteral("/secrets.json"));
        return std::make_unique<AppConfig>(defaults, *secrets);
    }

    // Must stay the first member: the initialisers of the two stores below call tmp.path(), and
    // members are built in the order they are declared. It is also destroyed last, after the
    // stores that use its folder.
    QTemporaryDir tmp;
    std::shared_ptr<qm::DefaultsStore> defaults = std::make_shared<qm::DefaultsStore>(settingsPath());
    std::unique_ptr<qm::SecretStore> secrets =
        std::make_unique<qm::SecretStore>(nullptr, tmp.path() + QStringLiteral("/secrets.json"));
    // One entry per publish, oldest first, so back() is what stream resolution was given last.
    std::vector<AppConfig::ProviderSettings> published;
};

TEST_F(AppConfigTest, FirstLaunchUsesTheDefaultsAndKeepsItsClientIdentifier) {
    QString firstId;
    {
        // The inner scope ends this config before restart() replaces the stores it was built on.
        AppConfig config(defaults, *secrets);
        EXPECT_EQ(config.token(), QString());
        EXPECT_EQ(config.rdKey(), QString());
        EXPECT_EQ(config.pmsURLString(), QStringLiteral("http://127.0.0.1:32400"));
        EXPECT_EQ(config.controlURLString(), QStringLiteral("http://127.0.0.1:12050"));
        EXPECT_TRUE(config.useComet());
        EXPECT_EQ(config.quality(), 1);
        EXPECT_FALSE(config.companionVersions());
        EXPECT_EQ(config.cacheLimitGB(), 32);
        EXPECT_TRUE(config.rerankExisting());
        EXPECT_FALSE(config.allowTS());
        EXPECT_EQ(config.pendingPlexSyncPath(), std::nullopt);
        firstId = config.clientIdentifier();
        // The identifier is an upper-case UUID without braces: 8 digits, three groups of 4, then
        // 12. Lower-case digits would fail the match.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))
                        .match(firstId)
                        .hasMatch())
            << firstId.toStdString();
        EXPECT_EQ(published.size(), 1u); // once at construction
    }
    auto again = restart();
    EXPECT_EQ(again->clientIdentifier(), firstId);
    EXPECT_EQ(defaults->stringValue(Keys::clientIdentifier), firstId);
    // The default level is written out on the first launch, so the next start finds a valid level
    // and has no reason to migrate again.
    EXPECT_EQ(defaults->intValue(Keys::quality), 1);
    EXPECT_FALSE(defaults->contains(Keys::legacyStreamPreference));
    EXPECT_FALSE(defaults->contains(Keys::legacyCompanionVersions));
    EXPECT_FALSE(defaults->contains(Keys::token));
}

// A value of the wrong JSON kind is neither converted nor erased: the getter falls back to its
// default and the stored value stays as it was.
TEST_F(AppConfigTest, StoredValuesOfTheWrongKindReadAsDefaults) {
    defaults->setString(Keys::useComet, QStringLiteral("yes"));
    defaults->setInt(Keys::pmsURLString, 5);
    // The control case: a value of the right kind that differs from the default of false, which
    // shows that the store is really being read.
    defaults->setBool(Keys::allowTS, true);
    AppConfig config(defaults, *secrets);
    EXPECT_TRUE(config.useComet());
    EXPECT_EQ(config.pmsURLString(), QStringLiteral("http://127.0.0.1:32400"));
    EXPECT_TRUE(config.allowTS());
    EXPECT_EQ(defaults->stringValue(Keys::useComet), QStringLiteral("yes")); // left in place
}

TEST_F(AppConfigTest, CacheLimitIsClampedWhenReadButStoredAsAssigned) {
    // The range is 8 to 128. 4 is raised to 8, 500 is lowered to 128, 64 passes unchanged, and the
    // text "64" is the wrong kind, so it gives the default of 32.
    const std::pair<QJsonValue, qint64> cases[] = {{QJsonValue(4), 8},
                                                   {QJsonValue(500), 128},
                                                   {QJsonValue(QStringLiteral("64")), 32},
                                                   {QJsonValue(64), 64}};
    for (const auto& [stored, expected] : cases) {
        defaults->setJson(Keys::cacheLimitGB, stored);
        EXPECT_EQ(restart()->cacheLimitGB(), expected) << stored.toVariant().toString().toStdString();
    }
    auto config = restart();
    config->setCacheLimitGB(200);
    // The setter does not clamp: 200 is kept in memory and in the store, and becomes 128 only when
    // the next start reads it.
    EXPECT_EQ(config->cacheLimitGB(), 200);
    EXPECT_EQ(defaults->intValue(Keys::cacheLimitGB), 200);
    EXPECT_EQ(restart()->cacheLimitGB(), 128);
}

TEST_F(AppConfigTest, InvalidQualityRunsTheLegacyMigration) {
    // The reader stands in for the quality levels: "4K" data with a size cap is high, "bad" does not decode.
    AppConfig::setLegacyQualityReader([](const QByteArray& data) -> std::optional<int> {
        if (data.contains("bad")) return std::nullopt;
        return data.contains("maxSizeGB") ? 2 : 3;
    });
    struct Case {
        QJsonValue quality;
        std::optional<QByteArray> legacy;
        int expected;
    };
    // 7 and -1 are outside the levels and "2" is text, so each counts as no valid level. Without
    // readable legacy data the result is the default 1. The third case has a size cap and gives 2,
    // the fourth has none and gives 3.
    const Case cases[] = {
        {QJsonValue(7), std::nullopt, 1},
        {QJsonValue(QStringLiteral("2")), std::nullopt, 1},
        {QJsonValue(QJsonValue::Undefined), QByteArray(R"({"maxSizeGB":40,"resolutionOrder":["4K"]})"), 2},
        {QJsonValue(-1), QByteArray(R"({"resolutionOrder":["4K"]})"), 3},
        {QJsonValue(QJsonValue::Undefined), QByteArray("bad"), 1},
    };
    for (const auto& c : cases) {
        // Wipes what the previous case left, above all the level its migration wrote, which would
        // be valid and stop this one from migrating.
        defaults->clear();
        defaults->setJson(Keys::quality, c.quality);
        if (c.legacy) defaults->setBytes(Keys::legacyStreamPreference, *c.legacy);
        defaults->setBool(Keys::legacyCompanionVersions, true);
        auto config = restart();
        EXPECT_EQ(config->quality(), c.expected);
        // The legacy flag was stored as true in each case, yet level 1 gives false: the flag
        // follows from the new level and the old value is not carried over.
        EXPECT_EQ(config->companionVersions(), c.expected >= 2);
        EXPECT_EQ(defaults->intValue(Keys::quality), c.expected);
        // The legacy keys go even when their data did not decode, so a failed migration is not
        // tried again at the next start.
        EXPECT_FALSE(defaults->contains(Keys::legacyStreamPreference));
        EXPECT_FALSE(defaults->contains(Keys::legacyCompanionVersions));
    }
    // A valid level leaves the legacy keys alone.
    defaults->clear();
    defaults->setInt(Keys::quality, 0);
    // The reader would turn "{}" into level 3, so a result of 0 proves that the migration did not
    // run. It also shows that 0 is a real level and not a sign of a missing one.
    defaults->setBytes(Keys::legacyStreamPreference, QByteArray("{}"));
    EXPECT_EQ(restart()->quality(), 0);
    EXPECT_TRUE(defaults->contains(Keys::legacyStreamPreference));
}

TEST_F(AppConfigTest, QualityDerivesTheCompanionFlag) {
    AppConfig config(defaults, *secrets);
    QSignalSpy quality(&config, &AppConfig::qualityChanged);
    QSignalSpy companion(&config, &AppConfig::companionVersionsChanged);
    // From the default 1 this changes both the level and the flag, one signal each. The step to 2
    // adds a second quality signal, and 9 adds none, which gives the counts of 2 and 1 below.
    config.setQuality(3);
    config.setQuality(2); // still a 4K-first level: the flag does not change
    config.setQuality(9); // not a level: ignored
    EXPECT_EQ(config.quality(), 2);
    EXPECT_TRUE(config.companionVersions());
    EXPECT_EQ(quality.count(), 2);
    EXPECT_EQ(companion.count(), 1);
    EXPECT_EQ(defaults->intValue(Keys::quality), 2);
}

TEST_F(AppConfigTest, AnUnchangedAssignmentWritesAgainAndNotifiesNobody) {
    AppConfig config(defaults, *secrets);
    config.setPlexUsername(QStringLiteral("ana"));
    // Changes the store directly, so the config still holds "ana" in memory while the file says
    // something else.
    defaults->setString(Keys::plexUsername, QStringLiteral("changed behind its back"));
    QSignalSpy spy(&config, &AppConfig::plexUsernameChanged);
    // Equal to the value in memory, so no signal is sent, but the store is written all the same
    // and "ana" replaces the foreign text.
    config.setPlexUsername(QStringLiteral("ana"));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(defaults->stringValue(Keys::plexUsername), QStringLiteral("ana"));
    config.setPlexUsername(QStringLiteral("bo"));
    // An ASSERT, because spy.at(0) on an empty spy would be out of range.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("bo"));

    config.setPendingPlexSyncPath(QStringLiteral("/media/films"));
    EXPECT_EQ(defaults->stringValue(Keys::pendingPlexSyncPath), QStringLiteral("/media/films"));
    // No path means no key at all, not an empty text, so the next start reads nullopt again.
    config.setPendingPlexSyncPath(std::nullopt);
    EXPECT_FALSE(defaults->contains(Keys::pendingPlexSyncPath));
}

TEST_F(AppConfigTest, SecretsNeverReachTheSettingsFile) {
    {
        AppConfig config(defaults, *secrets);
        QSignalSpy keys(&config, &AppConfig::rdKeyChanged);
        config.setToken(QStringLiteral("plex-token-123"));
        // The setter trims before it stores, signals or publishes, so the spaces and the line
        // break reach none of the three.
        config.setRdKey(QStringLiteral("  RDKEY456\n"));
        EXPECT_EQ(config.rdKey(), QStringLiteral("RDKEY456"));
        ASSERT_EQ(keys.count(), 1); // observers only ever see the bare key
        EXPECT_EQ(keys.at(0).at(0).toString(), QStringLiteral("RDKEY456"));
        EXPECT_EQ(published.back().rdKey, QStringLiteral("RDKEY456"));
    }
    EXPECT_FALSE(settingsFile().contains("plex-token-123"));
    EXPECT_FALSE(settingsFile().contains("RDKEY456"));
    auto config = restart();
    EXPECT_EQ(config->token(), QStringLiteral("plex-token-123"));
    EXPECT_EQ(config->rdKey(), QStringLiteral("RDKEY456"));

    // Trims to nothing, which counts as removing the key: the entry leaves the secret storage
    // instead of staying there as an empty text.
    config->setRdKey(QStringLiteral(" \t\n"));
    EXPECT_EQ(config->rdKey(), QString());
    EXPECT_EQ(secrets->get(qm::SecretStore::kRealDebridKey), std::nullopt);
}

TEST_F(AppConfigTest, SecretsLeftInTheSettingsFileMoveToTheSecretStorage) {
    // Both secrets are seeded in plain settings, but the secret storage already holds a key. The
    // token therefore moves across, while "old-key " is dropped in favour of "newer-key".
    defaults->setString(Keys::token, QStringLiteral("old-token"));
    defaults->setString(Keys::rdKey, QStringLiteral("old-key "));
    secrets->set(qm::SecretStore::kRealDebridKey, QStringLiteral("newer-key"));
    auto config = restart();
    EXPECT_EQ(config->token(), QStringLiteral("old-token"));
    EXPECT_EQ(config->rdKey(), QStringLiteral("newer-key")); // the secret storage wins
    EXPECT_EQ(secrets->get(qm::SecretStore::kPlexToken), QStringLiteral("old-token"));
    EXPECT_FALSE(defaults->contains(Keys::token));
    EXPECT_FALSE(defaults->contains(Keys::rdKey));
    // "old-" is the common start of both seeded values, so one search covers the token and the
    // key.
    EXPECT_FALSE(settingsFile().contains("old-"));
}

TEST_F(AppConfigTest, AddonAddressesKeepTheKeyOutOfTheSettingsFile) {
    // The two addresses hold the key in different ways, after "realdebrid=" in one and as a whole
    // path segment in the other. Both have to be recognised by the key's value.
    const QString overrideWith = QStringLiteral("https://t.example/lang=en/realdebrid=%1/");
    const QString mediafusionWith = QStringLiteral("https://mf.example/%1/manifest.json");
    {
        AppConfig config(defaults, *secrets);
        config.setRdKey(QStringLiteral("RDKEY456"));
        config.setStreamAddonOverride(overrideWith.arg(QStringLiteral("RDKEY456")));
        config.setMediafusionURL(mediafusionWith.arg(QStringLiteral("RDKEY456")));
    }
    EXPECT_FALSE(settingsFile().contains("RDKEY456"));
    auto config = restart();
    // The file lacks the key, yet the whole address comes back: it is put together again from the
    // stored address and the key in the secret storage.
    EXPECT_EQ(config->streamAddonOverride(), overrideWith.arg(QStringLiteral("RDKEY456")));
    EXPECT_EQ(config->mediafusionURL(), mediafusionWith.arg(QStringLiteral("RDKEY456")));

    // A new key reaches both addresses at once, and what stream resolution is given.
    QSignalSpy overrideChanges(config.get(), &AppConfig::streamAddonOverrideChanged);
    config->setRdKey(QStringLiteral("NEWKEY789"));
    EXPECT_EQ(config->streamAddonOverride(), overrideWith.arg(QStringLiteral("NEWKEY789")));
    EXPECT_EQ(config->mediafusionURL(), mediafusionWith.arg(QStringLiteral("NEWKEY789")));
    // The override was not assigned here, but its text changed with the key, so its observers must
    // be told, and told once.
    EXPECT_EQ(overrideChanges.count(), 1);
    EXPECT_EQ(published.back().streamAddonURL, QUrl(overrideWith.arg(QStringLiteral("NEWKEY789"))));
    config = restart();
    EXPECT_EQ(config->streamAddonOverride(), overrideWith.arg(QStringLiteral("NEWKEY789")));
    EXPECT_FALSE(settingsFile().contains("NEWKEY789"));

    // An address that holds a key of its own is kept whole in the secret storage.
    config->setStreamAddonOverride(QStringLiteral("https://a.example/realdebrid=OTHER/"));
    EXPECT_FALSE(settingsFile().contains("OTHER"));
    EXPECT_FALSE(defaults->contains(Keys::streamAddonOverride));
    config = restart();
    EXPECT_EQ(config->streamAddonOverride(), QStringLiteral("https://a.example/realdebrid=OTHER/"));
    EXPECT_EQ(published.back().streamAddonURL, QUrl(QStringLiteral("https://a.example/realdebrid=OTHER/")));
    // Back to one without a key: plain in the settings file, gone from the secret storage.
    config->setStreamAddonOverride(QStringLiteral("https://a.example/"));
    // The secret copy must be gone by now; if it were still preferred, the restart would bring
    // back the address with OTHER.
    EXPECT_EQ(restart()->streamAddonOverride(), QStringLiteral("https://a.example/"));
    EXPECT_TRUE(settingsFile().contains("https://a.example/"));
}

TEST_F(AppConfigTest, AddonAddressesLeftWithTheKeyInTheSettingsFileAreStoredAgain) {
    // One address holds the current key and the other a key of its own, so the start has to handle
    // both ways of storing an address.
    secrets->set(qm::SecretStore::kRealDebridKey, QStringLiteral("RDKEY456"));
    defaults->setString(Keys::streamAddonOverride, QStringLiteral("https://t.example/realdebrid=RDKEY456/"));
    defaults->setString(Keys::mediafusionURL, QStringLiteral("https://mf.example/realdebrid=MFKEY/"));
    auto config = restart();
    EXPECT_EQ(config->streamAddonOverride(), QStringLiteral("https://t.example/realdebrid=RDKEY456/"));
    EXPECT_EQ(config->mediafusionURL(), QStringLiteral("https://mf.example/realdebrid=MFKEY/"));
    EXPECT_FALSE(settingsFile().contains("RDKEY456"));
    EXPECT_FALSE(settingsFile().contains("MFKEY"));
    // The first restart already took MFKEY out of the settings file, so this second one can find
    // it only in the secret storage.
    EXPECT_EQ(restart()->mediafusionURL(), QStringLiteral("https://mf.example/realdebrid=MFKEY/"));
}

TEST_F(AppConfigTest, ProvidersArePublishedForTheFourAddonSettingsOnly) {
    AppConfig config(defaults, *secrets);
    // Drops the publish made at construction, so the count below covers the setters alone.
    published.clear();
    config.setRdKey(QStringLiteral("KEY"));
    config.setStreamAddonOverride(QString());
    config.setUseComet(false);
    config.setMediafusionURL(QStringLiteral("stremio://mf.example/abc/manifest.json"));
    config.setPlexUsername(QStringLiteral("ana"));
    config.setQuality(3);
    // Six setters ran. The key, the override, the Comet switch and the second addon address
    // publish once each; the user name and the quality level do not publish.
    ASSERT_EQ(published.size(), 4u);
    EXPECT_EQ(published.back().rdKey, QStringLiteral("KEY"));
    EXPECT_FALSE(published.back().useComet);
    // This address is passed on as typed, stremio scheme included, unlike the main addon address,
    // which is turned into https.
    EXPECT_EQ(published.back().mediafusionURL, QStringLiteral("stremio://mf.example/abc/manifest.json"));
    // With an empty override the main addon falls back to the default address, built around the
    // current key.
    EXPECT_EQ(published.back().streamAddonURL,
              QUrl(QStringLiteral("https://torrentio.strem.fun/realdebrid=KEY/")));
}

TEST_F(AppConfigTest, MainStreamAddon) {
    AppConfig config(defaults, *secrets);
    config.setStreamAddonOverride(QStringLiteral(" \n"));
    EXPECT_EQ(config.streamAddonURL(), std::nullopt); // white space counts as empty, and there is no key
    config.setRdKey(QStringLiteral("ABC"));
    EXPECT_EQ(config.streamAddonURL(), QUrl(QStringLiteral("https://torrentio.strem.fun/realdebrid=ABC/")));
    // Once trimmed, an override wins over the address built from the key ABC.
    config.setStreamAddonOverride(QStringLiteral(" https://addon.example/realdebrid=OTHER/ "));
    EXPECT_EQ(config.streamAddonURL(), QUrl(QStringLiteral("https://addon.example/realdebrid=OTHER/")));
    EXPECT_EQ(published.back().streamAddonURL, config.streamAddonURL());
    // A space in the host makes the address invalid. The result is no main addon, not a quiet
    // return to the default one, although a key is set.
    config.setStreamAddonOverride(QStringLiteral("http://bad host/"));
    EXPECT_EQ(config.streamAddonURL(), std::nullopt);
}

// Torrentio's configuration page gives the manifest's address, with a raw "|" between the options.
TEST_F(AppConfigTest, AnAddonManifestAddressWithRawBarsIsTheMainAddon) {
    const QString pasted = QStringLiteral("%1torrentio.example/sort=qualitysize|realdebrid=%2/manifest.json");
    // QString::arg fills the lowest-numbered marker, so one call replaces %1 and leaves the %7 of
    // "%7C" alone. A second arg call on the result would overwrite that %7 and spoil the address.
    const QString base = QStringLiteral("https://torrentio.example/sort=qualitysize%7Crealdebrid=%1/");
    for (const QString& scheme : {QStringLiteral("https://"), QStringLiteral("stremio://")}) {
        AppConfig config(defaults, *secrets);
        config.setRdKey(QStringLiteral("RDKEY456"));
        config.setStreamAddonOverride(pasted.arg(scheme, QStringLiteral("RDKEY456")));
        // Both schemes lead to the same base: stremio becomes https, the bar is percent-encoded
        // and "manifest.json" is cut off, leaving the final slash.
        EXPECT_EQ(config.streamAddonURL(), QUrl(base.arg(QStringLiteral("RDKEY456"))));
        // The key must still be found after the encoded bar, where it no longer follows a plain
        // "|" or "/".
        EXPECT_EQ(qm::realDebridKey(*config.streamAddonURL()), QStringLiteral("RDKEY456"));
        EXPECT_EQ(published.back().streamAddonURL, config.streamAddonURL());
    }
    EXPECT_FALSE(settingsFile().contains("RDKEY456"));
    EXPECT_EQ(restart()->streamAddonURL(), QUrl(base.arg(QStringLiteral("RDKEY456"))));

    // With a key of its own: kept whole in the secret storage, and that key resolves.
    auto config = restart();
    config->setStreamAddonOverride(pasted.arg(QStringLiteral("https://"), QStringLiteral("OTHERKEY")));
    EXPECT_FALSE(settingsFile().contains("OTHERKEY"));
    // RDKEY456 is still the stored key, so this shows that the key inside the address comes first.
    EXPECT_EQ(restart()->addressKey(), QStringLiteral("OTHERKEY"));
}

// The engines listen on 127.0.0.1 only: the setting gives their ports, and whatever host it names they are
// called at 127.0.0.1; a host other than 127.0.0.1 or localhost is told as not used.
TEST_F(AppConfigTest, ControlAddressesOfTheTwoEngines) {
    struct Case {
        const char* control;
        int port; // the films engine's control port; the series engine's is two above
        const char* path;
        const char* unusedHost; // "" for none
    };
    const Case cases[] = {
        {"http://127.0.0.1:9000", 9000, "", ""},        {"http://LocalHost:9000", 9000, "", ""},
        {"http://[::1]:9000", 9000, "", "::1"},         {"http://127.0.0.2:9000", 9000, "", "127.0.0.2"},
        {"http://10.0.0.5:9000", 9000, "", "10.0.0.5"}, {"http://nas.local/api", 12050, "/api", "nas.local"},
    };
    AppConfig config(defaults, *secrets);
    for (const auto& c : cases) {
        config.setControlURLString(QString::fromUtf8(c.control));
        const auto at = [&](int port) { return QStringLiteral("127.0.0.1:%1").arg(port); };
        EXPECT_EQ(config.movieControlHostPort(), at(c.port)) << c.control;
        EXPECT_EQ(config.tvControlHostPort(), at(c.port + 2)) << c.control;
        EXPECT_EQ(config.movieControlURL(),
                  QUrl(QStringLiteral("http://") + at(c.port) + QLatin1String(c.path)))
            << c.control;
        EXPECT_EQ(config.tvControlURL(),
                  QUrl(QStringLiteral("http://") + at(c.port + 2) + QLatin1String(c.path)))
            << c.control;
        // No unused host is nullopt, which value_or turns into the empty text of the table.
        EXPECT_EQ(config.unusedControlHost().value_or(QString()), QString::fromUtf8(c.unusedHost))
            << c.control;
    }
    // A text that is not an address: the default ports; no films base, the series engine's default one.
    config.setControlURLString(QStringLiteral("not an address"));
    EXPECT_EQ(config.movieControlHostPort(), QStringLiteral("127.0.0.1:12050"));
    EXPECT_EQ(config.tvControlHostPort(), QStringLiteral("127.0.0.1:12052"));
    EXPECT_FALSE(config.movieControlURL());
    EXPECT_EQ(config.tvControlURL(), QUrl(QStringLiteral("http://127.0.0.1:12052")));
    EXPECT_FALSE(config.unusedControlHost());
}

TEST_F(AppConfigTest, PlexConnectionAndSignOut) {
    AppConfig config(defaults, *secrets);
    config.setToken(QStringLiteral("T"));
    config.setRdKey(QStringLiteral("K"));
    config.setPlexServerName(QStringLiteral("Den"));
    config.setPlexUsername(QStringLiteral("ana"));
    config.setPmsURLString(QStringLiteral("not an address"));
    EXPECT_TRUE(config.isPlexConnected());
    // The token alone makes Plex connected. Being configured also needs a usable server address,
    // and without one there is no client either.
    EXPECT_FALSE(config.isConfigured());
    EXPECT_EQ(config.pmsClient().has_value(), false);

    config.setPmsURLString(QStringLiteral("http://192.168.1.2:32400"));
    EXPECT_TRUE(config.isConfigured());
    const auto client = config.pmsClient();
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->baseURL, QUrl(QStringLiteral("http://192.168.1.2:32400")));
    EXPECT_EQ(client->token, QStringLiteral("T"));
    EXPECT_EQ(client->clientIdentifier, config.clientIdentifier());

    const QString id = config.clientIdentifier();
    // Signing out clears what belongs to the Plex account: token, user name and server name. The
    // server address, the debrid key and the client identifier stay, so the program is still the
    // same client at the next sign-in.
    config.signOut();
    EXPECT_EQ(config.token(), QString());
    EXPECT_EQ(config.plexUsername(), QString());
    EXPECT_EQ(config.plexServerName(), QString());
    EXPECT_FALSE(config.isPlexConnected());
    EXPECT_EQ(config.pmsURLString(), QStringLiteral("http://192.168.1.2:32400"));
    EXPECT_EQ(config.rdKey(), QStringLiteral("K"));
    EXPECT_EQ(config.clientIdentifier(), id);
    EXPECT_EQ(secrets->get(qm::SecretStore::kPlexToken), std::nullopt);
}

TEST(SettingsDefaults, UiTestHomeStartsEmptyOnceAndKeepsItsSettingsAfterwards) {
    QTemporaryDir tmp;
    const QString home = tmp.path() + QStringLiteral("/home");
    // Puts a value in the suite before the home exists, so that the first opening has something to
    // leave behind.
    qm::DefaultsStore::suite(qm::kUiTestSuite)
        ->setString(QStringLiteral("left"), QStringLiteral("by an earlier test"));

    auto first = qm::openSettingsDefaults(home);
    EXPECT_TRUE(QFile::exists(home + QStringLiteral("/.settings-owned")));
    EXPECT_FALSE(first->contains(QStringLiteral("left")));
    first->setString(QStringLiteral("mine"), QStringLiteral("kept"));

    // The marker file now exists in this home, so the opening counts as a later one and keeps what
    // was stored.
    auto second = qm::openSettingsDefaults(home);
    EXPECT_EQ(second->stringValue(QStringLiteral("mine")), QStringLiteral("kept"));
    EXPECT_NE(second->filePath(), qm::DefaultsStore::standard()->filePath());
}

} // namespace
