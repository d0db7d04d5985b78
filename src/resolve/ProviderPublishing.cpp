/*
 * Carries the stored provider settings into a stream provider registry. Once the sink is
 * installed, AppConfig hands its settings to publishProviders, which builds the extra providers
 * and then sets the list, the key and the Comet switch.
 */
#include "resolve/ProviderPublishing.h"

#include "resolve/ResolveEndpoints.h"
#include "resolve/StremioResolver.h"

namespace qm {

std::vector<StreamProvider> extraStreamProviders(const AppConfig::ProviderSettings& settings) {
    std::vector<StreamProvider> providers;
    if (settings.useComet)
        if (auto comet = StreamProvider::comet(settings.rdKey, resolveEndpoints::cometHost(), true))
            providers.push_back(std::move(*comet));
    // MediaFusion has no switch here: its address alone decides, so it can be listed with Comet
    // off.
    if (auto mediafusion = StreamProvider::normalizedAddonURL(settings.mediafusionURL))
        providers.push_back(std::move(*mediafusion));
    return providers;
}

void publishProviders(const AppConfig::ProviderSettings& settings, StreamProviderRegistry& registry) {
    auto providers = extraStreamProviders(settings);
    std::optional<QString> addonKey;
    if (settings.streamAddonURL) addonKey = realDebridKey(*settings.streamAddonURL);
    const QString key = addonKey.value_or(settings.rdKey);
    registry.setStored(std::move(providers));
    registry.setKey(key);
    registry.setCometEnabled(settings.useComet);
}

void installProviderPublishing() {
    AppConfig::setProviderSink([](const AppConfig::ProviderSettings& settings) {
        publishProviders(settings, StreamProviderRegistry::shared());
    });
}

} // namespace qm
