#pragma once

#include <QtGlobal>

#include <type_traits>
#include <utility>

// A service property is a getter, a setter and a change signal. The setter writes through and emits
// only on a real change:
//
//   void Service::setName(const QString& name) {
//       if (qm::assignIfChanged(name_, name)) Q_EMIT nameChanged(name_);
//   }
//
// In-place edits of a set or a map always emit; they do not go through this helper.
namespace qm {

// Stores `value` in `field` when it differs; true when the field changed.
template <typename T, typename U> bool assignIfChanged(T& field, U&& value) {
    if (field == value) return false;
    field = std::forward<U>(value);
    return true;
}

// The same, emitting `signal(field)` on `object` when the field changed.
template <typename Object, typename T, typename U, typename Signal>
bool assignAndNotify(Object* object, T& field, U&& value, Signal signal) {
    if (!assignIfChanged(field, std::forward<U>(value))) return false;
    if constexpr (std::is_invocable_v<Signal, Object*, const T&>) {
        Q_EMIT(object->*signal)(field);
    } else {
        Q_EMIT(object->*signal)();
    }
    return true;
}

} // namespace qm
