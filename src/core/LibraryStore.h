#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/LibraryTitle.h"
#include "core/SerialFileWriter.h"
#include "platform/Clock.h"

namespace qm {

// The one list of everything published to Plex, persisted as library.json, with three lookup tables
// kept in step with every change. Keeps the list free of two titles for the same film or episode. Main
// thread only; every change is handed to the file's serial writer at once.
class LibraryStore : public QObject {
    Q_OBJECT
  public:
    // A key of the lookup tables with its hash, worked out once when a title's name is read rather than at
    // every insertion into a table.
    struct TableKey {
        QString text;
        size_t hash = 0;
        explicit TableKey(QString key);
        friend bool operator==(const TableKey& a, const TableKey& b) {
            return a.hash == b.hash && a.text == b.text;
        }
        friend size_t qHash(const TableKey& key, size_t seed = 0) { return key.hash ^ seed; }
    };

    // A lookup table over titles(): a key to one title (TitleTable) or to a show's episodes in order
    // (SeriesTable). It holds places in the list, not copies of titles, so a large library is not kept
    // twice; it is read like a QHash whose values are made when read (a title by reference, a show's
    // episodes as a new list). A title, an iterator or a list it gives stays valid until the store's next
    // change.
    template <typename Place> class Table {
        using Places = QHash<TableKey, Place>;

        static const LibraryTitle& entryOf(const QList<LibraryTitle>& titles, qsizetype at) {
            return titles[at];
        }
        static QList<LibraryTitle> entryOf(const QList<LibraryTitle>& titles,
                                           const QList<qsizetype>& places) {
            QList<LibraryTitle> episodes;
            episodes.reserve(places.size());
            for (const qsizetype at : places)
                episodes.append(titles[at]);
            return episodes;
        }

      public:
        using Entry =
            decltype(entryOf(std::declval<const QList<LibraryTitle>&>(), std::declval<const Place&>()));
        using Value = std::decay_t<Entry>;

        class const_iterator {
          public:
            Entry operator*() const { return entryOf(*titles_, *at_); }
            auto operator->() const {
                if constexpr (std::is_reference_v<Entry>) {
                    return &**this;
                } else {
                    struct Made { // the value made for `->`
                        Value value;
                        const Value* operator->() const { return &value; }
                    };
                    return Made{**this};
                }
            }
            Entry value() const { return **this; }
            const QString& key() const { return at_.key().text; }
            const_iterator& operator++() {
                ++at_;
                return *this;
            }
            friend bool operator==(const const_iterator& a, const const_iterator& b) {
                return a.at_ == b.at_;
            }

          private:
            friend class Table;
            const_iterator(typename Places::const_iterator at, const QList<LibraryTitle>* titles)
                : at_(at), titles_(titles) {}
            typename Places::const_iterator at_;
            const QList<LibraryTitle>* titles_;
        };

        const_iterator constFind(const QString& key) const { return {at_.constFind(TableKey(key)), titles_}; }
        const_iterator find(const QString& key) const { return constFind(key); }
        const_iterator cbegin() const { return {at_.cbegin(), titles_}; }
        const_iterator cend() const { return {at_.cend(), titles_}; }
        const_iterator begin() const { return cbegin(); }
        const_iterator end() const { return cend(); }
        const_iterator constEnd() const { return cend(); }
        bool contains(const QString& key) const { return at_.contains(TableKey(key)); }
        qsizetype size() const { return at_.size(); }
        // A copy of the key's value; an empty one when the key has none.
        Value value(const QString& key) const { return valueAt(TableKey(key)); }
        // Every entry with a copy of its value.
        QHash<QString, Value> toHash() const {
            QHash<QString, Value> hash;
            hash.reserve(at_.size());
            for (auto it = at_.cbegin(); it != at_.cend(); ++it)
                hash.insert(it.key().text, entryOf(*titles_, *it));
            return hash;
        }
        // By value: the same keys with equal values.
        friend bool operator==(const Table& a, const Table& b) { return a.toHash() == b.toHash(); }

      private:
        friend class LibraryStore;
        Value valueAt(const TableKey& key) const {
            const auto it = at_.constFind(key);
            return it == at_.cend() ? Value() : Value(entryOf(*titles_, *it));
        }
        const QList<LibraryTitle>* titles_ = nullptr;
        Places at_;
    };
    using TitleTable = Table<qsizetype>;
    using SeriesTable = Table<QList<qsizetype>>; // a show's IMDb id to its episodes, by season then episode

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
    const SeriesTable& titlesBySeries() const { return titlesBySeries_; }
    const QString& fileURL() const { return fileURL_; }

    // Stores the title, replacing the one with its name or its key (which keeps its stored name), and
    // returns it exactly as stored: its addresses without the Real-Debrid key (LibraryTitle::withKey
    // puts it back).
    LibraryTitle upsert(LibraryTitle title);
    // Removes every title with exactly this name; saves even when none matched.
    void remove(const QString& name);
    // Removes every title whose name is one of these, with one pass over the list, one save and one
    // announcement (thousands at once: a launch that prunes titles no list holds any more).
    void remove(const QSet<QString>& names);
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
    // What the tables need of a title, read once from its name.
    struct Keys {
        std::optional<TableKey> episodeKey;
        std::optional<TableKey> imdbId; // only for titles without an episode key
        std::optional<TableKey> show;   // only for episodes
        size_t nameHash = 0;            // a cheap first test when the list is searched by name
        const std::optional<TableKey>& key() const { return episodeKey ? episodeKey : imdbId; }
    };
    // The table entries a change touches, with their values from before it: a table is announced only
    // when one of them differs afterwards.
    struct Touched {
        QHash<TableKey, std::optional<LibraryTitle>> imdb, episodes;
        QHash<TableKey, QList<LibraryTitle>> shows;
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
    // Notes the entries of these keys as they are now, before a change reaches them.
    void touch(Touched& touched, const Keys& keys) const;
    // Recomputes the touched entries from the list (the result equals a full rebuild) and announces the
    // tables whose values changed.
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
