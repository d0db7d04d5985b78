#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <utility>

#include "platform/Cancel.h"
#include "plex/PlexRequests.h"

// A sync pass never throws on a failed Plex request: it logs the failure's description and asks for a
// retry. These wrap one request so that its failure becomes a value; Cancelled passes through.
namespace qm::plexSync {

template <typename T> struct Attempt {
    std::optional<T> value;
    QString error; // the failure's description when there is no value

    explicit operator bool() const { return value.has_value(); }
    T& operator*() { return *value; }
    const T& operator*() const { return *value; }
    const T* operator->() const { return &*value; }
};

template <typename T> QCoro::Task<Attempt<T>> attempt(QCoro::Task<T> task) {
    try {
        // Awaited into a local first: g++ 12 mishandles a co_await inside a braced initialiser.
        T value = co_await std::move(task);
        co_return Attempt<T>{std::move(value), QString()};
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& error) {
        co_return Attempt<T>{std::nullopt, plexRequests::errorDescription(error)};
    }
}

// A request without a result: none when it succeeded, else its failure's description.
inline QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
        co_return std::nullopt;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& error) {
        co_return plexRequests::errorDescription(error);
    }
}

// Rating keys in a fixed order, for requests that carry several.
inline QStringList sorted(const QSet<QString>& keys) {
    QStringList list(keys.cbegin(), keys.cend());
    list.sort();
    return list;
}

} // namespace qm::plexSync
