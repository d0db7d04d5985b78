/*
 * Prepares everything a stream picker model needs and records what the model asks of the outside.
 * SetUp() builds the stores over files in a temporary folder, services() bundles them with
 * recording callbacks, and open() or load() makes the model from that bundle. Tests steer it
 * through streams() and `healthy`, then read the counters, lists and choices. The model borrows
 * raw pointers to the stores, so it has to go before them.
 */
#pragma once

#include <QJsonArray>
#include <QSignalSpy>

#include <memory>

#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "core/PickHistory.h"
#include "pickers/StreamPickerModel.h"
#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"
#include "release/ReleaseNameReader.h"
#include "resolve/ResolveWorld.h"
#include "support/Printers.h"
#include "support/RunTask.h"

namespace qm::test {

// The stream picker's world: the resolve fakes (Cinemeta, the three addons, Real-Debrid, the video host)
// with the settings, the library, the catalog store and the pick history on a temporary folder, a
// catalog health verdict to hand, and counters for the Plex syncs and subtitle re-imports asked for.
struct PickerWorld : ResolveWorld {
    static inline const QString kFilm = QStringLiteral("tt7100001");

    // Declared ahead of the stores because their initializers take paths from it, and so that the
    // folder is removed only after they are destroyed.
    QTemporaryDir data;
    std::shared_ptr<DefaultsStore> defaults =
        std::make_shared<DefaultsStore>(data.filePath(QStringLiteral("settings.json")));
    SecretStore secrets{nullptr, data.filePath(QStringLiteral("secrets.json"))};
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<LibraryStore> library;
    std::unique_ptr<CatalogStore> catalog;
    std::unique_ptr<PickHistory> history;
    // Read when a health check runs, so a test can change the verdict between checks on the same
    // model.
    bool healthy = true;
    int healthChecks = 0;
    int syncs = 0;
    QList<std::pair<LibraryTitle, double>> reimports;
    QList<LibraryTitle> picked;
    std::unique_ptr<pickers::StreamPickerModel> model;

    // The stores depend on what comes before them: the base supplies the addon address and clock,
    // and AppConfig needs the defaults and secrets.
    void SetUp() override {
        ResolveWorld::SetUp();
        installReleaseNameReader(); // the pick history reads a release's group through it
        config = std::make_unique<AppConfig>(defaults, secrets);
        config->setRdKey(kKey);
        config->setStreamAddonOverride(addon().toString());
        library = std::make_unique<LibraryStore>(data.filePath(QStringLiteral("library.json")), cacheClock);
        catalog = std::make_unique<CatalogStore>(data.filePath(QStringLiteral("catalog")), cacheClock);
        history = std::make_unique<PickHistory>(defaults);
        film(kFilm, QStringLiteral("Harbour Lights"), QStringLiteral("2021"), QStringLiteral("127 min"));
    }
    // The model goes first, while the resolve fakes it was given through env() are still up.
    void TearDown() override {
        model.reset();
        ResolveWorld::TearDown();
    }

    // Returned by value, so a test can replace single entries before passing it to open(). The
    // callbacks capture this fixture and must not outlive it.
    pickers::StreamPickerModel::Services services() {
        pickers::StreamPickerModel::Services s;
        s.config = config.get();
        s.catalogStore = catalog.get();
        s.library = library.get();
        s.linkMbps = [] { return std::optional<double>(200.0); };
        s.requestPlexSync = [this] { ++syncs; };
        s.requestSubtitleReimport = [this](const LibraryTitle& t, double after) { reimports.append({t, after}); };
        s.defaults = defaults;
        s.history = history.get();
        s.log = [this](const QString& line) { lines << line; };
        s.resolve = env();
        s.catalogHealth = [this](QUrl, bool) -> QCoro::Task<bool> {
            ++healthChecks;
            co_return healthy;
        };
        return s;
    }
    // The new model is built before the assignment destroys the former one, so both exist for a
    // moment. A reference from an earlier call is dangling afterwards.
    pickers::StreamPickerModel& open(pickers::StreamPickerModel::Services s, const QString& id = kFilm) {
        pickers::StreamPickerModel::Inputs in;
        in.imdbId = id;
        in.movieTitle = QStringLiteral("Harbour Lights");
        in.movieYear = QStringLiteral("2021");
        in.onPick = [this](const LibraryTitle& t) { picked << t; };
        model = std::make_unique<pickers::StreamPickerModel>(in, std::move(s));
        return *model;
    }
    pickers::StreamPickerModel& open() { return open(services()); }
    // Opens the sheet and runs its load to the end.
    pickers::StreamPickerModel& load(const QString& id = kFilm) {
        // Uses the standard services; a test with altered ones has to call open() and run the load
        // itself.
        auto& m = open(services(), id);
        drive(m.loadCandidates(CancelToken()), clock);
        return m;
    }
    // Fills only the torrentio fake, under the "movie" kind; call it before the load that should
    // see the rows.
    void streams(QJsonArray rows, const QString& id = kFilm) {
        torrentio.setStreams(QStringLiteral("movie"), id, std::move(rows));
    }

    // The choice whose file name begins with `release`.
    std::optional<StreamPickerProcessor::Choice> choiceNamed(const QString& release,
                                                             const pickers::StreamPickerModel* in = nullptr) const {
        // Without an explicit model the current one is searched, so one must have been opened. The
        // first match in result order wins when several names share the prefix.
        for (const auto& c : (in ? in : model.get())->result().all)
            if (c.candidate.filename.startsWith(release)) return c;
        return std::nullopt;
    }
    // The store writes in the background, so pending writes are awaited before reading. A file
    // that can't be opened gives an empty string, just as an empty file does.
    QString vettingFile() {
        catalog->waitForPendingWrites();
        QFile f(data.filePath(QStringLiteral("catalog/stream-vetting.json")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

} // namespace qm::test
