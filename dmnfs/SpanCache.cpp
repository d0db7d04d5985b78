/*
 * Keeps byte ranges of files in memory, per file in a map ordered by start. add() joins what
 * touches, so a file's spans stay separated by gaps, and read() needs to look at one span only. A
 * second map, keyed by a rising number, holds the order of use, from which trim() evicts. Each
 * span has one entry there and its size counted in `bytes_`, so a change to one must update all
 * three. Nothing here locks.
 */
#include "SpanCache.h"

#include <cstring>

namespace qm::dmnfs {

// Only the last span beginning at or before `at` can hold it: with [0, 4096) and [8192, 12288),
// 5000 steps back to the first and fails its end.
SpanCache::Spans::const_iterator SpanCache::holding(const Spans& spans, qint64 at) {
    auto it = spans.upper_bound(at);
    if (it == spans.begin()) return spans.end();
    --it;
    return at < it->first + it->second.bytes.size() ? it : spans.end();
}

qint64 SpanCache::heldUntil(const QByteArray& key, qint64 at) const {
    const auto f = files_.constFind(key);
    if (f == files_.constEnd()) return -1;
    const auto it = holding(*f, at);
    return it == f->end() ? -1 : it->first + it->second.bytes.size();
}

std::optional<QByteArray> SpanCache::read(const QByteArray& key, qint64 from, qint64 to) {
    const auto f = files_.find(key);
    if (f == files_.end()) return std::nullopt;
    const auto found = holding(*f, from);
    if (found == f->end() || to > found->first + found->second.bytes.size()) return std::nullopt;
    Span& span = (*f)[found->first];
    // A new number moves the span to the end of the eviction order.
    order_.erase(span.seq);
    span.seq = ++seq_;
    order_[span.seq] = {key, found->first};
    if (from == found->first && to - from == span.bytes.size()) return span.bytes;
    return span.bytes.mid(from - found->first, to - from);
}

std::pair<qint64, QByteArray> SpanCache::add(const QByteArray& key, qint64 from, const QByteArray& bytes) {
    Spans& spans = files_[key];
    qint64 begin = from;
    qint64 end = from + bytes.size();
    // The spans it meets or overlaps, from the one before it to the last one it reaches.
    auto first = spans.upper_bound(from);
    // `>=` also takes a span that ends exactly at `from`: [0, 4096) and 4096 bytes added at 4096
    // become [0, 8192).
    if (first != spans.begin() && std::prev(first)->first + std::prev(first)->second.bytes.size() >= from)
        --first;
    auto last = first;
    while (last != spans.end() && last->first <= end)
        ++last;
    if (first != last) {
        begin = std::min(begin, first->first);
        const auto back = std::prev(last);
        end = std::max(end, back->first + back->second.bytes.size());
    }
    QByteArray joined(end - begin, Qt::Uninitialized);
    for (auto it = first; it != last; ++it)
        std::memcpy(joined.data() + (it->first - begin), it->second.bytes.constData(), it->second.bytes.size());
    // Copied last, so the new bytes win where they overlap old ones.
    std::memcpy(joined.data() + (from - begin), bytes.constData(), bytes.size());
    // The old spans go first: one may begin at `begin` too, and its entry in `order_` would be
    // left behind.
    for (auto it = first; it != last;) {
        bytes_ -= it->second.bytes.size();
        order_.erase(it->second.seq);
        it = spans.erase(it);
    }
    Span& span = spans[begin];
    span.bytes = joined;
    span.seq = ++seq_;
    order_[span.seq] = {key, begin};
    bytes_ += joined.size();
    trim();
    return {begin, joined};
}

void SpanCache::remove(const QByteArray& key, qint64 from) {
    const auto f = files_.find(key);
    if (f == files_.end()) return;
    const auto it = f->find(from);
    if (it == f->end()) return;
    bytes_ -= it->second.bytes.size();
    order_.erase(it->second.seq);
    f->erase(it);
    if (f->empty()) files_.erase(f);
}

std::vector<std::pair<qint64, qint64>> SpanCache::spansOf(const QByteArray& key) const {
    std::vector<std::pair<qint64, qint64>> out;
    if (const auto f = files_.constFind(key); f != files_.constEnd())
        for (const auto& [from, span] : *f)
            out.emplace_back(from, from + span.bytes.size());
    return out;
}

void SpanCache::dropFile(const QByteArray& key) {
    const auto f = files_.find(key);
    if (f == files_.end()) return;
    for (const auto& [from, span] : *f) {
        bytes_ -= span.bytes.size();
        order_.erase(span.seq);
    }
    files_.erase(f);
}

void SpanCache::trim() {
    // The newest span stays whatever its size: it is what a read waits for.
    while (bytes_ > max_ && order_.size() > 1) {
        // A copy, since remove() erases the entry it comes from.
        const auto [key, from] = order_.begin()->second;
        remove(key, from);
    }
}

} // namespace qm::dmnfs
