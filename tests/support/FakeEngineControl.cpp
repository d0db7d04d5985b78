/*
 * Plays both engines' control APIs on two local servers. The constructor first settles the ports,
 * then gives both servers the same routes. Status replies are built from the test's Status at each
 * request, and POSTs to either server end up in one shared list.
 */
#include "support/FakeEngineControl.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <stdexcept>

namespace qm::test {

FakeEngineControl::FakeEngineControl(Clock* clock) : films_(clock), series_(clock) {
    // The series engine's address is the film engine's port plus two: find a pair that is free.
    for (int attempt = 0; !series_.listenOn(quint16(films_.port() + 2)); ++attempt) {
        // Each round moves the film server to another port picked by the system, and the loop then
        // tries two above it: 40000 needs 40002.
        if (attempt == 50) throw std::runtime_error("no free pair of control ports");
        films_.listenOn(0);
    }
    route(films_, QStringLiteral("films"), filmStatus);
    route(series_, QStringLiteral("series"), seriesStatus);
}

QList<FakeEngineControl::Call> FakeEngineControl::callsTo(const QString& path) const {
    QList<Call> out;
    for (const Call& call : calls_)
        if (call.path == path) out.append(call);
    return out;
}

void FakeEngineControl::route(FakeHttpServer& server, const QString& engine, const Status& status) {
    // Held by reference, so a change the test makes shows in the next reply.
    server.on("GET", QStringLiteral("/status")).handle([&status](const FakeHttpServer::Request&) {
        if (!status.answering) return FakeHttpServer::Reply::withStatus(503);
        QJsonArray entries;
        for (const QString& name : status.ready)
            entries.append(
                QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("probe_ready"), true}});
        for (const QString& name : status.unready)
            entries.append(
                QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("probe_ready"), false}});
        return FakeHttpServer::Reply::json(QJsonDocument(QJsonObject{{QStringLiteral("entries"), entries}}));
    });
    server.onPrefix("POST", QStringLiteral("/control/"))
        .handle([this, engine](const FakeHttpServer::Request& r) {
            // Drops the leading slash: "/control/boost" is recorded as "control/boost".
            calls_.append({engine, r.path.mid(1), QJsonDocument::fromJson(r.body).object()});
            return FakeHttpServer::Reply::json(QByteArrayLiteral("{}"));
        });
}

} // namespace qm::test
