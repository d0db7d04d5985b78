/*
 * Turns a Qt JSON value into compact text in two passes, first walking the whole tree for bad
 * numbers, then handing it on as a QJsonDocument.
 */
#include "core/JsonEncode.h"

#include <QJsonDocument>

#include "platform/Json.h"

#include <cmath>

namespace qm {

namespace {

void checkFinite(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Double:
        if (!std::isfinite(value.toDouble()))
            throw JsonEncodeError("a number that is not finite has no JSON form");
        break;
    case QJsonValue::Array:
        for (const auto& element : value.toArray())
            checkFinite(element);
        break;
    case QJsonValue::Object:
        for (const auto& element : value.toObject())
            checkFinite(element);
        break;
    default:
        break;
    }
}

} // namespace

QByteArray encodeJsonCompact(const QJsonValue& value) {
    // Has to come first, since QJsonDocument writes NaN and infinity as null without an error.
    checkFinite(value);
    // A QJsonDocument root can only be an object or an array.
    if (value.isObject()) return json::documentText(QJsonDocument(value.toObject()));
    if (value.isArray()) return json::documentText(QJsonDocument(value.toArray()));
    // A lone scalar: write it as the only element of an array and drop the brackets.
    const QByteArray wrapped = json::documentText(QJsonDocument(QJsonArray{value}));
    // For 5 the text is "[5]", three bytes, and mid(1, 1) leaves "5".
    return wrapped.mid(1, wrapped.size() - 2);
}

} // namespace qm
