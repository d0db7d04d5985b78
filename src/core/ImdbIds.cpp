#include "core/ImdbIds.h"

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

std::optional<QString> imdbId(const QString& name) {
    const auto match = imdbTagRegex().match(name);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(0);
}

std::optional<QString> episodeKey(const QString& name) {
    const auto id = imdbId(name);
    if (!id) return std::nullopt;
    return episodeKeyWithId(name, *id);
}

std::optional<QString> episodeKeyWithId(const QString& name, const QString& id) {
    const QString lastComponent = name.mid(name.lastIndexOf(u'/') + 1);
    const auto match = seasonEpisodeRegex().match(lastComponent);
    if (!match.hasMatch()) return std::nullopt;
    const auto season = readDecimal(match.capturedView(1));
    const auto episode = readDecimal(match.capturedView(2));
    if (!season || !episode) return std::nullopt;
    return episodeKey(id, *season, *episode);
}

QString episodeKey(const QString& seriesId, qint64 season, qint64 episode) {
    return seriesId + u':' + QString::number(season) + u':' + QString::number(episode);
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
