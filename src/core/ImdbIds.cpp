#include "core/ImdbIds.h"

#include <charconv>

namespace qm {

namespace {

const QRegularExpression& compiledOnce(const QRegularExpression& re) {
    // A fixed pattern that does not compile is a programming error; stop at first use.
    if (!re.isValid()) qFatal("invalid built-in pattern %s", qPrintable(re.pattern()));
    return re;
}

std::optional<qint64> readDecimal(QStringView text) {
    if (text.isEmpty()) return std::nullopt;
    qsizetype i = (text.front() == u'+' || text.front() == u'-') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (qsizetype k = i; k < text.size(); ++k)
        if (text[k] < u'0' || text[k] > u'9') return std::nullopt;
    bool ok = false;
    // QStringView::toLongLong rejects a leading "+", so read the sign ourselves; the magnitude fits in 64
    // bits (the one value it leaves out is the lowest, which no season or episode reaches).
    const qlonglong magnitude = text.mid(i).toLongLong(&ok);
    if (!ok) return std::nullopt;
    return text.front() == u'-' ? -magnitude : magnitude;
}

} // namespace

// Both patterns take ASCII digits only: a number in another script would not read back as an integer.
const QRegularExpression& imdbTagRegex() {
    static const QRegularExpression re(QStringLiteral("(?<=\\{imdb-)tt[0-9]+(?=\\})"));
    return compiledOnce(re);
}

const QRegularExpression& seasonEpisodeRegex() {
    static const QRegularExpression re(QStringLiteral("[sS]([0-9]{2,4})[eE]([0-9]{2,4})(?=\\.[^./]+$)"));
    return compiledOnce(re);
}

// The two readings below are what the patterns above find, read by hand: a library is read at every load
// and every change, and the patterns were most of that time. A test compares both on generated names.
std::optional<QString> imdbId(const QString& name) {
    const QStringView text(name);
    static constexpr QStringView tag = u"{imdb-tt";
    for (qsizetype at = text.indexOf(u'{'); at >= 0; at = text.indexOf(u'{', at + 1)) {
        if (!text.mid(at).startsWith(tag)) continue;
        const qsizetype from = at + tag.size();
        qsizetype end = from;
        while (end < text.size() && text[end] >= u'0' && text[end] <= u'9')
            ++end;
        if (end > from && end < text.size() && text[end] == u'}')
            return text.mid(at + 6, end - at - 6).toString();
    }
    return std::nullopt;
}

std::optional<QString> episodeKey(const QString& name) {
    const auto id = imdbId(name);
    if (!id) return std::nullopt;
    return episodeKeyWithId(name, *id);
}

std::optional<QString> episodeKeyWithId(const QString& name, const QString& id) {
    // The tag ends right at the last dot of the file name, with something after that dot: a run of two
    // to four digits after "E" or "e", and before that letter two to four digits after "S" or "s".
    const QStringView file = QStringView(name).mid(name.lastIndexOf(u'/') + 1);
    const qsizetype dot = file.lastIndexOf(u'.');
    if (dot < 0 || dot + 1 == file.size()) return std::nullopt;
    const auto digitsBefore = [&](qsizetype end) {
        qsizetype from = end;
        while (from > 0 && file[from - 1] >= u'0' && file[from - 1] <= u'9')
            --from;
        return from;
    };
    const qsizetype episodeFrom = digitsBefore(dot);
    if (dot - episodeFrom < 2 || dot - episodeFrom > 4 || episodeFrom == 0) return std::nullopt;
    if (file[episodeFrom - 1] != u'e' && file[episodeFrom - 1] != u'E') return std::nullopt;
    const qsizetype seasonEnd = episodeFrom - 1;
    const qsizetype seasonFrom = digitsBefore(seasonEnd);
    if (seasonEnd - seasonFrom < 2 || seasonEnd - seasonFrom > 4 || seasonFrom == 0) return std::nullopt;
    if (file[seasonFrom - 1] != u's' && file[seasonFrom - 1] != u'S') return std::nullopt;
    const auto season = readDecimal(file.mid(seasonFrom, seasonEnd - seasonFrom));
    const auto episode = readDecimal(file.mid(episodeFrom, dot - episodeFrom));
    if (!season || !episode) return std::nullopt;
    return episodeKey(id, *season, *episode);
}

QString episodeKey(const QString& seriesId, qint64 season, qint64 episode) {
    // One allocation: keys are made for every title at each library load.
    char digits[2][24];
    const auto seasonEnd = std::to_chars(digits[0], digits[0] + 24, season).ptr;
    const auto episodeEnd = std::to_chars(digits[1], digits[1] + 24, episode).ptr;
    QString key;
    key.reserve(seriesId.size() + (seasonEnd - digits[0]) + (episodeEnd - digits[1]) + 2);
    key += seriesId;
    key += u':';
    key += QLatin1StringView(digits[0], seasonEnd);
    key += u':';
    key += QLatin1StringView(digits[1], episodeEnd);
    return key;
}

bool isImdbTitleId(const QString& id) {
    if (id.size() < 3 || !id.startsWith(QLatin1String("tt"))) return false;
    for (qsizetype i = 2; i < id.size(); ++i)
        if (id[i] < QLatin1Char('0') || id[i] > QLatin1Char('9')) return false;
    return true;
}

std::optional<EpisodeKeyParts> parseEpisodeKey(const QString& key) {
    const auto pieces = QStringView(key).split(u':', Qt::KeepEmptyParts);
    if (pieces.size() != 3) return std::nullopt;
    if (!pieces[0].startsWith(QLatin1String("tt"))) return std::nullopt;
    const auto season = readDecimal(pieces[1]);
    const auto episode = readDecimal(pieces[2]);
    if (!season || !episode) return std::nullopt;
    return EpisodeKeyParts{pieces[0].toString(), *season, *episode};
}

} // namespace qm
