#pragma once

#include <QJsonArray>
#include <QJsonObject>

#include "catalog/CatalogStoreFixture.h"
#include "catalogfetch/OnlineCatalogNetwork.h"
#include "core/AppConfig.h"
#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"
#include "plex/LibraryKind.h"
#include "plex/PlexEndpoints.h"
#include "resolve/ResolveEndpoints.h"
#include "support/FakePlexDiscover.h"
#include "support/FakePlexServer.h"
#include "support/FakeStremioAddon.h"
#include "support/RunTask.h"

namespace qm::test {

// The real network side, which also notes the title look-ups it is asked for and how many run at once.
class ObservedNetwork : public OnlineCatalogNetwork {
  public:
    using OnlineCatalogNetwork::OnlineCatalogNetwork;

    QCoro::Task<std::optional<CatalogMeta>> meta(QUrl base, QString type, QString id,
                                                 CancelToken token) override {
        metaAsked.append(type + QLatin1Char('/') + id);
        mostMetaAtOnce = std::max(mostMetaAtOnce, ++metaRunning);
        auto answer = co_await OnlineCatalogNetwork::meta(std::move(base), std::move(type), std::move(id),
                                                          std::move(token));
        --metaRunning;
        co_return answer;
    }

    QStringList metaAsked; // "movie/tt1", in the order asked
    int metaRunning = 0;
    int mostMetaAtOnce = 0;
};

// The catalog store with its network side against the fakes: the catalog addon at addon.example (the
// address catalogSource() names), Cinemeta, Plex Discover and a Plex media server, all on the store's
// clock, and a settings store signed in to both Plex services.
class CatalogOnlineTest : public CatalogStoreTest {
  protected:
    CatalogOnlineTest() {
        addon.server().aliasHost(QStringLiteral("addon.example"));
        resolveEndpoints::setCinemetaBase(cinemeta.base());
        plexEndpoints::setDiscover(discover.baseURL());
        plexEndpoints::setMetadataProvider(discover.baseURL());
        config.setPmsURLString(pms.baseURL().toString());
        config.setToken(discover.token);
        pms.token = discover.token;
        films = pms.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"),
                               {libraryFolderPath(LibraryKind::movie)});
    }
    ~CatalogOnlineTest() override {
        resolveEndpoints::resetToDefaults();
        plexEndpoints::resetToDefaults();
    }

    CatalogStore& openOnline(const QList<CatalogCollection>& collections,
                             const QList<QUuid>& subscribed = {}) {
        auto& s = openRecording(collections, subscribed);
        s.setNetwork(network);
        s.setConfig(&config);
        return s;
    }

    static QString tt(int n) { return QStringLiteral("tt%1").arg(n, 7, 10, QLatin1Char('0')); }
    // Catalog records in the addon's shape, named after their ids.
    static QJsonArray metas(const QStringList& imdbIds, bool withPosters = true) {
        QJsonArray out;
        for (const QString& id : imdbIds) {
            QJsonObject o{{QStringLiteral("id"), id},
                          {QStringLiteral("type"), QStringLiteral("movie")},
                          {QStringLiteral("name"), QStringLiteral("Name ") + id},
                          {QStringLiteral("releaseInfo"), QStringLiteral("2021")}};
            if (withPosters) o.insert(QStringLiteral("poster"), QStringLiteral("https://img.example/") + id);
            out.append(o);
        }
        return out;
    }
    // A film of the Plex library; its file carries the IMDb tag the server's items are matched by.
    QString plexFilm(const QString& imdbId, const QString& title) {
        const QString rk = pms.addItem(films, libraryFolderPath(LibraryKind::movie) +
                                                  QStringLiteral("/%1 {imdb-%2}.mkv").arg(title, imdbId));
        pms.item(rk)->title = title;
        pms.item(rk)->year = 1999;
        return rk;
    }
    void watch(const QString& imdbId, const QString& title, int seed, const char* type = "movie") {
        discover.watchlist.append(FakePlexDiscover::entry(QLatin1String(type), title, 2010, seed, imdbId));
    }
    // Requests one fake received under a path prefix.
    static int requestsUnder(FakeHttpServer& server, const QString& prefix) {
        int n = 0;
        for (const auto& r : server.requests())
            if (r.path.startsWith(prefix)) ++n;
        return n;
    }

    FakeStremioAddon addon{&clock};
    FakeStremioAddon cinemeta{&clock};
    FakePlexDiscover discover{&clock};
    FakePlexServer pms{&clock};
    QString films;
    QTemporaryDir settingsDir;
    std::shared_ptr<DefaultsStore> defaults =
        std::make_shared<DefaultsStore>(settingsDir.path() + QStringLiteral("/settings.json"));
    SecretStore secrets{nullptr, settingsDir.path() + QStringLiteral("/secrets.json")};
    AppConfig config{defaults, secrets};
    std::shared_ptr<ObservedNetwork> network = std::make_shared<ObservedNetwork>(&recording);
};

} // namespace qm::test
