#pragma once

#include <QByteArray>
#include <QHashFunctions>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>

namespace qm {

// What ranking and filtering work from: wanted resolutions, the bit-rate cap and two bonuses.
struct StreamPreference {
    std::optional<double> maxMbps; // highest average bit rate a ranked stream may have; absent: no cap
    QStringList resolutionOrder;   // resolution labels, most wanted first
    bool preferH264 = true;        // H.264 releases earn a bonus
    bool allowHDR = true;          // HDR releases earn a bonus

    bool operator==(const StreamPreference&) const = default;
};

// The user's one picture-quality setting. Stored by its raw value under the settings key "quality".
class QualityLevel {
  public:
    enum Value : int { fast = 0, balanced = 1, high = 2, best = 3 };

    constexpr QualityLevel(Value v) : m_value(v) {}

    // The four levels in raw-value order.
    static constexpr std::array<Value, 4> allCases{fast, balanced, high, best};

    // The level with that raw value (0...3), or nothing.
    static std::optional<QualityLevel> fromRawValue(int rawValue);

    // The setting older versions stored under "streamPreference": {"maxSizeGB": number|null,
    // "resolutionOrder": [string]}. Other keys are ignored.
    struct Legacy {
        std::optional<double> maxSizeGB;
        QStringList resolutionOrder;
        // Nothing when the data are not that JSON object (order missing, wrong types, not JSON).
        static std::optional<Legacy> decode(const QByteArray& json);
    };
    // The level an old stored setting maps to; nothing when the data do not decode.
    static std::optional<QualityLevel> fromLegacyJSON(const QByteArray& json);

    // The level a link of that measured speed can carry, with a fifth kept in reserve. Only an
    // unlimited link earns `best`; NaN and negative speeds give `fast`.
    static QualityLevel recommended(double forLinkMbps);

    constexpr Value value() const { return m_value; }
    constexpr int rawValue() const { return m_value; }
    constexpr int id() const { return m_value; }

    // "Fast", "Balanced", "High", "Best".
    QString name() const;
    QStringList resolutionOrder() const;
    std::optional<double> maxMbps() const;
    // Whether the order starts with 4K (the settings keep a 1080p companion beside 4K titles then).
    bool prefers4K() const;
    // The preference ranking uses at this level (both bonuses on).
    StreamPreference preference() const;

    constexpr bool operator==(const QualityLevel&) const = default;
    constexpr bool operator==(Value v) const { return m_value == v; }

  private:
    Value m_value;
};

inline size_t qHash(QualityLevel level, size_t seed = 0) noexcept {
    return ::qHash(level.rawValue(), seed);
}

} // namespace qm

template <> struct std::hash<qm::QualityLevel> {
    size_t operator()(qm::QualityLevel level) const noexcept { return std::hash<int>()(level.rawValue()); }
};
