#pragma once

#include <QString>
#include <QUrl>

namespace qm {

// Addresses of the outside services that stream resolution talks to (the default Torrentio addon is
// the settings store's: AppConfig::defaultStreamAddonBase). Public defaults; tests point each
// one at a fake on 127.0.0.1. Set them before the first request (they are read without a lock).
namespace resolveEndpoints {

// Real-Debrid REST base; its path ends in "rest/1.0/".
QString realDebridBase();
void setRealDebridBase(const QString& base);

// Cinemeta metadata addon: an origin with an empty path.
QUrl cinemetaBase();
void setCinemetaBase(const QUrl& base);

// Host of the public Comet addon instance. It starts with "comet." so the log redaction rule for
// Comet configuration segments recognises its addresses.
QString cometHost();
void setCometHost(const QString& host);

// Host of the Comet row that stands in for "nothing here" (a link to it is never a release).
QString cometPlaceholderHost();
void setCometPlaceholderHost(const QString& host);

// Host of the explanatory videos (downloading, failed access) that addon links land on when the file is
// not ready.
QString placeholderVideoHost();
void setPlaceholderVideoHost(const QString& host);

void resetToDefaults();

} // namespace resolveEndpoints

} // namespace qm
