/*
 * Converts a stored subtitle verdict between its JSON object and the AssetEntry struct, in both
 * directions. Reading goes field by field: required values throw when missing or mistyped, and
 * each nested object goes through a small decoder whose errors are rethrown with the parent key
 * added. Writing mirrors this by hand, leaving out the keys of unset optionals so that reading
 * finds them absent again. The two directions share no key table, so a key changed in one must be
 * changed in the other.
 */
#include "subtitles/sources/AssetEntry.h"

#include <QJsonArray>

#include "platform/Json.h"

namespace qm {

namespace {

using namespace json;

// An optional nested record: absent when missing or null; a fault inside names the key.
template <typename Decode>
auto optionalRecord(const QJsonObject& object, const QString& key, Decode decode)
    -> std::optional<decltype(decode(QJsonObject()))> {
    // A value that is present but not an object is a fault, not an absence; it is raised here,
    // outside the try, so the key is not added by the catch below.
    const auto nested = optionalObject(object, key);
    if (!nested) return std::nullopt;
    try {
        return decode(*nested);
    } catch (const JsonError& error) {
        // With "rank" missing from a winner, the decoder's error about "rank" leaves here placed
        // within "winner". Exceptions of other types pass through unchanged.
        throw error.within(key);
    }
}

// The values fill Winner by position, so their order must follow the struct's declaration. The
// first four are all strings: swapping two would still compile and store them under the wrong
// names.
AssetEntry::Winner winnerFrom(const QJsonObject& o) {
    return AssetEntry::Winner{
        requireString(o, QStringLiteral("fileId")), requireString(o, QStringLiteral("release")),
        requireString(o, QStringLiteral("lang")), requireString(o, QStringLiteral("verdict")),
        requireInteger(o, QStringLiteral("rank"))};
}

// Filled by position too; the three integers after the scale could be swapped without a compile
// error.
AssetEntry::Fit fitFrom(const QJsonObject& o) {
    return AssetEntry::Fit{
        requireDouble(o, QStringLiteral("scale")), requireInteger(o, QStringLiteral("offsetMs")),
        requireInteger(o, QStringLiteral("residMs")), requireInteger(o, QStringLiteral("pts"))};
}

// Takes the times as stored: neither the fit nor a check that start comes before end is applied
// here.
AssetEntry::Cue cueFrom(const QJsonObject& o) {
    return AssetEntry::Cue{requireInteger(o, QStringLiteral("n")), requireInteger(o, QStringLiteral("start")),
                           requireInteger(o, QStringLiteral("end")),
                           requireString(o, QStringLiteral("text"))};
}

AssetEntry::Timing timingFrom(const QJsonObject& o) {
    return AssetEntry::Timing{requireBool(o, QStringLiteral("settled")),
                              requireString(o, QStringLiteral("why")),
                              requireInteger(o, QStringLiteral("windows"))};
}

AssetEntry::Bible bibleFrom(const QJsonObject& o) {
    return AssetEntry::Bible{requireString(o, QStringLiteral("text")),
                             requireString(o, QStringLiteral("tgt"))};
}

// Only an unset value is left out; a set but empty string is still written.
void putOptional(QJsonObject& o, const QString& key, const std::optional<QString>& value) {
    if (value) o.insert(key, *value);
}

} // namespace

// Checks presence and type only, not whether the fields agree: an entry with both an outcome and a
// winner, or with neither, decodes. Keys not read here are dropped, so they are lost if the entry
// is written back.
AssetEntry AssetEntry::fromJson(const QJsonObject& o) {
    AssetEntry e;
    e.kind = requireString(o, QStringLiteral("kind"));
    e.imdb = requireString(o, QStringLiteral("imdb"));
    e.title = optionalString(o, QStringLiteral("title"));
    e.outcome = optionalString(o, QStringLiteral("outcome"));
    e.why = optionalString(o, QStringLiteral("why"));
    e.winner = optionalRecord(o, QStringLiteral("winner"), winnerFrom);
    e.fit = optionalRecord(o, QStringLiteral("fit"), fitFrom);
    // The cues are an array, which optionalRecord does not take, so the key is added to errors by
    // hand in the same way.
    if (const auto cues = optionalArray(o, QStringLiteral("cues"))) {
        try {
            e.cues = decodeObjects(*cues, cueFrom);
        } catch (const JsonError& error) {
            throw error.within(QStringLiteral("cues"));
        }
    }
    e.timing = optionalRecord(o, QStringLiteral("timing"), timingFrom);
    e.bible = optionalRecord(o, QStringLiteral("bible"), bibleFrom);
    e.createdAt = requireDouble(o, QStringLiteral("createdAt"));
    return e;
}

QJsonObject toJson(const AssetEntry& e) {
    // These three are written even when empty or zero, because fromJson requires them. A
    // "no-match" entry with nothing else set thus becomes four keys: these and "outcome".
    QJsonObject o{{QStringLiteral("kind"), e.kind},
                  {QStringLiteral("imdb"), e.imdb},
                  {QStringLiteral("createdAt"), e.createdAt}};
    putOptional(o, QStringLiteral("title"), e.title);
    putOptional(o, QStringLiteral("outcome"), e.outcome);
    putOptional(o, QStringLiteral("why"), e.why);
    if (const auto& w = e.winner)
        o.insert(QStringLiteral("winner"), QJsonObject{{QStringLiteral("fileId"), w->fileId},
                                                       {QStringLiteral("release"), w->release},
                                                       {QStringLiteral("lang"), w->lang},
                                                       {QStringLiteral("verdict"), w->verdict},
                                                       {QStringLiteral("rank"), w->rank}});
    if (const auto& f = e.fit)
        o.insert(QStringLiteral("fit"), QJsonObject{{QStringLiteral("scale"), f->scale},
                                                    {QStringLiteral("offsetMs"), f->offsetMs},
                                                    {QStringLiteral("residMs"), f->residMs},
                                                    {QStringLiteral("pts"), f->pts}});
    // Tests whether the list is set, not whether it has cues: a set but empty list is written as
    // an empty array, distinct from no key.
    if (const auto& cues = e.cues) {
        QJsonArray array;
        for (const auto& c : *cues)
            array.append(QJsonObject{{QStringLiteral("n"), c.n},
                                     {QStringLiteral("start"), c.start},
                                     {QStringLiteral("end"), c.end},
                                     {QStringLiteral("text"), c.text}});
        o.insert(QStringLiteral("cues"), array);
    }
    if (const auto& t = e.timing)
        o.insert(QStringLiteral("timing"), QJsonObject{{QStringLiteral("settled"), t->settled},
                                                       {QStringLiteral("why"), t->why},
                                                       {QStringLiteral("windows"), t->windows}});
    if (const auto& b = e.bible)
        o.insert(QStringLiteral("bible"),
                 QJsonObject{{QStringLiteral("text"), b->text}, {QStringLiteral("tgt"), b->tgt}});
    return o;
}

} // namespace qm
