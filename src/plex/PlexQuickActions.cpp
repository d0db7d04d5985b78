/*
 * Runs two one-off jobs against the server named in the settings. Each entry point first reads the
 * settings (and the library) synchronously, gives up quietly when no client can be made, and then
 * hands plain copies to a coroutine. Retiring deletes the collection before it clears the label;
 * opening finds the file's rating key, then the server's identity, and joins the two into a web
 * link. Cancellation passes through both coroutines, while other request failures end there.
 */
#include "plex/PlexQuickActions.h"

#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "core/LogFile.h"
#include "plex/LibraryKind.h"
#include "plex/PMSClient.h"
#include "plex/PlexEndpoints.h"
#include "plex/PlexRequests.h"

namespace qm {

namespace {

// Parameters are taken by value because they must live in the coroutine's frame across its
// suspensions; a reference could outlast the caller's object.
QCoro::Task<void> retire(PMSClient client, QString name, std::optional<QString> ratingKey,
                         CancelToken cancel) {
    try {
        const auto section = co_await client.sectionKey(libraryFolderPath(LibraryKind::movie), cancel);
        if (!section) co_return;
        if (ratingKey) {
            try {
                co_await client.deleteCollection(*ratingKey, cancel);
            } catch (const Cancelled&) {
                // Kept apart from the handler below, so a cancellation ends the job instead of
                // counting as a refused deletion.
                throw;
            } catch (const std::exception&) {
                // Already gone, or refused: the label still comes off.
            }
        } else {
            // Without a recorded key the collection is looked up by title. A failure here reaches
            // the outer handler, so the label is left alone, unlike in the branch above.
            co_await client.deleteCollection(name, section->key, cancel);
        }
        const QString labelText = PMSClient::labelFor(name);
        const auto labels = co_await client.labels(section->key, cancel);
        const auto label = labels.constFind(labelText);
        if (label == labels.cend()) co_return;
        const QSet<QString> films = co_await client.items(*label, section->key, cancel);
        if (films.isEmpty()) co_return;
        QStringList keys(films.cbegin(), films.cend());
        // A set has no stable iteration order; sorting makes the request the same for the same
        // films.
        keys.sort();
        co_await client.removeLabel(labelText, keys, cancel);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& error) {
        LogFile::shared().log(QStringLiteral("[plex] couldn't retire \u201c") + name +
                              QStringLiteral("\u201d now (the reconcile will): ") +
                              plexRequests::errorDescription(error));
    }
}

// Gives the caller a task to await even when there is no server to ask.
QCoro::Task<void> nothing() {
    co_return;
}

} // namespace

// Not a coroutine itself: the settings are read before it returns, so `config` need not outlive
// the call.
QCoro::Task<void> retireCollectionNow(QString name, std::optional<QString> plexRatingKey,
                                      const AppConfig& config, Clock* clock, CancelToken cancel) {
    const auto client = pmsClient(config, clock);
    if (!client) return nothing();
    return retire(*client, std::move(name), std::move(plexRatingKey), std::move(cancel));
}

std::optional<QUrl> plexWebLink(const QString& machineIdentifier, const QString& ratingKey) {
    if (machineIdentifier.isEmpty() || machineIdentifier == QStringLiteral("\u2014")) return std::nullopt;
    // Only letters and digits stay as they are: "/" becomes %2F.
    const QByteArray key =
        QUrl::toPercentEncoding(QStringLiteral("/library/metadata/") + ratingKey, {}, "-._~");
    // Rating key "42" gives "/details?key=%2Flibrary%2Fmetadata%2F42". All that follows "#" is the
    // URL's fragment, which the page reads and the browser does not send to the web host.
    const QUrl link(plexEndpoints::webApp() + QStringLiteral("/desktop/#!/server/") + machineIdentifier +
                        QStringLiteral("/details?key=") + QString::fromLatin1(key),
                    QUrl::StrictMode);
    if (!link.isValid()) return std::nullopt;
    return link;
}

namespace {

QCoro::Task<void> openItem(PMSClient client, QString folder, QString file,
                           std::function<void(const QUrl&)> open, CancelToken cancel) {
    try {
        const auto index = co_await client.fileIndex(folder, cancel);
        const auto it = index.constFind(file);
        // A file the server has not indexed, or lists without a key, ends the job before the
        // identity is requested.
        if (it == index.cend() || !it->ratingKey) co_return;
        const QString ratingKey = *it->ratingKey;
        const auto identity = co_await client.identity(cancel);
        if (const auto link = plexWebLink(identity.machineIdentifier, ratingKey)) open(*link);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
    }
}

} // namespace

TaskHandle openInPlex(const QString& imdbId, bool isShow, const AppConfig& config,
                      const LibraryStore& library, std::function<void(const QUrl&)> open, Clock* clock) {
    QString name;
    if (isShow) {
        const auto episodes = library.titlesBySeries().value(imdbId);
        if (episodes.isEmpty()) return {};
        name = episodes.first().name;
    } else {
        const auto it = library.titlesByImdb().constFind(imdbId);
        if (it == library.titlesByImdb().cend()) return {};
        name = it->name;
    }
    const auto client = pmsClient(config, clock);
    if (!client) return {};
    const QString folder = libraryFolderPath(isShow ? LibraryKind::tv : LibraryKind::movie);
    // The stored name may include folders; the lookup in the server's index goes by the last
    // component alone.
    const QString file = PMSClient::lastPathComponent(name);
    // The library is not captured, only the file name worked out from it, so the task does not
    // depend on the store's lifetime.
    return TaskHandle::start([client = *client, folder, file, open = std::move(open)](CancelToken cancel) {
        return openItem(client, folder, file, open, std::move(cancel));
    });
}

} // namespace qm
