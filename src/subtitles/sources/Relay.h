#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>
#include <stdexcept>

#include "platform/Cancel.h"
#include "platform/Http.h"
#include "subtitles/sources/AssetEntry.h"
#include "subtitles/sources/TranslationEntry.h"

// The client of the shared subtitle cache (the relay): lookups and stores of verdicts and translations,
// and the request frame of the paid calls it forwards (speech-to-text, chat completions, OpenSubtitles).
// Its origin is AppConfig::subtitleServices().relay; its paths lie under "/subs".
namespace qm::Relay {

// A relay request that was answered with a status outside 200…299.
class Err : public std::runtime_error {
  public:
    Err(int status, QString text);
    int status() const { return status_; }
    QString text() const { return text_; } // the first 300 bytes of the reply
    QString description() const;           // "relay 503: upstream down"

  private:
    int status_;
    QString text_;
};

struct Lookup {
    QString asset;       // the asset key
    QStringList targets; // wanted target languages, three-letter codes
};
struct StoreAsset {
    QString asset;
    AssetEntry entry;
};
struct StoreTranslation {
    QString fileId;
    QString target;
    TranslationEntry entry;
};
QJsonObject toJson(const Lookup& body);
QJsonObject toJson(const StoreAsset& body);
QJsonObject toJson(const StoreTranslation& body);

// A lookup's reply; empty (no asset, no translations) in place of any failed lookup.
struct Shared {
    std::optional<AssetEntry> asset;
    QMap<QString, TranslationEntry> translations; // by target language

    bool isEmpty() const { return !asset && translations.isEmpty(); }
    // Throws json::JsonError when the reply, its asset or one of its translations does not decode, or
    // when "translations" is missing.
    static Shared decode(const QByteArray& body);
};

// Relay use: off when the process starts; the subtitle run switches it on for its jobs. inUse() holds
// only while it is switched on and a relay origin is configured.
void setInUse(bool on);
bool inUse();

// The relay's base address (origin + "/subs"); none without a configured relay.
std::optional<QUrl> baseURL();

// The request for a relay path ("lookup", "store/asset", "opensubtitles/subtitles", …) with the query
// items in name order, Accept "application/json", and the deadline and reply cap of `limits`. The caller
// sets the method, headers and body.
HttpRequest request(const QString& path, const QMap<QString, QString>& query, HttpLimits limits);

// Accepts a reply with a status in 200…299; throws Err otherwise.
void check(const HttpResponse& response);

// POSTs a JSON body and returns the reply body after check(). Throws HttpError, Err or JsonEncodeError.
QCoro::Task<QByteArray> post(QString path, QJsonObject body, HttpLimits limits,
                             CancelToken token = CancelToken());

// The shared verdict and translations of a film file. Never fails: relay use being off and every
// failure give the empty reply (only a cancelled token ends it with Cancelled).
QCoro::Task<Shared> lookup(QString assetKey, QStringList targets, CancelToken token = CancelToken());

// Shares a verdict or a translation. Throws as post() does.
QCoro::Task<void> storeAsset(QString assetKey, AssetEntry entry, CancelToken token = CancelToken());
QCoro::Task<void> storeTranslation(QString fileId, QString target, TranslationEntry entry,
                                   CancelToken token = CancelToken());

} // namespace qm::Relay
