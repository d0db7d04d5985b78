/*
 * Holds the fixed user-facing sentence for each resolve failure and turns a free-text running time
 * into whole minutes. The two parts share no state. Errors take their sentence when constructed,
 * while the runtime parser runs one pattern search per unit and adds the results.
 */
#include "resolve/StremioResolver.h"

#include <QRegularExpression>

#include <limits>

namespace qm {

// The ResolveError constructor stores this text as UTF-8 for what(); an addon notice replaces it
// there and in the member description().
QString StremioResolver::ResolveError::description(Case c) {
    switch (c) {
    case Case::notReleasedYet:
        return QStringLiteral("This title hasn't been released yet");
    case Case::badLink:
        return QStringLiteral("Couldn't find a Stremio title id in that link");
    case Case::episodeRequired:
        return QStringLiteral("Pick an episode — that link points at the whole show");
    case Case::noMeta:
        return QStringLiteral("Cinemeta has no record for that title — try a different movie");
    case Case::noPlayableStream:
        return QStringLiteral("No playable source found for that title");
    case Case::metaNetworkError:
        return QStringLiteral("Couldn't reach Cinemeta — check your internet connection and try again");
    case Case::catalogUnavailable:
        return QStringLiteral("The stream catalog is busy — trying again shortly");
    case Case::cdnUnavailable:
        return QStringLiteral("The stream host isn't serving this right now — trying again shortly");
    case Case::stillDownloading:
        return QStringLiteral("Real-Debrid is downloading this release. Try it again in a few minutes.");
    case Case::onlyRecordings:
        return QStringLiteral(
            "Only camera recordings so far. Turn on \"Allow camera recordings\" in Settings → "
            "Quality to see them.");
    }
    // Reached only by a value outside the enumerators; without a default label, compilers can warn
    // when a new case has no text.
    return {};
}

// A marker with no digits before it is passed over, so 'm' in "from 90 min" gives 90. Matching is
// case-sensitive.
int StremioResolver::numberBefore(QChar marker, const QString& text) {
    // Escaping keeps a marker such as '.' or '+' literal.
    const QRegularExpression pattern(QStringLiteral("(\\d+)\\s*") +
                                     QRegularExpression::escape(QString(marker)));
    const auto match = pattern.match(text);
    if (!match.hasMatch()) return 0;
    bool ok = false;
    const int value = match.captured(1).toInt(&ok);
    // Digits too large for int count as 0, the same as no match.
    return ok ? value : 0;
}

// "2h 28min" gives 2 * 60 + 28 = 148; "148 min" has no hour part, so 0 + 148.
std::optional<int> StremioResolver::runtimeMinutes(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    // In 64 bits: the hours come from outside text, and an hour count near the integer limit times 60
    // must not overflow. A total that does not fit is no runtime, like one below a minute.
    const qint64 minutes =
        qint64(numberBefore(QLatin1Char('h'), *text)) * 60 + numberBefore(QLatin1Char('m'), *text);
    if (minutes < 1 || minutes > std::numeric_limits<int>::max()) return std::nullopt;
    return int(minutes);
}

} // namespace qm
