#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

#include "core/ActivityLog.h"
#include "support/ClockDriver.h"
#include "resolve/ResolveCache.h"
#include "resolve/ResolveEndpoints.h"
#include "resolve/ResolveEnvironment.h"
#include "resolve/StreamProvider.h"
#include "resolve/StremioResolver.h"
#include "support/FakeRealDebrid.h"
#include "support/FakeStremioAddon.h"
#include "support/FakeVideoHost.h"
#include "support/TestData.h"

namespace qm::test {

// Everything a resolve talks to, on 127.0.0.1: Cinemeta, the three stream addons under host names that
// tell their kind (torrentio.example, comet.example, mediafusion.example), Real-Debrid and a video host
// (cdn.example). The resolve runs on a recording clock (drive() moves it through the resolver's own
// pauses) with its own cache, provider health and registry, its log lines land in `lines` and its
// Activity entries in `activity` (kept in memory).
struct ResolveWorld : ::testing::Test {
    static inline const QString kKey = QStringLiteral("RDTESTKEY");

    RecordingClock clock;
    VirtualClock cacheClock; // kept apart, so the cache's write timer is never taken for a resolver pause
    QTemporaryDir dir;
    std::unique_ptr<ResolveCache> cache;
    ProviderHealth health{&clock};
    StreamProviderRegistry registry;
    QStringList lines;
    ActivityLog activity{std::nullopt, clock};

    FakeStremioAddon cinemeta{&clock.inner};
    FakeStremioAddon torrentio{&clock.inner};
    FakeStremioAddon comet{&clock.inner};
    FakeStremioAddon mediafusion{&clock.inner};
    FakeRealDebrid rd{&clock.inner};
    FakeVideoHost cdn{&clock.inner};

    void SetUp() override {
        cache =
            std::make_unique<ResolveCache>(dir.filePath(QStringLiteral("resolve-cache.json")), &cacheClock);
        torrentio.server().aliasHost(QStringLiteral("torrentio.example"));
        comet.server().aliasHost(QStringLiteral("comet.example"));
        mediafusion.server().aliasHost(QStringLiteral("mediafusion.example"));
        cdn.aliasHost(QStringLiteral("cdn.example"));
        resolveEndpoints::setCinemetaBase(cinemeta.base());
        resolveEndpoints::setRealDebridBase(rd.base());
        resolveEndpoints::setCometHost(QStringLiteral("comet.example"));
        resolveEndpoints::setPlaceholderVideoHost(QStringLiteral("placeholder.example"));
        rd.token = kKey;
    }
    void TearDown() override {
        cache->waitForPendingWrites();
        resolveEndpoints::resetToDefaults();
    }

    // The user's primary addon: Torrentio with the Real-Debrid key in its configuration.
    QUrl addon(const QString& config = QStringLiteral("realdebrid=") + kKey) const {
        return QUrl(QStringLiteral("http://torrentio.example/") + config);
    }
    ResolveEnvironment env() {
        ResolveEnvironment e;
        e.clock = &clock;
        e.cache = cache.get();
        e.health = &health;
        e.registry = &registry;
        e.log = [this](const QString& line) { lines << line; };
        e.activity = &activity;
        return e;
    }
    StremioResolver resolver(bool allowTS = false, std::optional<QUrl> primary = std::nullopt) {
        return StremioResolver(primary.value_or(addon()), allowTS, env());
    }

    // The extra providers the settings would publish: Comet (cached releases only) and MediaFusion.
    void publishExtras(bool withComet = true, bool withMediaFusion = true) {
        std::vector<StreamProvider> extras;
        if (withComet) extras.push_back(*StreamProvider::comet(kKey, QStringLiteral("comet.example"), true));
        if (withMediaFusion)
            extras.push_back(
                *StreamProvider::normalizedAddonURL(QStringLiteral("http://mediafusion.example/s")));
        registry.setStored(extras);
        registry.setCometEnabled(withComet);
    }

    // A film in Cinemeta.
    void film(const QString& id, const QString& name, const QString& year, const QString& runtime = {},
              const QString& country = {}) {
        QJsonObject meta{{QStringLiteral("id"), id},
                         {QStringLiteral("type"), QStringLiteral("movie")},
                         {QStringLiteral("name"), name},
                         {QStringLiteral("year"), year}};
        if (!runtime.isEmpty()) meta.insert(QStringLiteral("runtime"), runtime);
        if (!country.isEmpty()) meta.insert(QStringLiteral("country"), country);
        cinemeta.setMeta(QStringLiteral("movie"), id, meta);
    }

    // A file of `size` bytes on the video host; its link.
    QString video(const QString& path, qint64 size) {
        cdn.add(path, size);
        return QStringLiteral("http://cdn.example") + path;
    }

    // A Torrentio debrid row whose link is a file of `size` bytes on the video host.
    QJsonObject torrentioRow(const QString& release, qint64 size, bool cached = true,
                             const QString& quality = QStringLiteral("1080p")) {
        const QString link = video(QStringLiteral("/resolve/realdebrid/%1/%2").arg(kKey, release), size);
        return FakeStremioAddon::torrentioRow(
            release, quality, QStringLiteral("%1 GB").arg(double(size) / 1e9), 42, cached, link);
    }

    // A torrent's files as Real-Debrid lists them, numbered from 1 in order; `selected` is the one chosen
    // for download, if any.
    static QJsonArray torrentFiles(const std::vector<std::pair<QString, qint64>>& files,
                                   std::optional<int> selected = std::nullopt) {
        QJsonArray list;
        for (const auto& [path, bytes] : files) {
            const qsizetype id = list.size() + 1;
            list.append(QJsonObject{{QStringLiteral("id"), id},
                                    {QStringLiteral("path"), path},
                                    {QStringLiteral("bytes"), bytes},
                                    {QStringLiteral("selected"), selected == id ? 1 : 0}});
        }
        return list;
    }

    // The "streams" of a reply in the form an addon really sends (tests/data/stremio/real-form).
    static QJsonArray realFormStreams(const char* file) {
        return QJsonDocument::fromJson(testData(QStringLiteral("stremio/real-form/") + QLatin1String(file)))
            .object()
            .value(QStringLiteral("streams"))
            .toArray();
    }
    // The Real-Debrid key inside the real-form replies.
    static inline const QString kRealFormKey =
        QStringLiteral("QMTESTKEYABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJ");

    bool logged(const QString& line) const { return lines.contains(line); }
    bool loggedPart(const QString& part) const {
        for (const auto& l : lines)
            if (l.contains(part)) return true;
        return false;
    }
};

// Runs a request task until just before `timeout` (it must still wait), then to `timeout`; returns the
// task, finished, for the caller to judge. The server must not answer.
template <typename T>
StartedTask<T> runToTimeout(QCoro::Task<T> task, VirtualClock& clock, FakeHttpServer& server,
                            Millis timeout) {
    const int before = server.requestCount();
    auto started = startTask(std::move(task));
    EXPECT_TRUE(spinUntil([&] { return server.requestCount() > before; }));
    const Millis start = clock.monotonic();
    // The server may have the request before the client has heard that it is on a connection, which
    // starts its limits: time moves once the limit that is to end it sleeps.
    EXPECT_TRUE(limitSleepsUntil(clock, start + timeout))
        << "no limit of " << timeout.count() << " ms started";
    clock.advance(timeout - Millis(1));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(started.done()) << "ended before " << timeout.count() << " ms";
    clock.advance(start + timeout - clock.monotonic());
    EXPECT_TRUE(spinUntil([&] { return started.done(); })) << "still waiting at " << timeout.count() << " ms";
    return started;
}

} // namespace qm::test
