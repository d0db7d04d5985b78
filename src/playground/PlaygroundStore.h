#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "core/SerialFileWriter.h"
#include "platform/Cancel.h"
#include "platform/Tasks.h"
#include "playground/FilmIndex.h"
#include "playground/PlaygroundCatalog.h"
#include "playground/PlaygroundFilm.h"
#include "playground/PlaygroundLanes.h"
#include "playground/WallSnapshot.h"

namespace qm {

class Clock;

// What a store is made with: its clock, folder and addresses. Tests point each at their own.
struct PlaygroundStoreSetup {
    Clock* clock = nullptr;           // null: Clock::shared()
    QString dataFolder;               // where the snapshot lives; empty: the program's data folder
    std::optional<QUrl> cinemetaBase; // none: resolveEndpoints::cinemetaBase()
    QString posterBase;               // the poster service of corpus titles; empty: the default
    // The title corpus file of a catalog type; null: the program's installed resources.
    std::function<std::optional<QString>(const QString& catalogType)> corpusPath;
};

// Whether the user has a title in Plex (by IMDb id).
using InPlexLookup = std::function<bool(const QString& id)>;

// Everything one browse wall knows: every title found so far for one catalog type ("movie" for the
// Movies section, "series" for TV Shows), the bookkeeping of the catalog lanes, the filter and search the
// user chose, the focused title and the memos of the assembled wall. It starts from its snapshot file,
// else the title corpus, else a sweep of the catalogs (start()); grows in the background (fillLoop), from
// the remote search (applySearch) and from a daily sweep of the catalog heads (startSweepTimer); and
// assembles the wall by filter and search (wallFilms, chapters). Titles are added, and a sweep that leaves
// more than about 12,000 drops the oldest titles of past years (boundWall).
//
// A main-thread QObject. Each property is a getter, a setter that notifies only on a change and a change
// signal; in-place edits (a counter raised, titles appended, a memo written) always notify. Its tasks end
// when it goes.
//
// Facets: PlaygroundStore.cpp (state, snapshot), +Wall (assembly, focus), +Fill (the background fill and
// the merge of catalog items), +Search, +Startup (start-up and the heads sweep).
class PlaygroundStore : public QObject {
    Q_OBJECT
  public:
    using Setup = PlaygroundStoreSetup;
    using CatalogItem = PlaygroundCatalogItem;

    // One genre lane the fill can read, and one page of it.
    struct FillSpec {
        QString catalog; // "top"
        std::optional<QString> genre;
        std::optional<QString> lane; // the genre's label
        QString key() const { return catalog + u':' + genre.value_or(QString()); }
    };
    struct FillRequest {
        FillSpec spec;
        qint64 skip = 0;
    };
    struct FillResult {
        FillRequest request;
        PlaygroundCatalogPage page;
    };

    template <typename T> struct Memo {
        QString key;
        QSet<QString> watchlist; // the sets the result was built from, compared whole
        QSet<QString> inPlex;
        T value;
        // The titles it was built from: a view that builds the wall on hearing of a change of the titles,
        // before their version is raised, does not get the wall of before.
        quint64 epoch = 0;
    };

    enum class Move { Up, Down, Left, Right };

    static constexpr qint64 kFillBatch = 8;
    static constexpr qint64 kFillBudget = 160;
    static constexpr qint64 kFillFilmCap = 12000;
    static constexpr qint64 kWallCap = kFillFilmCap; // what a sweep leaves at most, give or take kept titles
    static constexpr qint64 kPageSize = 50;
    static constexpr qint64 kShortPage = 25;
    static constexpr int kStalePages = 3;
    static constexpr qint64 kFillRankBase = 10000;
    static constexpr qint64 kSearchRankBase = 1000000;
    static constexpr std::chrono::milliseconds kSearchDebounce{250};
    static constexpr std::chrono::milliseconds kResweepEvery{3600 * 1000};
    static constexpr double kHeadsMaxAge = 86400;

    explicit PlaygroundStore(QString catalogType, Setup setup = Setup(), QObject* parent = nullptr);
    ~PlaygroundStore() override;

    // --- State ---
    const QString& catalogType() const { return catalogType_; }
    const std::vector<PlaygroundFilm>& films() const { return films_; }
    // Notifies unless the list holds the same ids in the same order.
    void setFilms(std::vector<PlaygroundFilm> films);
    bool isLoading() const { return isLoading_; }
    bool failed() const { return failed_; }
    // While the first sweep runs, the latest page that could not be read; once it failed, its cause.
    const std::optional<CatalogTrouble>& sweepTrouble() const { return sweepTrouble_; }
    const std::optional<QString>& focusedFilmID() const { return focusedFilmID_; }
    void setFocusedFilmID(const std::optional<QString>& id);
    // The first film whose id is the focused one; none without one.
    std::optional<PlaygroundFilm> focusedFilm() const;
    bool stillsOpen() const { return stillsOpen_; }
    void setStillsOpen(bool open);
    bool searchFieldOpen() const { return searchFieldOpen_; }
    void setSearchFieldOpen(bool open);
    int escapes() const { return escapes_; }
    void setEscapes(int escapes);
    bool mosaicFilling() const { return mosaicFilling_; }
    const QString& visibleDates() const { return visibleDates_; }
    void setVisibleDates(const QString& label);
    bool isScrolling() const { return isScrolling_; }
    void setIsScrolling(bool scrolling);
    WallFilter wallFilter() const { return wallFilter_; }
    void setWallFilter(WallFilter filter);
    const QSet<QString>& watchlistIds() const { return watchlistIds_; }
    void setWatchlistIds(const QSet<QString>& ids);
    // Which titles the user has in Plex; they are never dropped from the wall. None: no title.
    void setInPlexLookup(InPlexLookup lookup) { inPlexLookup_ = std::move(lookup); }
    const std::optional<QString>& searchQuery() const { return searchQuery_; }
    bool isRemoteSearching() const { return isRemoteSearching_; }
    int remoteSearchRun() const { return remoteSearchRun_; }
    const std::optional<TaskHandle>& remoteSearchTask() const { return remoteSearchTask_; }
    const std::optional<QString>& remoteSearchQuery() const { return remoteSearchQuery_; }
    const std::optional<TaskHandle>& sweepTimer() const { return sweepTimer_; }
    bool started() const { return started_; }
    const FilmIndex& filmIndex() const { return filmIndex_; }
    // Where the title with this id stands in films(), by filmIndex; none when it is not indexed.
    std::optional<qint64> filmPosition(QStringView id) const { return filmIndex_.find(id, films_); }
    const QHash<QString, qint64>& nextSkip() const { return nextSkip_; }
    const QSet<QString>& exhaustedKeys() const { return exhaustedKeys_; }
    qint64 fillGeneration() const { return fillGeneration_; }
    qint64 filmsVersion() const { return filmsVersion_; }
    void bumpFilmsVersion();
    double headsSweptAt() const { return headsSweptAt_; }
    const std::optional<Memo<std::vector<PlaygroundFilm>>>& wallMemo() const { return wallMemo_; }
    const std::optional<Memo<std::vector<PlaygroundChapter>>>& chapterMemo() const { return chapterMemo_; }

    // --- Wall assembly (+Wall) ---
    // filmsVersion | search or "-" | filter | today; the memos also keep the watchlist and in-Plex sets
    // and compare them whole.
    QString wallMemoKey() const;
    // The titles of the filter and search, released by today, by release stamp then rank; memoised (the
    // list stays as it is until the next call).
    const std::vector<PlaygroundFilm>& wallFilms(const QSet<QString>& inPlex);
    // The same as chapters (one chapter, or none for an empty wall); memoised.
    const std::vector<PlaygroundChapter>& chapters(const QSet<QString>& inPlex);
    static std::vector<PlaygroundChapter> makeChapters(const std::vector<PlaygroundFilm>& films);
    // One arrow-key step of the focus over the wall; never wraps or clamps.
    void moveFocus(Move move, const QSet<QString>& inPlex, qint64 columns);
    // The last title of the wall for an empty in-Plex set.
    std::optional<QString> newestWallFilmID();
    // "3–9 Mar 2026", "28 Feb – 3 Mar 2026", "Dec 2025 – Jan 2026", "Mar 2026", "2019 – 2021", …
    static QString visibleDatesLabel(qint64 from, qint64 to);
    // Today in the user's calendar, on the store's clock.
    qint64 todayStamp() const;

    // --- Fill (+Fill) ---
    // One background fill pass; a newer pass supersedes it. Ends after 160 requests, at 12000 titles, when
    // every lane is spent, or when the token is cancelled.
    QCoro::Task<void> fillLoop(CancelToken token = CancelToken());
    // The least-read lanes that are neither spent nor waiting out a failure, one request each.
    std::vector<FillRequest> nextFillRequests(qint64 limit) const;
    void claimFillRequests(const std::vector<FillRequest>& requests);
    // Merges a batch; raises filmsVersion (and tells the wall) only when a title came or changed. True then.
    bool mergeFillResults(const std::vector<FillResult>& results, QHash<QString, int>& stale);
    // Merges catalog items into a film list being edited (the store's, taken out), appending new titles
    // with their place in filmIndex. True when a title was added or one it met gained something.
    bool mergeCatalogItems(const std::vector<CatalogItem>& items, const std::optional<QString>& label,
                           qint64 rankBase, std::vector<PlaygroundFilm>& films);
    void endFill(qint64 generation);
    void rebuildFilmIndex();
    // Seconds until a lane's next try after failed pages; none when it may be asked now.
    std::optional<Millis> laneBackoff(const QString& key) const;

    // --- Search (+Search) ---
    // The search field's text on every change: filters at once, focuses the best local match, and asks
    // the catalog service once the text has stood still for 250 ms.
    void applySearch(const QString& text);
    QCoro::Task<void> runRemoteSearch(QString query, CancelToken token = CancelToken());

    // --- Start-up and re-sweep (+Startup) ---
    QCoro::Task<void> start();
    // After a start that failed (no snapshot, no corpus, no title from the catalog): the catalog sweep
    // once more. Does nothing in any other state.
    QCoro::Task<void> tryAgain();
    void startSweepTimer();
    QCoro::Task<void> sweepHeads(bool force, CancelToken token = CancelToken());
    // Keeps the wall at kWallCap titles: when it holds more, titles of past years go, the oldest release
    // first (of equal ones, the lowest ranked), until it holds kWallCap. Never a title that `heads` names
    // (the sweep's genre and this year's pages), one on the watchlist or in Plex, or the focused one, so
    // a wall of such titles may stay larger. True when titles went.
    bool boundWall(const QSet<QString>& heads);

    // --- Files ---
    QString snapshotPath() const;
    // The snapshot as older builds wrote it (JSON), read when there is no snapshot file.
    QString jsonSnapshotPath() const;
    // Captures the titles, the offsets and the sweep time now; encodes and writes them atomically on the
    // file's writer thread. Nothing while a snapshot file that could not be read this run is held.
    void saveSnapshot();
    // Whether the titles, offsets or sweep time differ from what the snapshot file was last given (or
    // was read with).
    bool snapshotUnsaved() const;
    void waitForSnapshotWrites(); // tests
    // The title corpus as wall titles, or nothing; from any thread. A corpus that is there but cannot be
    // read is set aside.
    static std::optional<std::vector<PlaygroundFilm>> seedFromCorpus(const QString& catalogType,
                                                                     const std::optional<QString>& path,
                                                                     const QString& posterBase, Clock& clock);
    playground::CatalogSource catalogSource() const;
    Clock& clock() const;

  Q_SIGNALS:
    void filmsChanged();
    void isLoadingChanged();
    void failedChanged();
    void sweepTroubleChanged();
    // A first sweep (at start, or tried again) has ended: failed() and sweepTrouble() say how.
    void firstSweepEnded();
    void focusedFilmIDChanged();
    void stillsOpenChanged();
    void searchFieldOpenChanged();
    void escapesChanged();
    void mosaicFillingChanged();
    void visibleDatesChanged();
    void isScrollingChanged();
    void wallFilterChanged();
    void watchlistIdsChanged();
    void searchQueryChanged();
    void isRemoteSearchingChanged();
    void remoteSearchRunChanged();
    void remoteSearchTaskChanged();
    void remoteSearchQueryChanged();
    void sweepTimerChanged();
    void startedChanged();
    void filmIndexChanged();
    void nextSkipChanged();
    void exhaustedKeysChanged();
    void fillGenerationChanged();
    void filmsVersionChanged();
    void headsSweptAtChanged();
    void wallMemoChanged();
    void chapterMemoChanged();

  private:
    void setIsLoading(bool loading);
    void setFailed(bool failed);
    void setSweepTrouble(const std::optional<CatalogTrouble>& trouble);
    void setMosaicFilling(bool filling);
    void setSearchQuery(const std::optional<QString>& query);
    void setIsRemoteSearching(bool searching);
    void setRemoteSearchTask(std::optional<TaskHandle> task);
    void setRemoteSearchQuery(const std::optional<QString>& query);
    void setHeadsSweptAt(double at);
    // Every change of films_ goes through here (the wall's sort order is kept per change). `appended`:
    // titles were only added at the end, and the titles before them are as they were.
    void filmsEdited(bool appended = false);
    void addExhausted(const QString& key);
    // Merges an offset map: the larger offset of a key wins.
    void mergeNextSkip(const QHash<QString, qint64>& skip);
    // True when the page added or changed a title.
    bool applyFillPage(const FillResult& result, std::vector<PlaygroundFilm>& films,
                       QHash<QString, int>& stale);
    // The snapshot file holds what the store holds now.
    void noteSnapshotSaved();
    // What the wall is built from, kept until films_ changes: the positions by release stamp, then rank,
    // then position (with their stamps), and the folded names back to back, for the search.
    // Made on the start's worker for the titles it read, so neither the first wall nor the first keystroke
    // waits for them; made again, or grown by the titles added, on the main thread after a change.
    struct WallColumns {
        struct Key {
            qint32 stamp; // (a stamp past the range stands at its end: it is no date)
            qint32 position;
            qint64 rank;
        };
        quint64 epoch = ~quint64(0);
        size_t count = 0; // the titles they were made for
        std::vector<Key> order;
        bool hasText = false;
        // The folded names, each followed by U+FFFF. Read in place from the table of a start's titles
        // when it holds them so (the snapshot file), which `textTable` keeps; copied at the first title
        // added after.
        QString text;
        QExplicitlySharedDataPointer<const PlaygroundFilmRows> textTable;
        std::vector<quint32> starts;   // where each position's name starts in `text`
        std::optional<QString> hitsOf; // the last text searched, and which positions it found
        std::vector<quint8> hits;
        // Adds the titles films[count…] to the order and (when made) the text.
        void grow(const std::vector<PlaygroundFilm>& films);
        void addText(const std::vector<PlaygroundFilm>& films, size_t from);
    };
    // What the start reads on a worker: the titles with their columns and index made there.
    struct Seed {
        std::vector<PlaygroundFilm> films;
        QHash<QString, qint64> nextSkip;
        double sweptAt = 0;
        bool fromJson = false;
        std::unique_ptr<WallColumns> columns;
        FilmIndex index;
        explicit Seed(std::vector<PlaygroundFilm> titles);
    };
    WallColumns& wallColumns();
    // Whether the film at each position has a name that contains the text (case ignored).
    const std::vector<quint8>& searchHits(const QString& text);
    // The lowest-ranked title whose name contains the text (case ignored), the first of equal ranks.
    std::optional<QString> bestLocalMatch(const QString& text);
    std::vector<PlaygroundFilm> buildWall(const QSet<QString>& inPlex);
    void placeFilms(std::vector<PlaygroundFilm> films);
    // The titles a start read, with what was made for them on the worker.
    void placeSeed(Seed seed);

    static QCoro::Task<void> fillBody(QPointer<PlaygroundStore> self, CancelToken token);
    static QCoro::Task<void> remoteSearchBody(QPointer<PlaygroundStore> self, QString query,
                                              CancelToken token);
    static QCoro::Task<void> startBody(QPointer<PlaygroundStore> self);
    // The sweep that builds a first wall when there is no snapshot and no corpus.
    static QCoro::Task<void> firstSweep(QPointer<PlaygroundStore> self);
    static QCoro::Task<void> sweepHeadsBody(QPointer<PlaygroundStore> self, bool force, CancelToken token);
    static QCoro::Task<void> sweepLoop(QPointer<PlaygroundStore> self, Clock* clock, CancelToken token);

    const QString catalogType_;
    Setup setup_;
    CancelToken lifetime_;
    SerialFileWriter writer_;

    std::vector<PlaygroundFilm> films_;
    bool isLoading_ = false;
    bool failed_ = false;
    std::optional<CatalogTrouble> sweepTrouble_;
    std::optional<QString> focusedFilmID_;
    bool stillsOpen_ = false;
    bool searchFieldOpen_ = false;
    int escapes_ = 0;
    bool mosaicFilling_ = false;
    QString visibleDates_;
    bool isScrolling_ = false;
    WallFilter wallFilter_ = WallFilter::All;
    QSet<QString> watchlistIds_;
    InPlexLookup inPlexLookup_;
    std::optional<QString> searchQuery_;
    bool isRemoteSearching_ = false;
    int remoteSearchRun_ = 0;
    std::optional<TaskHandle> remoteSearchTask_;
    std::optional<QString> remoteSearchQuery_;
    std::optional<TaskHandle> sweepTimer_;
    std::optional<TaskHandle> headsTask_;
    bool started_ = false;
    FilmIndex filmIndex_;
    QHash<QString, qint64> nextSkip_;
    QSet<QString> exhaustedKeys_;
    qint64 fillGeneration_ = 0;
    qint64 filmsVersion_ = 0;
    double headsSweptAt_ = 0;
    std::optional<Memo<std::vector<PlaygroundFilm>>> wallMemo_;
    std::optional<Memo<std::vector<PlaygroundChapter>>> chapterMemo_;

    // Lanes whose pages failed: how often in a row, and when they may be asked again (monotonic).
    QHash<QString, int> laneFailures_;
    QHash<QString, Millis> laneRetryAt_;

    quint64 filmsEpoch_ = 0;
    bool filmsRewritten_ = false; // a title was replaced since the columns were made
    std::unique_ptr<WallColumns> columns_;

    // What the snapshot file was last given: the films version, the offsets and the sweep time.
    std::optional<qint64> savedVersion_;
    QHash<QString, qint64> savedSkip_;
    double savedSweptAt_ = 0;
    // The snapshot file is there but could not be read at start (no descriptor, memory or access): what it
    // holds is not to be replaced by a wall built without it.
    bool snapshotHeld_ = false;
};

} // namespace qm
