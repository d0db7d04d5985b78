#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "platform/Clock.h"
#include "support/ClockDriver.h"
#include "playground/PlaygroundStore.h"
#include "support/FakeStremioAddon.h"
#include "support/RunTask.h"

namespace qm::test {

// A Cinemeta fake serving pages of 50, a recording virtual clock (1 January 2026, 12:00 UTC) and stores of
// either type on a folder of their own, pointed at it.
struct PlaygroundWorld {
    RecordingClock clock;
    FakeStremioAddon cinemeta{&clock};
    QTemporaryDir folder;
    std::optional<QString> corpusPath;

    PlaygroundWorld() { cinemeta.catalogPageSize = 50; }

    PlaygroundStore::Setup setup() {
        PlaygroundStore::Setup s;
        s.clock = &clock;
        s.dataFolder = folder.path();
        s.cinemetaBase = cinemeta.base();
        s.posterBase = QStringLiteral("https://posters.example");
        s.corpusPath = [this](const QString&) { return corpusPath; };
        return s;
    }
    std::unique_ptr<PlaygroundStore> store(const QString& type = QStringLiteral("movie")) {
        return std::make_unique<PlaygroundStore>(type, setup());
    }

    // A catalog item as Cinemeta sends it.
    static QJsonObject item(const QString& id, const QString& name, const QString& year = QStringLiteral("2020"),
                            const QJsonObject& extra = {}) {
        QJsonObject o{{QStringLiteral("id"), id},
                      {QStringLiteral("name"), name},
                      {QStringLiteral("year"), year},
                      {QStringLiteral("poster"), QStringLiteral("https://img.example/") + id + QStringLiteral(".jpg")}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            o.insert(it.key(), it.value());
        return o;
    }
    // `count` items with ids tt<first>, tt<first + 1>, …
    static QJsonArray items(int first, int count, const QString& year = QStringLiteral("2020")) {
        QJsonArray out;
        for (int i = 0; i < count; ++i)
            out.append(item(QStringLiteral("tt%1").arg(first + i), QStringLiteral("Title %1").arg(first + i), year));
        return out;
    }

    // Lets a started task run to its end, moving the clock over its pauses (never over a request's time-out).
    template <typename T> T finish(StartedTask<T>& task, Millis limit = Millis(5000)) {
        for (;;) {
            if (!spinUntil([&] { return task.done() || clock.pendingPause(limit) != nullptr; }))
                throw std::runtime_error("task neither finished nor paused");
            if (task.done()) return task.result();
            const auto pause = clock.pendingPause(limit);
            clock.inner.advance(pause->at + pause->duration - clock.inner.monotonic());
        }
    }

    // The same, over pauses of any length (the fill's back-offs of minutes), never over a time-out.
    template <typename T> T finishOverPauses(StartedTask<T>& task) {
        for (;;) {
            if (!spinUntil([&] { return task.done() || clock.pendingPause(Millis::max(), false) != nullptr; }))
                throw std::runtime_error("task neither finished nor paused");
            if (task.done()) return task.result();
            const auto pause = clock.pendingPause(Millis::max(), false);
            clock.inner.advance(pause->at + pause->duration - clock.inner.monotonic());
        }
    }

    // Paths of the catalog requests received, in order.
    QStringList catalogRequests() {
        QStringList out;
        for (const auto& r : cinemeta.server().requests())
            if (r.rawPath.contains(QStringLiteral("/catalog/"))) out << r.rawPath;
        return out;
    }
};

// A film with the fields the wall reads.
inline PlaygroundFilm film(const QString& id, const QString& name, qint64 stamp, qint64 rank = 0,
                           const QString& type = QStringLiteral("movie")) {
    PlaygroundFilm::Fields f;
    f.id = id;
    f.name = name;
    f.stamp = stamp;
    f.year = stamp / 10000;
    f.rank = rank;
    f.mediaType = type;
    f.posterURL = QStringLiteral("https://img.example/") + id + QStringLiteral(".jpg");
    return PlaygroundFilm(std::move(f));
}

inline QStringList idsOf(const std::vector<PlaygroundFilm>& films) {
    QStringList out;
    for (const auto& f : films)
        out << f.id();
    return out;
}

} // namespace qm::test
