#pragma once

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include "support/FakeHttpServer.h"

namespace qm::test {

// The control APIs of the two library engines as the program addresses them: the film engine on a port
// of 127.0.0.1 and the series engine two ports above it. Every "control/…" POST is answered 200 and
// recorded; "status" lists what the test put in the engine's Status.
class FakeEngineControl {
  public:
    explicit FakeEngineControl(Clock* clock = nullptr);

    // What an engine's "status" reports: files with their probe cache ready, files without; an engine that
    // is not answering gets 503.
    struct Status {
        QSet<QString> ready;
        QSet<QString> unready;
        bool answering = true;
    };
    Status filmStatus;
    Status seriesStatus;

    FakeHttpServer& films() { return films_; }
    FakeHttpServer& series() { return series_; }
    // http://127.0.0.1:<film port>, the control address setting.
    QUrl controlURL() const { return films_.url(QStringLiteral("")); }

    // One control request as received.
    struct Call {
        QString engine; // "films" or "series"
        QString path;   // "control/prewarm", …
        QJsonObject body;
        friend bool operator==(const Call&, const Call&) = default;
    };
    // Every control request to both engines, in the order they arrived.
    QList<Call> calls() const { return calls_; }
    // Those to one path ("control/boost"), in order.
    QList<Call> callsTo(const QString& path) const;
    void clear() { calls_.clear(); }

  private:
    void route(FakeHttpServer& server, const QString& engine, const Status& status);

    FakeHttpServer films_;
    FakeHttpServer series_;
    QList<Call> calls_;
};

} // namespace qm::test
