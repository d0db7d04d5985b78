#include "core/JsonWriter.h"

#include "core/JsonEncode.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>

namespace qm::json {

Writer::Writer(qsizetype reserve) {
    if (reserve > 0) out_.reserve(reserve);
}

void Writer::separate() {
    if (needComma_) out_ += ',';
}

void Writer::beginObject() {
    separate();
    out_ += '{';
    needComma_ = false;
}

void Writer::endObject() {
    out_ += '}';
    needComma_ = true;
}

void Writer::beginArray() {
    separate();
    out_ += '[';
    needComma_ = false;
}

void Writer::endArray() {
    out_ += ']';
    needComma_ = true;
}

void Writer::key(QLatin1StringView name) {
    separate();
    out_ += '"';
    out_.append(name.data(), name.size()); // the keys of the stores' records need no escape
    out_ += "\":";
    needComma_ = false;
}

void Writer::key(QStringView name) {
    string(name);
    out_ += ':';
    needComma_ = false;
}

namespace {

// Whether four UTF-16 units (one 64-bit word) are all plain ASCII: below 0x80, from 0x20 up, and neither
// a quotation mark nor a backslash. Bit tricks of the "has a zero unit" kind.
bool plainWord(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0001000100010001, highs = 0x8000800080008000;
    if (w & 0xFF80FF80FF80FF80) return false; // a unit of 0x80 or more
    auto hasZero = [&](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
    if (((w - ones * 0x20) & highs) != 0) return false;                 // a unit below 0x20
    return !hasZero(w ^ (ones * u'"')) && !hasZero(w ^ (ones * u'\\')); // a quote or a backslash
}

} // namespace

void Writer::string(QStringView text) {
    separate();
    static const char hex[] = "0123456789abcdef";
    // Room for the worst case (three bytes per UTF-16 unit, or six for an escape) is claimed once.
    const qsizetype start = out_.size();
    out_.resize(start + 2 + text.size() * 6);
    char* o = out_.data() + start;
    *o++ = '"';
    const char16_t* s = reinterpret_cast<const char16_t*>(text.utf16());
    const qsizetype n = text.size();
    auto plain = [](char16_t c) { return c >= 0x20 && c < 0x80 && c != u'"' && c != u'\\'; };
    for (qsizetype i = 0; i < n; ++i) {
        // Most text is plain ASCII: four units at a time while none of them needs more than a byte.
        while (i + 4 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, sizeof w);
            if (!plainWord(w)) break;
            o[0] = char(w), o[1] = char(w >> 16), o[2] = char(w >> 32), o[3] = char(w >> 48);
            o += 4, i += 4;
        }
        while (i < n && plain(s[i]))
            *o++ = char(s[i++]);
        if (i == n) break;
        char32_t c = s[i];
        if (c < 0x80) {
            *o++ = '\\';
            switch (c) {
            case '"':
                *o++ = '"';
                break;
            case '\\':
                *o++ = '\\';
                break;
            case '\b':
                *o++ = 'b';
                break;
            case '\f':
                *o++ = 'f';
                break;
            case '\n':
                *o++ = 'n';
                break;
            case '\r':
                *o++ = 'r';
                break;
            case '\t':
                *o++ = 't';
                break;
            default:
                *o++ = 'u';
                *o++ = '0';
                *o++ = '0';
                *o++ = hex[c >> 4];
                *o++ = hex[c & 0xF];
            }
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
                c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
            else
                c = 0xFFFD; // half of a pair: no JSON reader takes its escape back
        }
        if (c < 0x800) {
            *o++ = char(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            *o++ = char(0xE0 | (c >> 12));
            *o++ = char(0x80 | ((c >> 6) & 0x3F));
        } else {
            *o++ = char(0xF0 | (c >> 18));
            *o++ = char(0x80 | ((c >> 12) & 0x3F));
            *o++ = char(0x80 | ((c >> 6) & 0x3F));
        }
        *o++ = char(0x80 | (c & 0x3F));
    }
    *o++ = '"';
    out_.truncate(o - out_.constData());
    needComma_ = true;
}

void Writer::integer(qint64 value) {
    separate();
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out_.append(buffer, end - buffer);
    needComma_ = true;
}

void Writer::number(double value) {
    if (!std::isfinite(value)) throw JsonEncodeError("a number that is not finite has no JSON form");
    // Whole numbers a double holds exactly are written without a fraction, as QJsonDocument does.
    constexpr double kExact = 9007199254740992.0; // 2^53
    if (value == std::trunc(value) && std::fabs(value) <= kExact) {
        integer(qint64(value));
        return;
    }
    separate();
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out_.append(buffer, end - buffer);
    needComma_ = true;
}

void Writer::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    needComma_ = true;
}

void Writer::null() {
    separate();
    out_ += "null";
    needComma_ = true;
}

void Writer::raw(QByteArrayView json) {
    separate();
    out_.append(json);
    needComma_ = true;
}

QByteArray Writer::take() {
    needComma_ = false;
    return std::exchange(out_, QByteArray());
}

} // namespace qm::json
