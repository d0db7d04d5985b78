/*
 * Turns the entries JSON into checked Entry values and derives the identity a file's cache goes
 * by. parseEntries() throws when the document as a whole is unusable, while a bad entry costs only
 * itself and leaves a line in the problems. The field readers share one ok flag per entry and only
 * ever clear it, so a single test after the last field covers them all.
 */
#include "Entries.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <stdexcept>

namespace qm::dmnfs {

QByteArray Entry::contentIdentity() const {
    // The stream address itself changes whenever a link is refreshed; the Real-Debrid link, the
    // resolve address and the modification time stay with the release. A sidecar is its local file.
    QByteArray source;
    // The first field that is set wins, so a new url changes the identity only of an entry with
    // nothing steadier. The prefix keeps equal text in two different fields apart.
    if (!local.isEmpty())
        source = "local:" + local.toUtf8();
    else if (!rdLink.isEmpty())
        source = "rd:" + rdLink.toUtf8();
    else if (!resolveUrl.isEmpty())
        source = "resolve:" + resolveUrl.toUtf8();
    else
        source = "url:" + url.toUtf8();
    QCryptographicHash h(QCryptographicHash::Sha1);
    h.addData(name.toUtf8());
    // The zero byte ends a field: without it, name "a1" with mtime 2 and name "a" with mtime 12
    // would both hash as "a12".
    h.addData(QByteArray(1, '\0'));
    h.addData(QByteArray::number(mtime));
    h.addData(QByteArray(1, '\0'));
    h.addData(source);
    return h.result().toHex();
}

QStringList pathComponents(const QString& name) {
    if (name.isEmpty() || name.startsWith(QLatin1Char('/'))) return {};
    const QStringList parts = name.split(QLatin1Char('/'));
    for (const QString& p : parts) {
        // Splitting "a//b" or "a/" gives an empty part, so both are refused.
        if (p.isEmpty() || p == QLatin1String(".") || p == QLatin1String("..")) return {};
        // The limit counts UTF-8 bytes, not characters: 128 letters of two bytes each make 256 and
        // are refused.
        if (p.toUtf8().size() > 255) return {};
        for (QChar c : p)
            if (c.unicode() < 0x20 || c.unicode() == 0x7f) return {};
    }
    return parts;
}

namespace {

QString text(const QJsonObject& o, const char* key, bool* ok) {
    const QJsonValue v = o.value(QLatin1String(key));
    // A missing or null field is no error; only a value of another type clears ok.
    if (v.isUndefined() || v.isNull()) return {};
    if (!v.isString()) *ok = false;
    return v.toString();
}

bool flag(const QJsonObject& o, const char* key, bool* ok) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return false;
    if (!v.isBool()) *ok = false;
    return v.toBool();
}

qint64 integer(const QJsonObject& o, const char* key, qint64 fallback, bool* ok) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return fallback;
    const double d = v.toDouble(std::nan(""));
    // Refuses fractions such as 1.5 and anything beyond 9.0e18, which lies below the qint64
    // maximum of about 9.22e18, so the cast below cannot overflow.
    if (!v.isDouble() || !std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e18) {
        *ok = false;
        return fallback;
    }
    return qint64(d);
}

} // namespace

EntriesFile parseEntries(const QByteArray& json) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError)
        throw std::runtime_error("entries file is not JSON: " + err.errorString().toStdString());
    if (!doc.isObject() || !doc.object().value(QLatin1String("entries")).isArray())
        throw std::runtime_error("entries file has no \"entries\" array");
    EntriesFile out;
    const QJsonArray arr = doc.object().value(QLatin1String("entries")).toArray();
    out.entries.reserve(arr.size());
    int index = 0;
    for (const QJsonValue& v : arr) {
        // Counts skipped entries too, so the number in a problem is the entry's place in the
        // array, from 1.
        ++index;
        if (!v.isObject()) {
            out.problems << QStringLiteral("entry %1 skipped: not an object").arg(index);
            continue;
        }
        const QJsonObject o = v.toObject();
        bool ok = true;
        Entry e;
        e.name = text(o, "name", &ok);
        e.url = text(o, "url", &ok);
        e.size = integer(o, "size", 0, &ok);
        e.mtime = integer(o, "mtime", 1, &ok);
        e.rdLink = text(o, "rd_link", &ok);
        e.resolveUrl = text(o, "resolve_url", &ok);
        e.local = text(o, "local", &ok);
        e.hidden = flag(o, "hidden", &ok);
        e.sizeVerified = flag(o, "size_verified", &ok);
        e.lazy = flag(o, "lazy", &ok);
        const QJsonValue alts = o.value(QLatin1String("alt_sources"));
        if (alts.isArray()) {
            for (const QJsonValue& a : alts.toArray()) {
                // An alternative that is no object, or has no text here, yields an empty string
                // and is left out without failing the entry.
                const QString r = a.toObject().value(QLatin1String("resolve_url")).toString();
                if (!r.isEmpty()) e.altSources << r;
            }
        } else if (!alts.isUndefined() && !alts.isNull()) {
            ok = false;
        }
        if (!ok) {
            out.problems << QStringLiteral("entry %1 skipped: a field has the wrong type").arg(index);
            continue;
        }
        // A missing name passes the type checks as empty text and is caught here.
        if (pathComponents(e.name).isEmpty()) {
            out.problems << QStringLiteral("entry %1 skipped: unusable name").arg(index);
            continue;
        }
        if (e.size < 0) e.size = 0;
        // The placeholder is an estimate by definition, whatever the file claims.
        if (e.size == kPlaceholderSize) e.sizeVerified = false;
        out.entries.append(std::move(e));
    }
    return out;
}

} // namespace qm::dmnfs
