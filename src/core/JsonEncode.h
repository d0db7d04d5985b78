#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <stdexcept>
#include <type_traits>

namespace qm {

class JsonEncodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Compact JSON text of any value. Throws JsonEncodeError for a number that is not finite: JSON has no
// form for it, and writing null in its place would make the whole file unreadable at the next load.
QByteArray encodeJsonCompact(const QJsonValue& value);

// The JSON form of a store value: Qt JSON values as they are, any other type through a `toJson(const T&)`
// found next to it (argument-dependent lookup) that returns a QJsonValue, QJsonObject or QJsonArray.
template <typename T> QJsonValue jsonOf(const T& value) {
    if constexpr (std::is_convertible_v<const T&, QJsonValue>)
        return QJsonValue(value);
    else
        return QJsonValue(toJson(value));
}

} // namespace qm
