/*
 * Checks how provider settings become the list of extra stream addons and the debrid key that the
 * resolver reads from a registry. The first test publishes plain settings into a local registry,
 * twice, to show that the second call replaces the first. The second goes through the real
 * settings store, whose setters must reach the shared registry by way of an installed sink.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"
#include "resolve/ProviderPublishing.h"

using namespace qm;

TEST(ProviderPublishing, ExtraProvidersAndKeyFromTheSettings) {
    AppConfig::ProviderSettings s;
    s.rdKey = QStringLiteral("ENTERED");
    s.useComet = true;
    // The blanks are trimmed, stremio becomes https, and the manifest's name goes with the slash
    // before it.
    s.mediafusionURL = QStringLiteral(" stremio://mf.example/secret/manifest.json ");
    s.streamAddonURL = QUrl(QStringLiteral("https://t.example/sort=size|realdebrid=INADDON/"));

    StreamProviderRegistry registry;
    publishProviders(s, registry);
    const auto stored = registry.stored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].kind, StreamProviderKind::comet);
    EXPECT_TRUE(stored[0].base.toString().startsWith(QStringLiteral("https://comet.elfhosted.com/")));
    EXPECT_EQ(stored[1].kind, StreamProviderKind::mediafusion);
    EXPECT_EQ(stored[1].base.toString(), QStringLiteral("https://mf.example/secret"));
    // A key inside the addon's address wins over the entered one, which counts again below once
    // the address has none.
    EXPECT_EQ(registry.key(), QStringLiteral("INADDON"));
    EXPECT_TRUE(registry.cometEnabled());

    // Replaced, never merged: Comet off, no MediaFusion, an addon without a key.
    s.useComet = false;
    s.mediafusionURL.clear();
    s.streamAddonURL = QUrl(QStringLiteral("https://t.example/plain/"));
    publishProviders(s, registry);
    EXPECT_TRUE(registry.stored().empty());
    EXPECT_EQ(registry.key(), QStringLiteral("ENTERED"));
    EXPECT_FALSE(registry.cometEnabled()); // the switch alone, whatever the providers

    s.useComet = true;
    s.rdKey.clear();
    s.streamAddonURL.reset();
    EXPECT_TRUE(extraStreamProviders(s).empty()); // no key, no Comet
}

TEST(ProviderPublishing, SettingsStoreWritesTheSharedRegistry) {
    QTemporaryDir tmp;
    auto defaults = std::make_shared<DefaultsStore>(tmp.filePath(QStringLiteral("settings.json")));
    SecretStore secrets(nullptr, tmp.filePath(QStringLiteral("secrets.json")));
    // Installed before any setter runs, as the checks below rely on each change arriving at once.
    installProviderPublishing();
    {
        AppConfig config(defaults, secrets);
        config.setRdKey(QStringLiteral("KEY1"));
        EXPECT_EQ(StreamProviderRegistry::shared().key(), QStringLiteral("KEY1"));
        ASSERT_EQ(StreamProviderRegistry::shared().stored().size(), 1u); // Comet is on by default
        config.setMediafusionURL(QStringLiteral("https://mf.example/x/"));
        EXPECT_EQ(StreamProviderRegistry::shared().stored().size(), 2u);
        config.setStreamAddonOverride(QStringLiteral("https://t.example/realdebrid=OVERRIDE/"));
        EXPECT_EQ(StreamProviderRegistry::shared().key(), QStringLiteral("OVERRIDE"));
        // Only MediaFusion is left.
        config.setUseComet(false);
        EXPECT_EQ(StreamProviderRegistry::shared().stored().size(), 1u);
    }
    // The sink and the shared registry outlive this test, so both are reset, or later tests would
    // start with its providers and key.
    AppConfig::setProviderSink(nullptr);
    StreamProviderRegistry::shared().setStored({});
    StreamProviderRegistry::shared().setKey(QString());
}
