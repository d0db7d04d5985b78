#pragma once

#include <QFile>
#include <QString>

namespace qm::dmnfs {

// The -log file: plain UTF-8 lines, each stamped with the local time. Callers never pass a key, a
// token or a whole stream address (see hostOf).
class EngineLog {
  public:
    explicit EngineLog(const QString& path);
    void write(const QString& line);

  private:
    QFile file_;
};

// The part of a stream address fit for the log: its host.
QString hostOf(const QString& url);

} // namespace qm::dmnfs
