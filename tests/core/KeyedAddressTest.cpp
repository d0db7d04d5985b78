/*
 * Checks finding, removing and restoring a service key inside stream addresses. A table of
 * addresses pins down which shapes embeddedKey reads a key from and which it leaves alone. A
 * second test sends one address through withoutKey and back through withKey, once with the old key
 * and once with a new one. The expected addresses there come from cometSegment, so the rebuilt
 * segment has to match byte for byte.
 */
#include <gtest/gtest.h>

#include "core/KeyedAddress.h"
#include "support/Printers.h"

using namespace qm;

namespace {

// Comet's configuration segment: base64 of its JSON settings, the key among them.
QString cometSegment(const QString& key) {
    // The JSON is compact and its names are in alphabetical order. A rebuild that spaced or
    // ordered it differently would encode to other base64 and fail the comparison with withKey's
    // result.
    return QString::fromLatin1(
        (QByteArrayLiteral("{\"cachedOnly\":true,\"debridApiKey\":\"") + key.toUtf8() +
         QByteArrayLiteral("\",\"debridService\":\"realdebrid\",\"removeTrash\":true}"))
            .toBase64());
}

} // namespace

TEST(KeyedAddress, TheKeyAnAddressCarries) {
    const QString hash = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    const std::pair<QString, std::optional<QString>> cases[] = {
        {QStringLiteral("https://t.example/sort=size|realdebrid=K1/stream/movie/tt1.json"),
         QStringLiteral("K1")},
        {QStringLiteral("https://t.example/resolve/realdebrid/K2/") + hash + QStringLiteral("/null/0/F.mkv"),
         QStringLiteral("K2")},
        {QStringLiteral("https://comet.example/") + cometSegment(QStringLiteral("K3")) +
             QStringLiteral("/playback/") + hash + QStringLiteral("/n/F.mkv"),
         QStringLiteral("K3")},
        {QStringLiteral("https://t.example/resolve/realdebrid/{realdebrid-key}/") + hash, std::nullopt},
        {QStringLiteral("https://m.example/streaming_provider/c2VjcmV0/stream/") + hash, std::nullopt},
        // MediaFusion names the service before the info hash: no key there.
        {QStringLiteral("https://m.example/streaming_provider/c2VjcmV0/playback/realdebrid/") + hash +
             QStringLiteral("/2/3/F.mkv"),
         std::nullopt},
        {QStringLiteral("https://24-4.download.real-debrid.com/d/ABC/F.mkv"), std::nullopt},
        {QStringLiteral("https://t.example/realdebrid"), std::nullopt},
        // Written with percent signs, the key is still found.
        {QStringLiteral("https://t.example/sort=size%7Crealdebrid%3DK4/stream/movie/tt1.json"),
         QStringLiteral("K4")},
        {QStringLiteral("https://t.example/resolve/%72ealdebrid/K5/") + hash, QStringLiteral("K5")},
    };
    // The address is printed on failure because the loop shares one assertion among all rows.
    for (const auto& [address, key] : cases)
        EXPECT_EQ(keyedAddress::embeddedKey(address), key) << address.toStdString();
}

TEST(KeyedAddress, AConfigurationSegmentIsStoredWithoutTheKeyAndRebuiltWithTheNewOne) {
    // The key stands here twice: encoded inside the segment and in plain text in the query. Both
    // places must lose it and both must get it back.
    const QString address = QStringLiteral("https://comet.example/") +
                            cometSegment(QStringLiteral("OLDKEY123")) +
                            QStringLiteral("/playback/h/n/F.mkv?name=OLDKEY123");
    const QString stored = keyedAddress::withoutKey(address, QStringLiteral("OLDKEY123"));
    EXPECT_FALSE(stored.contains(QLatin1String("OLDKEY123")));
    EXPECT_FALSE(QByteArray::fromBase64(stored.toLatin1()).contains("OLDKEY123"));
    EXPECT_TRUE(stored.startsWith(QStringLiteral("https://comet.example/{realdebrid-config:")));
    // The placeholder itself must not be taken for a key.
    EXPECT_EQ(keyedAddress::embeddedKey(stored), std::nullopt);
    EXPECT_EQ(keyedAddress::withKey(stored, QStringLiteral("OLDKEY123")), address);
    EXPECT_EQ(keyedAddress::withKey(stored, QStringLiteral("NEWKEY")),
              QStringLiteral("https://comet.example/") + cometSegment(QStringLiteral("NEWKEY")) +
                  QStringLiteral("/playback/h/n/F.mkv?name=NEWKEY"));
}
