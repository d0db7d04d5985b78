#pragma once

#include <QByteArray>
#include <QHash>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace qm::dmnfs {

// Bytes of served files fetched apart from whole blocks: what a reader that seeks, or one that has only
// begun, asked for (rounded to pages), so that a second read of them is not a second fetch. Kept in
// memory only, up to a bound, the least recently used going first; a file's spans are joined where they
// meet or overlap.
class SpanCache {
  public:
    explicit SpanCache(qint64 maxBytes) : max_(maxBytes) {}

    // Where the span that holds the byte `at` ends, or -1 when none holds it.
    qint64 heldUntil(const QByteArray& key, qint64 at) const;
    // The bytes [from, to), when one span holds them all (and a use for the order of eviction).
    std::optional<QByteArray> read(const QByteArray& key, qint64 from, qint64 to);
    // Keeps the bytes that begin at `from`, joined with the spans they meet; the joined span.
    std::pair<qint64, QByteArray> add(const QByteArray& key, qint64 from, const QByteArray& bytes);
    // Where each span of a file begins and ends, in order.
    std::vector<std::pair<qint64, qint64>> spansOf(const QByteArray& key) const;
    // Drops every span of a file (its source changed).
    void dropFile(const QByteArray& key);
    qint64 bytes() const { return bytes_; }

  private:
    struct Span {
        QByteArray bytes;
        quint64 seq = 0;
    };
    using Spans = std::map<qint64, Span>; // by where each begins
    // The span holding `at`, or end().
    static Spans::const_iterator holding(const Spans& spans, qint64 at);
    void remove(const QByteArray& key, qint64 from);
    void trim();

    const qint64 max_;
    qint64 bytes_ = 0;
    quint64 seq_ = 0;
    QHash<QByteArray, Spans> files_;
    std::map<quint64, std::pair<QByteArray, qint64>> order_; // least recently used first
};

} // namespace qm::dmnfs
