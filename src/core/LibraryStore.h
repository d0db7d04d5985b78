#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

#include "core/LibraryTitle.h"
#include "core/SerialFileWriter.h"
#include "platform/Clock.h"

namespace qm {

// The one list of everything published to Plex, persisted as library.json, with three lookup tables
// rebuilt after every change. Keeps the list free of two titles for the same film or episode. Main
// thread only; every change is handed to the file's serial writer at once.
class LibraryStore : public QObject {
    Q_OBJECT
  public:
    using TitleTable = QHash<QString, LibraryTitle>;
    using SeriesTable = QHash<QString, QList<LibraryTitle>>;

    // Loads the file before returning: a missing file gives an empty store; an undecodable one, or one
    // that is there but cannot be opened (a folder in its place, no read permission), is set aside as
    // "<name>.unreadable-<time>" and the store starts empty. Load-time repairs (duplicates, missing
    // dates, companions that may not stay) are written back.
    explicit LibraryStore(QString fileURL, Clock& clock = Clock::shared(), QObject* parent = nullptr);
    ~LibraryStore() override;

    // The same load on a worker thread (reading, decoding, repairs and the lookup tables), so a large
    // library never holds up the main thread; the store is made on the calling thread once it is read.
    static QCoro::Task<std::unique_ptr<LibraryStore>> open(QString fileURL, Clock& clock = Clock::shared());

    const QList<LibraryTitle>& titles() const { return titles_; }
    // IMDb id to title, for titles whose name yields no episode key.
    const TitleTable& titlesByImdb() const { return titlesByImdb_; }
    const TitleTable& titlesByEpisodeKey() const { return titlesByEpisodeKey_; }
    // A show's IMDb id to its episodes, by season then episode.
    const SeriesTable& titlesBySeries() const { return titlesBySeries_; }
    const QString& fileURL() const { return fileURL_; }

    // Stores the title, replacing the one with its name or its key (which keeps its stored name), and
    // returns it exactly as stored: its addresses without the Real-Debrid key (LibraryTitle::withKey
    // puts it back).
    LibraryTitle upsert(LibraryTitle title);
    // Removes every title with exactly this name; saves even when none matched.
    void remove(const QString& name);
    // Sizes the library engine verified, by file name (a title's or its companion's); sizes of 0 or
    // less are ignored. True when any title changed.
    bool applyVerifiedSizes(const QHash<QString, qint64>& sizes);

    // The key two copies of one film or episode share: the episode key, else the IMDb id of the name.
    static std::optional<QString> keyOf(const LibraryTitle& title);

    // Blocks until every save handed to the writer so far is on disk (tests, benchmarks).
    void waitForPendingWrites();
    // Whole-file writes the writer has started so far; a change made while a write is still queued joins
    // that write (tests).
    int writesCompleted() const;

  Q_SIGNALS:
    void titlesChanged();
    void titlesByImdbChanged();
    void titlesByEpisodeKeyChanged();
    void titlesBySeriesChanged();

  private:
    struct PendingSave;
    // What the tables need of a title, read once from its name (regular expressions are the costly
    // part of a table rebuild).
    struct Keys {
        std::optional<QString> episodeKey;
        std::optional<QString> imdbId; // only for titles without an episode key
        std::optional<QString> show;   // only for episodes
        // Hashes of the name, the key and the show: a cheap first test when the list is searched.
        size_t nameHash = 0, keyHash = 0, showHash = 0;
        const std::optional<QString>& key() const { return episodeKey ? episodeKey : imdbId; }
    };
    // The table entries one change can touch.
    struct Touched {
        QSet<QString> episodeKeys, imdbIds, shows;
        void add(const Keys& keys);
    };

    struct Tables {
        TitleTable byImdb, byEpisode;
        SeriesTable bySeries;
    };
    // What the load makes of the file, on any thread.
    struct Loaded {
        QList<LibraryTitle> titles;
        QList<Keys> keys;
        Tables tables;
        bool repaired = false; // load-time repairs to write back
    };

    LibraryStore(QString fileURL, Clock& clock, Loaded loaded, QObject* parent);
    static Keys keysFor(const LibraryTitle& title);
    static Loaded load(const QString& fileURL, Clock& clock);
    static Tables buildTables(const QList<LibraryTitle>& titles, const QList<Keys>& keys);
    // Recomputes just the touched entries from the list; the result equals a full rebuild.
    void refreshIndexes(const Touched& touched);
    void save();
    template <typename Edit> bool changeAndSave(Edit&& edit);
    void queueWrite();

    QString fileURL_;
    Clock& clock_;
    QList<LibraryTitle> titles_;
    QList<Keys> keys_; // parallel to titles_
    TitleTable titlesByImdb_;
    TitleTable titlesByEpisodeKey_;
    SeriesTable titlesBySeries_;
    std::shared_ptr<PendingSave> pending_;
    SerialFileWriter writer_; // last: destroyed first, so pending saves finish while the rest exists
};

} // namespace qm
