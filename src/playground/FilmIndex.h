#pragma once

#include <QStringView>

#include <optional>
#include <vector>

#include "playground/PlaygroundFilm.h"

namespace qm {

// Where each title stands in a store's film list, by id: a table of positions whose ids are read from the
// films themselves, so indexing a wall of corpus titles makes no text per title. Every call is given the
// list the positions point into; a position that is past its end, or whose film has another id, is never
// given out. One thread only.
//
// After rebuild() the table is made from the list at its first use: a wall seeded from the title corpus is
// shown before anything looks a title up.
class FilmIndex {
  public:
    // Every film of the list from now on; of films that share an id, the last one's position.
    void rebuild() { stale_ = true; }
    // The same, made now (on a worker, for a list handed over with the index).
    void build(const std::vector<PlaygroundFilm>& films) {
        stale_ = true;
        refresh(films);
    }
    // Indexes films[position] under its id, in place of the position of an indexed film with that id.
    void insert(qint64 position, const std::vector<PlaygroundFilm>& films);
    // The position of the indexed film with this id; none when there is none.
    std::optional<qint64> find(QStringView id, const std::vector<PlaygroundFilm>& films) const;
    bool contains(QStringView id, const std::vector<PlaygroundFilm>& films) const {
        return find(id, films).has_value();
    }

  private:
    static constexpr qint32 kFree = -1;
    void refresh(const std::vector<PlaygroundFilm>& films) const;
    void place(qint64 position, const std::vector<PlaygroundFilm>& films) const;
    void grow(size_t capacity, const std::vector<PlaygroundFilm>& films) const;
    // Linear probing from the id's hash; the table is a power of two long and at most half full.
    mutable std::vector<qint32> slots_;
    mutable qsizetype count_ = 0;
    mutable bool stale_ = false;
};

} // namespace qm
