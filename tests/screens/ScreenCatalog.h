/*
 * Supplies catalog data and poster pictures for the screens without any network. ScreenCatalog
 * answers a directory request with one movie catalog and its genres, and a page request with eight
 * items whose ids and poster addresses are derived from a hash of the catalog and genre. poster()
 * paints a picture from its seed and size alone, so equal seeds give equal pictures. Setting
 * `offline` changes the directory and page answers into failures, while the other requests come
 * back empty either way.
 */
#pragma once

#include <QImage>
#include <QPainter>

#include "catalog/CatalogNetwork.h"

namespace qm::screens {

// A poster of its own colour for every seed: a gradient, a band and a number.
inline QImage poster(uint seed, QSize size = QSize(150, 225)) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // The remainder keeps the hue within the 0 to 359 that fromHsv() takes: seed 1 gives 47, seed
    // 8 gives 376 % 360 = 16.
    const int hue = int(seed * 47 % 360);
    QPainter painter(&image);
    QLinearGradient fill(0, 0, 0, size.height());
    fill.setColorAt(0, QColor::fromHsv(hue, 150, 200));
    fill.setColorAt(1, QColor::fromHsv((hue + 40) % 360, 200, 70));
    painter.fillRect(image.rect(), fill);
    // At the default height of 225 the band starts at 150 and is 28 high. The number below is
    // centred in the top 150 rows, so the two do not overlap.
    painter.fillRect(QRect(0, size.height() * 2 / 3, size.width(), size.height() / 8), QColor(0, 0, 0, 90));
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(size.height() / 6);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(image.rect().adjusted(0, 0, 0, -size.height() / 3), Qt::AlignCenter,
                     QString::number(seed % 100));
    return image;
}

// Cinemeta's directory and catalogs from memory: three genres, and eight poster addresses per list; or,
// `offline`, none of it.
class ScreenCatalog final : public CatalogNetwork {
  public:
    bool offline = false;

    QUrl cinemetaBase() const override { return QUrl(QStringLiteral("https://cinemeta.invalid")); }
    QCoro::Task<std::optional<QList<CatalogMeta>>> catalogPage(QUrl, QString type, QString catalogId,
                                                               std::optional<QString> genre, qint64,
                                                               CancelToken) override {
        if (offline) co_return std::nullopt;
        QList<CatalogMeta> page;
        const uint seed = qHash(catalogId + genre.value_or(QString()));
        for (uint i = 0; i < 8; ++i) {
            CatalogMeta meta;
            // With a seed ending in 321 the ids run from tt3210 to tt3217; the factor of ten keeps
            // lists with different remainders from sharing an id.
            meta.id = QStringLiteral("tt%1").arg(seed % 1000 * 10 + i);
            meta.mediaType = type;
            meta.posterURL = QStringLiteral("https://posters.invalid/%1.jpg").arg(seed % 1000 + i * 13);
            page.append(meta);
        }
        co_return page;
    }
    QCoro::Task<QList<ManifestCatalog>> manifestCatalogs(QUrl, CancelToken) override {
        // Thrown inside a coroutine, so the error is kept in the task and reaches the caller when
        // it awaits the result.
        if (offline)
            throw CatalogFetchError(
                CatalogTrouble{CatalogTrouble::Kind::unreachable,
                               QStringLiteral("Could not reach v3-cinemeta.strem.io: Host not found")});
        const QStringList genres{QStringLiteral("Action"), QStringLiteral("Comedy"), QStringLiteral("Drama"),
                                 QStringLiteral("Science Fiction and Fantasy Classics")};
        co_return QList<ManifestCatalog>{{QStringLiteral("movie"), QStringLiteral("top"), genres}};
    }
    QCoro::Task<std::optional<CatalogMeta>> meta(QUrl, QString, QString, CancelToken) override {
        co_return std::nullopt;
    }
    QCoro::Task<QList<WatchlistItem>> watchlist(QString, QString, qint64, std::shared_ptr<GuidCache>,
                                                CancelToken) override {
        co_return QList<WatchlistItem>{};
    }
    QCoro::Task<QHash<QString, PlexTitle>> filmLibraryTitles(AppConfig::PMSAccess, CancelToken) override {
        co_return QHash<QString, PlexTitle>{};
    }
};

} // namespace qm::screens
