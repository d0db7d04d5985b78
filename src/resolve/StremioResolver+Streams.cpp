#include "resolve/StremioResolver.h"

#include "core/ActivityLog.h"
#include "core/ImdbIds.h"
#include "platform/Clock.h"
#include "platform/Http.h"
#include "platform/Json.h"
#include "resolve/RequestLimits.h"
#include "resolve/ResolveEndpoints.h"
#include "resolve/StremioReplies.h"
#include "resolve/StremioUrls.h"
#include "platform/WebUrl.h"

namespace qm {

namespace {

using ResolveError = StremioResolver::ResolveError;

QString seconds(Millis elapsed) {
    return QString::number(double(elapsed.count()) / 1000.0, 'f', 1);
}

CachedStream rowOf(const stremio::StremioStreamsResp::Stream& s, StreamProviderKind kind) {
    CachedStream row;
    row.name = s.name;
    row.title = s.title ? s.title : s.description;
    row.url = s.url;
    row.fileIdx = s.fileIdx;
    if (s.behaviorHints) {
        row.filename = s.behaviorHints->filename;
        row.bytes = s.behaviorHints->videoSize;
    }
    row.infoHash = infoHash(s.behaviorHints ? s.behaviorHints->bingeGroup : std::nullopt, kind);
    row.provider = streamProviderKind::rawValue(kind);
    return row;
}

// The longest notice text said: an addon's words, shown in the Activity tab.
constexpr qsizetype kNoticeTextCap = 300;

QString noticeVideo(const CachedStream& row) {
    const QString path = QUrl(*row.url).path();
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// What a notice says: its words, else its video's name, else the row's name; one line, capped.
QString noticeText(const CachedStream& row) {
    QString text = row.title.value_or(QString()).simplified();
    if (text.isEmpty()) {
        const QString video = noticeVideo(row);
        text = video.isEmpty() ? row.name.value_or(QString()).simplified() : video;
    }
    if (text.size() > kNoticeTextCap) text = text.left(kNoticeTextCap - 1) + QChar(0x2026);
    return text;
}

// Says a notice an addon sent in place of streams, once a run for each kind and notice (told by its
// video, or by its words where it has none): in the log, and in the Activity tab when it is the addon's
// configuration or key to put right.
void sayNotice(const ResolveEnvironment& env, StreamProviderKind kind, const CachedStream& row) {
    const QString video = noticeVideo(row);
    const QString told = video.isEmpty() ? row.title.value_or(QString()).simplified() : QUrl(*row.url).path();
    if (!env.providerHealth().isNewNotice(kind, told)) return;
    const QString text = noticeText(row);
    const QString addon = streamProviderKind::displayName(kind);
    if (!noticeNeedsTheUser(row)) {
        env.write(QStringLiteral("[resolve] %1 sent a notice in place of streams: \"%2\"").arg(addon, text));
        return;
    }
    env.write(
        QStringLiteral("[resolve] %1 sent a notice in place of streams: \"%2\" — its configuration needs "
                       "putting right")
            .arg(addon, text));
    env.activityLog().record(ActivityLog::Event::Kind::Warning, addon + QStringLiteral(" configuration"),
                             text);
}

// A remembered list without the notices an older build kept as a title's answer.
std::vector<CachedStream> withoutNotices(std::vector<CachedStream> rows) {
    std::erase_if(rows, isAddonNotice);
    return rows;
}

std::vector<CachedStream> playableRows(const std::vector<CachedStream>& rows, StreamProviderKind kind) {
    std::vector<CachedStream> out;
    for (const auto& row : rows)
        if (isDebridPlayable(row, kind)) out.push_back(row);
    return out;
}

// Debrid links carry the Real-Debrid key (in their path, or in a configuration segment). The resolve
// cache's file keeps them as the library does: the key each link carries taken out, and the key of the
// moment put back when the rows are read, so the file holds no secret and a new key reaches every row.
std::vector<CachedStream> withoutKeys(std::vector<CachedStream> rows) {
    for (auto& row : rows)
        if (row.url)
            if (const auto key = keyedAddress::embeddedKey(*row.url))
                *row.url = keyedAddress::withoutKey(*row.url, *key);
    return rows;
}

std::vector<CachedStream> withKey(std::vector<CachedStream> rows, const QString& key) {
    for (auto& row : rows)
        if (row.url) *row.url = keyedAddress::withKey(*row.url, key);
    return rows;
}

} // namespace

bool isAddonNotice(const CachedStream& row) {
    if (!row.url || !isWebUrl(*row.url)) return false;
    const QString path = QUrl(*row.url).path();
    if (path.contains(QLatin1String("/static/exceptions/"))) return true;
    if (path.startsWith(QLatin1String("/videos/")) && path.endsWith(QLatin1String(".mp4")) &&
        path.count(QLatin1Char('/')) == 2)
        return true;
    return path.isEmpty() || path == QLatin1String("/");
}

bool noticeNeedsTheUser(const CachedStream& notice) {
    const QString path = QUrl(notice.url.value_or(QString())).path();
    if (!path.isEmpty() && path != QLatin1String("/")) return true; // an explanatory video
    return notice.name.value_or(QString()).contains(QStringLiteral("❌"));
}

bool isDebridPlayable(const CachedStream& row, StreamProviderKind kind) {
    if (!row.url || row.url->isEmpty() || !isWebUrl(*row.url) || isAddonNotice(row)) return false;
    switch (kind) {
    case StreamProviderKind::torrentio: {
        const QString name = row.name.value_or(QString()).replace(QLatin1Char('\n'), QLatin1Char(' '));
        return name.contains(QLatin1String("[RD+]")) || name.contains(QLatin1String("[RD download]"));
    }
    case StreamProviderKind::comet:
        return !row.url->contains(resolveEndpoints::cometPlaceholderHost()) && row.filename &&
               !row.filename->isEmpty();
    case StreamProviderKind::mediafusion:
        return true;
    }
    return false;
}

StreamProviderKind rowKind(const CachedStream& row) {
    if (!row.provider) return StreamProviderKind::torrentio;
    return streamProviderKind::fromRawValue(*row.provider).value_or(StreamProviderKind::torrentio);
}

QString StremioResolver::rowKey() const {
    if (auto key = realDebridKey(addonURL_)) return *key;
    return env.providerRegistry().key();
}

std::vector<StreamProvider> StremioResolver::providers() const {
    const StreamProvider primary = StreamProvider::fromUrl(addonURL_);
    std::vector<StreamProvider> all{primary};
    for (auto& p : env.providerRegistry().stored())
        if (p.kind != primary.kind) all.push_back(std::move(p));
    ProviderHealth& health = env.providerHealth();
    std::vector<StreamProvider> kept;
    for (auto& p : all)
        if (!health.isTripped(p.kind)) kept.push_back(std::move(p));
    if (kept.empty()) return {primary};
    return kept;
}

QCoro::Task<std::optional<std::vector<CachedStream>>>
StremioResolver::queryProvider(StreamProvider provider, QString type, QString id, QString key) const {
    ProviderAnswer answer =
        co_await askProvider(std::move(provider), std::move(type), std::move(id), std::move(key));
    co_return std::move(answer.rows);
}

QCoro::Task<StremioResolver::ProviderAnswer>
StremioResolver::askProvider(StreamProvider provider, QString type, QString id, QString key) const {
    Clock& clock = env.timeSource();
    const Millis start = clock.monotonic();
    const QString kind = streamProviderKind::displayName(provider.kind);
    HttpClient http(nullptr, &clock);
    std::optional<HttpResponse> response;
    try {
        response = co_await http.send(
            HttpRequest(stremioUrls::streams(provider.base, type, id), requestLimits::streams(provider.kind)),
            env.token);
    } catch (const HttpError&) {
    }
    if (!response) {
        env.providerHealth().record(provider.kind, false);
        env.write(QStringLiteral("[resolve] %1 %2: no response after %3s")
                      .arg(key, kind, seconds(clock.monotonic() - start)));
        co_return ProviderAnswer{};
    }
    if (response->status == 200) {
        try {
            const auto reply = stremio::StremioStreamsResp::decode(response->body);
            std::vector<CachedStream> rows;
            rows.reserve(reply.streams.size());
            std::optional<QString> notice;
            for (const auto& s : reply.streams) {
                CachedStream row = rowOf(s, provider.kind);
                // A notice is no release: neither a candidate nor remembered, and no playable row that
                // would end the gathering before the other addons and the uncached Comet retry.
                if (isAddonNotice(row)) {
                    sayNotice(env, provider.kind, row);
                    if (!notice && noticeNeedsTheUser(row))
                        notice = kind + QStringLiteral(": ") + noticeText(row);
                    continue;
                }
                rows.push_back(std::move(row));
            }
            env.providerHealth().record(provider.kind, true);
            // Only notices (a refused key, a configuration to mend) tell nothing of the title's streams:
            // no answer, so neither remembered nor a verdict that it has none.
            if (rows.empty() && !reply.streams.empty()) {
                env.write(QStringLiteral("[resolve] %1 %2: only notices in %3s")
                              .arg(key, kind, seconds(clock.monotonic() - start)));
                co_return ProviderAnswer{std::nullopt, std::move(notice)};
            }
            env.write(QStringLiteral("[resolve] %1 %2 ok: %3 streams in %4s")
                          .arg(key, kind)
                          .arg(rows.size())
                          .arg(seconds(clock.monotonic() - start)));
            co_return ProviderAnswer{std::move(rows), std::nullopt};
        } catch (const json::JsonError&) {
        }
    }
    env.providerHealth().record(provider.kind, false);
    env.write(QStringLiteral("[resolve] %1 %2: http %3 after %4s")
                  .arg(key, kind)
                  .arg(response->status)
                  .arg(seconds(clock.monotonic() - start)));
    co_return ProviderAnswer{};
}

QCoro::Task<std::vector<CachedStream>> StremioResolver::fetchStreams(QString type, QString id) const {
    const QString key = type + QLatin1Char('/') + id;
    ResolveCache& cache = env.resolveCache();
    const auto rdKey = realDebridKey(addonURL_);
    std::optional<std::vector<CachedStream>> fresh = cache.freshStreams(key);
    if (fresh) fresh = withoutNotices(std::move(*fresh));
    if (fresh && !fresh->empty()) {
        env.write(QStringLiteral("[resolve] %1 cache-fresh %2 streams").arg(key).arg(fresh->size()));
        co_return withKey(std::move(*fresh), rowKey());
    }

    bool everyAddonAnswered = true;
    std::optional<std::vector<CachedStream>> fallback;
    // Why the first addon that answered with notices alone sent no streams, when the user can mend it.
    std::optional<QString> notice;
    for (const StreamProvider& provider : providers()) {
        ProviderAnswer asked = co_await askProvider(provider, type, id, key);
        if (!asked.rows) {
            if (!notice) notice = std::move(asked.notice);
            everyAddonAnswered = false;
            continue;
        }
        std::optional<std::vector<CachedStream>>& answer = asked.rows;
        auto playable = playableRows(*answer, provider.kind);
        if (!playable.empty()) {
            cache.store(withoutKeys(std::move(playable)), key);
            co_return std::move(*answer);
        }
        env.write(QStringLiteral("[resolve] %1 %2: %3 streams, none debrid-playable")
                      .arg(key, streamProviderKind::displayName(provider.kind))
                      .arg(answer->size()));
        if (!fallback) fallback = std::move(*answer);
    }

    if (fallback) {
        // Uncached releases from Comet: this hands the Real-Debrid key to the Comet host, which only the
        // user's Comet switch allows.
        if (rdKey && env.providerRegistry().cometEnabled()) {
            if (const auto comet = StreamProvider::comet(*rdKey, resolveEndpoints::cometHost(), false)) {
                auto answer = co_await queryProvider(*comet, type, id, key);
                if (answer) {
                    auto playable = playableRows(*answer, StreamProviderKind::comet);
                    if (!playable.empty()) {
                        env.write(
                            QStringLiteral("[resolve] %1 nothing cached — %2 uncached row(s) from Comet")
                                .arg(key)
                                .arg(answer->size()));
                        cache.store(withoutKeys(std::move(playable)), key);
                        co_return std::move(*answer);
                    }
                }
            }
        }
        if (everyAddonAnswered) {
            cache.store(withoutKeys(*fallback), key);
            co_return std::move(*fallback);
        }
        env.write(QStringLiteral("[resolve] %1 barren, but an addon never answered — not a no-source verdict")
                      .arg(key));
    }

    std::optional<std::vector<CachedStream>> remembered = cache.anyStreams(key);
    if (remembered) remembered = withoutNotices(std::move(*remembered));
    if (remembered && !remembered->empty()) {
        env.write(QStringLiteral("[resolve] %1 no addon answered — serving %2 remembered streams")
                      .arg(key)
                      .arg(remembered->size()));
        co_return withKey(std::move(*remembered), rowKey());
    }
    env.write(QStringLiteral("[resolve] %1 no addon answered and never cached").arg(key));
    // The catalog is not busy when an addon said what to put right: the user is told what it said.
    if (notice) throw ResolveError::addonNotice(*notice);
    throw ResolveError(ResolveError::Case::catalogUnavailable);
}

QCoro::Task<bool> StremioResolver::hasPlayableStream(QString seriesId, int season,
                                                     EpisodeMeta episode) const {
    const auto rows =
        co_await fetchStreams(QStringLiteral("series"), episodeKey(seriesId, season, episode.episode));
    for (const auto& row : rows)
        if (isDebridPlayable(row, rowKind(row))) co_return true;
    co_return false;
}

} // namespace qm
