#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <cstdint>
#include <vector>

namespace qm::ReleaseParser {

// A text that many patterns are tried on, with a note of the pairs of neighbouring characters it holds
// (hashed into a small bit set), so a pattern can tell in a few bit tests that a literal it needs is
// absent. The note may answer "present" for an absent literal, never the other way round.
class PreparedText {
  public:
    PreparedText() = default;
    PreparedText(QString text); // NOLINT: a plain text converts, prepared on the spot

    const QString& text() const { return text_; }
    operator const QString&() const { return text_; }

    // False only when `bits` (the hashed pairs of one literal) cannot all be in the text.
    bool mayHold(const std::vector<std::uint16_t>& bits) const;

    static constexpr std::size_t kBits = 1024;
    // The bit of a pair of neighbouring characters; a literal of one character is the pair (0, c).
    static std::uint16_t pairBit(char16_t first, char16_t second);

  private:
    QString text_;
    std::array<std::uint64_t, kBits / 64> bits_{};
};

// A compiled constant pattern of the parser's tables with its literal prefilter: the literals of which
// every match contains at least one. A text that holds none of them is answered without running the
// regular-expression engine; any other is matched as usual, so the answer is always the engine's.
class ReleasePattern {
  public:
    ReleasePattern() = default;
    // Stops the program when the constant does not compile.
    explicit ReleasePattern(const QString& pattern);

    const QRegularExpression& regex() const { return regex_; }
    // Whether a match is possible at all; false means the engine would find none.
    bool mayMatch(const PreparedText& text) const;

    bool matches(const PreparedText& text) const;
    // The first match; a match without hasMatch() when the prefilter rules one out.
    QRegularExpressionMatch match(const PreparedText& text) const;
    // Every match of `text` replaced with one space (the text unchanged when none is possible).
    QString replacedWithSpace(const PreparedText& text) const;

    // The required literals, for tests; empty when the pattern has no filter.
    const QStringList& literals() const { return literals_; }

  private:
    QRegularExpression regex_;
    QStringList literals_;
    std::vector<std::vector<std::uint16_t>> literalBits_;
};

// The literals of which every match of `pattern` holds at least one, shortest form, sorted. Empty when
// nothing can be said (a match may be any text) or the pattern uses syntax the reader does not know.
// Literals are exact, case-sensitive code units: the parser compiles its patterns case-sensitively.
QStringList requiredLiterals(QStringView pattern);

} // namespace qm::ReleaseParser
