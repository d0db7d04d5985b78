/*
 * Hash table from film id to list position that stores bare 32-bit positions and compares ids
 * through the caller's film list. Lookups and inserts first make the table if it is stale; one
 * probing routine then serves inserting, rebuilding and growing. Slots are not cleared when the
 * list changes, so a position is checked against the current list before its film is read.
 */
#include "playground/FilmIndex.h"

#include <QHashFunctions>

#include <bit>
#include <limits>

namespace qm {

namespace {

size_t seed() {
    return qGlobalQHashSeed();
}

bool holds(qint64 position, const std::vector<PlaygroundFilm>& films) {
    return position >= 0 && position < qint64(films.size());
}

} // namespace

void FilmIndex::refresh(const std::vector<PlaygroundFilm>& films) const {
    if (!stale_) return;
    stale_ = false;
    count_ = 0;
    // Twice the film count, rounded up to a power of two, so placing the films below never has to
    // grow the table: 100 films get 256 slots.
    slots_.assign(std::bit_ceil(std::max<size_t>(16, films.size() * 2)), kFree);
    for (size_t p = 0; p < films.size(); ++p)
        place(qint64(p), films);
}

void FilmIndex::grow(size_t capacity, const std::vector<PlaygroundFilm>& films) const {
    std::vector<qint32> old = std::move(slots_);
    slots_.assign(capacity, kFree);
    count_ = 0;
    for (const qint32 position : old)
        if (position != kFree && holds(position, films)) place(position, films);
}

void FilmIndex::insert(qint64 position, const std::vector<PlaygroundFilm>& films) {
    refresh(films);
    place(position, films);
}

void FilmIndex::place(qint64 position, const std::vector<PlaygroundFilm>& films) const {
    if (!holds(position, films) || position > std::numeric_limits<qint32>::max()) return;
    // Eight entries fit 16 slots; a ninth needs 18 and moves the table to 32. The free half is
    // what ends the probe loops here and in find.
    if (size_t(count_ + 1) * 2 > slots_.size())
        grow(std::bit_ceil(std::max<size_t>(16, size_t(count_ + 1) * 2)), films);
    const PlaygroundFilm& film = films[size_t(position)];
    const size_t mask = slots_.size() - 1;
    for (size_t at = film.idHash(seed()) & mask;; at = (at + 1) & mask) {
        qint32& slot = slots_[at];
        if (slot == kFree) {
            slot = qint32(position);
            ++count_;
            return;
        }
        // A position left from a list that since changed is taken over by any film.
        if (!holds(slot, films) || films[size_t(slot)] == film) {
            slot = qint32(position);
            return;
        }
    }
}

std::optional<qint64> FilmIndex::find(QStringView id, const std::vector<PlaygroundFilm>& films) const {
    refresh(films);
    // A table not yet made has no slots, and the mask below would wrap to the largest size_t.
    if (slots_.empty()) return std::nullopt;
    const size_t mask = slots_.size() - 1;
    for (size_t at = qHash(id, seed()) & mask;; at = (at + 1) & mask) {
        const qint32 slot = slots_[at];
        if (slot == kFree) return std::nullopt;
        if (holds(slot, films) && films[size_t(slot)].hasId(id)) return slot;
    }
}

} // namespace qm
