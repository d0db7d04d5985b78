#include "support/FakeEngineControl.h"

#include <QJsonDocument>

#include <stdexcept>

namespace qm::test {

FakeEngineControl::FakeEngineControl(Clock* clock) : films_(clock), series_(clock) {
    // The series engine's address is the film engine's port plus two: find a pair that is free.
    for (int attempt = 0; !series_.listenOn(quint16(films_.port() + 2)); ++attempt) {
        if (attempt == 50) throw std::runtime_error("no free pair of control ports");
        films_.listenOn(0);
    }
    route(films_, QStringLiteral("films"));
    route(series_, QStringLiteral("series"));
}

QList<FakeEngineControl::Call> FakeEngineControl::callsTo(const QString& path) const {
    QList<Call> out;
    for (const Call& call : calls_)
        if (call.path == path) out.append(call);
    return out;
}

void FakeEngineControl::route(FakeHttpServer& server, const QString& engine) {
    server.onPrefix("POST", QStringLiteral("/control/"))
        .handle([this, engine](const FakeHttpServer::Request& r) {
            calls_.append({engine, r.path.mid(1), QJsonDocument::fromJson(r.body).object()});
            return FakeHttpServer::Reply::json(QByteArrayLiteral("{}"));
        });
}

} // namespace qm::test
