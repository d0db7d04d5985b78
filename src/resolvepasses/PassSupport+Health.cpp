// The catalog health probe: does the stream catalog answer at all?
#include "resolvepasses/PassSupport.h"

#include "platform/Clock.h"
#include "platform/Http.h"
#include "platform/Json.h"
#include "resolve/RDClient.h"
#include "resolve/StremioResolver.h"

namespace qm::StreamResolver {

namespace {

// "unknown" means that the check itself failed; it settles nothing, and the addons then decide the
// verdict.
enum class Account { refused, unknown, premium };

QCoro::Task<Account> checkAccount(QString key, ResolveEnvironment env) {
    const RDClient client(std::move(key), &env.timeSource());
    RDUserInfo user;
    try {
        user = co_await client.user(env.token);
    } catch (const RDClient::RDError& e) {
        // Only these two statuses count as a refusal. A 503, for example, gives "unknown", so
        // trouble at the account service alone does not mark the catalog as down.
        const bool refused =
            e.errorCase() == RDClient::RDError::Case::http && (e.status() == 401 || e.status() == 403);
        co_return refused ? Account::refused : Account::unknown;
    } catch (const HttpError&) {
        co_return Account::unknown;
    } catch (const json::JsonError&) {
        co_return Account::unknown;
    }
    // Both conditions must hold: an account of type "premium" with a premium value of 0 counts as
    // refused.
    co_return user.type == QLatin1String("premium") && user.premium > 0 ? Account::premium : Account::refused;
}

// Whether any addon returns a row for the film, asked straight (no resolve cache either way).
QCoro::Task<bool> anyAddonListsFilm(StremioResolver resolver, QString id) {
    const QString type = QStringLiteral("movie");
    const QString key = type + QLatin1Char('/') + id;
    for (const StreamProvider& provider : resolver.providers()) {
        // No result and an empty list are treated alike: the next provider is asked, and the first
        // one with a row ends the search.
        const auto rows = co_await resolver.queryProvider(provider, type, id, key);
        if (rows && !rows->empty()) co_return true;
    }
    co_return false;
}

} // namespace

// Hands out a reference to the one stored verdict, so callers can replace or reset it in place.
std::optional<HealthVerdict>& healthCache() {
    static std::optional<HealthVerdict> cache;
    return cache;
}

const QStringList& healthProbeIds() {
    static const QStringList ids{QStringLiteral("tt0110912"), QStringLiteral("tt0111161"),
                                 QStringLiteral("tt0068646")};
    return ids;
}

QCoro::Task<bool> catalogHealth(QUrl addon, bool allowTS, ResolveEnvironment env) {
    Clock& clock = env.timeSource();
    if (const auto& cached = healthCache()) {
        // A negative age means the clock was set back since the verdict was made; it is then
        // probed anew. An age of 179,999 ms still serves the cached verdict, 180,000 ms does not.
        const qint64 age = cached->at.msecsTo(clock.now());
        if (age >= 0 && age < kHealthVerdictSeconds * 1000) co_return cached->answering;
    }
    // Every verdict reached by probing is returned through here, so it is cached and its age
    // counts from the end of the probe. An exception bypasses it and leaves the cache as it was.
    const auto verdict = [&clock](bool answering) {
        healthCache() = HealthVerdict{answering, clock.now()};
        return answering;
    };

    // Without a key there is no account to check, and the addons alone decide.
    const QString key = env.providerRegistry().key();
    if (!key.isEmpty()) {
        const Account account = co_await checkAccount(key, env);
        if (account == Account::refused) co_return verdict(false);
    }

    const StremioResolver resolver(std::move(addon), allowTS, env);
    // Several films are tried, so one title missing from every addon is not enough for a negative
    // verdict.
    for (const QString& id : healthProbeIds()) {
        const bool listed = co_await anyAddonListsFilm(resolver, id);
        if (listed) co_return verdict(true);
    }
    co_return verdict(false);
}

} // namespace qm::StreamResolver
