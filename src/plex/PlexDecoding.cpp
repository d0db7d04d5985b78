/*
 * Unwraps a reply's required outer object and compares text exactly before trying the costlier
 * normal form.
 */
#include "plex/PlexDecoding.h"

namespace qm::plexDecoding {

QJsonObject mediaContainer(const QByteArray& body) {
    return json::requireObject(json::parseObject(body), key("MediaContainer"));
}

bool sameText(const QString& a, const QString& b) {
    if (a == b) return true;
    // Decomposed, U+00E9 and "e" followed by U+0301 become the same text.
    return a.normalized(QString::NormalizationForm_D) == b.normalized(QString::NormalizationForm_D);
}

} // namespace qm::plexDecoding
