#include "core/TolerantJson.h"

#include <QLocale>

#include <cmath>

namespace qm {

LooseText LooseText::decode(const QJsonValue& json) {
    switch (json.type()) {
    case QJsonValue::Undefined:
        throw json::JsonError(QStringLiteral("expected a value, found none"));
    case QJsonValue::String:
        return LooseText{json.toString()};
    case QJsonValue::Double: {
        // Qt keeps integer literals that fit 64 bits as integers; a number written with a fraction or an
        // exponent that still is a whole number in range reads as that integer too.
        const QVariant variant = json.toVariant();
        if (variant.typeId() == QMetaType::LongLong) return LooseText{QString::number(variant.toLongLong())};
        const double d = json.toDouble();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0)
            return LooseText{QString::number(qint64(d))};
        return LooseText{QString::number(d, 'g', QLocale::FloatingPointShortest)};
    }
    default:
        return LooseText{};
    }
}

std::optional<LooseText> optionalLooseText(const QJsonObject& object, const QString& key) {
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    return LooseText::decode(v);
}

} // namespace qm
