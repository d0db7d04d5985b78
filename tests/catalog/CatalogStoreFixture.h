/*
 * Gives catalog store tests a store on a temporary directory with a virtual clock and captured
 * logs, plus small builders for ids, collections and metadata with predictable values. A test
 * seeds files first and then calls open(), since the store reads them at construction. Helpers
 * that read or remove files wait for the store's background writes, so tests need no waiting of
 * their own for these.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "catalog/CatalogStore.h"
#include "platform/Clock.h"
#include "support/ClockDriver.h"
#include "support/LogCapture.h"

namespace qm::test {

// Pads n with zeros to twelve decimal digits as the last group, so uuid(1) ends in 000000000001.
// The same n gives the same id, which lets tests compare by value.
inline QUuid uuid(int n) {
    return QUuid(QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')));
}

inline QStringList ids(std::initializer_list<const char*> list) {
    QStringList out;
    for (const char* s : list)
        out.append(QLatin1String(s));
    return out;
}

// The list is kept in a variable because both iterators must come from the same object.
inline QSet<QString> idSet(std::initializer_list<const char*> list) {
    const QStringList l = ids(list);
    return QSet<QString>(l.begin(), l.end());
}

inline CollectionSource catalogSource(const char* id = "top") {
    return CollectionSource::stremioCatalog(QStringLiteral("https://addon.example/cfg"),
                                            QStringLiteral("movie"), QLatin1String(id));
}

// Fields not set here keep their defaults. The cap of 40 applies unless a test passes its own.
inline CatalogCollection collectionOf(int n, const QString& name, CollectionSource source,
                                      QStringList items = {}, QSet<QString> pinned = {},
                                      qint64 maxItems = 40) {
    CatalogCollection c;
    c.id = uuid(n);
    c.name = name;
    c.source = std::move(source);
    c.itemImdbIds = std::move(items);
    c.pinnedImdbIds = std::move(pinned);
    c.maxItems = maxItems;
    return c;
}

inline CatalogMeta meta(const QString& id, std::optional<QString> mediaType = std::nullopt) {
    CatalogMeta m;
    m.id = id;
    m.name = QStringLiteral("Title ") + id;
    m.year = QStringLiteral("2020");
    m.mediaType = std::move(mediaType);
    return m;
}

class CatalogStoreTest : public ::testing::Test {
  protected:
    // A subfolder that does not exist at first, so the store can be seen creating it with its own
    // mode.
    QString dir() const { return tmp_.path() + QStringLiteral("/data"); }
    QString path(const char* name) const { return dir() + QLatin1Char('/') + QLatin1String(name); }

    // Creates the directory if needed, as tests may have removed it, and replaces earlier content.
    // It does not wait for the store, so call it before open().
    void seed(const char* name, const QByteArray& bytes) {
        QDir().mkpath(dir());
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    void seedCollections(const QList<CatalogCollection>& collections) {
        QJsonArray array;
        for (const auto& c : collections)
            array.append(c.toJson());
        seed("collections.json", QJsonDocument(array).toJson(QJsonDocument::Compact));
    }
    void seedUuids(const char* name, const QList<QUuid>& list) {
        QJsonArray array;
        for (const QUuid& id : list)
            array.append(id.toString(QUuid::WithoutBraces).toUpper());
        seed(name, QJsonDocument(array).toJson(QJsonDocument::Compact));
    }

    // The new store is built before the old one is destroyed, so for a moment both exist.
    // References from an earlier open() are invalid afterwards.
    CatalogStore& open() {
        store_ = std::make_unique<CatalogStore>(dir(), recording);
        return *store_;
    }
    CatalogStore& store() { return *store_; }
    void closeStore() { store_.reset(); }

    // Seeds the collections and the subscribed ids, opens the store and records its two callbacks in
    // `shrunk` and `synced`.
    CatalogStore& openRecording(const QList<CatalogCollection>& collections, const QList<QUuid>& subscribed) {
        seedCollections(collections);
        seedUuids("materialised.json", subscribed);
        auto& s = open();
        s.onPublishedMembershipShrunk = [this] { ++shrunk; };
        s.onPublishedCatalogSynced = [this](QUuid id) { synced.append(id); };
        return s;
    }

    bool exists(const char* name) {
        if (store_) store_->waitForPendingWrites();
        return QFile::exists(path(name));
    }
    // A missing file gives an empty array, the same as an empty file; exists() tells them apart.
    // json() then yields a null document.
    QByteArray bytes(const char* name) {
        if (store_) store_->waitForPendingWrites();
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QJsonDocument json(const char* name) { return QJsonDocument::fromJson(bytes(name)); }
    // Removes a file so a test can tell whether the next step writes it again.
    void forget(const char* name) {
        // A write still under way could put the file back after its removal.
        if (store_) store_->waitForPendingWrites();
        QFile::remove(path(name));
    }
    QList<CatalogCollection> collectionsOnDisk() {
        QList<CatalogCollection> out;
        for (const QJsonValue& v : json("collections.json").array())
            out.append(CatalogCollection::fromJson(v));
        return out;
    }

    // The store's clock records its sleeps, so drive() can end exactly its own pauses (and those of the
    // clients it calls); tests move time with clock.advance().
    RecordingClock recording;
    // Refers into the member above, so it must stay declared after it.
    VirtualClock& clock = recording.inner;
    LogCapture logs;
    int shrunk = 0;
    QList<QUuid> synced;

  private:
    QTemporaryDir tmp_;
    // Declared last and so destroyed first, while the directory, the clock and the counters its
    // callbacks use still exist.
    std::unique_ptr<CatalogStore> store_;
};

} // namespace qm::test
