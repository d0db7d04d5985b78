/*
 * Keeps a list of timestamped entries in memory, oldest first, and mirrors it to a JSON file when
 * a path is given. Construction reads the file and then prunes it; after that each new entry is
 * appended, announced, pruned against the same instant and written out with the whole list. Play
 * sessions take a separate path: they replace the previous list and never reach the file. Two free
 * helpers build a poster address and clock text.
 */
#include "core/ActivityLog.h"

#include "core/DataFolder.h"
#include "core/StoreFileLoad.h"
#include "platform/Files.h"
#include "platform/StoreHealth.h"
#include "platform/Json.h"
#include "platform/StoreDate.h"

#include <QPointer>
#include <QJsonArray>
#include <QJsonDocument>

namespace qm {

namespace {
const QString kPosterService = QStringLiteral("https://images.metahub.space");
}

// These texts are the stored form of a kind, so changing one makes entries already on disk fail in
// fromJson.
QString ActivityLog::kindText(Event::Kind kind) {
    switch (kind) {
    case Event::Kind::Started:
        return QStringLiteral("started");
    case Event::Kind::Stopped:
        return QStringLiteral("stopped");
    case Event::Kind::Finished:
        return QStringLiteral("finished");
    case Event::Kind::Added:
        return QStringLiteral("added");
    case Event::Kind::Quality:
        return QStringLiteral("quality");
    case Event::Kind::Warning:
        return QStringLiteral("warning");
    }
    return {};
}

// Inverts kindText by trying each listed kind, matching case exactly. A new kind must join this
// list as well as the switch, or its entries could be written but not read back.
std::optional<ActivityLog::Event::Kind> ActivityLog::kindFromText(const QString& text) {
    for (auto kind : {Event::Kind::Started, Event::Kind::Stopped, Event::Kind::Finished, Event::Kind::Added,
                      Event::Kind::Quality, Event::Kind::Warning})
        if (kindText(kind) == text) return kind;
    return std::nullopt;
}

QJsonObject ActivityLog::Event::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("id"), id.toString(QUuid::WithoutBraces).toUpper());
    o.insert(QStringLiteral("at"), toStoreDate(at));
    o.insert(QStringLiteral("kind"), kindText(kind));
    o.insert(QStringLiteral("title"), title);
    // An absent optional leaves its key out, which fromJson reads back through optionalString.
    if (detail) o.insert(QStringLiteral("detail"), *detail);
    if (imdb) o.insert(QStringLiteral("imdb"), *imdb);
    return o;
}

ActivityLog::Event ActivityLog::Event::fromJson(const QJsonObject& o) {
    Event e;
    const QString idText = json::requireString(o, QStringLiteral("id"));
    e.id = QUuid::fromString(idText);
    // QUuid::fromString reports malformed text as a null UUID instead of failing, hence this
    // check.
    if (e.id.isNull()) throw json::JsonError(QStringLiteral("not a UUID"), QStringLiteral("id"));
    const auto at = fromStoreDate(json::requireDouble(o, QStringLiteral("at")));
    if (!at) throw json::JsonError(QStringLiteral("not a date"), QStringLiteral("at"));
    e.at = *at;
    const QString kind = json::requireString(o, QStringLiteral("kind"));
    const auto parsed = kindFromText(kind);
    if (!parsed)
        throw json::JsonError(QStringLiteral("unknown kind \"%1\"").arg(kind), QStringLiteral("kind"));
    e.kind = *parsed;
    e.title = json::requireString(o, QStringLiteral("title"));
    e.detail = json::optionalString(o, QStringLiteral("detail"));
    e.imdb = json::optionalString(o, QStringLiteral("imdb"));
    return e;
}

ActivityLog::ActivityLog(std::optional<QString> file, Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock), file_(std::move(file)) {
    load();
    prune(clock_.now());
}

ActivityLog& ActivityLog::shared() {
    // Made on first use on the main thread and kept for the life of the process.
    static ActivityLog* const instance = new ActivityLog(supportFileURL(QStringLiteral("activity.json")));
    return *instance;
}

void ActivityLog::load() {
    if (!file_) return;
    // A folder or an unopenable file in its place is set aside: no save could replace it.
    const StoreFileLoad loaded = loadStoreFile(*file_, clock_);
    if (!loaded.bytes) return;
    try {
        events_ = json::decodeObjects(json::parseArray(*loaded.bytes), &Event::fromJson);
    } catch (const json::JsonError&) {
        // An undecodable history starts empty; the next record overwrites it.
        events_.clear();
    }
}

void ActivityLog::setNowPlaying(const QList<Playing>& sessions) {
    // Compares whole sessions in order, so a moved play offset alone counts as a change.
    if (nowPlaying_ == sessions) return;
    nowPlaying_ = sessions;
    Q_EMIT nowPlayingChanged();
}

void ActivityLog::record(Event::Kind kind, const QString& title, const std::optional<QString>& detail,
                         const std::optional<QString>& imdb) {
    // One clock reading serves both stamp and prune, so the new entry has age zero and cannot
    // expire at once.
    const QDateTime now = clock_.now();
    events_.append(Event{QUuid::createUuid(), now, kind, title, detail, imdb});
    Q_EMIT eventsChanged();
    prune(now);
    save();
}

void ActivityLog::save() {
    if (!file_) return;
    QJsonArray array;
    for (const auto& event : events_)
        array.append(event.toJson());
    try {
        writeFileAtomically(*file_, json::documentText(QJsonDocument(array)));
    } catch (const FileError& e) {
        // The entry stays in memory; the history is written whole again on the back-off and by the next
        // record.
        StoreHealth::shared().reportFailure(*file_, QString::fromUtf8(e.what()),
                                            [self = QPointer<ActivityLog>(this)] {
                                                // The retry may run after this log is destroyed; the
                                                // QPointer is then null and nothing happens.
                                                if (self) self->save();
                                            });
        // Without this return the failure would at once be followed by reportSaved.
        return;
    }
    StoreHealth::shared().reportSaved(*file_);
}

void ActivityLog::prune(const QDateTime& now) {
    // The limit is 86,400,000 ms: an entry of exactly that age stays, one a millisecond older
    // goes. An entry stamped later than `now` has a negative age and stays.
    const auto tooOld = [&](const Event& e) { return e.at.msecsTo(now) > kMaxAgeSeconds * 1000; };
    if (events_.removeIf(tooOld) > 0) Q_EMIT eventsChanged();
    if (events_.size() > kMaxEvents) {
        // Entries are appended as recorded, so the front holds the earliest: with 1003 entries the
        // first 3 go.
        events_.remove(0, events_.size() - kMaxEvents);
        Q_EMIT eventsChanged();
    }
}

std::optional<QUrl> posterThumbnailURL(const QString& imdbId) {
    // Strict mode makes an id with, say, a space invalid, where tolerant parsing would encode it.
    const QUrl url(kPosterService + QStringLiteral("/poster/small/") + imdbId + QStringLiteral("/img"),
                   QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

QString formatDuration(qint64 ms) {
    // Part seconds are cut off, not rounded: 3,599,999 ms gives "59:59", 3,600,000 gives "1:00:00"
    // and 3,661,000 gives "1:01:01".
    const qint64 s = ms / 1000;
    if (ms < 3600000) return QStringLiteral("%1:%2").arg(ms / 60000).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace qm
