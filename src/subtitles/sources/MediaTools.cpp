#include "subtitles/sources/MediaTools.h"

namespace qm::ASR {

QStringList httpInputArgs(const QString& url) {
    const QString lower = url.toLower();
    if (!lower.startsWith(QLatin1String("http://")) && !lower.startsWith(QLatin1String("https://")))
        return {};
    return {QStringLiteral("-user_agent"),          QStringLiteral("Mozilla/5.0 (Macintosh; cuemill/0.2)"),
            QStringLiteral("-rw_timeout"),          QStringLiteral("30000000"),
            QStringLiteral("-reconnect"),           QStringLiteral("1"),
            QStringLiteral("-reconnect_streamed"),  QStringLiteral("1"),
            QStringLiteral("-reconnect_delay_max"), QStringLiteral("10")};
}

} // namespace qm::ASR
