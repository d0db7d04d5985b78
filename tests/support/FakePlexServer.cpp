/*
 * Answers HTTP requests like a small Plex server, keeping its sections, items, collections and
 * label ids in memory. Each request enters at handle, which tries scripted replies, then the token
 * check, and hands the rest to route and its section and metadata helpers. Those helpers change or
 * read the shared lists and build replies through the JSON functions. Scans fill the item list
 * from the files on disk, at once or after a delay on the clock. File reads run on worker threads
 * and share just one mutex-guarded record with the server; pointers into the lists last until the
 * next append or removal.
 */
#include "support/FakePlexServer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QtConcurrent>

namespace qm::test {

namespace {

using Reply = FakeHttpServer::Reply;
using Pairs = QList<std::pair<QString, QString>>;

QString text(const char* s) {
    return QString::fromLatin1(s);
}

// The query as sent, pair by pair, each name and value percent-decoded ("+" stays "+").
Pairs queryPairs(const FakeHttpServer::Request& request) {
    // Order and repeats are kept, because createSection reads several locations and applyLabels
    // acts on pairs in turn. The split comes before decoding, so an encoded "&" or "=" stays
    // inside its value. "a=b=c" gives the name "a" and the value "b=c"; a piece without "=" gets
    // an empty value.
    Pairs pairs;
    for (const QString& piece : request.rawQuery.split(u'&', Qt::SkipEmptyParts)) {
        const qsizetype eq = piece.indexOf(u'=');
        const QString name = eq < 0 ? piece : piece.left(eq);
        const QString value = eq < 0 ? QString() : piece.mid(eq + 1);
        pairs.append(
            {QUrl::fromPercentEncoding(name.toLatin1()), QUrl::fromPercentEncoding(value.toLatin1())});
    }
    return pairs;
}

// The first pair of that name wins. A missing name and a blank value look alike here, so callers
// that must tell them apart ask hasPair.
QString pairValue(const Pairs& pairs, const QString& name) {
    for (const auto& [n, v] : pairs)
        if (n == name) return v;
    return {};
}

bool hasPair(const Pairs& pairs, const QString& name) {
    return std::any_of(pairs.cbegin(), pairs.cend(), [&](const auto& p) { return p.first == name; });
}

Reply html(int status, const char* title) {
    const QByteArray t(title);
    return Reply::text("<html><head><title>" + t + "</title></head><body><h1>" + QByteArray::number(status) +
                           " " + t + "</h1></body></html>",
                       status)
        .header("Content-Type", "text/html");
}

// Wraps the body in the "MediaContainer" object that the JSON answers of this server share, so
// callers pass just what goes inside it.
Reply container(QJsonObject body) {
    return Reply::json(QJsonDocument(QJsonObject{{text("MediaContainer"), body}}));
}

// Plex writes writes' answers as 200 with an empty body.
Reply done() {
    return Reply::withStatus(200).header("Content-Length", "0");
}

bool isVideo(const QString& name) {
    static const QSet<QString> extensions{text("mkv"), text("mp4"), text("m4v"),  text("avi"),
                                          text("mov"), text("ts"),  text("webm"), text("wmv")};
    // Just the last suffix counts, in any letter case: "Film.MKV" passes, "film.mkv.part" does
    // not.
    return extensions.contains(QFileInfo(name).suffix().toLower());
}

// "Title (2019) {imdb-tt…}" → ("Title", 2019); a name without a year keeps its whole base name.
std::pair<QString, std::optional<qint64>> titleAndYear(const QString& base) {
    // The title match is lazy, so the first four digits in brackets are taken as the year, and
    // whatever follows them is dropped. The pattern has no end anchor, which is what lets
    // "{imdb-tt…}" trail behind.
    static const QRegularExpression pattern(text(R"(^(.*?)\s*\((\d{4})\))"));
    const auto m = pattern.match(base);
    if (!m.hasMatch()) return {base, std::nullopt};
    return {m.captured(1).trimmed(), m.captured(2).toLongLong()};
}

} // namespace

FakePlexServer::FakePlexServer(Clock* clock) : server_(clock), clock_(clock) {
    // One catch-all route: the empty method and the "/" prefix send the requests to handle, which
    // does its own matching. The handler holds this, so the object has to stay where it was built.
    server_.onPrefix(QByteArray(), text("/")).handle([this](const Request& r) { return handle(r); });
}

// The flag drops before the cancel, so a delayed scan that still resumes finds it false and leaves
// the object alone. The cancel ends sleeps that are still pending, and the wait keeps worker
// threads from outliving the server.
FakePlexServer::~FakePlexServer() {
    *alive_ = false;
    lifetime_.cancel();
    // A read through a mounted folder ends once the folder is gone, as it is by now.
    for (QFuture<void>& reader : readers_)
        reader.waitForFinished();
}

// Empty until the background read of that key has finished, whether or not it succeeded, so a test
// can poll it. The result is copied out under the lock because workers insert into the same map.
std::optional<FakePlexServer::FileRead> FakePlexServer::fileRead(const QString& ratingKey) const {
    std::lock_guard lock(reads_->mutex);
    const auto it = reads_->ended.constFind(ratingKey);
    if (it == reads_->ended.cend()) return std::nullopt;
    return *it;
}

void FakePlexServer::readFile(const QString& ratingKey, const QString& file) {
    // The worker captures the shared record and its own copies of the strings, not this. The
    // future is kept so that the destructor can wait for it.
    readers_.append(QtConcurrent::run([reads = reads_, ratingKey, file] {
        FileRead read;
        QFile f(file);
        // Unbuffered, so that QFile keeps no read-ahead buffer of its own and the reads go to the
        // file itself. If the open fails, the defaults stay and the entry is still recorded at the
        // end.
        if (f.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            read.size = f.size();
            read.head = f.read(kReadSpan);
            // For a file of 1,000,000 bytes this is 504,097. In a file of 8 KB or less the offset
            // lies at or past the end, and the middle stays empty.
            read.middleAt = read.size / 2 + 4097; // where a viewer jumps to: no block boundary
            if (f.seek(read.middleAt)) read.middle = f.read(kReadSpan);
        }
        const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
        // Without ffprobe on the path, neither streams nor probeError is filled in, so a missing
        // tool does not look like a failed probe.
        if (!ffprobe.isEmpty()) {
            QProcess probe;
            probe.start(ffprobe, {QStringLiteral("-v"), QStringLiteral("error"),
                                  QStringLiteral("-show_entries"), QStringLiteral("stream=codec_type"),
                                  QStringLiteral("-of"), QStringLiteral("csv=p=0"), file});
            // Blocks this worker for up to a minute. A probe that fails to start, runs out of time
            // or exits with an error ends in probeError, which joins its error output with the
            // process's own error text.
            if (probe.waitForFinished(60'000) && probe.exitCode() == 0)
                read.streams =
                    QString::fromUtf8(probe.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
            else
                read.probeError = QString::fromUtf8(probe.readAllStandardError()) + probe.errorString();
        }
        // Taken only now, after the slow reading and probing, so that fileRead is not held up
        // meanwhile.
        std::lock_guard lock(reads->mutex);
        reads->ended.insert(ratingKey, read);
    }));
}

QUrl FakePlexServer::baseURL() const {
    QUrl url = server_.url();
    url.setPath(QString());
    return url;
}

// ---- state

QString FakePlexServer::nextKey() {
    // Items and collections draw from this one counter, so a rating key names one or the other.
    // Sections count separately.
    return QString::number(nextKey_++);
}

QString FakePlexServer::addSection(const QString& type, const QString& title, const QStringList& locations) {
    Section s;
    s.key = QString::number(nextSection_++);
    s.type = type;
    s.title = title;
    // Any type but "show" gets the movie agent and scanner. The type is not checked here;
    // createSection does that for requests before it calls.
    const bool show = type == QLatin1String("show");
    s.agent = show ? text("tv.plex.agents.series") : text("tv.plex.agents.movie");
    s.scanner = show ? text("Plex TV Series") : text("Plex Movie");
    s.locations = locations;
    sections_.append(s);
    return s.key;
}

// The pointer leads into the list itself: adding or removing a section can make it dangle, so look
// it up again after such a change. Null when the key is unknown.
FakePlexServer::Section* FakePlexServer::section(const QString& key) {
    for (auto& s : sections_)
        if (s.key == key) return &s;
    return nullptr;
}

// As with section, the pointer holds until items_ next grows or shrinks. A scan can do both kinds
// of damage to a kept pointer, since addItem appends and may add a show as well.
FakePlexServer::Item* FakePlexServer::item(const QString& ratingKey) {
    for (auto& i : items_)
        if (i.ratingKey == ratingKey) return &i;
    return nullptr;
}

// Compares the bare file name without its folders, and the first match wins. Shows carry no file
// and are passed over.
FakePlexServer::Item* FakePlexServer::itemByFileName(const QString& name) {
    for (auto& i : items_)
        if (!i.file.isEmpty() && QFileInfo(i.file).fileName() == name) return &i;
    return nullptr;
}

QList<FakePlexServer::Item> FakePlexServer::items(const QString& sectionKey) const {
    QList<Item> out;
    for (const auto& i : items_)
        if (i.sectionKey == sectionKey) out.append(i);
    return out;
}

void FakePlexServer::analyse(const QString& ratingKey) {
    // Stands for the server's analysis by setting a fixed duration. Unknown keys and items without
    // a file, such as shows, are left as they are.
    if (Item* i = item(ratingKey); i && !i->file.isEmpty()) i->duration = analysedDuration;
}

// Gives each label text one id on first use and keeps it from then on, even when no item carries
// the label any more. Smart collections store that id, so it must not change.
QString FakePlexServer::labelId(const QString& label) {
    if (!labelIds_.contains(label)) labelIds_.insert(label, QString::number(nextLabel_++));
    return labelIds_.value(label);
}

// Returns the key of the section's show with the folder's title, adding the show when there is
// none. Appending may move the item list, so callers must not hold an item pointer across this
// call.
QString FakePlexServer::showFor(const Section& s, const QString& folderName) {
    for (const auto& i : items_)
        if (i.sectionKey == s.key && i.type == QLatin1String("show") &&
            i.title == titleAndYear(folderName).first)
            return i.ratingKey;
    Item show;
    show.ratingKey = nextKey();
    show.sectionKey = s.key;
    show.type = text("show");
    std::tie(show.title, show.year) = titleAndYear(folderName);
    show.addedAt = (clock_ ? *clock_ : Clock::shared()).now().toSecsSinceEpoch();
    items_.append(show);
    return show.ratingKey;
}

QString FakePlexServer::addItem(const QString& sectionKey, const QString& file) {
    const Section* s = section(sectionKey);
    Item i;
    // Taken before showFor runs, so the first episode of a new show has the lower key: episode 10,
    // show 11.
    i.ratingKey = nextKey();
    i.sectionKey = sectionKey;
    i.file = file;
    i.addedAt = (clock_ ? *clock_ : Clock::shared()).now().toSecsSinceEpoch();
    std::tie(i.title, i.year) = titleAndYear(QFileInfo(file).completeBaseName());
    if (s && s->type == QLatin1String("show")) {
        // This parent folder is the fallback for a file that lies under none of the locations.
        i.type = text("episode");
        // The show is the file's top folder below the section's location.
        QString folder = QFileInfo(file).dir().dirName();
        for (const QString& location : s->locations) {
            // The closing slash keeps "/tv" from matching "/tv2/x.mkv". With location "/tv", the
            // file "/tv/Show (2019)/Season 01/e1.mkv" leaves "Show (2019)/Season 01/e1.mkv", whose
            // first part, "Show (2019)", is the folder.
            const QString prefix = location.endsWith(u'/') ? location : location + u'/';
            if (file.startsWith(prefix)) folder = file.mid(prefix.size()).section(u'/', 0, 0);
        }
        i.grandparentRatingKey = showFor(*s, folder);
    } else {
        i.type = text("movie");
    }
    // When this is off, the item has no duration until analyse is called for it, and the JSON
    // leaves the field out.
    if (analyseOnScan) i.duration = analysedDuration;
    items_.append(i);
    if (readsFiles) readFile(i.ratingKey, file);
    return i.ratingKey;
}

// Brings the section's items in line with the disk. Files that are gone get their items marked as
// trash rather than removed; emptyTrash removes them later. An unknown section does nothing, which
// also covers a delayed scan whose section was deleted in the meantime.
void FakePlexServer::scan(const QString& sectionKey) {
    Section* s = section(sectionKey);
    if (!s) return;
    ++s->scans;
    // A set, so a file reached through two overlapping locations under the same path counts once.
    QSet<QString> onDisk;
    for (const QString& location : s->locations) {
        const QString root = location.endsWith(u'/') ? location.chopped(1) : location;
        QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            if (!isVideo(it.fileName()) || it.fileName().startsWith(u'.')) continue;
            // The path as the section spells it, never a resolved link.
            onDisk.insert(root + u'/' + QDir(root).relativeFilePath(it.filePath()));
        }
    }
    QSet<QString> known;
    for (auto& i : items_) {
        if (i.sectionKey != sectionKey || i.file.isEmpty()) continue;
        known.insert(i.file);
        // Set both ways: a file that has come back loses its trash mark and keeps its old rating
        // key.
        i.trashed = !onDisk.contains(i.file);
    }
    // A set has no fixed order, and rating keys are handed out in the order of adding. Sorting
    // makes the keys the same from run to run. The adding waits until the loop over items_ has
    // ended, because addItem appends to that list.
    QStringList fresh(onDisk.cbegin(), onDisk.cend());
    fresh.sort();
    for (const QString& file : fresh)
        if (!known.contains(file)) addItem(sectionKey, file);
}

// With no delay the scan is finished when this returns; otherwise it runs later on the clock, and
// the caller sees the old items until then.
void FakePlexServer::runScan(const QString& sectionKey) {
    if (scanDelay <= Millis(0)) return scan(sectionKey);
    // The lambda captures nothing and takes all it needs as parameters. Parameters are copied into
    // the coroutine's frame, while captures would live in the lambda object, which is gone once
    // runScan returns and before the sleep ends.
    auto later = [](FakePlexServer* self, std::shared_ptr<bool> alive, Clock* clock, Millis delay,
                    QString key, CancelToken lifetime) -> QCoro::Task<void> {
        try {
            co_await clock->sleep(delay, lifetime);
        } catch (const Cancelled&) {
            co_return;
        }
        // The server may have been destroyed during the sleep. The shared flag outlives it, so it
        // has to be read before self is touched.
        if (*alive) self->scan(key);
    };
    later(this, alive_, clock_ ? clock_ : &Clock::shared(), scanDelay, sectionKey, lifetime_);
}

QString FakePlexServer::addCollection(const QString& sectionKey, const QString& title,
                                      const QStringList& members) {
    Collection c;
    c.ratingKey = nextKey();
    c.sectionKey = sectionKey;
    c.title = title;
    c.members = members;
    collections_.append(c);
    return c.ratingKey;
}

// A plain collection returns its stored keys, but a smart one is worked out anew on each call from
// the movies in its section that carry its label. Labelling a movie therefore changes the members
// at once.
QStringList FakePlexServer::collectionMembers(const Collection& c) const {
    if (!c.smart) return c.members;
    QStringList out;
    for (const auto& i : items_)
        if (i.sectionKey == c.sectionKey && i.type == QLatin1String("movie") &&
            std::any_of(i.labels.cbegin(), i.labels.cend(),
                        [&](const QString& l) { return labelIds_.value(l) == c.labelId; }))
            out.append(i.ratingKey);
    return out;
}

// The pattern must match the whole path, without the query: "/library/sections" does not catch
// "/library/sections/1". An empty method matches any method. A positive times is used up request
// by request; zero or less keeps the script for good.
void FakePlexServer::script(const QByteArray& method, const QString& pathPattern, Reply reply, int times) {
    scripts_.append(Script{method, QRegularExpression(QRegularExpression::anchoredPattern(pathPattern)),
                           std::move(reply), times});
}

// ---- JSON shapes

QJsonObject FakePlexServer::sectionJson(const Section& s) const {
    QJsonArray locations;
    // Location ids are just positions counted from 1, so they are the same in each listing.
    int id = 1;
    for (const QString& path : s.locations)
        locations.append(QJsonObject{{text("id"), id++}, {text("path"), path}});
    return QJsonObject{
        {text("allowSync"), true},      {text("key"), s.key},        {text("type"), s.type},
        {text("title"), s.title},       {text("agent"), s.agent},    {text("scanner"), s.scanner},
        {text("language"), s.language}, {text("refreshing"), false}, {text("hidden"), 0},
        {text("Location"), locations}};
}

QJsonObject FakePlexServer::itemJson(const Item& i) const {
    QJsonObject o{{text("ratingKey"), i.ratingKey},
                  {text("key"), text("/library/metadata/") + i.ratingKey},
                  {text("guid"), text("local://") + i.ratingKey},
                  {text("type"), i.type},
                  {text("title"), i.title},
                  {text("librarySectionID"), i.sectionKey.toInt()},
                  {text("addedAt"), i.addedAt},
                  {text("updatedAt"), i.addedAt}};
    if (i.artwork)
        o.insert(text("thumb"), text("/library/metadata/%1/thumb/%2").arg(i.ratingKey).arg(i.addedAt));
    if (i.year) o.insert(text("year"), *i.year);
    if (i.duration) o.insert(text("duration"), *i.duration);
    if (i.viewOffset) o.insert(text("viewOffset"), *i.viewOffset);
    if (i.type == QLatin1String("show")) {
        // Replaces the plain key set above: a show's key points at its children.
        o.insert(text("key"), text("/library/metadata/%1/children").arg(i.ratingKey));
        int leaves = 0;
        for (const auto& e : items_)
            if (e.grandparentRatingKey == i.ratingKey && !e.trashed) ++leaves;
        o.insert(text("leafCount"), leaves);
    }
    if (!i.grandparentRatingKey.isEmpty()) o.insert(text("grandparentRatingKey"), i.grandparentRatingKey);
    if (!i.file.isEmpty()) {
        // Part and media ids are derived from the rating key, so nothing more has to be stored:
        // item 12 has part 5012 and media 4012. sessionJson uses the same offsets, and the two
        // must stay in step.
        QJsonObject part{{text("id"), i.ratingKey.toInt() + 5000},
                         {text("key"), text("/library/parts/%1/file.mkv").arg(i.ratingKey.toInt() + 5000)},
                         {text("file"), i.file},
                         {text("container"), QFileInfo(i.file).suffix()}};
        QJsonObject media{{text("id"), i.ratingKey.toInt() + 4000},
                          {text("container"), QFileInfo(i.file).suffix()}};
        if (i.duration) {
            part.insert(text("duration"), *i.duration);
            media.insert(text("duration"), *i.duration);
        }
        // The presence of this field is what marks a trashed file in the JSON; its value is merely
        // the time of adding.
        if (i.trashed) part.insert(text("deletedAt"), i.addedAt);
        media.insert(text("Part"), QJsonArray{part});
        o.insert(text("Media"), QJsonArray{media});
    }
    if (!i.labels.isEmpty()) {
        QJsonArray labels;
        for (const QString& l : i.labels)
            labels.append(QJsonObject{{text("tag"), l}});
        o.insert(text("Label"), labels);
    }
    return o;
}

QJsonObject FakePlexServer::collectionJson(const Collection& c) const {
    QJsonObject o{{text("ratingKey"), c.ratingKey},
                  {text("key"), text("/library/collections/%1/children").arg(c.ratingKey)},
                  {text("type"), text("collection")},
                  {text("title"), c.title},
                  {text("subtype"), text("movie")},
                  {text("librarySectionID"), c.sectionKey.toInt()},
                  {text("childCount"), int(collectionMembers(c).size())}};
    // Plex writes "smart" as the string "1" and leaves it out of plain collections.
    if (c.smart) {
        // With listsSmartMark off, a client can tell a smart collection just by its "content"
        // entry.
        if (listsSmartMark) o.insert(text("smart"), text("1"));
        o.insert(text("content"),
                 text("/library/sections/%1/all?type=1&label=%2").arg(c.sectionKey, c.labelId));
    }
    return o;
}

QJsonObject FakePlexServer::sessionJson(const Session& s) const {
    QJsonObject o{{text("sessionKey"), s.sessionKey}, {text("ratingKey"), s.ratingKey}};
    if (s.viewOffset) o.insert(text("viewOffset"), *s.viewOffset);
    // A copy rather than a pointer, so a session whose rating key matches no item still gives an
    // answer, built from a default item.
    Item found;
    for (const auto& i : items_)
        if (i.ratingKey == s.ratingKey) found = i;
    if (!found.title.isEmpty()) o.insert(text("title"), found.title);
    o.insert(text("type"), found.type);
    o.insert(text("librarySectionID"), found.sectionKey); // a string here, unlike in library lists
    if (found.duration) o.insert(text("duration"), *found.duration);
    // Ids are strings here and numbers in itemJson. Whether a transcode speed is set decides both
    // this word and the TranscodeSession block below, so the two agree.
    QJsonObject part{{text("id"), QString::number(found.ratingKey.toInt() + 5000)},
                     {text("decision"), s.transcodeSpeed ? text("transcode") : text("directplay")}};
    if (!found.file.isEmpty() && !s.withoutFile) part.insert(text("file"), found.file);
    o.insert(text("Media"),
             QJsonArray{QJsonObject{{text("id"), QString::number(found.ratingKey.toInt() + 4000)},
                                    {text("Part"), QJsonArray{part}}}});
    o.insert(text("Player"), QJsonObject{{text("state"), s.state},
                                         {text("product"), s.product},
                                         {text("title"), s.player},
                                         {text("local"), true}});
    o.insert(text("Session"),
             QJsonObject{{text("id"), s.sessionKey + text("-session")}, {text("location"), text("lan")}});
    if (s.transcodeSpeed)
        o.insert(text("TranscodeSession"), QJsonObject{{text("speed"), *s.transcodeSpeed},
                                                       {text("throttled"), s.throttled},
                                                       {text("protocol"), text("hls")},
                                                       {text("videoDecision"), text("transcode")}});
    return o;
}

// ---- requests

FakePlexServer::Reply FakePlexServer::handle(const Request& request) {
    // The latest script that matches answers, as with routes.
    for (qsizetype i = scripts_.size() - 1; i >= 0; --i) {
        // Scripts come before the token check, so a test can also replace the answer to a request
        // without a token. Going backwards lets a later script cover an earlier one until it is
        // used up.
        Script& script = scripts_[i];
        if ((!script.method.isEmpty() && script.method != request.method) ||
            !script.pattern.match(request.path).hasMatch())
            continue;
        // Copied first, because removeAt destroys the script that the reference names. With times
        // 2, the first request leaves 1, the second leaves 0 and removes the script, and the third
        // goes to an older script or the normal routes.
        Reply reply = script.reply;
        if (script.remaining > 0 && --script.remaining == 0) scripts_.removeAt(i);
        return reply;
    }
    // Answered before the token is looked at, so a client can identify the server without signing
    // in.
    if (request.path == QLatin1String("/identity") && request.method == "GET")
        return container(QJsonObject{{text("size"), 0},
                                     {text("claimed"), true},
                                     {text("machineIdentifier"), machineIdentifier},
                                     {text("version"), text("1.41.3.9314-a0bfb8370")}});
    const Pairs query = queryPairs(request);
    // The header goes before the query parameter. An empty token is refused even when the expected
    // one is empty too.
    const QString sent = request.header("X-Plex-Token").isEmpty()
                             ? pairValue(query, text("X-Plex-Token"))
                             : QString::fromUtf8(request.header("X-Plex-Token"));
    if (sent.isEmpty() || sent != token) return html(401, "Unauthorized");
    return route(request);
}

FakePlexServer::Reply FakePlexServer::route(const Request& request) {
    const QString path = request.path;
    const QByteArray& method = request.method;
    if (path == QLatin1String("/") && method == "GET") {
        QJsonObject root{{text("size"), 0},
                         {text("friendlyName"), text("atlas")},
                         {text("myPlexSigninState"), username ? text("ok") : text("none")},
                         {text("version"), text("1.41.3.9314-a0bfb8370")}};
        if (rootNamesMachine) root.insert(text("machineIdentifier"), machineIdentifier);
        if (username) root.insert(text("myPlexUsername"), *username);
        return container(root);
    }
    if (path == QLatin1String("/library/sections")) {
        if (method == "POST") return createSection(request);
        if (method != "GET") return html(405, "Method Not Allowed");
        QJsonArray dirs;
        for (const auto& s : sections_)
            dirs.append(sectionJson(s));
        QJsonObject body{{text("size"), int(dirs.size())}, {text("title1"), text("Plex Library")}};
        if (!dirs.isEmpty()) body.insert(text("Directory"), dirs);
        return container(body);
    }
    // The id is one path segment and the rest keeps its slash: "/library/sections/3/all" gives "3"
    // and "/all". The bare list path has no id and was dealt with above.
    static const QRegularExpression sectionPath(text(R"(^/library/sections/([^/]+)(/.*)?$)"));
    if (const auto m = sectionPath.match(path); m.hasMatch()) {
        Section* s = section(m.captured(1));
        if (!s) return html(404, "Not Found");
        if (m.captured(2).isEmpty() && method == "DELETE") {
            // A copy is needed: s points into sections_, and the last removal below shifts or
            // destroys that element while the key is still being compared.
            const QString key = s->key;
            items_.removeIf([&](const Item& i) { return i.sectionKey == key; });
            collections_.removeIf([&](const Collection& c) { return c.sectionKey == key; });
            sections_.removeIf([&](const Section& x) { return x.key == key; });
            return done();
        }
        return sectionRoute(request, *s, m.captured(2));
    }
    if (path == QLatin1String("/library/collections") && method == "POST") return createCollection(request);
    static const QRegularExpression collectionPath(text(R"(^/library/collections/([^/]+)(/children)?$)"));
    if (const auto m = collectionPath.match(path); m.hasMatch()) {
        const auto it = std::find_if(collections_.begin(), collections_.end(),
                                     [&](const Collection& c) { return c.ratingKey == m.captured(1); });
        if (it == collections_.end()) return html(404, "Not Found");
        if (m.captured(2).isEmpty() && method == "DELETE") {
            collections_.erase(it);
            return done();
        }
        if (!m.captured(2).isEmpty() && method == "GET") {
            QJsonArray list;
            for (const QString& rk : collectionMembers(*it))
                if (const Item* i = item(rk)) list.append(itemJson(*i));
            QJsonObject body{{text("size"), int(list.size())}};
            if (!list.isEmpty()) body.insert(text("Metadata"), list);
            return container(body);
        }
        return html(405, "Method Not Allowed");
    }
    static const QRegularExpression metadataPath(text(R"(^/library/metadata/([^/]+)(/.*)?$)"));
    if (const auto m = metadataPath.match(path); m.hasMatch())
        return metadataRoute(request, m.captured(1), m.captured(2));
    if (path == QLatin1String("/:/prefs") && method == "PUT") {
        for (const auto& [name, value] : queryPairs(request))
            if (name != QLatin1String("X-Plex-Token")) serverPrefs.insert(name, value);
        return done();
    }
    if (path == QLatin1String("/status/sessions") && method == "GET") {
        QJsonArray list;
        for (const auto& s : sessions)
            list.append(sessionJson(s));
        QJsonObject body{{text("size"), int(list.size())}};
        if (!list.isEmpty()) body.insert(text("Metadata"), list);
        return container(body);
    }
    return html(404, "Not Found");
}

// The section is passed by reference into sections_, so nothing called from here may add or remove
// sections.
FakePlexServer::Reply FakePlexServer::sectionRoute(const Request& request, Section& s, const QString& rest) {
    const Pairs query = queryPairs(request);
    const QByteArray& method = request.method;
    if (rest == QLatin1String("/refresh") && method == "GET") {
        // With a scan delay set, the 200 goes out before the scan has run, so an /all request
        // right after it still shows the old items.
        runScan(s.key);
        return done();
    }
    if (rest == QLatin1String("/prefs") && method == "PUT") {
        // A name the server does not know refuses the whole request.
        for (const auto& [name, value] : query)
            if (unknownPrefs.contains(name)) return html(400, "Bad Request");
        for (const auto& [name, value] : query)
            if (name != QLatin1String("X-Plex-Token")) s.prefs.insert(name, value);
        return done();
    }
    if (rest == QLatin1String("/emptyTrash") && method == "PUT") {
        const QString key = s.key;
        items_.removeIf([&](const Item& i) { return i.sectionKey == key && i.trashed; });
        // Shows left without episodes go with the trash.
        items_.removeIf([&](const Item& show) {
            return show.sectionKey == key && show.type == QLatin1String("show") &&
                   std::none_of(items_.cbegin(), items_.cend(),
                                [&](const Item& e) { return e.grandparentRatingKey == show.ratingKey; });
        });
        return done();
    }
    if (rest == QLatin1String("/all") && method == "PUT") {
        // One request can label several items: "id=12,13" applies the same label pairs to both.
        applyLabels(request, pairValue(query, text("id")).split(u',', Qt::SkipEmptyParts));
        return done();
    }
    if (rest == QLatin1String("/all") && method == "GET") {
        const bool show = s.type == QLatin1String("show");
        QString type = pairValue(query, text("type"));
        // Without a type, a show section lists its shows, not its episodes; "type=4" has to be
        // sent for those.
        if (type.isEmpty()) type = show ? text("2") : text("1");
        const QString wanted = type == QLatin1String("4")   ? text("episode")
                               : type == QLatin1String("2") ? text("show")
                                                            : text("movie");
        const QString label = pairValue(query, text("label"));
        QJsonArray list;
        for (const auto& i : items_) {
            if (i.sectionKey != s.key || i.type != wanted) continue;
            // The filter compares label ids, not texts. It asks hasPair, so a label sent blank
            // still filters instead of listing everything.
            if (hasPair(query, text("label")) &&
                std::none_of(i.labels.cbegin(), i.labels.cend(),
                             [&](const QString& l) { return labelIds_.value(l) == label; }))
                continue;
            list.append(itemJson(i));
        }
        // Paged as asked ("X-Plex-Container-Start" and "-Size", in the query or as headers), never more
        // than pageLimit at once; a paged reply says the whole count.
        const auto asked = [&](const char* name) -> std::optional<qsizetype> {
            const QString key = text(name);
            // The query goes before the header. Text that is no number reads as 0.
            if (hasPair(query, key)) return pairValue(query, key).toLongLong();
            const QByteArray header = request.header(key.toLatin1());
            if (!header.isEmpty()) return header.toLongLong();
            return std::nullopt;
        };
        const qsizetype total = list.size();
        const auto start = asked("X-Plex-Container-Start");
        auto size = asked("X-Plex-Container-Size");
        // A pageLimit of 0 or less means no limit. With 25 items, a limit of 10, start 20 and no
        // size, size becomes 10, from is 20 and count is the 5 that are left. A start of 40 is
        // pulled back to 25 and gives an empty page that still reports the total of 25.
        if (pageLimit > 0 && (!size || *size > pageLimit)) size = pageLimit;
        const bool paged = start || size;
        const qsizetype from = std::clamp<qsizetype>(start.value_or(0), 0, total);
        const qsizetype count = std::min<qsizetype>(size.value_or(total), total - from);
        QJsonArray page;
        for (qsizetype i = from; i < from + count; ++i)
            page.append(list.at(i));
        QJsonObject body{{text("size"), int(page.size())},
                         {text("librarySectionID"), s.key.toInt()},
                         {text("librarySectionTitle"), s.title},
                         {text("identifier"), text("com.plexapp.plugins.library")}};
        if (paged) {
            body.insert(text("offset"), int(from));
            body.insert(text("totalSize"), int(total));
        }
        if (!page.isEmpty()) body.insert(text("Metadata"), page);
        Reply reply = container(body);
        if (paged)
            reply.header("X-Plex-Container-Start", QByteArray::number(from))
                .header("X-Plex-Container-Total-Size", QByteArray::number(total));
        return reply;
    }
    if (rest == QLatin1String("/label") && method == "GET") {
        // Lists just the labels that items in this section carry now, once each, in the order
        // first met. The id in fastKey is the one that the label filter of /all expects.
        QStringList used;
        for (const auto& i : items_)
            if (i.sectionKey == s.key)
                for (const QString& l : i.labels)
                    if (!used.contains(l)) used.append(l);
        QJsonArray dirs;
        for (const QString& l : used) {
            const QString id = labelId(l);
            dirs.append(
                QJsonObject{{text("fastKey"), text("/library/sections/%1/all?label=%2").arg(s.key, id)},
                            {text("key"), id},
                            {text("title"), l}});
        }
        QJsonObject body{{text("size"), int(dirs.size())}, {text("viewGroup"), text("secondary")}};
        if (!dirs.isEmpty()) body.insert(text("Directory"), dirs);
        return container(body);
    }
    if (rest == QLatin1String("/collections") && method == "GET") {
        QJsonArray list;
        for (const auto& c : collections_)
            if (c.sectionKey == s.key) list.append(collectionJson(c));
        QJsonObject body{{text("size"), int(list.size())}, {text("librarySectionID"), s.key.toInt()}};
        if (!list.isEmpty()) body.insert(text("Metadata"), list);
        return container(body);
    }
    return html(404, "Not Found");
}

FakePlexServer::Reply FakePlexServer::metadataRoute(const Request& request, const QString& ratingKey,
                                                    const QString& rest) {
    Item* found = item(ratingKey);
    if (!found) return html(404, "Not Found");
    const QByteArray& method = request.method;
    if (rest.isEmpty() && method == "GET") {
        return container(QJsonObject{{text("size"), 1}, {text("Metadata"), QJsonArray{itemJson(*found)}}});
    }
    if (rest.isEmpty() && method == "PUT") {
        // The same label pairs as in the bulk edit on a section, for this one item.
        applyLabels(request, {ratingKey});
        return done();
    }
    if (rest.isEmpty() && method == "DELETE") {
        // Deleting a show takes its episodes with it. The key is the caller's own string and not
        // the found item's, so it stays valid while the list is being changed; found must not be
        // used after this.
        items_.removeIf(
            [&](const Item& i) { return i.ratingKey == ratingKey || i.grandparentRatingKey == ratingKey; });
        return done();
    }
    if (rest == QLatin1String("/refresh") && method == "PUT") {
        ++found->refreshes;
        return done();
    }
    if (rest == QLatin1String("/analyze") && method == "PUT") {
        analyse(ratingKey);
        return done();
    }
    return html(404, "Not Found");
}

// Adds "label[0].tag.tag=A" (or label[n]…) and takes away "label[].tag.tag-=A,B", the comma-separated
// list of the server's API; "label[0].tag.tag-" takes nothing away.
void FakePlexServer::applyLabels(const Request& request, const QStringList& ratingKeys) {
    static const QRegularExpression add(text(R"(^label\[\d+\]\.tag\.tag$)"));
    static const QRegularExpression remove(text(R"(^label\[\]\.tag\.tag-$)"));
    // Names arrive decoded, so "label%5B0%5D" matches as well. Pairs act in the order sent: a
    // label removed and then added in one request ends up on the item.
    for (const auto& [name, value] : queryPairs(request)) {
        for (const QString& rk : ratingKeys) {
            Item* i = item(rk);
            if (!i) continue;
            // An added value is one label even with commas in it, while a removal is split:
            // "label[0].tag.tag=A,B" adds the single label "A,B", and "label[].tag.tag-=A,B"
            // removes "A" and "B".
            if (add.match(name).hasMatch() && !i->labels.contains(value)) {
                i->labels.append(value);
                // Called for its side effect: it registers an id now, since collectionMembers and
                // the /all filter merely look ids up and would find nothing.
                labelId(value);
            } else if (remove.match(name).hasMatch()) {
                for (const QString& l : value.split(u','))
                    i->labels.removeAll(l);
            }
        }
    }
}

// Type may be the number or the word. Name, type and at least one location are checked before
// anything is added, so a 400 leaves no half-made section behind.
FakePlexServer::Reply FakePlexServer::createSection(const Request& request) {
    const Pairs query = queryPairs(request);
    QString type = pairValue(query, text("type"));
    if (type == QLatin1String("1")) type = text("movie");
    if (type == QLatin1String("2")) type = text("show");
    QStringList locations;
    for (const auto& [name, value] : query)
        if (name == QLatin1String("location") || name == QLatin1String("locations")) locations.append(value);
    const QString name = pairValue(query, text("name"));
    if (name.isEmpty() || locations.isEmpty() ||
        (type != QLatin1String("movie") && type != QLatin1String("show")))
        return html(400, "Bad Request");
    const QString key = addSection(type, name, locations);
    // addSection stores its own copy, so the stored section is looked up for the changes below.
    // Agent, scanner and language replace the defaults when they are sent, even if blank.
    Section* s = section(key);
    if (hasPair(query, text("agent"))) s->agent = pairValue(query, text("agent"));
    if (hasPair(query, text("scanner"))) s->scanner = pairValue(query, text("scanner"));
    if (hasPair(query, text("language"))) s->language = pairValue(query, text("language"));
    return container(QJsonObject{{text("size"), 1}, {text("Directory"), QJsonArray{sectionJson(*s)}}});
}

FakePlexServer::Reply FakePlexServer::createCollection(const Request& request) {
    const Pairs query = queryPairs(request);
    const QString sectionKey = pairValue(query, text("sectionId"));
    const QString title = pairValue(query, text("title"));
    const QUrl uri(pairValue(query, text("uri")));
    if (!section(sectionKey) || title.isEmpty() || uri.scheme() != QLatin1String("server") ||
        uri.host() != machineIdentifier)
        return html(400, "Bad Request");
    Collection c;
    c.ratingKey = nextKey();
    c.sectionKey = sectionKey;
    c.title = title;
    c.smart = pairValue(query, text("smart")) == QLatin1String("1");
    if (c.smart) {
        // The label id sits in the query of the uri itself, not in that of the request. Without it
        // a smart collection would have no rule, so it is refused before being stored.
        c.labelId = QUrlQuery(uri).queryItemValue(text("label"));
        if (c.labelId.isEmpty()) return html(400, "Bad Request");
    } else {
        // The last path segment holds the members: a uri ending in "/12,13" gives "12" and "13".
        // The keys are not checked against the items.
        c.members = uri.path().section(u'/', -1).split(u',', Qt::SkipEmptyParts);
    }
    collections_.append(c);
    return container(QJsonObject{{text("size"), 1}, {text("Metadata"), QJsonArray{collectionJson(c)}}});
}

} // namespace qm::test
