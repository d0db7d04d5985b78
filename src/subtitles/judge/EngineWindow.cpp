/*
 * Turns an EngineWindow into a JSON object and back under one set of keys, so that fromJson can
 * read what toJson writes. Reading is strict: a missing key other than "lang", a value of the
 * wrong type or a length out of range throws, and no half-read window is returned. Writing checks
 * nothing, so a window built with a length outside the range is written and then refused on
 * reading.
 */
#include "subtitles/judge/EngineWindow.h"

#include <QJsonArray>

#include "platform/Json.h"

namespace qm {

namespace {

using namespace json;

// One entry that is no number fails the whole list; dropping it would move the later frames of env
// and envFine to wrong times.
std::vector<double> numbers(const QJsonObject& o, const QString& key) {
    const QList<double> list = requireArrayOf(o, key, [](const QJsonValue& v) { return toDouble(v); });
    return {list.begin(), list.end()};
}

QJsonArray numberArray(const std::vector<double>& values) {
    QJsonArray array;
    for (double v : values)
        array.append(v);
    return array;
}

} // namespace

EngineWindow EngineWindow::fromJson(const QJsonObject& o) {
    EngineWindow w;
    w.startS = requireDouble(o, QStringLiteral("startS"));
    // A window is minutes long; a length beyond a day is no window (and would size the physics' tracks).
    const qint64 durS = requireInteger(o, QStringLiteral("durS"));
    if (durS < 0 || durS > 86400)
        throw JsonError(QStringLiteral("window length out of range"), QStringLiteral("durS"));
    // Narrowing to int loses nothing, since the check above leaves only 0 to 86400, both ends
    // included.
    w.durS = int(durS);
    w.text = requireString(o, QStringLiteral("text"));
    const auto segments = requireArrayOf(o, QStringLiteral("segments"), [](const QJsonValue& v) {
        const QJsonObject s = toObject(v);
        return Segment{requireDouble(s, QStringLiteral("startS")), requireDouble(s, QStringLiteral("endS")),
                       requireString(s, QStringLiteral("text"))};
    });
    w.segments.assign(segments.begin(), segments.end());
    w.env = numbers(o, QStringLiteral("env"));
    w.envFine = numbers(o, QStringLiteral("envFine"));
    w.onsets = numbers(o, QStringLiteral("onsets"));
    w.lang = optionalString(o, QStringLiteral("lang"));
    return w;
}

QJsonObject toJson(const EngineWindow& w) {
    QJsonArray segments;
    for (const auto& s : w.segments)
        segments.append(QJsonObject{{QStringLiteral("startS"), s.startS},
                                    {QStringLiteral("endS"), s.endS},
                                    {QStringLiteral("text"), s.text}});
    QJsonObject o{{QStringLiteral("startS"), w.startS},
                  {QStringLiteral("durS"), w.durS},
                  {QStringLiteral("text"), w.text},
                  {QStringLiteral("segments"), segments},
                  {QStringLiteral("env"), numberArray(w.env)},
                  {QStringLiteral("envFine"), numberArray(w.envFine)},
                  {QStringLiteral("onsets"), numberArray(w.onsets)}};
    // A missing key reads back as no language, so absence survives the round trip.
    if (w.lang) o.insert(QStringLiteral("lang"), *w.lang);
    return o;
}

} // namespace qm
