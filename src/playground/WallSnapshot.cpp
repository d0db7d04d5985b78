#include "playground/WallSnapshot.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

#include "core/JsonWriter.h"
#include "core/QuarantineUnreadable.h"
#include "core/StoreFileLoad.h"
#include "platform/Json.h"
#include "playground/PlaygroundLanes.h"

namespace qm::wallSnapshot {

using namespace Qt::StringLiterals;

namespace {

PlaygroundFilm decodeRow(const QJsonObject& row) {
    PlaygroundFilm::Fields f;
    f.id = json::requireString(row, "i"_L1);
    f.name = json::requireString(row, "n"_L1);
    f.year = json::requireInteger(row, "y"_L1);
    const QJsonArray genres = json::requireArray(row, "g"_L1);
    QStringList names;
    names.reserve(genres.size());
    for (const QJsonValue& genre : genres)
        names.append(json::toString(genre, u"g"_s));
    f.genres = GenreSet::fromList(std::move(names));
    f.rank = json::requireInteger(row, "k"_L1);
    f.stamp = json::requireInteger(row, "s"_L1);
    f.mediaType = json::requireString(row, "t"_L1);
    f.posterURL = json::optionalString(row, "p"_L1);
    f.rating = json::optionalDouble(row, "r"_L1);
    f.runtime = json::optionalInteger(row, "m"_L1);
    return PlaygroundFilm(std::move(f));
}

} // namespace

QString fileName(const QString& catalogType) {
    return u"wall-"_s + catalogType + u".json"_s;
}

std::optional<WallSnapshot> decode(const QByteArray& bytes) {
    try {
        const QJsonObject root = json::parseObject(bytes);
        WallSnapshot snapshot;
        const QJsonArray rows = json::requireArray(root, "rows"_L1);
        snapshot.films.reserve(size_t(rows.size()));
        for (const QJsonValue& row : rows)
            snapshot.films.push_back(decodeRow(json::toObject(row)));
        const QJsonObject skip = json::requireObject(root, "skip"_L1);
        for (auto it = skip.begin(); it != skip.end(); ++it)
            snapshot.nextSkip.insert(it.key(), json::toInteger(it.value(), it.key()));
        snapshot.sweptAt = json::optionalDouble(root, "swept"_L1).value_or(0);
        return snapshot;
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

bool isSound(const WallSnapshot& snapshot) {
    if (!std::isfinite(snapshot.sweptAt)) return false;
    return std::all_of(snapshot.films.begin(), snapshot.films.end(), [](const PlaygroundFilm& film) {
        const std::optional<double> rating = film.rating();
        return playground::isReleaseStamp(film.stamp()) && (!rating || std::isfinite(*rating));
    });
}

QByteArray encode(const WallSnapshot& snapshot) {
    json::Writer w(qsizetype(snapshot.films.size()) * 200 + 1024);
    w.beginObject();
    w.key("rows"_L1);
    w.beginArray();
    for (const PlaygroundFilm& film : snapshot.films) {
        w.beginObject();
        w.field("i"_L1, film.id());
        w.field("n"_L1, film.name());
        w.field("y"_L1, film.year());
        w.key("g"_L1);
        w.beginArray();
        for (const QString& genre : film.genres())
            w.string(genre);
        w.endArray();
        w.field("k"_L1, film.rank());
        w.field("s"_L1, film.stamp());
        w.field("t"_L1, film.mediaType());
        w.field("p"_L1, film.posterURL());
        w.field("r"_L1, film.rating());
        w.field("m"_L1, film.runtime());
        w.endObject();
    }
    w.endArray();
    w.key("skip"_L1);
    w.beginObject();
    for (auto it = snapshot.nextSkip.cbegin(); it != snapshot.nextSkip.cend(); ++it) {
        w.key(it.key());
        w.integer(it.value());
    }
    w.endObject();
    w.field("swept"_L1, snapshot.sweptAt);
    w.endObject();
    return w.take();
}

std::optional<WallSnapshot> load(const QString& path, Clock& clock) {
    const StoreFileLoad file = loadStoreFile(path, clock);
    if (!file.bytes) return std::nullopt;
    auto snapshot = decode(*file.bytes);
    if (snapshot && !isSound(*snapshot)) snapshot.reset();
    if (!snapshot) quarantineUnreadable(path, clock);
    return snapshot;
}

} // namespace qm::wallSnapshot
