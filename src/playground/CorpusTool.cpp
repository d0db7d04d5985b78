// qm-corpus: builds a title corpus file ("corpus-<type>.qmc") from the popularity lists of the Cinemeta
// catalog's genres, so a browse wall can start full before any catalog has been fetched.
//
//   qm-corpus --type movie --out corpus-movie.qmc [--base https://…] [--pages 20]
//
// Each genre's list is read --pages pages of 50 deep; a title's popularity comes from the best place it
// holds in any list. Titles without an IMDb number, a year or a poster are left out. Exits 0 when the
// file was written, 1 when nothing could be read or written, 2 on a wrong command line.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <map>

#include "platform/Files.h"
#include "playground/Corpus.h"
#include "playground/PlaygroundSweep.h"
#include "resolve/ResolveEndpoints.h"

namespace {

using namespace qm;
using namespace Qt::StringLiterals;

struct Found {
    PlaygroundCatalogItem item;
    qint64 bestPlace = 0;
    QStringList genres;
};

std::optional<quint32> imdbNumber(const QString& id) {
    if (!id.startsWith(u"tt"_s) || id.size() < 3) return std::nullopt;
    for (qsizetype i = 2; i < id.size(); ++i)
        if (id[i] < u'0' || id[i] > u'9') return std::nullopt;
    bool ok = false;
    const qulonglong number = QStringView(id).mid(2).toULongLong(&ok);
    if (!ok || number > std::numeric_limits<quint32>::max()) return std::nullopt;
    return quint32(number);
}

QCoro::Task<int> build(QString type, QString out, playground::CatalogSource source, int pages) {
    std::map<QString, Found> found; // by id
    int readPages = 0;
    const QString top = u"top"_s;
    const CancelToken token;
    for (const QString& genre : playground::genreTable()) {
        const std::optional<QString> extra = genre;
        for (int p = 0; p < pages; ++p) {
            const qint64 skip = qint64(p) * 50;
            const PlaygroundCatalogPage page =
                co_await playground::fetchPageRetrying(source, top, extra, type, skip, token);
            if (!page.ok) {
                std::fprintf(stderr, "qm-corpus: %s page at %lld could not be read\n", qPrintable(genre),
                             static_cast<long long>(skip));
                break;
            }
            ++readPages;
            for (size_t i = 0; i < page.items.size(); ++i) {
                const PlaygroundCatalogItem& item = page.items[i];
                if (!playground::isWallWorthy(item) || !imdbNumber(item.id)) continue;
                const qint64 place = skip + qint64(i);
                auto [at, inserted] = found.try_emplace(item.id, Found{item, place, {}});
                if (!inserted) at->second.bestPlace = std::min(at->second.bestPlace, place);
                if (!at->second.genres.contains(genre)) at->second.genres.append(genre);
                for (const QString& g : item.genres.value_or(QStringList()))
                    if (!at->second.genres.contains(g)) at->second.genres.append(g);
            }
            if (page.received < 50) break;
        }
    }
    if (found.empty()) {
        std::fprintf(stderr, "qm-corpus: no titles (%d pages read)\n", readPages);
        co_return 1;
    }

    // The most popular title is the one found highest in any list; popularity falls off evenly below it.
    std::vector<const Found*> byPlace;
    for (const auto& [id, entry] : found)
        byPlace.push_back(&entry);
    std::stable_sort(byPlace.begin(), byPlace.end(),
                     [](const Found* a, const Found* b) { return a->bestPlace < b->bestPlace; });
    std::vector<CorpusTitle> titles;
    titles.reserve(byPlace.size());
    for (size_t k = 0; k < byPlace.size(); ++k) {
        const Found& f = *byPlace[k];
        CorpusTitle title;
        title.tt = *imdbNumber(f.item.id);
        title.name = f.item.name.value_or(f.item.id);
        const qint64 stamp = f.item.stampValue.value_or(0);
        title.stamp = stamp > 0 && stamp <= std::numeric_limits<quint32>::max() ? quint32(stamp) : 0;
        title.genres = f.genres;
        title.rating = f.item.ratingValue;
        title.runtime = f.item.runtimeValue;
        title.pop = quint8(255 - (k * 256) / byPlace.size());
        titles.push_back(std::move(title));
    }
    const auto bytes = corpus::write(playground::genreTable(), titles);
    if (!bytes) {
        std::fprintf(stderr, "qm-corpus: the titles cannot be stored in a corpus\n");
        co_return 1;
    }
    try {
        writeFileAtomically(out, *bytes, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                             QFileDevice::ReadOther);
    } catch (const FileError& error) {
        std::fprintf(stderr, "qm-corpus: %s\n", error.what());
        co_return 1;
    }
    std::printf("qm-corpus: %zu titles written to %s\n", titles.size(), qPrintable(out));
    co_return 0;
}

// Runs the build and ends the event loop with it.
QCoro::Task<void> runAndQuit(QString type, QString out, playground::CatalogSource source, int pages, int* status) {
    *status = co_await build(type, out, source, pages);
    QCoreApplication::exit(0);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(u"Writes a title corpus from the Cinemeta catalogs."_s);
    parser.addHelpOption();
    parser.addOption({u"type"_s, u"movie or series"_s, u"type"_s});
    parser.addOption({u"out"_s, u"the corpus file to write"_s, u"file"_s});
    parser.addOption({u"base"_s, u"the Cinemeta catalog address"_s, u"url"_s});
    parser.addOption({u"pages"_s, u"pages of 50 read per genre (1 to 80, default 20)"_s, u"count"_s, u"20"_s});
    parser.process(app);
    const QString type = parser.value(u"type"_s);
    const QString out = parser.value(u"out"_s);
    bool pagesOk = false;
    const int pages = parser.value(u"pages"_s).toInt(&pagesOk);
    if ((type != "movie"_L1 && type != "series"_L1) || out.isEmpty() || !pagesOk || pages < 1 || pages > 80) {
        std::fprintf(stderr, "usage: qm-corpus --type movie|series --out FILE [--base URL] [--pages 1-80]\n");
        return 2;
    }
    const QUrl base = parser.isSet(u"base"_s) ? QUrl(parser.value(u"base"_s)) : resolveEndpoints::cinemetaBase();
    if (!base.isValid() || (base.scheme() != "http"_L1 && base.scheme() != "https"_L1)) {
        std::fprintf(stderr, "qm-corpus: the base must be an http(s) address\n");
        return 2;
    }
    int status = 1;
    QTimer::singleShot(0, &app, [&] { runAndQuit(type, out, playground::CatalogSource{base, nullptr}, pages, &status); });
    app.exec();
    return status;
}
