/*
 * Turns library titles into JSON and back, for the whole library.json and for single QJsonObjects,
 * and takes keys out of their stream addresses or puts them in. Both readers share the template
 * decoders and both outputs share the same writers, so the two forms keep the same fields. A
 * decoding error leaves as a json::JsonError. The address functions go through one helper that
 * visits each stream address, and it also decides what counts as one.
 */
#include "core/LibraryTitle.h"

#include "core/KeyedAddress.h"
#include "core/ReleaseNames.h"
#include "core/JsonWriter.h"
#include "platform/Json.h"
#include "platform/JsonReader.h"
#include "platform/StoreDate.h"

#include <QJsonDocument>

namespace qm {

namespace {

using namespace Qt::Literals::StringLiterals;

// The decoders are written once for both readers: O is a QJsonObject (tests, small callers) or a store
// file's json::Object (library.json, read on demand).
template <typename O> std::optional<QDateTime> optionalDate(O& object, QLatin1StringView key) {
    // An absent date gives nullopt, but a number that cannot be turned into a date throws, so a
    // bad value is not mistaken for a missing one.
    const auto seconds = json::optionalDouble(object, key);
    if (!seconds) return std::nullopt;
    const auto date = fromStoreDate(*seconds);
    if (!date) throw json::JsonError(QStringLiteral("not a date"), QString(key));
    return date;
}

template <typename O> AltStreamVersion decodeAlt(O& o) {
    AltStreamVersion v;
    v.name = json::requireString(o, "name"_L1);
    v.resolveURL = json::requireString(o, "resolveURL"_L1);
    v.size = json::requireInteger(o, "size"_L1);
    // Three states: an absent key stays nullopt, which is distinct from a stored false and
    // compares unequal to it.
    v.sizeVerified = json::optionalBool(o, "sizeVerified"_L1);
    v.resolvedAt = optionalDate(o, "resolvedAt"_L1);
    return v;
}

// A new field needs a line here and one at the same place in writeTitle; a field missing from
// either is lost when the library is saved and loaded again.
template <typename O> LibraryTitle decodeTitle(O& o) {
    LibraryTitle t;
    t.name = json::requireString(o, "name"_L1);
    t.url = json::requireString(o, "url"_L1);
    t.size = json::requireInteger(o, "size"_L1);
    t.sizeVerified = json::optionalBool(o, "sizeVerified"_L1);
    t.rdLink = json::optionalString(o, "rdLink"_L1);
    t.resolveURL = json::optionalString(o, "resolveURL"_L1);
    t.source = json::requireString(o, "source"_L1);
    t.rdFilename = json::optionalString(o, "rdFilename"_L1);
    t.subtitlePath = json::optionalString(o, "subtitlePath"_L1);
    t.subtitleLang = json::optionalString(o, "subtitleLang"_L1);
    t.subtitleLang2 = json::optionalString(o, "subtitleLang2"_L1);
    // An absent state is fine, but unknown text throws instead of becoming nullopt, since the next
    // save would then drop it.
    if (auto state = json::optionalString(o, "subtitleState"_L1)) {
        t.subtitleState = subtitleStateFromText(*state);
        if (!t.subtitleState)
            throw json::JsonError(QStringLiteral("unknown subtitle state \"%1\"").arg(*state),
                                  QStringLiteral("subtitleState"));
    }
    t.resolvedAt = optionalDate(o, "resolvedAt"_L1);
    t.seriesImdbId = json::optionalString(o, "seriesImdbId"_L1);
    t.season = json::optionalInteger(o, "season"_L1);
    t.episode = json::optionalInteger(o, "episode"_L1);
    if (auto alt = json::optionalObject(o, "altVersion"_L1)) {
        try {
            t.altVersion = decodeAlt(*alt);
        } catch (const json::JsonError& error) {
            // The companion shares key names such as `name` and `size` with the title, so the
            // error is rethrown with the outer key to tell the two apart.
            throw error.within(QStringLiteral("altVersion"));
        }
    }
    // An absent key leaves nullopt, while an empty array gives an empty list; writeTitle keeps the
    // difference by writing `[]` for the latter.
    if (auto mirrors = json::optionalArray(o, "mirrorURLs"_L1)) {
        try {
            t.mirrorURLs = json::decodeArray(*mirrors, [](auto&& v) { return json::toString(v); });
        } catch (const json::JsonError& error) {
            throw error.within(QStringLiteral("mirrorURLs"));
        }
    }
    return t;
}

// Keys in the order the decoder asks for them, so the on-demand reader finds each one next.
void writeDate(json::Writer& w, QLatin1StringView key, const std::optional<QDateTime>& date) {
    if (date) w.field(key, toStoreDate(*date));
}

void writeAlt(json::Writer& w, const AltStreamVersion& v) {
    w.beginObject();
    w.field("name"_L1, v.name);
    w.field("resolveURL"_L1, v.resolveURL);
    w.field("size"_L1, v.size);
    w.field("sizeVerified"_L1, v.sizeVerified);
    writeDate(w, "resolvedAt"_L1, v.resolvedAt);
    w.endObject();
}

void writeTitle(json::Writer& w, const LibraryTitle& t) {
    w.beginObject();
    w.field("name"_L1, t.name);
    w.field("url"_L1, t.url);
    w.field("size"_L1, t.size);
    w.field("sizeVerified"_L1, t.sizeVerified);
    w.field("rdLink"_L1, t.rdLink);
    w.field("resolveURL"_L1, t.resolveURL);
    w.field("source"_L1, t.source);
    w.field("rdFilename"_L1, t.rdFilename);
    w.field("subtitlePath"_L1, t.subtitlePath);
    w.field("subtitleLang"_L1, t.subtitleLang);
    w.field("subtitleLang2"_L1, t.subtitleLang2);
    // The state needs its own test because it must be dereferenced to become text; the plain
    // optionals around it are handed to the writer as they are.
    if (t.subtitleState) w.field("subtitleState"_L1, subtitleStateText(*t.subtitleState));
    writeDate(w, "resolvedAt"_L1, t.resolvedAt);
    w.field("seriesImdbId"_L1, t.seriesImdbId);
    w.field("season"_L1, t.season);
    w.field("episode"_L1, t.episode);
    if (t.altVersion) {
        // The key names the value written next, so the call that writes the value has to follow
        // directly.
        w.key("altVersion"_L1);
        writeAlt(w, *t.altVersion);
    }
    if (t.mirrorURLs) {
        w.key("mirrorURLs"_L1);
        w.beginArray();
        for (const QString& mirror : *t.mirrorURLs)
            w.string(mirror);
        w.endArray();
    }
    w.endObject();
}

// Goes through JSON text and parses it back, so a QJsonObject holds just what the file writers
// produce and there is no second list of fields to maintain.
template <typename Write> QJsonObject asObject(Write write) {
    json::Writer w;
    write(w);
    return QJsonDocument::fromJson(w.take()).object();
}

} // namespace

// Every state other than Synced becomes "auto", so a new enumerator needs its own case here and in
// subtitleStateFromText, or it would be read back as Auto.
QString subtitleStateText(SubtitleState state) {
    return state == SubtitleState::Synced ? QStringLiteral("synced") : QStringLiteral("auto");
}

// The match is exact and case-sensitive: "Synced" gives nullopt, which decodeTitle turns into an
// error.
std::optional<SubtitleState> subtitleStateFromText(const QString& text) {
    if (text == QLatin1String("auto")) return SubtitleState::Auto;
    if (text == QLatin1String("synced")) return SubtitleState::Synced;
    return std::nullopt;
}

QJsonObject AltStreamVersion::toJson() const {
    return asObject([this](json::Writer& w) { writeAlt(w, *this); });
}

AltStreamVersion AltStreamVersion::fromJson(const QJsonObject& o) {
    return decodeAlt(o);
}

// True without a companion means there is nothing to drop. The addresses are compared as text, so
// both must be in the same form: one with its key and one without would count as different
// releases.
bool LibraryTitle::keepsAltVersion() const {
    if (!altVersion) return true;
    // The same release twice is no companion.
    if (resolveURL && *resolveURL == altVersion->resolveURL) return false;
    // With no release name the resolution cannot be judged, so the companion stays; with one, any
    // result other than "4K" rejects it.
    if (!rdFilename) return true;
    return releaseResolution(*rdFilename) == QLatin1String("4K");
}

namespace {

// Every stream address of the title through `change`.
template <typename Change> void forEachAddress(LibraryTitle& t, Change change) {
    // `url` is passed even when empty, so `change` must cope with an empty string. An address
    // field added to the title has to be visited here, or its key would stay in the stored title.
    change(t.url);
    if (t.resolveURL) change(*t.resolveURL);
    if (t.mirrorURLs)
        for (QString& mirror : *t.mirrorURLs)
            change(mirror);
    if (t.altVersion) change(t.altVersion->resolveURL);
}

} // namespace

bool LibraryTitle::removeKeys() {
    bool changed = false;
    forEachAddress(*this, [&changed](QString& address) {
        // The key is looked up in each address separately, so addresses carrying different keys,
        // or none, can stand in one title.
        const auto key = keyedAddress::embeddedKey(address);
        if (!key) return;
        QString keyless = keyedAddress::withoutKey(address, *key);
        if (keyless == address) return; // a key written with percent signs is not in the text as such
        address = std::move(keyless);
        changed = true;
    });
    return changed;
}

LibraryTitle LibraryTitle::withoutKeys() const {
    LibraryTitle t = *this;
    t.removeKeys();
    return t;
}

LibraryTitle LibraryTitle::withKey(const QString& key) const {
    // Works on a copy, so a stored title stays keyless; the implicitly shared mirror list detaches
    // when it is edited.
    LibraryTitle t = *this;
    forEachAddress(t, [&key](QString& address) { address = keyedAddress::withKey(address, key); });
    return t;
}

QJsonObject LibraryTitle::toJson() const {
    return asObject([this](json::Writer& w) { writeTitle(w, *this); });
}

LibraryTitle LibraryTitle::fromJson(const QJsonObject& o) {
    return decodeTitle(o);
}

QByteArray LibraryTitle::encodeList(const QList<LibraryTitle>& titles) {
    json::Writer w(titles.size() * 512);
    w.beginArray();
    for (const auto& title : titles)
        writeTitle(w, title);
    w.endArray();
    return w.take();
}

QList<LibraryTitle> LibraryTitle::decodeList(const QByteArray& bytes) {
    json::Reader reader(bytes);
    json::Array array = reader.array();
    QList<LibraryTitle> titles = json::decodeObjects(array, [](json::Object& o) { return decodeTitle(o); });
    // Comes after the decoding because the titles are read on demand: until then the reader has
    // not reached the end of the array.
    reader.finish();
    return titles;
}

} // namespace qm
