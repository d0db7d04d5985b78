#include "browse/StillsModel.h"

#include <algorithm>

#include "playground/PlaygroundStore.h"

namespace qm {

StillsModel::StillsModel(PlaygroundStore& store, FilmStills* stills, QObject* parent)
    : QObject(parent), store_(&store), source_(stills ? stills : &FilmStills::shared()) {
    connect(&store, &PlaygroundStore::focusedFilmIDChanged, this, &StillsModel::load);
    connect(&store, &PlaygroundStore::stillsOpenChanged, this, &StillsModel::load);
    load();
}

StillsModel::~StillsModel() {
    task_.cancel();
}

void StillsModel::load() {
    task_.cancel();
    // Closed, the panel keeps what it shows while it fades and asks for nothing: the pointer resting on
    // posters moves the focus all the time.
    if (!store_ || !store_->stillsOpen()) return;
    const quint64 generation = ++generation_;
    settled_ = false;
    stills_.clear();
    Q_EMIT changed();
    if (!store_->focusedFilmID()) return;
    const QString id = *store_->focusedFilmID();
    const auto film = store_->focusedFilm();
    const QString type = film ? film->mediaType() : QStringLiteral("movie");
    QPointer<StillsModel> self(this);
    FilmStills* source = source_;
    task_ = TaskHandle::start([self, source, id, type, generation](CancelToken token) {
        return loadBody(self, source, id, type, generation, token);
    });
}

QCoro::Task<void> StillsModel::loadBody(QPointer<StillsModel> self, FilmStills* stills, QString id, QString type,
                                        quint64 generation, CancelToken token) {
    std::vector<FilmStill> gallery = co_await stills->stills(id, type, token);
    // A late answer for a film that is no longer focused never replaces the current one's.
    if (token.isCancelled() || !self || self->generation_ != generation) co_return;
    self->stills_ = std::move(gallery);
    self->settled_ = true;
    Q_EMIT self->changed();
}

std::optional<QSizeF> StillsModel::contentSize(QSizeF offered) {
    const double w = offered.width() - 2 * kMargin;
    const double h = offered.height() - kTitlebar - 62;
    if (w <= 1 || h <= 1) return std::nullopt;
    return QSizeF(w, h);
}

double StillsModel::targetRowHeight(double contentHeight) {
    return std::clamp((contentHeight - 2 * kGap) / 3, 130.0, 165.0);
}

} // namespace qm
