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
        // The shortest digits that read back, in the usual rendering: plain decimals from 0.0001 up
        // ("0.0005", never "5e-04"), an exponent only for smaller numbers and for whole numbers past the
        // 64-bit range ("5e-05", "1e+300").
        const double magnitude = std::abs(d);
        const char format = magnitude >= 1e-4 && magnitude < 9007199254740992.0 ? 'f' : 'e';
        return LooseText{QString::number(d, format, QLocale::FloatingPointShortest)};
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
