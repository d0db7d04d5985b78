#pragma once

#include <QString>

#include "support/FakeHttpServer.h"

namespace qm::test {

// The poster service the program asks for small title posters (by IMDb id), on 127.0.0.1 under its
// real host name, so that no test reaches out for one: each poster is a plain image of a colour of
// its own, made on request. Aliases the host for as long as it lives (the test main keeps one).
class FakePosterService {
  public:
    static inline const QString kHost = QStringLiteral("images.metahub.space");

    FakePosterService();

    FakeHttpServer& server() { return server_; }
    // Posters asked for so far.
    int served() const;

  private:
    FakeHttpServer server_;
    FakeHttpServer::Route* posters_ = nullptr;
};

} // namespace qm::test
