#pragma once

#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>

#include "support/FakeHttpServer.h"

namespace qm::test {

// A Plex Media Server on 127.0.0.1 that keeps state and answers in the server's JSON shapes (Accept
// application/json), so tests of sync, publishing, playback and watch-now can run against it.
//
// State: library sections with their folders (locations), the items of each section, labels on items,
// smart and plain collections, a trash, section and server preferences, play sessions.
//
// Items appear the way Plex finds them: a section refresh (GET /library/sections/<key>/refresh, or
// scan()) lists the section's folders on disk, recursively, and adds one item per video file it does
// not know yet: a film in a "movie" section; in a "show" section an episode under a show named after
// the file's top folder. Files that are gone are marked trashed (still listed, as Plex lists missing
// files) until the section's trash is emptied; a file that comes back is untrashed. Point a section at
// any folder, the mounted library included. New items are unmeasured (no duration) until analysed
// (PUT /library/metadata/<rk>/analyze, analyse(), or analyseOnScan). With readsFiles set, each file a
// scan adds is also read as Plex's scanner reads it: its head, a range from its middle, and ffprobe.
//
// Every request but GET /identity needs the token (header or query "X-Plex-Token"); a missing or wrong
// one gets 401 with the server's HTML body. script() answers the next matching requests with a given
// reply (4xx/5xx, a delay on the server's clock, a stall, a malformed body) before any of that. Every
// request is recorded on server().
//
// Routes: GET / and /identity; GET, POST /library/sections; DELETE /library/sections/<key>; under a
// section: GET refresh, all (type 1/2/4, label filter, paged by X-Plex-Container-Start/-Size), label,
// collections; PUT all (labels by id list), prefs, emptyTrash; POST /library/collections (smart=1 with a
// label uri, or a plain one over /library/metadata/<rk,…>); DELETE /library/collections/<rk>; GET
// /library/collections/<rk>/children; GET, PUT (labels), DELETE /library/metadata/<rk>; PUT …/refresh, PUT
// …/analyze; PUT /:/prefs; GET /status/sessions.
class FakePlexServer {
  public:
    struct Section {
        QString key;
        QString type; // "movie" or "show"
        QString title;
        QString agent;
        QString scanner;
        QString language = QStringLiteral("en-US");
        QStringList locations;
        QMap<QString, QString> prefs;
        int scans = 0;
    };
    struct Item {
        QString ratingKey;
        QString sectionKey;
        QString type; // "movie", "show" or "episode"
        QString title;
        std::optional<qint64> year;
        QString file;                 // full path; empty for a show
        QString grandparentRatingKey; // an episode's show
        qint64 addedAt = 0;
        std::optional<qint64> duration; // ms, once analysed
        std::optional<qint64> viewOffset;
        QStringList labels;
        bool artwork = true; // a "thumb" in its listing
        bool trashed = false;
        int refreshes = 0;
    };
    struct Collection {
        QString ratingKey;
        QString sectionKey;
        QString title;
        bool smart = false;
        QString labelId;     // a smart collection's filter
        QStringList members; // a plain collection's items
    };
    // One playback; the entry is built from the item (file, title, duration) in the server's shape.
    struct Session {
        QString sessionKey;
        QString ratingKey;
        QString state = QStringLiteral("playing");
        std::optional<qint64> viewOffset = 0; // none: the server gives no position
        QString product = QStringLiteral("Plex Web");
        QString player = QStringLiteral("Chrome");
        std::optional<double> transcodeSpeed; // a TranscodeSession while set
        bool throttled = false;
        bool withoutFile = false; // the part names no file, as many servers write their session list
    };

    explicit FakePlexServer(Clock* clock = nullptr);
    ~FakePlexServer();
    FakePlexServer(const FakePlexServer&) = delete;
    FakePlexServer& operator=(const FakePlexServer&) = delete;

    FakeHttpServer& server() { return server_; }
    // http://127.0.0.1:<port>
    QUrl baseURL() const;

    QString token = QStringLiteral("PMSTESTTOKEN");
    QString machineIdentifier = QStringLiteral("3f9c2a7d41e8b06c5d9e1f2a7b4c8d0e6a5f3b21");
    std::optional<QString> username = QStringLiteral("ada.lowell@example.net");
    // Servers need not name themselves at the root (GET /identity always does), nor mark smart
    // collections in their list.
    bool rootNamesMachine = true;
    bool listsSmartMark = true;
    // Media length given to an item when it is analysed.
    qint64 analysedDuration = 6543000;
    bool analyseOnScan = false;
    // A refresh that takes this long on the server's clock before its items appear (0: at once).
    Millis scanDelay{0};

    // What was read of a file a scan added: its first bytes, bytes from its middle (a reader that seeks
    // there), and the kinds of the streams ffprobe found in it. A read that failed leaves its bytes short.
    struct FileRead {
        qint64 size = -1;
        QByteArray head;
        qint64 middleAt = 0;
        QByteArray middle;
        QStringList streams; // "video", "audio", as ffprobe names them; empty without ffprobe
        QString probeError;  // what ffprobe said when it failed
    };
    static constexpr qint64 kReadSpan = 64 * 1024;
    // Every file a scan adds is read on a worker thread (a read through a mounted folder may wait on a
    // server that this thread answers).
    bool readsFiles = false;
    // The read of an item's file, once it has ended.
    std::optional<FileRead> fileRead(const QString& ratingKey) const;
    QMap<QString, QString> serverPrefs;
    // Section preferences this server does not know: a request naming one is refused whole (400).
    QStringList unknownPrefs;
    // The most items a section's list gives at once (0: all); a reply cut there still says the whole
    // count ("totalSize"), as a server that pages does.
    int pageLimit = 0;
    QList<Session> sessions;

    // ---- state

    // A section of type "movie" or "show" on the given folders; its key.
    QString addSection(const QString& type, const QString& title, const QStringList& locations);
    Section* section(const QString& key);
    const QList<Section>& sections() const { return sections_; }
    // Lists the section's folders now, as a refresh does.
    void scan(const QString& sectionKey);
    // An item for a file as if a scan had found it (the file need not exist); its ratingKey.
    QString addItem(const QString& sectionKey, const QString& file);
    Item* item(const QString& ratingKey);
    Item* itemByFileName(const QString& name);
    QList<Item> items(const QString& sectionKey) const;
    const QList<Item>& allItems() const { return items_; }
    void analyse(const QString& ratingKey);
    // The id the server gives a label text (made on first use).
    QString labelId(const QString& label);
    // A plain collection of the given items; its ratingKey.
    QString addCollection(const QString& sectionKey, const QString& title, const QStringList& members);
    const QList<Collection>& collections() const { return collections_; }

    // ---- scripted replies

    // The next `times` requests whose method matches (empty: any) and whose decoded path matches
    // `pathPattern` (anchored) get `reply` instead of the server's answer; times < 0: every one. The latest
    // script that matches answers first.
    void script(const QByteArray& method, const QString& pathPattern, FakeHttpServer::Reply reply,
                int times = 1);
    void clearScripts() { scripts_.clear(); }

  private:
    struct Script {
        QByteArray method;
        QRegularExpression pattern;
        FakeHttpServer::Reply reply;
        int remaining;
    };
    using Reply = FakeHttpServer::Reply;
    using Request = FakeHttpServer::Request;

    Reply handle(const Request& request);
    Reply route(const Request& request);
    Reply sectionRoute(const Request& request, Section& section, const QString& rest);
    Reply metadataRoute(const Request& request, const QString& ratingKey, const QString& rest);
    Reply createSection(const Request& request);
    Reply createCollection(const Request& request);
    void runScan(const QString& sectionKey);
    QString nextKey();
    QString showFor(const Section& section, const QString& folderName);
    QJsonObject itemJson(const Item& item) const;
    QJsonObject sectionJson(const Section& section) const;
    QJsonObject collectionJson(const Collection& collection) const;
    QJsonObject sessionJson(const Session& session) const;
    QStringList collectionMembers(const Collection& collection) const;
    void applyLabels(const Request& request, const QStringList& ratingKeys);
    void readFile(const QString& ratingKey, const QString& file);

    FakeHttpServer server_;
    Clock* clock_;
    QList<Section> sections_;
    QList<Item> items_;
    QList<Collection> collections_;
    QMap<QString, QString> labelIds_;
    QList<Script> scripts_;
    int nextKey_ = 4500;
    int nextSection_ = 1;
    int nextLabel_ = 4011;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    struct Reads {
        std::mutex mutex;
        QHash<QString, FileRead> ended;
    };
    std::shared_ptr<Reads> reads_ = std::make_shared<Reads>();
    QList<QFuture<void>> readers_;
    CancelToken lifetime_; // ends the scans still waiting when the server goes
};

} // namespace qm::test
