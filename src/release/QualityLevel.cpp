/*
 * Turns a stored number, an old JSON setting or a link speed into one of four quality levels, and
 * a level into what ranking works from. One static table, indexed by the raw value, supplies the
 * resolution order and the bit-rate cap, and preference() gathers both through their accessors.
 * Those lookups check no range, so they rely on the held value being 0 to 3.
 */
#include "release/QualityLevel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace qm {

namespace {

struct LevelRow {
    QStringList order;
    std::optional<double> maxMbps;
};

// Indexed by raw value. "480p" stands in no order, so it never earns a resolution score.
const std::array<LevelRow, 4>& levelTable() {
    // Rows must stay in the order of the Value enumerators, since the position alone ties a row to
    // its level.
    static const std::array<LevelRow, 4> table{{
        {{QStringLiteral("1080p"), QStringLiteral("720p")}, 8.0},
        {{QStringLiteral("1080p"), QStringLiteral("4K"), QStringLiteral("720p")}, 15.0},
        {{QStringLiteral("4K"), QStringLiteral("1080p"), QStringLiteral("720p")}, 25.0},
        {{QStringLiteral("4K"), QStringLiteral("1080p"), QStringLiteral("720p")}, std::nullopt},
    }};
    return table;
}

} // namespace

std::optional<QualityLevel> QualityLevel::fromRawValue(int rawValue) {
    // The check has to come before the cast: a level made from 4 would index past the table's end.
    if (rawValue < fast || rawValue > best) return std::nullopt;
    return QualityLevel(Value(rawValue));
}

std::optional<QualityLevel::Legacy> QualityLevel::Legacy::decode(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject object = doc.object();
    Legacy legacy;
    // An absent or null size leaves the field empty, which fromLegacyJSON takes as no limit; a
    // size of another type, such as a string, rejects the whole object.
    const QJsonValue size = object.value(QLatin1String("maxSizeGB"));
    if (size.isDouble())
        legacy.maxSizeGB = size.toDouble();
    else if (!size.isUndefined() && !size.isNull())
        return std::nullopt;
    const QJsonValue order = object.value(QLatin1String("resolutionOrder"));
    if (!order.isArray()) return std::nullopt;
    for (const QJsonValue& v : order.toArray()) {
        if (!v.isString()) return std::nullopt;
        legacy.resolutionOrder.append(v.toString());
    }
    return legacy;
}

std::optional<QualityLevel> QualityLevel::fromLegacyJSON(const QByteArray& json) {
    const std::optional<Legacy> legacy = Legacy::decode(json);
    if (!legacy) return std::nullopt;
    // A leading 4K decides before the size is looked at, so 4K with a 5 GB cap gives high, not
    // fast.
    if (!legacy->resolutionOrder.isEmpty() && legacy->resolutionOrder.first() == QLatin1String("4K"))
        return legacy->maxSizeGB ? high : best;
    // A size cap of 5 GB or less was the old "fast"; NaN compares false and stays balanced.
    if (legacy->maxSizeGB && *legacy->maxSizeGB <= 5.0) return fast;
    return balanced;
}

QualityLevel QualityLevel::recommended(double forLinkMbps) {
    // The thresholds equal the caps of high and balanced in the table: 40 Mbps leaves 32 and gives
    // high, 30 leaves 24 and gives balanced, 18 leaves 14.4 and gives fast.
    const double usable = forLinkMbps * 0.8;
    if (std::isinf(usable) && usable > 0) return best;
    if (usable >= 25) return high;
    if (usable >= 15) return balanced;
    return fast;
}

QString QualityLevel::name() const {
    switch (m_value) {
    case fast:
        return QStringLiteral("Fast");
    case balanced:
        return QStringLiteral("Balanced");
    case high:
        return QStringLiteral("High");
    case best:
        return QStringLiteral("Best");
    }
    return QString();
}

QStringList QualityLevel::resolutionOrder() const {
    return levelTable()[size_t(m_value)].order;
}

std::optional<double> QualityLevel::maxMbps() const {
    return levelTable()[size_t(m_value)].maxMbps;
}

bool QualityLevel::prefers4K() const {
    const QStringList order = resolutionOrder();
    return !order.isEmpty() && order.first() == QLatin1String("4K");
}

StreamPreference QualityLevel::preference() const {
    return StreamPreference{maxMbps(), resolutionOrder(), true, true};
}

} // namespace qm
