/*
 * Implements the film handle, its sorted genre set and the raw names of the wall filters. A film
 * holds a shared pointer to a table and a row number; its readers pass the row on to the table, or
 * give an empty value when there is none. A film built from fields gets a table of its own, which
 * ignores the row. Equality and hashing both go by the id, so they must change together.
 */
#include "playground/PlaygroundFilm.h"

#include <mutex>

#include "platform/WebUrl.h"

namespace qm {

GenreSet::GenreSet(std::initializer_list<QString> names) : GenreSet(fromList(QStringList(names))) {}

GenreSet GenreSet::fromList(QStringList names) {
    // Sorting comes first because std::unique drops only neighbouring repeats: Drama, Crime, Drama
    // becomes Crime, Drama. The binary searches and the merge below rely on this order.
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
    // The first name not less than the new one is both where a repeat would stand and where
    // inserting keeps the order.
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
    // Both inputs are sorted without repeats, so one pass gives a result that is too; a name in
    // both comes out once.
    std::set_union(names_.cbegin(), names_.cend(), other.names_.cbegin(), other.names_.cend(),
                   std::back_inserter(merged));
    names_ = std::move(merged);
}

namespace {

// A film's own record: its fields, with the link and the folded name worked out on first use (a wall of
// tens of thousands of titles is made at once, and most of them are never searched or shown).
class OwnRecord final : public PlaygroundFilmRows {
  public:
    explicit OwnRecord(PlaygroundFilm::Fields f) : fields(std::move(f)) {}

    QStringView id(quint32, IdBuffer&) const override { return fields.id; }
    QString idText(quint32) const override { return fields.id; }
    QString name(quint32) const override { return fields.name; }
    qint64 year(quint32) const override { return fields.year; }
    std::optional<double> rating(quint32) const override { return fields.rating; }
    GenreSet genres(quint32) const override { return fields.genres; }
    std::optional<QString> posterURL(quint32) const override { return fields.posterURL; }
    std::optional<qint64> runtime(quint32) const override { return fields.runtime; }
    qint64 rank(quint32) const override { return fields.rank; }
    qint64 stamp(quint32) const override { return fields.stamp; }
    QString mediaType(quint32) const override { return fields.mediaType; }
    const std::optional<QUrl>& posterLink(quint32) const override {
        // Several threads may ask at once: one works the link out while the others wait. It is not
        // written again, so the returned reference holds as long as the record.
        std::call_once(linkOnce, [this] { link = PlaygroundFilm::linkOf(fields.posterURL); });
        return link;
    }
    const QString& foldedName(quint32) const override {
        std::call_once(foldOnce, [this] { folded = fields.name.toCaseFolded(); });
        return folded;
    }

  private:
    // Being const, the fields cannot drift from the link and folded name worked out from them.
    const PlaygroundFilm::Fields fields;
    mutable std::once_flag foldOnce;
    mutable QString folded;
    mutable std::once_flag linkOnce;
    mutable std::optional<QUrl> link;
};

} // namespace

PlaygroundFilm::PlaygroundFilm(Fields fields) : d_(new OwnRecord(std::move(fields))) {}

PlaygroundFilm::PlaygroundFilm(QExplicitlySharedDataPointer<const PlaygroundFilmRows> rows, quint32 row)
    : d_(std::move(rows)), row_(row) {}

PlaygroundFilm::Fields PlaygroundFilm::fields() const {
    if (!d_) return {};
    // The values fill Fields by position, so their order must match that of its members.
    return {id(), name(), year(), rating(), genres(), posterURL(), runtime(), rank(), stamp(), mediaType()};
}

QString PlaygroundFilm::id() const {
    return d_ ? d_->idText(row_) : QString();
}

QString PlaygroundFilm::name() const {
    return d_ ? d_->name(row_) : QString();
}
qint64 PlaygroundFilm::year() const {
    return d_ ? d_->year(row_) : 0;
}
std::optional<double> PlaygroundFilm::rating() const {
    return d_ ? d_->rating(row_) : std::nullopt;
}
GenreSet PlaygroundFilm::genres() const {
    return d_ ? d_->genres(row_) : GenreSet();
}
std::optional<QString> PlaygroundFilm::posterURL() const {
    return d_ ? d_->posterURL(row_) : std::nullopt;
}
std::optional<qint64> PlaygroundFilm::runtime() const {
    return d_ ? d_->runtime(row_) : std::nullopt;
}
qint64 PlaygroundFilm::rank() const {
    return d_ ? d_->rank(row_) : 0;
}
qint64 PlaygroundFilm::stamp() const {
    return d_ ? d_->stamp(row_) : 0;
}
QString PlaygroundFilm::mediaType() const {
    return d_ ? d_->mediaType(row_) : QString();
}

bool PlaygroundFilm::hasId(QStringView id) const {
    PlaygroundFilmRows::IdBuffer buffer;
    // The view may point into the buffer, which therefore has to live until the comparison is
    // done. A null film matches an empty id.
    return (d_ ? d_->id(row_, buffer) : QStringView()) == id;
}

QStringView PlaygroundFilm::idView(PlaygroundFilmRows::IdBuffer& buffer) const {
    return d_ ? d_->id(row_, buffer) : QStringView();
}

void PlaygroundFilm::appendFoldedName(QString& text) const {
    if (d_) d_->appendFoldedName(row_, text);
}

size_t PlaygroundFilm::idHash(size_t seed) const {
    PlaygroundFilmRows::IdBuffer buffer;
    return qHash(d_ ? d_->id(row_, buffer) : QStringView(), seed);
}

const std::optional<QUrl>& PlaygroundFilm::posterLink() const {
    // A reference needs something that outlives the call, so null films share this empty value.
    static const std::optional<QUrl> none;
    return d_ ? d_->posterLink(row_) : none;
}

const QString& PlaygroundFilm::foldedName() const {
    static const QString none;
    return d_ ? d_->foldedName(row_) : none;
}

std::optional<QUrl> PlaygroundFilm::linkOf(const std::optional<QString>& posterURL) {
    if (!posterURL || !isWebUrl(*posterURL)) return std::nullopt;
    return QUrl(*posterURL, QUrl::TolerantMode);
}

bool operator==(const PlaygroundFilm& a, const PlaygroundFilm& b) {
    // Settles copies of one handle, and two default-made films, without reading ids; past this
    // test a null film equals nothing.
    if (a.isSameRecord(b)) return true;
    if (!a.d_ || !b.d_) return false;
    // Each side needs its own buffer, or the second id could overwrite the first before they are
    // compared.
    PlaygroundFilmRows::IdBuffer bufferA, bufferB;
    return a.d_->id(a.row_, bufferA) == b.d_->id(b.row_, bufferB);
}

size_t qHash(const PlaygroundFilm& film, size_t seed) noexcept {
    return film.idHash(seed);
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
    // Going through rawValue keeps both directions in step, but a new filter is found here only
    // once it is in allCases.
    for (const WallFilter filter : allCases)
        if (rawValue(filter) == raw) return filter;
    return std::nullopt;
}

} // namespace wallFilter

} // namespace qm
