#pragma once

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"
#include "plex/PlexSyncCoordinator.h"
#include "support/ClockDriver.h"
#include "support/FakePlexServer.h"

namespace qm::test {

// The sync coordinator on a real data folder, against the stateful media server fake, on a recording
// virtual clock: a pass runs to its end with time moved over its own pauses (index polls, the fake's
// scan delay), never over request time-outs.
class PlexSyncFixture : public ::testing::Test {
  protected:
    PlexSyncFixture() {
        QDir().mkpath(films);
        QDir().mkpath(series);
        config.setPmsURLString(pms.baseURL().toString());
        config.setToken(pms.token);
        sync = std::make_unique<PlexSyncCoordinator>(config, library, hooks(), PlexSyncSetup{&clock, data});
        sync->catalogStore = catalog.get();
    }

    PlexSyncCoordinator::Hooks hooks() {
        PlexSyncCoordinator::Hooks h;
        h.isRunning = [this] { return running; };
        h.applyEngineConfig = [this]() -> QCoro::Task<EngineApplyResult> {
            ++applies;
            co_return applied;
        };
        h.activeControlURLs = [this] { return controlURLs; };
        h.log = [this](const QString& line) { lines.append(line); };
        h.engineFiles = [this](QUrl url) -> QCoro::Task<std::optional<QList<EngineFileSize>>> {
            co_return engineFiles.value(url);
        };
        return h;
    }

    // A real file in a library folder.
    void touch(const QString& path) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    static QString filmName(int n) {
        return QStringLiteral("Film %1 (2001) {imdb-tt%2}.mkv").arg(n).arg(1000000 + n);
    }
    static QString filmId(int n) { return QStringLiteral("tt%1").arg(1000000 + n); }
    static QString episodeName(int show, int episode) {
        return QStringLiteral("Show %1 {imdb-tt%2}/Season 01/Show %1 - S01E%3.mkv")
            .arg(show)
            .arg(2000000 + show)
            .arg(episode, 2, 10, QLatin1Char('0'));
    }
    // A film in the library; `onDisk`: its file in the films folder, where a scan finds it.
    void addFilm(int n, bool onDisk = true) {
        LibraryTitle t;
        t.name = filmName(n);
        t.url = QStringLiteral("https://cdn.example/%1.mkv").arg(n);
        t.size = 1000;
        library.upsert(t);
        if (onDisk) touch(films + u'/' + t.name);
    }
    void addEpisode(int show, int episode) {
        LibraryTitle t;
        t.name = episodeName(show, episode);
        t.url = QStringLiteral("https://cdn.example/s%1e%2.mkv").arg(show).arg(episode);
        t.size = 1000;
        t.seriesImdbId = QStringLiteral("tt%1").arg(2000000 + show);
        t.season = 1;
        t.episode = episode;
        library.upsert(t);
        touch(series + u'/' + t.name);
    }
    QString filmsSection() { return pms.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"), {films}); }
    QString seriesSection() {
        return pms.addSection(QStringLiteral("show"), QStringLiteral("Quillmoor TV"), {series});
    }

    bool pass() { return drive(sync->reconcile(), clock); }
    QStringList syncLines() const { return lines; }
    // Requests to the fake whose method and decoded path match.
    QList<FakeHttpServer::Request> requests(const QByteArray& method, const QString& pattern) {
        const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
        QList<FakeHttpServer::Request> out;
        for (const auto& r : pms.server().requests())
            if (r.method == method && re.match(r.path).hasMatch()) out.append(r);
        return out;
    }
    // Ends the fake's record so far: later counts see only what comes next.
    void forgetRequests() { pms.server().clearRequests(); }

    QTemporaryDir tmp;
    QString data = tmp.path();
    QString films = data + QStringLiteral("/Library");
    QString series = data + QStringLiteral("/Library TV");
    RecordingClock clock;
    FakePlexServer pms{&clock};
    std::shared_ptr<DefaultsStore> defaults =
        std::make_shared<DefaultsStore>(data + QStringLiteral("/settings.json"));
    SecretStore secrets{nullptr, data + QStringLiteral("/secrets.json")};
    AppConfig config{defaults, secrets};
    LibraryStore library{data + QStringLiteral("/library.json"), clock};
    std::unique_ptr<CatalogStore> catalog = std::make_unique<CatalogStore>(data, clock);

    bool running = true;
    int applies = 0;
    EngineApplyResult applied;
    QStringList lines;
    QList<QUrl> controlURLs;
    QHash<QUrl, std::optional<QList<EngineFileSize>>> engineFiles;
    std::unique_ptr<PlexSyncCoordinator> sync;
};

} // namespace qm::test
