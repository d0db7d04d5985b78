#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "release/StreamProviderKind.h"

namespace qm {

class Clock;

// One Stremio stream addon: its kind and the base URL that stream requests go below.
struct StreamProvider {
    StreamProviderKind kind = StreamProviderKind::torrentio;
    QUrl base;

    // The kind told from the host: "comet" in it gives comet, else "mediafusion" gives mediafusion,
    // else torrentio. The base is the URL unchanged.
    static StreamProvider fromUrl(const QUrl& url);

    // A Comet provider for a Real-Debrid key on the given Comet host; nothing for an empty key, or for
    // a key whose configuration's base64 text holds "/" or "+" (the addon reads the standard alphabet
    // and the segment cannot carry those characters).
    static std::optional<StreamProvider> comet(const QString& key, const QString& host, bool cachedOnly);

    // A MediaFusion provider for an addon address the user typed (stremio:// accepted, trailing
    // /manifest.json, /configure and "/" removed); nothing for an empty text or a non-http(s) address.
    static std::optional<StreamProvider> normalizedAddonURL(const QString& text);

    // Kind raw value, "|", and the base's absolute text.
    QString id() const;

    friend bool operator==(const StreamProvider& a, const StreamProvider& b) {
        return a.kind == b.kind && a.base == b.base;
    }
};

// The torrent info hash that a Comet stream carries at the end of its binge group, lower-cased; nothing
// for other kinds or when the last piece is not 40 hexadecimal digits.
std::optional<QString> infoHash(const std::optional<QString>& bingeGroup, StreamProviderKind kind);

// The extra stream providers beside the primary addon, and the Real-Debrid key resolving uses now.
// Written by the settings store on every relevant change, read by every resolve.
class StreamProviderRegistry {
  public:
    static StreamProviderRegistry& shared();

    std::vector<StreamProvider> stored() const;
    void setStored(std::vector<StreamProvider> providers);
    QString key() const;
    void setKey(const QString& key);
    // The user's Comet switch: only with it on may the Real-Debrid key go to the Comet host.
    bool cometEnabled() const;
    void setCometEnabled(bool enabled);

  private:
    mutable std::mutex lock_;
    std::vector<StreamProvider> stored_;
    QString key_;
    bool cometEnabled_ = false;
};

// Per-kind health of the stream addons: three failures in a row trip a kind for 300 s. Memory only.
class ProviderHealth {
  public:
    // `clock` nullptr reads Clock::shared() on every use.
    explicit ProviderHealth(Clock* clock = nullptr) : clock_(clock) {}
    static ProviderHealth& shared();

    void record(StreamProviderKind kind, bool ok);
    bool isTripped(StreamProviderKind kind);

    int failures(StreamProviderKind kind) const;
    // True the first time a kind sends a given notice (an explanatory video in place of streams, told by
    // its address): it is said once a run, not at every title.
    bool isNewNotice(StreamProviderKind kind, const QString& notice);

    static constexpr int kTripThreshold = 3;
    static constexpr int kTripSeconds = 300;

  private:
    QDateTime now() const;
    Clock* clock_;
    mutable std::mutex lock_;
    std::map<StreamProviderKind, int> failures_;
    std::map<StreamProviderKind, QDateTime> trippedUntil_;
    std::set<std::pair<StreamProviderKind, QString>> noticesSaid_;
};

} // namespace qm
