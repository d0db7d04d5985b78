/*
 * Checks how the address of a stream addon is built, cleaned up, classified and hidden in logs,
 * and how failing providers are set aside for a time. A Comet provider is built from a key, a host
 * and a flag, and the tests decode the address again to see what it carries. Other addresses come
 * in as user text or as a ready URL and are compared with the expected base. The health tests move
 * a virtual clock by hand, so their order of failures, successes and waits is part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "platform/Clock.h"
#include "core/LogFile.h"
#include "resolve/ResolveEndpoints.h"
#include "resolve/StreamProvider.h"

using namespace qm;
using namespace std::chrono_literals;

namespace {

// Reads the configuration back out of a provider's address: the first non-empty path part is
// base64 of a JSON object. An address without a path gives an empty object, because value(0) then
// yields an empty string.
QJsonObject cometConfig(const StreamProvider& provider) {
    const QStringList parts = provider.base.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return QJsonDocument::fromJson(QByteArray::fromBase64(parts.value(0).toLatin1())).object();
}

} // namespace

TEST(StreamProviderKind, RawValuesNamesAndTimeouts) {
    using namespace streamProviderKind;
    EXPECT_EQ(allCases.size(), 3u);
    EXPECT_EQ(rawValue(StreamProviderKind::mediafusion), QStringLiteral("mediafusion"));
    EXPECT_EQ(fromRawValue(QStringLiteral("comet")), StreamProviderKind::comet);
    // Raw names match by exact case, so a capital letter is enough to get no kind.
    EXPECT_EQ(fromRawValue(QStringLiteral("Comet")), std::nullopt);
    EXPECT_EQ(displayName(StreamProviderKind::mediafusion), QStringLiteral("MediaFusion"));
    EXPECT_EQ(requestTimeout(StreamProviderKind::torrentio), 30s);
    EXPECT_EQ(requestTimeout(StreamProviderKind::comet), 120s);
    EXPECT_EQ(requestTimeout(StreamProviderKind::mediafusion), 60s);
}

TEST(StreamProvider, CometConfigurationSegment) {
    const auto provider =
        StreamProvider::comet(QStringLiteral("ABCDEFGH"), QStringLiteral("comet.example"), true);
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->kind, StreamProviderKind::comet);
    const QString text = provider->base.toString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("https://comet.example/"))) << text.toStdString();
    // The path has the form "/segment/". The split below keeps empty parts, so index 0 is the
    // empty text before the first slash and index 1 is the segment.
    EXPECT_TRUE(text.endsWith(QLatin1Char('/')));
    // The segment decodes to the sorted, compact configuration.
    const QByteArray json =
        QByteArray::fromBase64(provider->base.path().split(QLatin1Char('/'))[1].toLatin1());
    EXPECT_EQ(json, QByteArray(R"({"cachedOnly":true,"debridApiKey":"ABCDEFGH","debridService":"realdebrid",)"
                               R"("maxResultsPerResolution":0,"removeTrash":true})"));
    EXPECT_FALSE(cometConfig(*StreamProvider::comet(QStringLiteral("ABCDEFGH"), QStringLiteral("c"), false))
                     .value(QStringLiteral("cachedOnly"))
                     .toBool());
    // The id joins the raw kind name and the full address, so two configurations on the same host
    // get different ids.
    EXPECT_EQ(provider->id(), QStringLiteral("comet|") + text);
}

TEST(StreamProvider, DefaultCometAddressIsRedactedInLogs) {
    const auto provider =
        StreamProvider::comet(QStringLiteral("SECRETKEY1234"), resolveEndpoints::cometHost(), true);
    ASSERT_TRUE(provider);
    const QString line = QStringLiteral("[resolve] asking ") + provider->base.toString();
    const QString redacted = LogFile::redact(line);
    EXPECT_NE(redacted, line);
    // mid(1, 16) skips the leading slash and takes the start of the configuration segment. Finding
    // it in the line would mean that the segment, which also holds the key, was left in place.
    EXPECT_FALSE(redacted.contains(provider->base.path().mid(1, 16)));
}

// Base64 works on groups of three bytes, so the position of a character decides how it encodes. In
// the first key "0?>" forms a group and gives "MD8+"; the extra digit of the second key shifts the
// grouping to "10?", which gives "MTA/".
TEST(StreamProvider, CometRefusesEmptyKeyAndKeysWhoseSegmentNeedsEscaping) {
    EXPECT_FALSE(StreamProvider::comet(QString(), QStringLiteral("comet.example"), true));
    // The configuration of these keys encodes with "+" (…LMD8+fi…) or "/" (…LMTA/Pn4…) in its base64
    // text: no provider exists for them. A plain key encodes cleanly.
    for (const char* key : {"K0?>~", "K10?>~"})
        EXPECT_FALSE(StreamProvider::comet(QLatin1String(key), QStringLiteral("comet.example"), true)) << key;
    const auto clean =
        StreamProvider::comet(QStringLiteral("ABCDEF123456"), QStringLiteral("comet.example"), true);
    ASSERT_TRUE(clean);
    // The "=" that pads the base64 text is accepted and stays in the address as it is, unlike "+"
    // and "/".
    EXPECT_EQ(clean->base.toString(),
              QStringLiteral(
                  "https://comet.example/"
                  "eyJjYWNoZWRPbmx5Ijp0cnVlLCJkZWJyaWRBcGlLZXkiOiJBQkNERUYxMjM0NTYiLCJkZWJyaWRTZXJ2aWNlIjoi"
                  "cmVhbGRlYnJpZCIsIm1heFJlc3VsdHNQZXJSZXNvbHV0aW9uIjowLCJyZW1vdmVUcmFzaCI6dHJ1ZX0=/"));
}

TEST(StreamProvider, MediaFusionAddressNormalisation) {
    struct Case {
        const char* input;
        const char* base; // nullptr: no provider
    };
    // Outer whitespace goes, stremio becomes https, and plain http stays http. "/manifest.json" is
    // removed only at the very end of the text, and "/configure" only when it stood before that:
    // ".../configure/" and ".../manifest.json/" lose just their last slash.
    const Case cases[] = {
        {"  stremio://mf.example/abc/manifest.json \n", "https://mf.example/abc"},
        {"https://mf.example/abc/configure/manifest.json", "https://mf.example/abc"},
        {"https://mf.example/abc/configure/", "https://mf.example/abc/configure"},
        {"https://mf.example/abc/manifest.json/", "https://mf.example/abc/manifest.json"},
        {"http://other.example/x/", "http://other.example/x"},
        {"ftp://mf.example/abc", nullptr},
        {"   ", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto provider = StreamProvider::normalizedAddonURL(QString::fromUtf8(c.input));
        if (!c.base) {
            EXPECT_FALSE(provider) << c.input;
            continue;
        }
        ASSERT_TRUE(provider) << c.input;
        EXPECT_EQ(provider->kind, StreamProviderKind::mediafusion) << c.input;
        EXPECT_EQ(provider->base.toString(), QString::fromUtf8(c.base)) << c.input;
    }
}

TEST(StreamProvider, KindFromHost) {
    struct Case {
        const char* url;
        StreamProviderKind kind;
    };
    // Only the host decides, whatever its letter case. The file URL has both names in its path but
    // no host, so it falls back to torrentio, as does a host that names neither of the others.
    const Case cases[] = {
        {"https://my-COMET.example/cfg/", StreamProviderKind::comet},
        {"https://mediafusion.example/x", StreamProviderKind::mediafusion},
        {"https://torrentio.example/realdebrid=K/", StreamProviderKind::torrentio},
        {"file:///comet/mediafusion", StreamProviderKind::torrentio},
    };
    for (const auto& c : cases) {
        const QUrl url(QString::fromUtf8(c.url));
        const auto provider = StreamProvider::fromUrl(url);
        EXPECT_EQ(provider.kind, c.kind) << c.url;
        // The address is kept as given, including a trailing slash, which normalizedAddonURL()
        // would remove.
        EXPECT_EQ(provider.base, url);
    }
}

TEST(StreamProvider, CometInfoHashFromBingeGroup) {
    const QString hex = QStringLiteral("0123456789ABCDEF0123456789ABCDEF01234567");
    EXPECT_EQ(infoHash(QStringLiteral("comet|") + hex, StreamProviderKind::comet), hex.toLower());
    // The hash ends at the next "|", and what follows it is ignored.
    EXPECT_EQ(infoHash(QStringLiteral("comet|") + hex + QStringLiteral("||"), StreamProviderKind::comet),
              hex.toLower());
    EXPECT_FALSE(infoHash(QStringLiteral("comet|") + hex, StreamProviderKind::torrentio));
    // The field must be exactly 40 hex digits: 39 and 41 characters fail, and so does the right
    // length with a "g" in it.
    EXPECT_FALSE(infoHash(QStringLiteral("comet|") + hex.left(39), StreamProviderKind::comet));
    EXPECT_FALSE(infoHash(QStringLiteral("comet|") + hex + QLatin1Char('0'), StreamProviderKind::comet));
    EXPECT_FALSE(
        infoHash(QStringLiteral("comet|") + hex.left(39) + QLatin1Char('g'), StreamProviderKind::comet));
    EXPECT_FALSE(infoHash(QStringLiteral("|||"), StreamProviderKind::comet));
    EXPECT_FALSE(infoHash(std::nullopt, StreamProviderKind::comet));
}

TEST(ProviderHealth, TripsAfterThreeFailuresAndRecovers) {
    VirtualClock clock;
    ProviderHealth health(&clock);
    const auto kind = StreamProviderKind::comet;

    // A success between failures sets the count back to 0, so only failures in a row lead to a
    // trip.
    health.record(kind, false);
    health.record(kind, false);
    health.record(kind, true);
    EXPECT_FALSE(health.isTripped(kind));
    EXPECT_EQ(health.failures(kind), 0);

    for (int i = 0; i < 3; ++i)
        health.record(kind, false);
    EXPECT_TRUE(health.isTripped(kind));
    EXPECT_FALSE(health.isTripped(StreamProviderKind::torrentio)); // health is per kind

    // Counting from the trip at 0 s, the next failure comes at 100 s and moves the end to 400 s.
    // At 350 s the first 300 s are over but the trip still holds; at exactly 400 s it is gone.
    clock.advance(100s);
    health.record(kind, false); // the trip now ends 300 s after this failure
    clock.advance(250s);
    EXPECT_TRUE(health.isTripped(kind));
    clock.advance(50s);
    EXPECT_FALSE(health.isTripped(kind)); // at the end: cleared, count reset
    // Counting starts again from 1 after the trip has run out, so the two failures below are
    // needed to reach three and trip again.
    health.record(kind, false);
    EXPECT_FALSE(health.isTripped(kind));
    EXPECT_EQ(health.failures(kind), 1);

    for (int i = 0; i < 2; ++i)
        health.record(kind, false);
    EXPECT_TRUE(health.isTripped(kind));
    // A success ends a trip at once, without waiting for the 300 s.
    health.record(kind, true);
    EXPECT_FALSE(health.isTripped(kind));
}

TEST(StreamProviderRegistry, ReplacesListAndKey) {
    StreamProviderRegistry registry;
    EXPECT_TRUE(registry.stored().empty());
    registry.setStored({StreamProvider::fromUrl(QUrl(QStringLiteral("https://a.example/")))});
    // The second call replaces the first list instead of adding to it, so one provider is left.
    registry.setStored({StreamProvider::fromUrl(QUrl(QStringLiteral("https://mediafusion.example/")))});
    ASSERT_EQ(registry.stored().size(), 1u);
    EXPECT_EQ(registry.stored()[0].kind, StreamProviderKind::mediafusion);
    registry.setKey(QStringLiteral("K"));
    EXPECT_EQ(registry.key(), QStringLiteral("K"));
}
