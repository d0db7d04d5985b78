#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>

#include "core/SerialFileWriter.h"

namespace qm {

// A running log of the words in release names that the parser's vocabulary does not explain, with how
// often each was seen and the first name it came from, kept in "unrecognized-release-words.json" in the
// data folder. Diagnostic only: nothing decides by it. The file continues across runs; the names seen
// are remembered for this run only.
//
// record() may be called from any thread. The lock is held only for bookkeeping, never while words are
// computed or the file is encoded and written.
class UnrecognizedReleaseWords {
  public:
    struct Word {
        qint64 count = 0; // every occurrence, two in one name included
        QString example;  // the name the word was first found in; never changes
        bool operator==(const Word&) const = default;
    };

    static constexpr int kMaxWords = 500;
    // The file is written once more than this many new names have been recorded since the last write.
    static constexpr int kUnsavedNamesBeforeWrite = 24;

    // The log in the data folder, made on first use.
    static UnrecognizedReleaseWords& shared();

    // A log kept in `file` (none: in memory only). Starts from the file's words when it reads.
    explicit UnrecognizedReleaseWords(std::optional<QString> file);
    UnrecognizedReleaseWords(const UnrecognizedReleaseWords&) = delete;
    UnrecognizedReleaseWords& operator=(const UnrecognizedReleaseWords&) = delete;

    // Counts the unrecognised words of the names not yet recorded in this run.
    void record(const QStringList& names);

    QHash<QString, Word> words() const;
    // Blocks until the writes started so far have landed (tests, benchmarks).
    void waitForPendingWrites();

  private:
    struct NameWords {
        QString name;
        QStringList words;
    };
    void merge(const QList<NameWords>& taken);
    void flush();

    mutable std::mutex lock_;
    const std::optional<QString> file_;
    QHash<QString, Word> words_;
    QSet<QString> seenNames_;
    int unsaved_ = 0;
    SerialFileWriter writer_;
};

} // namespace qm
