#include "core/ReleaseNames.h"

#include <QRegularExpression>

namespace qm {

// Interim readings until the release parser is linked in.
std::optional<QString> releaseResolution(const QString& releaseName) {
    static const QRegularExpression uhd(QStringLiteral("\\b(2160p|4k|uhd)\\b"),
                                        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression p(QStringLiteral("\\b(1080|720|480)p\\b"),
                                      QRegularExpression::CaseInsensitiveOption);
    const QString first = releaseName.section(QLatin1Char('\n'), 0, 0);
    if (uhd.match(first).hasMatch()) return QStringLiteral("4K");
    if (auto m = p.match(first); m.hasMatch()) return m.captured(1) + QLatin1Char('p');
    return std::nullopt;
}

std::optional<QString> releaseGroup(const QString& releaseName) {
    static const QRegularExpression group(QStringLiteral("-([A-Za-z0-9]+)(?:\\.[A-Za-z0-9]{2,4})?$"));
    const auto m = group.match(releaseName.section(QLatin1Char('\n'), 0, 0).trimmed());
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1);
}

} // namespace qm
