#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>

#include "AsyncEvent.h"
#include "BlockCache.h"
#include "ControlServer.h"
#include "Entries.h"
#include "Filling.h"
#include "EngineLog.h"
#include "ReadyBuffers.h"
#include "RpcServer.h"
#include "SpanCache.h"
#include "platform/Cancel.h"
#include "platform/HttpConnectionPool.h"

namespace qm::dmnfs {

class XdrReader;
class XdrWriter;

// Everything the engine is given at start: the command line, the environment and the hidden
// overrides tests use.
struct EngineOptions {
    QString configPath;
    QHostAddress nfsHost = QHostAddress::LocalHost;
    quint16 nfsPort = 0;
    quint16 controlPort = 0;
    QString mountPath;
    QString logPath;
    QString rdKey;
    // What a caller of every control call but "healthz" must send to be this engine's owner: the token
    // the application keeps in its data folder, readable by its user alone. Empty: nobody may call it.
    QString ownerToken;
    QString version;
    QString rdApiBase = QStringLiteral("https://api.real-debrid.com/rest/1.0");
    qint64 blockSize = 1 << 20;
    // A file read this recently is in use: a new release of it waits for a later reload.
    qint64 inUseWindowMs = 30'000;
    ControlLimits controlLimits;
    // A source that sends nothing for `stallMs` is given up on (the next attempt asks for a fresh
    // address); a client's read ends within `readDeadlineMs`, with an I/O error when its bytes have not
    // come; a Real-Debrid or resolve call ends within `resolveDeadlineMs`.
    qint64 stallMs = 8'000;
    qint64 readDeadlineMs = 20'000;
    // A request to a source must bring at least this many bytes a second, measured over each `stallMs`
    // once its answer has begun, and ends within twice `stallMs` and the time its bytes take at that
    // pace: a source that drips a byte a second is given up on as one that stalls is.
    qint64 leastPace = 128 << 10;
    qint64 resolveDeadlineMs = 10'000;

    // The application's data folder, the only place `local` files are served from: the folder of the
    // entries file, or the folder that holds both it and the library folder (the series engine keeps
    // its entries file in a folder of its own inside the data folder, beside the shared subtitles).
    QString dataFolder() const;
};

// The library engine: serves the entries of its entries file as a read-only NFSv3 export, reads each
// file from its stream by HTTP Range requests through a block cache, and answers the control API.
// Everything runs on the main thread; reads wait on the network without blocking it.
class Engine : public QObject {
    Q_OBJECT
  public:
    explicit Engine(EngineOptions options, QObject* parent = nullptr);
    ~Engine() override;

    // Reads the entries file and opens both listeners; false (with a log line) when either fails.
    bool start();
    // Ends the work in flight before the process ends: nothing new starts, every request is aborted and
    // every wait ends, so no coroutine is left suspended when the event loop stops. The waiters resume
    // from the event loop, which must run on until its queue is empty (dmnfs's main does).
    void stop();

    // The state of one served file; kept across reloads while its content stays the same.
    struct File {
        Entry entry;
        QByteArray key; // cache key: Entry::contentIdentity()
        qint64 size = 0;
        bool sizeVerified = false;
        QString currentUrl; // the entry's url, or the last re-resolved one
        qint64 bytesServed = 0;
        bool warmed = false;
        int needsTail = -1; // -1 unknown, 0 no, 1 yes (the container keeps its index at the end)
        qint64 lastReadMs = -1'000'000;
        qint64 pinnedUntilMs = 0; // touched, boosted or prewarmed: keep its readers' blocks, count it in use
        qint64 boostedUntilMs = 0;
        // Its readers, as far as reads tell them apart: each read that goes on from where one stopped
        // is that reader's; any other starts a new one. A media server plays, seeks and probes a file
        // at once, and each reader keeps its own read-ahead and its own protected blocks.
        struct Reader {
            qint64 start = 0;   // where its run began: the reads since each went on from the last
            qint64 next = 0;    // where it would read on
            qint64 aheadTo = 0; // how far what was fetched ahead of it reaches
            qint64 lastMs = 0;
            qint64 run() const { return next - start; }
        };
        std::vector<Reader> readers;
        bool warming = false;
        bool sizeChecking = false;
        EventPtr resolving; // set while a re-resolution runs
        qint64 lastResolveAttemptMs = 0;
        int resolveFailures = 0; // re-resolutions in a row that found no source
        // Requests to its source out now on each manager (a client's reads', the rest's), and the fetches
        // waiting for one: a file never takes every connection a manager keeps to its host.
        int requests[2] = {0, 0};
        std::deque<EventPtr> requestWaiters[2];
        // What its source said of the bytes the engine holds, so that bytes changed behind an address
        // are never mixed with them: the length it gave (-1 until it answered), and the strong
        // validators seen to name those bytes, each with the digest of the address that answered with
        // it, the latest first (servers behind one address, or mirrors, may each tag the same bytes
        // their own way; a host may tag each answer anew, or each address it moves to). A Range request
        // to an address that one of them alone names carries it as If-Range. They are kept beside the
        // blocks, for a later run.
        struct Tag {
            QByteArray address;
            QByteArray validator; // empty: the answer named its bytes by no strong validator
            bool etag = false;
            // Steady once it named the bytes again, in the answer to a request sent after it was noted.
            // Moving where the address was seen to name each answer anew (a later answer brought yet
            // another validator): there only the bytes can tell, until one of its validators is seen
            // again.
            BlockCache::Hold hold = BlockCache::Hold::Noted;
            // On the engine's count of requests sent: of an answer's, the request it answers; of one
            // noted, the last sent when it was noted, or when it turned steady.
            quint64 request = 0;
            // The scheme, host and port that answered (not kept beside the blocks).
            QString host = {};
        };
        qint64 sourceTotal = -1;
        std::vector<Tag> tags;
        // The names of bytes gone in this run, for a newer name (renameAfresh), the latest first: they vouch
        // for nothing held now, and one that comes back is proven on it as a new name is, but they tell a
        // source that went back to an earlier version from servers that take turns. `cameBack`: the name
        // the file went to last was such a name. Not kept beside the blocks.
        std::vector<Tag> dropped;
        bool cameBack = false;
        // Its servers were found, in this run, to name the same bytes each their own way: a name new to
        // them is proven on as few bytes as any of its answers is judged by. What one file's answers show
        // holds for that file alone: another file of the same host may name its bytes one way.
        bool several = false;
        // Answers of what is held now (its generation) whose bytes are being taken, and an event set as
        // bytes land or such an answer ends: a new name met while nothing is held yet is judged against
        // what they bring.
        int taking = 0;
        EventPtr landed;
        // Whether the bytes held were found to be the source's in this run (or none were held): an
        // earlier run's blocks are checked by the first read of the run, before they are served.
        bool checked = true;
        // A check in flight: a small range of bytes held, asked of the source and compared. Those who
        // wait on it share it; `same` tells whether the source still had those bytes, and `tag` what its
        // answer named them by.
        struct Check {
            EventPtr done;
            quint64 sequence = 0; // when it began, on the engine's count of answers and checks
            bool same = false;
            Tag tag;
            bool unmet = false; // asked If-Match, answered 412: the server that answered goes by another
        };
        std::shared_ptr<Check> checking;
        // Set while a validator new at an address is settled (settleName): the answers that bring it
        // meanwhile wait for the outcome.
        EventPtr settling;
        // Raised each time what was held of the file was dropped: nothing fetched before is kept or
        // served beside what is fetched after, and a read that gathered bytes across it is read again.
        // Its clients see it as the file's change time.
        quint32 generation = 0;
        // Raised each time its source turned out to have changed (other bytes): the reads under way
        // fail, and the file's time tells its clients it is another version.
        quint32 version = 0;
        // Reads that failed lately: a repeat within one of them (the kernel asks a page whose read-ahead
        // failed again at once) is answered from that failure, not by a second wait on the source.
        struct Failure {
            qint64 from = 0;
            qint64 to = 0;
            qint64 untilMs = 0;
        };
        std::vector<Failure> failures;
    };
    using FilePtr = std::shared_ptr<File>;

  private:
    // --- library (Engine.cpp)
    struct Node {
        quint64 id = 0;
        quint64 parent = 0;
        bool dir = false;
        QString name;
        QString path;
        std::map<QString, quint64> children; // directories only, by name
        // The same children in id order: listing cookies are ids, so a listing that spans a reload
        // neither skips nor repeats the entries the reload left alone.
        std::set<quint64> childIds;
        FilePtr file; // files only
    };
    void log(const QString& line);
    QCoro::Task<void> flushLogEveryMinute();
    void loadInitial();
    // How many NFS connections may be open at once, from the descriptors the process may hold.
    static int nfsConnectionLimit();
    int reload(QString* error);
    void rebuildTree();
    static quint64 idOfPath(const QString& path);
    qint64 nowMs() const;
    bool inUse(const File& f) const;
    FilePtr fileNamed(const QString& name) const;
    void statLocal(File& f) const;
    QByteArray statusJson() const;
    bool probeReady(const File& f) const;
    qint64 blockCount(const File& f) const;
    bool isProbeBlock(const File& f, qint64 index) const;
    // What the disk cache evicts last: the blocks around each reader's position and the head and tail
    // of the files in use.
    BlockCache::Protected protection();
    // Holds the disk cache to its budget (after the budget was lowered).
    void enforceBudget();
    // Keeps a fetched block, the budget holding as it is written.
    void storeBlock(const File& f, qint64 index, const QByteArray& data);

    // --- control API (Engine+Control.cpp)
    // Refuses, before its body is read, a request for no call, by the wrong method or without the
    // owner's token.
    std::optional<ControlServer::Response> screenControl(const ControlServer::Request& r);
    ControlServer::Response handleControl(const ControlServer::Request& r);
    QStringList namesFrom(const QByteArray& body, bool* ok) const;
    // Whether a caller sent the owner's token (compared in constant time).
    bool isOwnerToken(const QString& token) const;

    // --- NFS and MOUNT (Engine+Nfs.cpp)
    static std::optional<qint64> waitingCost(const QByteArray& record);
    void handleRpc(QPointer<RpcConnection> connection, QByteArray record);
    QCoro::Task<void> serveCall(QPointer<RpcConnection> connection, QByteArray record);
    // `data`: bytes that follow the answer's record as opaque data (a READ's), apart so they are not copied.
    QCoro::Task<int> nfsCall(quint32 proc, XdrReader& in, XdrWriter& out, QByteArray& data);
    int mountCall(quint32 proc, XdrReader& in, XdrWriter& out);
    const Node* nodeOf(const QByteArray& handle) const;
    void putAttributes(XdrWriter& out, quint64 id, const File* file, const Node* dir) const;
    void putAttributes(XdrWriter& out, const Node& node) const;
    void putPostOpAttributes(XdrWriter& out, const Node* node) const;
    QCoro::Task<const Node*> lookupHeld(quint64 dirId, QString name);
    static QCoro::Task<void> wakeAfter(EventPtr event, qint64 ms, CancelToken token);
    QCoro::Task<bool> nfsRead(XdrReader& in, XdrWriter& out, QByteArray& data);
    void nfsReaddir(XdrReader& in, XdrWriter& out, bool plus);

    // --- reading (Engine+Reading.cpp)
    // Who waits for a fetch, and so which goes first: a client's read, then read-ahead and warming, then
    // size checks. A client's reads have connections of their own, so they never queue behind the rest.
    enum class Urgency { Demand, Ahead, Background };
    // `Changed`: the source's bytes changed behind its address (the file starts afresh, startAfresh).
    // `Again`: the source still has the bytes held but answered with all of them (an If-Range that named
    // them otherwise): the range is to be asked again.
    enum class RangeEnd { Done, PastEnd, Failed, Changed, Again };
    // One fetch from a source (a run of blocks, or a seeking read's bytes, over up to kFetchAttempts
    // requests) and the clients' reads that wait on it now. A fetch that reads waited on and that none
    // waits on any more (each gave up at its deadline) is abandoned: its request is aborted, so a source
    // that drips holds no connection longer than its readers wait.
    struct Fetch {
        Urgency urgency = Urgency::Ahead;
        quint32 generation = 0; // of what is held of the file when it began
        int readers = 0;
        bool abandoned = false;
        // A check of the source (checkSource): on connections of its own, outside the file's share, so
        // that the fetches waiting on it never hold the connections it needs.
        bool check = false;
        // What bytes compared other than those held tell of the source (a check's, when the source
        // named the bytes anew); empty: that they are no longer those held.
        QString otherBytes;
        // A check asked of whichever server goes by this ETag (If-Match), on a connection of its own
        // (servers behind an address may each keep the connections they took).
        QByteArray ifMatch;
        bool fresh = false;
        int status = 0;            // of its last answer
        File::Tag tag;             // what its last answer named its bytes by
        bool awaitingName = false; // its answer waits for `tag`, new to the file, to be settled
        QPointer<HttpReply> reply; // the request out now
        EventPtr turn;                 // set while it waits for a connection of its file's share
    };
    using FetchPtr = std::shared_ptr<Fetch>;
    // A client's read on its way, and the fetches it waits on now.
    struct Read {
        // Of the file when it began (or began again): its bytes are all of that version, and all
        // held or fetched since the last drop of what was held.
        quint32 version = 0;
        quint32 generation = 0;
        bool done = false;
        bool gaveUp = false;
        std::optional<QByteArray> data;
        std::vector<FetchPtr> waitingOn;
    };
    using ReadPtr = std::shared_ptr<Read>;
    // Counts `read` as waiting on `fetch` for as long as it lives.
    class Waiting {
      public:
        Waiting(ReadPtr read, FetchPtr fetch);
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

      private:
        ReadPtr read_;
        FetchPtr fetch_;
    };
    // The read gave up: every fetch that no other read waits on is abandoned.
    void giveUp(Read& read);
    // Nobody is to have what the fetch brings: its request ends, and a turn it waits for goes on.
    static void abandon(Fetch& fetch);
    QCoro::Task<std::optional<QByteArray>> readRange(FilePtr f, qint64 offset, qint64 count, ReadPtr read);
    // readRange within the read deadline: once it has passed, what has come of it (a short answer), or
    // nothing, whatever the fetch still does. A repeat of a read that failed lately is answered from that
    // failure, with the bytes held of it.
    QCoro::Task<std::optional<QByteArray>> readWithin(FilePtr f, qint64 offset, qint64 count);
    QCoro::Task<void> readInto(FilePtr f, qint64 offset, qint64 count, ReadPtr read, EventPtr done);
    QCoro::Task<std::optional<QByteArray>> block(FilePtr f, qint64 index, ReadPtr read = {});
    // The bytes [from, to) of a block, as soon as they have come: a read of the start of a block on its
    // way need not wait for the whole block.
    QCoro::Task<std::optional<QByteArray>> partOf(FilePtr f, qint64 index, qint64 from, qint64 to,
                                                  ReadPtr read);
    // The reader a read is part of; `goesOn` tells whether it goes on from that reader's last read (or
    // lands in what was fetched ahead of it) rather than starting a reader of its own.
    File::Reader& readerAt(File& f, qint64 offset, qint64 end, bool* goesOn);
    // A reader that has not read for a while has gone, unless its file is held (a paused session).
    static constexpr qint64 kReaderIdleMs = 30'000;
    void forgetIdleReaders(File& f, qint64 now) const;
    // How many blocks to keep fetched ahead of a reader: none for a short run, then half of what it has
    // read in a row, so what is fetched stays within twice what is read; more for a boosted file.
    qint64 aheadWindow(const File& f, const File::Reader& reader) const;
    void fetchBlocks(const FilePtr& f, qint64 first, qint64 count, Urgency urgency);
    QCoro::Task<void> runFetch(FilePtr f, qint64 first, qint64 last, FetchPtr fetch);
    // Bytes of a file fetched apart from whole blocks (a span): what a reader that seeks or has only
    // begun asks for, kept in `spans_` once they have come. The reads waiting for a part of it take
    // their bytes as soon as those have come.
    struct SpanFetch {
        qint64 from = 0;
        qint64 to = 0;
        Filling fill; // its bytes from `from`, as they come
        bool ended = false;
        bool failed = false;
        FetchPtr fetch;
    };
    using SpanFetchPtr = std::shared_ptr<SpanFetch>;
    SpanFetchPtr startSpan(const FilePtr& f, qint64 from, qint64 to);
    QCoro::Task<void> runSpan(FilePtr f, SpanFetchPtr span);
    // The bytes [from, to) of a span on its way, once they have come (fewer when the file ended first).
    QCoro::Task<std::optional<QByteArray>> partOfSpan(SpanFetchPtr span, qint64 from, qint64 to,
                                                      ReadPtr read);
    // The span on its way that holds the byte `at`, if any.
    SpanFetchPtr spanComing(const QByteArray& key, qint64 at) const;
    // Whether the byte `at` is held (a span, a block) or on its way.
    bool heldOrComing(const File& f, qint64 at) const;
    // The first byte of [from, to) that nothing holds or brings, or `to`.
    qint64 firstMissing(const File& f, qint64 from, qint64 to) const;
    // Keeps a span that has come; the whole blocks it covers then go to the block cache as well.
    void keepSpan(const File& f, qint64 from, const QByteArray& bytes);
    // What a body's taker says after taking what has come: it wants more, it has more to take once the
    // event loop has had a turn (it takes a piece at a time), or it has all it wants.
    enum class Take { More, Later, Done };
    // One Range request for the bytes [start, end] of `url`, its body handed to `take` as it arrives.
    // It waits for one of the file's connections first, and ends when its fetch is abandoned, when the
    // source falls below the least pace or when its whole deadline passes. `expect`: bytes held just
    // before `start`, asked with the range and compared with what the answer brings before any of its
    // bytes are taken; when not given, those the file holds there if no strong validator is known for
    // the address (overlapBefore).
    QCoro::Task<RangeEnd> requestRange(FilePtr f, QString url, qint64 start, qint64 end, FetchPtr fetch,
                                       std::function<Take(HttpReply&)> take,
                                       std::optional<QByteArray> expect = std::nullopt);
    // How an answer's headers were taken: what it brings is to be taken (Accepted), or not.
    enum class Answer { Asked, Accepted, Refused, PastEnd, Complete, Changed, Again };
    struct Judged {
        Answer answer = Answer::Refused;
        int status = 0;
        qint64 total = -1;     // the source's whole length, -1 when not told
        qint64 sentEnd = -1;   // the last byte the source said it sends
        File::Tag tag;         // what the answer named its bytes by
        bool believed = false; // false: the bytes it brings first (`expect`) are to tell
    };
    // Whether an answer (asked from `from`, with `ifRange` as If-Range unless empty) is of the bytes
    // held: its length, its validator, and where neither vouches for it and none of its bytes are held,
    // a check of a small range of those held.
    QCoro::Task<Judged> judgeAnswer(FilePtr f, QPointer<HttpReply> reply, FetchPtr fetch, qint64 from,
                                    quint64 request, QByteArray ifRange, bool expects);
    // Waits until the file has a connection of the manager free for it; false when the fetch was
    // abandoned (or the engine stops) meanwhile. releaseRequest gives it back.
    QCoro::Task<bool> takeRequest(FilePtr f, int manager, FetchPtr fetch);
    // `held`: the fetch had a connection (not only a turn to wait for one).
    void releaseRequest(File& f, int manager, bool held);
    // Aborts a request that has fallen below the least pace or passed its whole deadline.
    struct Pace {
        qint64 received = 0;
        bool begun = false; // the source answered with the range: its pace counts from here
        bool ended = false;
        QString why; // set when the watch aborted the request
    };
    QCoro::Task<void> watchPace(QPointer<HttpReply> reply, std::shared_ptr<Pace> pace, qint64 bytes,
                                CancelToken stop);
    // Why an answer's length (`total`, -1 when not given) says the bytes held are no longer the
    // source's, or nothing.
    QString lengthChange(const File& f, qint64 total) const;
    // What an answer names its bytes by: its strong ETag, else its Last-Modified when that lies a second
    // or more before the answer's Date; and the address that answered.
    static File::Tag tagOf(const HttpReply& reply);
    static bool knows(const File& f, const File::Tag& tag);
    // Whether the answer's validator is new at an address that named the bytes held otherwise before,
    // and that does not name each answer anew: the source may have changed in place (the few bytes
    // compared with each answer may be ones a change left alike), or another server answered.
    static bool renames(const File& f, const File::Tag& tag);
    // The validator a request to `url` may carry as If-Range: the one strong validator known at its
    // address, or none (where the address names the bytes in more than one way, or each answer anew, its
    // answer to another would be whole, as it may be where its host was found to; and with nothing held,
    // nothing is asked for as held).
    QByteArray ifRangeFor(const File& f, const QUrl& url) const;
    // A host (scheme, host and port) is marked (held in `hosts_`) once one of its files showed, in this
    // run, other servers that name the same bytes each their own way, or a name of each answer's own. The
    // mark spares its other files the cost of an If-Range there (it would be answered whole; a new name is
    // met as well in a Range's answer), never how they are judged: each file's new names are proven on its
    // own answers, on as many bytes as on a host that never showed anything. A mark ends once the host
    // answers steadily again: `steady` answers in a row, each under the one name its file knows at its
    // address.
    struct HostNaming {
        int steady = 0;
    };
    static QString hostKey(const QUrl& url);
    // Whether the file's answers from an address name its bytes one way: one name known there, named again
    // in the answer to a later request.
    static bool steadyAt(const File& f, const QByteArray& address);
    void markHost(const QString& host);
    // The names of a file that holds nothing (and brings nothing), or whose held bytes were just dropped,
    // start afresh from `tag`: no name of bytes gone vouches for what comes.
    void renameAfresh(File& f, const File::Tag& tag, qint64 total);
    // The answer is of the bytes held (its validator vouched for them, or, `compared`, its bytes were
    // found equal to them, or none were held): its length and validator are noted; a validator noted
    // before, named again in the answer to a later request, turns steady.
    void believe(File& f, const File::Tag& tag, qint64 total, bool compared);
    // As believe, with no line in the log.
    void note(File& f, const File::Tag& tag, qint64 total);
    // A validator new at an address that named the bytes held otherwise (renames) names them only once an
    // answer carrying it gave bytes alike to those held, asked on connections of their own, a few times
    // at most. First the last bytes of the run held nearest `near` are asked plainly, as few as any answer
    // compares: whichever server answers tells how the address names bytes. Then, once an answer carried
    // the name or other servers showed, up to a MiB of that run (what any answer compares, where the
    // file's servers are known to name the bytes each their own way) is asked of whichever server goes by
    // it (If-Match; plainly once one answered 412, as servers may refuse every If-Match). Other bytes are
    // another version (startAfresh). An answer under another name proves nothing of it, but tells how the
    // address names bytes: a name it named them by before is another server's, two names never seen before
    // mean the address names each answer anew (from here on the bytes alone tell, `Ordinary`). Proven
    // alike, the name joins the file's: beside what is held, where other servers go by other names; else
    // the source now goes by it, and what is held is dropped (dropHeld), as the change may lie in bytes not
    // compared, all but what the answers that carried the name bring (they go on into what is held from
    // then on); but a name of bytes dropped that comes back, after the file's last name came back so, is
    // another server's (`dropped`). What the host's other files showed (HostNaming) changes none of this.
    // `Ordinary` too where the name turned out to be no new one there meanwhile, or nothing is held to
    // compare with; the answer is judged as any other. `Unproven`: no answer carrying the name could be had
    // to compare: the answer's own bytes tell, as of a source without validators.
    enum class Settled { Kept, Dropped, Changed, Unasked, Ordinary, Unproven };
    QCoro::Task<Settled> settleName(FilePtr f, File::Tag tag, qint64 total, qint64 near);
    // The digest an address is known by: what is compared, and all the disk cache keeps of it.
    static QByteArray addressDigest(const QUrl& url);
    // Whether any of the file's bytes are held (blocks or spans).
    bool holdsAny(const File& f) const;
    // The bytes [from, to) held or come already, as far as they go on without a gap from `from`.
    QByteArray heldPrefix(const File& f, qint64 from, qint64 to);
    // The bytes held just before `start` that a request from there asks with it, to be compared with
    // what it brings; none when a strong validator is known for the address it goes to.
    QByteArray overlapBefore(const File& f, qint64 start, const QUrl& url);
    // Asks the source for a small range of the bytes held nearest `near` and compares: same when it
    // still has them, with what that answer named them by. The file starts afresh when it does not (its
    // generation then tells). A check that began after `answeredAt` on the count of answers is shared;
    // one that began earlier may not have seen the answer's version, and is waited out.
    QCoro::Task<File::Check> checkSource(FilePtr f, qint64 near, quint64 answeredAt = 0);
    // Asks the source for up to `bytes` of the bytes held nearest `near` (the last of the run held
    // nearest) and compares them, on connections of their own. What differs starts the file afresh
    // for `otherBytes`.
    // `ifMatch`: asked of whichever server goes by that ETag; `fresh`: on a connection of its own.
    QCoro::Task<File::Check> askHeld(FilePtr f, qint64 near, qint64 bytes, QString otherBytes,
                                     QByteArray ifMatch = {}, bool fresh = false);
    // What the disk cache keeps of the source of a new file's blocks (an earlier run's), taken as what
    // the source said; and what the source says now, kept beside the blocks.
    void recallSource(File& f) const;
    void keepSource(const File& f);
    // The source changed: everything held or on its way of its older bytes goes (forgetHeld), the reads
    // under way fail, and the file takes the new length and validator.
    void startAfresh(File& f, const File::Tag& tag, qint64 total, const QString& why);
    // The source named its bytes anew and the bytes compared are alike: what is held of the file goes
    // (forgetHeld), as it may not be the source's now, but the version stays, and the reads under way
    // are read again. The validator is the file's only one from here on (renameAfresh), here and in what
    // is kept beside the blocks: the names of the bytes dropped vouch for nothing held after the drop (a
    // source that goes back to an earlier version under its earlier name is compared with it again).
    // The answers that carried the name and wait for it to be settled (none of their bytes taken yet) are
    // of the source's bytes now: they go on into what is held from here on.
    void dropHeld(File& f, const File::Tag& tag, qint64 total, const QString& why);
    // Everything held or on its way of the file goes (blocks, spans, what was read ahead), and every
    // fetch of it ends: nothing it brings is kept; but for the fetches whose answers, carrying `kept`, wait
    // for it to be settled.
    void forgetHeld(File& f, const File::Tag* kept = nullptr);
    // Whether [from, to) lies within a read that failed lately; remembering one that just did.
    bool failedLately(File& f, qint64 from, qint64 to) const;
    void rememberFailure(File& f, qint64 from, qint64 to);
    void finishBlock(const File& f, qint64 index, const FetchPtr& fetch);
    void readAhead(const FilePtr& f, File::Reader& reader);
    QCoro::Task<void> warm(FilePtr f, std::optional<double> resume);
    QCoro::Task<void> checkSize(FilePtr f, bool mayResolve);
    void learnSize(File& f, qint64 total);
    // Background work in its order: warming (warm-pending) before size checks; demand reads and
    // prewarm never queue. Paused while a playback is active.
    enum class Background { Warm, SizeCheck };
    void queueBackground(const FilePtr& f, Background work);
    // Reads waiting for the disk cache to catch up (BlockCache::diskFull) go on.
    void wakeDiskWaiters();
    void pumpBackground();
    QCoro::Task<void> backgroundWorker(Background work);

    // --- re-resolution (Engine+Resolve.cpp)
    // The address to read from: the current one, or (when it is `failedUrl`, or none is known) a fresh one
    // from rd_link, resolve_url or the alternative sources in turn. Empty when every route fails.
    QCoro::Task<QString> sourceUrl(FilePtr f, QString failedUrl);
    QCoro::Task<QString> resolveRoutes(FilePtr f);
    QCoro::Task<QString> unrestrict(QString link);
    QCoro::Task<QString> followRedirect(QString url);

    EngineOptions options_;
    bool stopping_ = false;
    CancelToken lifetime_; // cancelled by stop(): ends every sleep
    EngineLog log_;
    HttpConnectionPool network_;
    HttpConnectionPool demandNetwork_;
    HttpConnectionPool checkNetwork_; // checks of a source's bytes (checkSource)
    QHash<QString, HostNaming> hosts_;
    quint64 sequence_ = 0;               // answers judged and checks begun, counted in their order
    quint64 requestsSent_ = 0;           // to sources, for the order of a validator and its answers
    std::unique_ptr<BlockCache> cache_;
    std::unique_ptr<ReadyBuffers> blockBuffers_; // whole blocks are filled into these
    std::unique_ptr<RpcServer> rpc_;
    std::unique_ptr<ControlServer> control_;

    QString dataFolder_;
    QList<FilePtr> order_;          // every entry in file order, hidden ones too
    QHash<QString, FilePtr> files_; // by name
    std::unordered_map<quint64, Node> nodes_;
    bool nfsServing_ = false;
    bool playbackActive_ = false;
    qint32 ownerPid_ = 0;

    struct Expected {
        qint64 deadlineMs = 0;
        EventPtr changed;
    };
    QHash<QString, Expected> expected_;
    std::vector<EventPtr> reloadWaiters_; // lookups held for an expected name; woken by every reload
    // Folder times in nanoseconds, raised by every rebuild: a client keeps a folder's cached listing
    // while its time stays the same, so two reloads within one second must still tell apart.
    qint64 treeMtimeNs_ = 0;

    // The blocks on their way, each with the fetch that brings it.
    struct Pending {
        EventPtr done;
        FetchPtr fetch;
    };
    QHash<QByteArray, QHash<qint64, Pending>> inFlight_;
    // The block each fetch is filling now, with the reads waiting for a part of it.
    QHash<QByteArray, QHash<qint64, std::shared_ptr<Filling>>> filling_;
    // Spans on their way, by file, and those that have come.
    QHash<QByteArray, std::vector<SpanFetchPtr>> spansComing_;
    SpanCache spans_{32 << 20};
    // Files read, warmed, touched or boosted lately: the ones whose blocks the budget may protect.
    std::unordered_set<FilePtr> active_;
    qint64 evictedBytes_ = 0; // since the last log line about it
    EventPtr diskRoom_;       // set once the disk cache has caught up; made by the first read to wait
    // Names waiting for one kind of background work, each once, first come first served.
    struct NameQueue {
        std::deque<QString> order;
        QSet<QString> queued;
        void push(const QString& name) {
            if (!queued.contains(name)) {
                queued.insert(name);
                order.push_back(name);
            }
        }
        QString pop() {
            const QString name = order.front();
            order.pop_front();
            queued.remove(name);
            return name;
        }
    };
    NameQueue warmQueue_;
    NameQueue sizeQueue_;
    int warmWorkers_ = 0;
    int sizeWorkers_ = 0;
};

} // namespace qm::dmnfs
