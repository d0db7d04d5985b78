#pragma once

#include <QString>

#include <memory>

class QTemporaryDir;

namespace qm {

// A folder of this process's own for files of the moment, "<prefix>XXXXXX" (mode 0700) in a parent
// folder (the system's temporary folder), removed with what it holds when the object goes. A process
// that is killed cannot remove it, so it holds a lock (flock) on the folder for its whole life, which
// the system lets go however the process ends: a later start tells a running copy's folder (locked) from
// a dead one's (free) and removes only the latter (`removeStale`).
class ScratchFolder {
  public:
    ScratchFolder(const QString& parent, const QString& prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // False when no folder could be made (then path() is empty).
    bool isValid() const { return fd_ >= 0; }
    QString path() const;

    // Removes the folders "<prefix>XXXXXX" right in `parent` that belong to this user and that no running
    // process holds (a killed copy's, or one an older build left without a lock), with what they hold;
    // never another user's, a link, or a folder a running copy holds. Returns how many went.
    static int removeStale(const QString& parent, const QString& prefix);

  private:
    std::unique_ptr<QTemporaryDir> folder_;
    int fd_ = -1;
};

} // namespace qm
