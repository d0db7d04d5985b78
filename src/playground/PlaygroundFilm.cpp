#include "playground/PlaygroundFilm.h"

#include <mutex>

#include "platform/WebUrl.h"

namespace qm {

GenreSet::GenreSet(std::initializer_list<QString> names) : GenreSet(fromList(QStringList(names))) {}

GenreSet GenreSet::fromList(QStringList names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    GenreSet set;
    set.names_ = std::move(names);
    return set;
}

bool GenreSet::contains(const QString& name) const {
    return std::binary_search(names_.cbegin(), names_.cend(), name);
}

void GenreSet::insert(const QString& name) {
    const auto at = std::lower_bound(names_.begin(), names_.end(), name);
    if (at != names_.end() && *at == name) return;
    names_.insert(at, name);
}

void GenreSet::unite(const GenreSet& other) {
    if (other.names_.isEmpty()) return;
    if (names_.isEmpty()) {
        names_ = other.names_;
        return;
    }
    QStringList merged;
    merged.reserve(names_.size() + other.names_.size());
    std::set_union(names_.cbegin(), names_.cend(), other.names_.cbegin(), other.names_.cend(),
                   std::back_inserter(merged));
    names_ = std::move(merged);
}

// The link and the folded name are worked out on first use: a wall of tens of thousands of titles is
// made at once at start-up, and most of them are never searched or shown.
struct PlaygroundFilm::Data {
    explicit Data(Fields f) : fields(std::move(f)) {}
    Fields fields;
    mutable std::once_flag foldOnce;
    mutable QString folded;
    mutable std::once_flag linkOnce;
    mutable std::optional<QUrl> link;
};

PlaygroundFilm::PlaygroundFilm(Fields fields) : d_(std::make_shared<const Data>(std::move(fields))) {}

const PlaygroundFilm::Fields& PlaygroundFilm::fields() const {
    static const Fields none;
    return d_ ? d_->fields : none;
}

const std::optional<QUrl>& PlaygroundFilm::posterLink() const {
    static const std::optional<QUrl> none;
    if (!d_) return none;
    std::call_once(d_->linkOnce, [data = d_.get()] {
        if (data->fields.posterURL && isWebUrl(*data->fields.posterURL))
            data->link = QUrl(*data->fields.posterURL, QUrl::TolerantMode);
    });
    return d_->link;
}

const QString& PlaygroundFilm::foldedName() const {
    static const QString none;
    if (!d_) return none;
    std::call_once(d_->foldOnce, [data = d_.get()] { data->folded = data->fields.name.toCaseFolded(); });
    return d_->folded;
}

size_t qHash(const PlaygroundFilm& film, size_t seed) noexcept {
    return qHash(film.id(), seed);
}

namespace wallFilter {

QString rawValue(WallFilter filter) {
    switch (filter) {
    case WallFilter::All:
        return QStringLiteral("all");
    case WallFilter::Watchlist:
        return QStringLiteral("watchlist");
    case WallFilter::OnPlex:
        return QStringLiteral("onPlex");
    }
    return QStringLiteral("all");
}

std::optional<WallFilter> fromRawValue(const QString& raw) {
    for (const WallFilter filter : allCases)
        if (rawValue(filter) == raw) return filter;
    return std::nullopt;
}

} // namespace wallFilter

} // namespace qm
