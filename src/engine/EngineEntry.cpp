/*
 * Writes engine entries in two forms: the compact JSON of the entries file and a plain-text
 * fingerprint for telling whether a set of entries has changed. The JSON is joined by hand because
 * QJsonObject would sort the keys, and only the escaping of strings is left to Qt. The
 * fingerprints don't depend on the order of entries with different names, while the JSON keeps the
 * order it is given.
 */
#include "engine/EngineEntry.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

#include "platform/Json.h"

namespace qm {

namespace {

// A JSON string literal, escaped as Qt's writer escapes it.
QByteArray quoted(const QString& text) {
    // Qt escapes the text inside a one-element array, then the brackets are cut off: ["a"], 5
    // bytes, gives "a", 3 bytes with its quotes. This needs documentText to put nothing outside
    // the brackets.
    const QByteArray array = json::documentText(QJsonDocument(QJsonArray{text}));
    return array.mid(1, array.size() - 2);
}

QByteArray boolean(bool value) {
    return value ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
}

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

QString EngineEntry::fingerprintLine() const {
    const QChar unit(0x1F);
    return QStringList{name,
                       url,
                       QString::number(size),
                       QString::number(mtime),
                       rdLink,
                       resolveURL,
                       local,
                       flag(hidden),
                       flag(sizeVerified),
                       altSources ? altSources->join(QChar(0x1E)) : QString()}
        .join(unit);
}

QByteArray EngineEntry::toJson() const {
    QByteArray out = "{\"name\":" + quoted(name) + ",\"url\":" + quoted(url) +
                     ",\"size\":" + QByteArray::number(size) + ",\"mtime\":" + QByteArray::number(mtime) +
                     ",\"rd_link\":" + quoted(rdLink) + ",\"resolve_url\":" + quoted(resolveURL) +
                     ",\"local\":" + quoted(local) + ",\"hidden\":" + boolean(hidden) +
                     ",\"size_verified\":" + boolean(sizeVerified) + ",\"lazy\":" + boolean(lazy);
    // A list that is present but empty is still written, as "alt_sources":[].
    if (altSources) {
        out += ",\"alt_sources\":[";
        for (qsizetype i = 0; i < altSources->size(); ++i)
            out += (i ? ",{\"resolve_url\":" : "{\"resolve_url\":") + quoted(altSources->at(i)) + '}';
        out += ']';
    }
    return out + '}';
}

QByteArray encodeEngineConfig(const QList<EngineEntry>& entries) {
    QByteArray out = "{\"entries\":[";
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        out += entries[i].toJson();
    }
    return out + "]}";
}

QString configFingerprint(const QList<EngineEntry>& entries) {
    QList<const EngineEntry*> sorted;
    for (const EngineEntry& e : entries)
        sorted.append(&e);
    // Sorts pointers, so no entry is copied. Entries that share a name keep their given order, so
    // swapping two such entries that differ changes the fingerprint.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const EngineEntry* a, const EngineEntry* b) { return a->name < b->name; });
    QStringList lines;
    for (const EngineEntry* e : sorted)
        lines.append(e->fingerprintLine());
    return lines.join(QLatin1Char('\n'));
}

QString visibleConfigFingerprint(const QList<EngineEntry>& entries) {
    QList<EngineEntry> visible;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(visible),
                 [](const EngineEntry& e) { return !e.hidden; });
    return configFingerprint(visible);
}

} // namespace qm
