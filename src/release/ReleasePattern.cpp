// Literal prefilters for the parser's patterns. A name is tried against some two hundred patterns, and
// most of them name marks the name does not hold; asking the regular-expression engine each time costs
// far more than a few bit tests. The literals are read from the pattern itself, so a table row that is
// added or mended keeps a correct filter with nobody writing one by hand.
#include "release/ReleasePattern.h"

#include <QtGlobal>

#include <algorithm>
#include <optional>
#include <set>

namespace qm::ReleaseParser {

// --- The text side ------------------------------------------------------------------------------------

std::uint16_t PreparedText::pairBit(char16_t first, char16_t second) {
    const std::uint32_t x = (std::uint32_t(first) << 16 | second) * 0x9E3779B1u;
    return std::uint16_t(x >> 22); // the top 10 bits: kBits == 1024
}

PreparedText::PreparedText(QString text) : text_(std::move(text)) {
    const char16_t* s = reinterpret_cast<const char16_t*>(text_.constData());
    const qsizetype n = text_.size();
    for (qsizetype i = 0; i < n; ++i) {
        const std::uint16_t single = pairBit(0, s[i]);
        bits_[single / 64] |= std::uint64_t(1) << (single % 64);
        if (i == 0) continue;
        const std::uint16_t pair = pairBit(s[i - 1], s[i]);
        bits_[pair / 64] |= std::uint64_t(1) << (pair % 64);
    }
}

bool PreparedText::mayHold(const std::vector<std::uint16_t>& bits) const {
    for (std::uint16_t b : bits)
        if (!(bits_[b / 64] >> (b % 64) & 1)) return false;
    return true;
}

// --- Reading a pattern --------------------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxStrings = 64; // more spellings than this and a node keeps only what it requires
constexpr qsizetype kMaxLength = 24;
constexpr std::size_t kMaxClass = 16; // a wider character class says nothing useful

using Strings = std::set<QString>;

// What one piece of a pattern says about the text it matches: either every string it can match
// (`exact`), or literals one of which each of its matches holds (`known`), or nothing.
struct Info {
    bool exact = false;
    bool known = false;
    Strings strings;

    static Info exactly(Strings s) { return Info{true, false, std::move(s)}; }
    static Info empty() { return exactly({QString()}); }
    static Info nothing() { return {}; }
};

// Drops every literal that holds a shorter one of the set: finding the longer implies the shorter.
// A set holding the empty string requires nothing.
std::optional<Strings> simplified(const Strings& s) {
    if (s.empty() || s.count(QString())) return std::nullopt;
    Strings out;
    for (const QString& a : s) {
        const bool implied = std::any_of(s.begin(), s.end(), [&](const QString& b) {
            return b != a && b.size() <= a.size() && a.contains(b);
        });
        if (!implied) out.insert(a);
    }
    return out;
}

std::optional<Strings> required(const Info& info) {
    if (info.exact || info.known) return simplified(info.strings);
    return std::nullopt;
}

// The more selective of two requirements: longer shortest literal first, then fewer literals.
std::optional<Strings> better(std::optional<Strings> a, std::optional<Strings> b) {
    if (!a) return b;
    if (!b) return a;
    auto shortest = [](const Strings& s) {
        qsizetype n = kMaxLength + 1;
        for (const QString& x : s)
            n = std::min(n, x.size());
        return n;
    };
    const qsizetype la = shortest(*a), lb = shortest(*b);
    if (la != lb) return la > lb ? a : b;
    return a->size() <= b->size() ? a : b;
}

Info fromRequired(std::optional<Strings> r) {
    if (!r) return Info::nothing();
    return Info{false, true, std::move(*r)};
}

std::optional<Strings> cross(const Strings& a, const Strings& b) {
    if (a.size() * b.size() > kMaxStrings) return std::nullopt;
    Strings out;
    for (const QString& x : a)
        for (const QString& y : b) {
            if (x.size() + y.size() > kMaxLength) return std::nullopt;
            out.insert(x + y);
        }
    return out;
}

// A sequence: runs of exact pieces are joined into longer literals; the sequence requires the most
// selective of what its runs and its other pieces require.
Info sequenceOf(const std::vector<Info>& items) {
    std::optional<Strings> best;
    std::optional<Strings> run = Strings{QString()};
    bool allExact = true;
    for (const Info& item : items) {
        if (item.exact) {
            if (std::optional<Strings> joined = cross(*run, item.strings)) {
                run = std::move(joined);
                continue;
            }
            allExact = false;
            best = better(best, simplified(*run));
            run = item.strings;
            continue;
        }
        allExact = false;
        best = better(best, simplified(*run));
        best = better(best, required(item));
        run = Strings{QString()};
    }
    if (allExact) return Info::exactly(std::move(*run));
    return fromRequired(better(best, simplified(*run)));
}

Info alternativesOf(const std::vector<Info>& alternatives) {
    Strings all;
    if (std::all_of(alternatives.begin(), alternatives.end(), [](const Info& a) { return a.exact; })) {
        for (const Info& a : alternatives)
            all.insert(a.strings.begin(), a.strings.end());
        if (all.size() <= kMaxStrings) return Info::exactly(std::move(all));
        all.clear();
    }
    for (const Info& a : alternatives) {
        const std::optional<Strings> r = required(a);
        if (!r) return Info::nothing(); // one branch may match anything
        all.insert(r->begin(), r->end());
    }
    return fromRequired(simplified(all));
}

// A reader of the pattern syntax the tables use. Anything else makes the whole pattern unfiltered.
class Reader {
  public:
    explicit Reader(QStringView pattern)
        : p(reinterpret_cast<const char16_t*>(pattern.utf16()), size_t(pattern.size())) {}

    std::optional<Strings> read() {
        const Info info = alternation();
        if (failed || i != p.size()) return std::nullopt;
        return required(info);
    }

  private:
    std::u16string_view p;
    size_t i = 0;
    bool failed = false;

    bool at(char16_t c) const { return i < p.size() && p[i] == c; }
    bool startsAt(std::u16string_view s) const { return p.substr(i).starts_with(s); }
    Info fail() {
        failed = true;
        return Info::nothing();
    }

    Info alternation() {
        std::vector<Info> alternatives{sequence()};
        while (!failed && at(u'|')) {
            ++i;
            alternatives.push_back(sequence());
        }
        return alternatives.size() == 1 ? alternatives.front() : alternativesOf(alternatives);
    }

    Info sequence() {
        std::vector<Info> items;
        while (!failed && i < p.size() && !at(u'|') && !at(u')'))
            items.push_back(quantified());
        return sequenceOf(items);
    }

    std::optional<int> number() {
        const size_t start = i;
        int n = 0;
        while (i < p.size() && p[i] >= u'0' && p[i] <= u'9')
            n = n * 10 + (p[i++] - u'0');
        if (i == start || i - start > 4) return std::nullopt;
        return n;
    }

    Info quantified() {
        const Info item = atom();
        if (failed || i >= p.size()) return item;
        int least = 1, most = 1;
        if (at(u'?')) {
            least = 0;
            ++i;
        } else if (at(u'*')) {
            least = 0, most = -1;
            ++i;
        } else if (at(u'+')) {
            most = -1;
            ++i;
        } else if (at(u'{')) {
            ++i;
            const std::optional<int> n = number();
            if (!n) return fail();
            least = most = *n;
            if (at(u',')) {
                ++i;
                const std::optional<int> m = number();
                most = m ? *m : -1;
            }
            if (!at(u'}')) return fail();
            ++i;
        } else {
            return item;
        }
        if (at(u'?') || at(u'+')) ++i; // lazy or possessive: the same strings
        if (least == 0) {
            if (most == 0) return Info::empty();
            if (item.exact && most == 1 && item.strings.size() < kMaxStrings) {
                Strings s = item.strings;
                s.insert(QString());
                return Info::exactly(std::move(s));
            }
            return Info::nothing();
        }
        if (item.exact && least == most) {
            std::vector<Info> copies(size_t(least), item);
            return sequenceOf(copies);
        }
        return fromRequired(required(item)); // at least once
    }

    Info atom() {
        const char16_t c = p[i];
        switch (c) {
        case u'(':
            return group();
        case u'[':
            return characterClass();
        case u'\\':
            return escape();
        case u'.':
            ++i;
            return Info::nothing();
        case u'^':
        case u'$':
            ++i;
            return Info::empty();
        case u'*':
        case u'+':
        case u'?':
        case u'{':
        case u'}':
        case u']':
            return fail();
        default:
            break;
        }
        // A surrogate pair is one character: a quantifier after it applies to both halves.
        const size_t length =
            QChar::isHighSurrogate(c) && i + 1 < p.size() && QChar::isLowSurrogate(p[i + 1]) ? 2 : 1;
        const QString literal = QString::fromUtf16(p.data() + i, qsizetype(length));
        i += length;
        return Info::exactly({literal});
    }

    Info group() {
        ++i;
        bool zeroWidth = false;
        if (at(u'?')) {
            if (startsAt(u"?:")) {
                i += 2;
            } else if (startsAt(u"?=") || startsAt(u"?!")) {
                i += 2, zeroWidth = true;
            } else if (startsAt(u"?<=") || startsAt(u"?<!")) {
                i += 3, zeroWidth = true;
            } else {
                return fail(); // options, names, atomic groups, conditions: not read
            }
        }
        const Info inner = alternation();
        if (failed || !at(u')')) return fail();
        ++i;
        return zeroWidth ? Info::empty() : inner;
    }

    Info escape() {
        ++i;
        if (i >= p.size()) return fail();
        const char16_t c = p[i++];
        switch (c) {
        case u'b':
        case u'B':
        case u'A':
        case u'z':
        case u'Z':
            return Info::empty();
        case u'd':
        case u'D':
        case u'w':
        case u'W':
        case u's':
        case u'S':
        case u'h':
        case u'H':
        case u'v':
        case u'V':
        case u'N':
        case u'R':
        case u'X':
            return Info::nothing();
        case u'p':
        case u'P':
            if (at(u'{')) {
                while (i < p.size() && p[i] != u'}')
                    ++i;
                if (!at(u'}')) return fail();
            }
            ++i;
            return Info::nothing();
        default:
            break;
        }
        if (c < 0x80 && !QChar::isLetterOrNumber(c)) return Info::exactly({QString(QChar(c))});
        return fail(); // back-references, code points, \Q...\E and the like
    }

    Info characterClass() {
        ++i;
        bool negated = false, wide = false;
        if (at(u'^')) {
            negated = true;
            ++i;
        }
        Strings chars;
        bool first = true;
        while (i < p.size() && (first || !at(u']'))) {
            first = false;
            char16_t c = p[i++];
            if (c == u'[' && at(u':')) return fail(); // POSIX classes
            if (c == u'\\') {
                if (i >= p.size()) return fail();
                c = p[i++];
                if (QChar::isLetterOrNumber(c) || c >= 0x80) {
                    if (c == u'p' || c == u'P') {
                        if (at(u'{')) {
                            while (i < p.size() && p[i] != u'}')
                                ++i;
                        }
                        ++i;
                    } else if (!QStringView(u"dDwWsShHvV").contains(QChar(c))) {
                        return fail();
                    }
                    wide = true;
                    continue;
                }
            }
            if (QChar::isSurrogate(c)) return fail();
            if (at(u'-') && i + 1 < p.size() && p[i + 1] != u']') {
                ++i;
                char16_t last = p[i++];
                if (last == u'\\') {
                    if (i >= p.size()) return fail();
                    last = p[i++];
                    if (QChar::isLetterOrNumber(last)) return fail();
                }
                if (last < c) return fail();
                if (last - c >= 32) {
                    wide = true;
                    continue;
                }
                for (char16_t x = c; x <= last; ++x)
                    chars.insert(QString(QChar(x)));
                continue;
            }
            chars.insert(QString(QChar(c)));
        }
        if (!at(u']')) return fail();
        ++i;
        if (negated || wide || chars.size() > kMaxClass) return Info::nothing();
        return Info::exactly(std::move(chars));
    }
};

} // namespace

QStringList requiredLiterals(QStringView pattern) {
    const std::optional<Strings> literals = Reader(pattern).read();
    if (!literals) return {};
    return QStringList(literals->begin(), literals->end());
}

// --- The pattern --------------------------------------------------------------------------------------

ReleasePattern::ReleasePattern(const QString& pattern)
    : regex_(pattern, QRegularExpression::UseUnicodePropertiesOption), literals_(requiredLiterals(pattern)) {
    // Unicode properties make \b, \d, \s and \w see letters and digits beyond ASCII. A constant that does
    // not compile is a programming error. The pattern is compiled (and JIT-optimised) here, before it is
    // shared, so later matches from any thread only read.
    if (!regex_.isValid())
        qFatal("release pattern %s does not compile: %s", qPrintable(regex_.pattern()),
               qPrintable(regex_.errorString()));
    regex_.optimize();
    for (const QString& literal : literals_) {
        std::vector<std::uint16_t> bits;
        if (literal.size() == 1) bits.push_back(PreparedText::pairBit(0, literal.at(0).unicode()));
        for (qsizetype k = 1; k < literal.size(); ++k)
            bits.push_back(PreparedText::pairBit(literal.at(k - 1).unicode(), literal.at(k).unicode()));
        literalBits_.push_back(std::move(bits));
    }
}

bool ReleasePattern::mayMatch(const PreparedText& text) const {
    if (literalBits_.empty()) return true;
    return std::any_of(literalBits_.begin(), literalBits_.end(),
                       [&](const std::vector<std::uint16_t>& bits) { return text.mayHold(bits); });
}

bool ReleasePattern::matches(const PreparedText& text) const {
    return mayMatch(text) && regex_.match(text.text()).hasMatch();
}

QRegularExpressionMatch ReleasePattern::match(const PreparedText& text) const {
    if (!mayMatch(text)) return {};
    return regex_.match(text.text());
}

QString ReleasePattern::replacedWithSpace(const PreparedText& text) const {
    QString out = text.text();
    if (mayMatch(text)) out.replace(regex_, QStringLiteral(" "));
    return out;
}

} // namespace qm::ReleaseParser
