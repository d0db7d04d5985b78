#pragma once

#include <QString>

#include "platform/Clock.h"
#include "plex/PMSClient.h"
#include "support/FakePlexServer.h"
#include "support/RunTask.h"
#include "support/TestData.h"

namespace qm::test {

// A payload of tests/data/plex.
inline QByteArray plexData(const char* name) {
    return testData(QStringLiteral("plex/") + QString::fromLatin1(name));
}

// A media server fake and a client of it, both on one virtual clock.
struct PlexServerFixture {
    VirtualClock clock;
    FakePlexServer pms{&clock};
    PMSClient client{pms.baseURL(), pms.token, QStringLiteral("client-1"), &clock};

    PMSClient clientWithToken(const QString& token) {
        return PMSClient(pms.baseURL(), token, QStringLiteral("client-1"), &clock);
    }
    // The fake answers GET `path` with this body.
    void answer(const QString& path, const QByteArray& body) {
        pms.script("GET", QRegularExpression::escape(path), FakeHttpServer::Reply::json(body), -1);
    }
};

} // namespace qm::test
