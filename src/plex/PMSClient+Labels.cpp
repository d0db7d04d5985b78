// Labels and collections of a section: the label directory, labelling and unlabelling films, the
// collection list, label-filtered smart collections and their deletion.
#include "plex/PMSClient.h"

#include "plex/PlexDecoding.h"
#include "plex/PlexRequests.h"

namespace qm {

using namespace plexDecoding;
using plexRequests::segment;

namespace {

// Only the section key goes through segment(); the tail is appended as it stands, so it has to
// begin with its slash and be Latin-1.
QString sectionPath(const QString& section, const char* tail) {
    return QStringLiteral("/library/sections/") + segment(section) + QString::fromLatin1(tail);
}

QString collectionPath(const QString& ratingKey) {
    return QStringLiteral("/library/collections/") + segment(ratingKey);
}

// "4011" → "4011"; "label=4011" → "4011"; "a=b=" → "b"; "==" → "".
QString labelId(const QString& key) {
    if (!key.contains(u'=')) return key;
    // Skipping empty pieces is what lets a trailing "=" pass: "a=b=" would otherwise end in an
    // empty piece and give no id.
    const QStringList pieces = key.split(u'=', Qt::SkipEmptyParts);
    return pieces.isEmpty() ? QString() : pieces.last();
}

// The collection list read leniently: a field of another type is absent, never a failed document.
std::optional<QString> lenientString(const QJsonObject& o, const QString& name) {
    // A missing key yields an undefined value, which is no string either, so it takes the same way
    // as a wrongly typed one.
    const QJsonValue v = o.value(name);
    return v.isString() ? std::optional(v.toString()) : std::nullopt;
}

// Accepts the flag as a boolean, a number or a text: true, 1, "1" and "true" count as set; 0, 0.5,
// "TRUE" and a missing value do not.
bool lenientSmart(const QJsonValue& v) {
    if (v.isBool()) return v.toBool();
    if (v.isDouble()) {
        const double d = v.toDouble();
        return d == std::floor(d) && d != 0;
    }
    if (v.isString()) return v.toString() == QLatin1String("1") || v.toString() == QLatin1String("true");
    return false;
}

// The "ratingKey" of each "Metadata" entry, in order (absent where an entry has none).
std::optional<QList<std::optional<QString>>> metadataRatingKeys(const QByteArray& body) {
    // Two levels of absence: the outer one means there is no "Metadata" list, the inner one an
    // entry without a key.
    return optionalList(mediaContainer(body), key("Metadata"),
                        [](const QJsonObject& o) { return json::optionalString(o, key("ratingKey")); });
}

} // namespace

// Maps label titles to the ids that items() and createSmartCollection() filter by. A reply that
// does not decode reads as a section without labels.
QCoro::Task<QHash<QString, QString>> PMSClient::labels(QString section, CancelToken cancel) const {
    const PMSClient self = *this;
    const QByteArray body = co_await self.request(sectionPath(section, "/label"), "GET", {}, kReadTimeout,
                                                  kSmallReplyCap, std::move(cancel));
    co_return orEmpty([&] {
        QHash<QString, QString> directory;
        const auto entries = optionalList(mediaContainer(body), key("Directory"), [](const QJsonObject& o) {
            return std::pair(json::optionalString(o, key("key")), json::optionalString(o, key("title")));
        });
        // Entries lacking key or title are passed over; of two with the same title the later one
        // stays.
        for (const auto& [labelKey, title] : entries.value_or(decltype(entries)::value_type{}))
            if (labelKey && title) directory.insert(*title, labelId(*labelKey));
        return directory;
    });
}

// Goes through sectionList, so a label on many films is read over several pages, and a list cut
// short throws instead of giving a smaller set. Type 1 restricts the result to films.
QCoro::Task<QSet<QString>> PMSClient::items(QString labelId, QString section, CancelToken cancel) const {
    const PMSClient self = *this;
    Query query{{QStringLiteral("type"), QStringLiteral("1")}, {QStringLiteral("label"), labelId}};
    const QList<SectionItemsResponse::Item> entries =
        co_await self.sectionList(std::move(section), std::move(query), std::move(cancel));
    QSet<QString> keys;
    for (const auto& entry : entries)
        if (entry.ratingKey) keys.insert(*entry.ratingKey);
    co_return keys;
}

// The batches go out one after another, so a failure or a cancel midway leaves the earlier ones
// labelled. An empty key list sends nothing, though a missing token still throws.
QCoro::Task<void> PMSClient::addLabel(QString label, QStringList ratingKeys, QString section,
                                      CancelToken cancel) const {
    const PMSClient self = *this;
    if (self.token_.isEmpty()) throw PMSError::noToken();
    // mid() cuts the last batch to what is left: were kLabelBatch 100, 250 keys would go out as
    // 100, 100 and 50.
    for (qsizetype start = 0; start < ratingKeys.size(); start += kLabelBatch) {
        const QStringList batch = ratingKeys.mid(start, kLabelBatch);
        // One request labels every id in the comma-separated list. Locking the field keeps a
        // metadata refresh on the server from changing the labels again.
        Query query{{QStringLiteral("type"), QStringLiteral("1")},
                    {QStringLiteral("id"), batch.join(u',')},
                    {QStringLiteral("label[0].tag.tag"), label},
                    {QStringLiteral("label.locked"), QStringLiteral("1")}};
        co_await self.put(sectionPath(section, "/all"), std::move(query), cancel);
    }
}

// Sends one request per item, to the item's own path, where addLabel sends batches to the section.
// A failure stops the loop, with earlier items already changed and later ones untouched.
QCoro::Task<void> PMSClient::removeLabel(QString label, QStringList ratingKeys, CancelToken cancel) const {
    const PMSClient self = *this;
    if (self.token_.isEmpty()) throw PMSError::noToken();
    for (const QString& ratingKey : ratingKeys) {
        // The server reads the value as a comma-separated list of labels to take off.
        Query query{{QStringLiteral("type"), QStringLiteral("1")},
                    {QStringLiteral("label[].tag.tag-"), label},
                    {QStringLiteral("label.locked"), QStringLiteral("1")}};
        co_await self.put(QStringLiteral("/library/metadata/") + segment(ratingKey), std::move(query),
                          cancel);
    }
}

QString PMSClient::labelFor(const QString& listName) {
    QString label = listName;
    // Puts the low quotation mark U+201A, which looks like a comma, in place of each comma:
    // removeLabel would otherwise read "Crime, 90s" as two labels, "Crime" and "90s". Adding,
    // looking up and removing have to use this same form of the name.
    label.replace(u',', QChar(0x201A));
    return label;
}

QCoro::Task<QList<PMSClient::CollectionEntry>> PMSClient::collections(QString section,
                                                                      CancelToken cancel) const {
    const PMSClient self = *this;
    const QByteArray body = co_await self.request(sectionPath(section, "/collections"), "GET", {},
                                                  kReadTimeout, kSmallReplyCap, std::move(cancel));
    // A document that does not decode fails (JsonError) rather than reading as no collections: the sync
    // would otherwise make each smart collection again beside the one Plex already holds.
    co_return [&] {
        // Entries without a usable title or ratingKey are passed over one by one; only a fault in
        // the document's structure fails the call.
        QList<CollectionEntry> list;
        const auto entries = optionalList(mediaContainer(body), key("Metadata"), [](const QJsonObject& o) {
            return std::tuple(lenientString(o, key("title")), lenientString(o, key("ratingKey")),
                              lenientSmart(o.value(key("smart"))));
        });
        for (const auto& [title, ratingKey, smart] : entries.value_or(decltype(entries)::value_type{}))
            if (title && ratingKey) list.append(CollectionEntry{*title, *ratingKey, smart});
        return list;
    }();
}

// Builds the query with two levels of escaping: the filter is an address with its own query, and
// the whole of it becomes the value of "uri". Its "&label=4011" ends up as "%26label%3D4011", so
// the server does not take it for a parameter of the outer query.
QString PMSClient::smartCollectionQuery(const QString& title, const QString& labelId, const QString& section,
                                        const QString& machineIdentifier, const QString& token) {
    // The colon is already escaped for the inner address; escaping "uri" turns "%3A" into "%253A",
    // which the server unwraps in two steps.
    const QString filter = QStringLiteral("/library/sections/") + section +
                           QStringLiteral("/all?type=1&label=") + labelId +
                           QStringLiteral("&sort=addedAt%3Adesc");
    const QString uri = QStringLiteral("server://") + machineIdentifier +
                        QStringLiteral("/com.plexapp.plugins.library") + filter;
    // Percent-encoding leaves plain ASCII, so neither this conversion nor toLatin1() in
    // createSmartCollection can lose a character.
    const auto escape = [](const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); };
    return QStringLiteral("type=1&title=") + escape(title) + QStringLiteral("&smart=1&sectionId=") +
           escape(section) + QStringLiteral("&uri=") + escape(uri) + QStringLiteral("&X-Plex-Token=") +
           escape(token);
}

// Gives the new collection's ratingKey. Nothing means only that the reply named no key: a refused
// request throws, so by then the server has accepted the creation.
QCoro::Task<std::optional<QString>> PMSClient::createSmartCollection(QString title, QString labelId,
                                                                     QString section,
                                                                     QString machineIdentifier,
                                                                     CancelToken cancel) const {
    const PMSClient self = *this;
    if (self.token_.isEmpty()) throw PMSError::noToken();
    // Written out by hand: the filter is itself an address with a query, escaped once more inside "uri".
    const QByteArray text =
        self.address(QStringLiteral("/library/collections")).toEncoded() + '?' +
        smartCollectionQuery(title, labelId, section, machineIdentifier, self.token_).toLatin1();
    // Strict mode takes the text as already escaped; the tolerant mode may rewrite percent signs
    // it finds faulty.
    HttpRequest request = plexRequests::bounded(QUrl::fromEncoded(text, QUrl::StrictMode), "POST",
                                                kWriteTimeout, kWriteReplyCap);
    plexRequests::addServerHeaders(request, self.token_, self.clientIdentifier_);
    HttpClient http(nullptr, self.clock_);
    // Sent directly and not through request(), which is why the token, the headers and the status
    // are dealt with in this method.
    const HttpResponse response = co_await http.send(std::move(request), std::move(cancel));
    if (!response.isSuccess()) throw PMSError::badStatus(response.status);
    co_return orEmpty([&]() -> std::optional<QString> {
        const auto keys = metadataRatingKeys(response.body);
        if (!keys || keys->isEmpty()) return std::nullopt;
        return keys->first();
    });
}

QCoro::Task<void> PMSClient::deleteCollection(QString ratingKey, CancelToken cancel) const {
    const PMSClient self = *this;
    co_await self.request(collectionPath(ratingKey), "DELETE", {}, kWriteTimeout, kWriteReplyCap,
                          std::move(cancel));
}

QCoro::Task<void> PMSClient::deleteCollection(QString title, QString section, CancelToken cancel) const {
    const PMSClient self = *this;
    const QByteArray body = co_await self.request(sectionPath(section, "/collections"), "GET", {},
                                                  kReadTimeout, kSmallReplyCap, cancel);
    // The outer optional tells whether a collection has that title, the inner one whether it has a
    // key. A list that does not decode reads as no match, so nothing is deleted then.
    const auto target = orEmpty([&]() -> std::optional<std::optional<QString>> {
        const auto entries = optionalList(mediaContainer(body), key("Metadata"), [](const QJsonObject& o) {
            return std::pair(json::optionalString(o, key("title")),
                             json::optionalString(o, key("ratingKey")));
        });
        for (const auto& [entryTitle, ratingKey] : entries.value_or(decltype(entries)::value_type{}))
            if (entryTitle && sameText(*entryTitle, title)) return ratingKey;
        return std::nullopt;
    });
    // The first collection of that title decides, even when it has no ratingKey.
    if (!target || !*target) co_return;
    // The "smart" flag is not looked at: whichever collection bears the title first is deleted,
    // smart or not.
    co_await self.request(collectionPath(**target), "DELETE", {}, kWriteTimeout, kWriteReplyCap,
                          std::move(cancel));
}

} // namespace qm
