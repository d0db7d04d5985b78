#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <stdexcept>

#include <sys/stat.h>

#include "support/ReadWhileServing.h"

namespace {

using namespace std::chrono_literals;

// A read whose file answers gives its bytes or size; one that never ends (a pipe with no writer, as a
// mount that never answers) throws once its bound has passed, saying what it read, and does not wait
// for the reading thread (a wait for it hung the end-to-end run once).
TEST(ReadWhileServing, GivesTheBytesOrSaysWhatNeverEnded) {
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("film.mkv"));
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::WriteOnly));
    written.write("0123456789");
    written.close();
    EXPECT_EQ(qm::test::readWhileServing(file, 2, 4, 10s), QByteArray("2345"));
    EXPECT_EQ(qm::test::readWhileServing(file, 0, -1, 10s), QByteArray("10"));
    EXPECT_EQ(qm::test::readWhileServing(file, 8, 4, 10s), std::nullopt); // fewer bytes than asked
    EXPECT_EQ(qm::test::readWhileServing(folder.filePath(QStringLiteral("gone")), 0, 4, 10s), std::nullopt);

    const QString pipe = folder.filePath(QStringLiteral("never"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    try {
        qm::test::readWhileServing(pipe, 0, 64, 200ms);
        ADD_FAILURE() << "a read that never ends returned";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "a read of " + pipe.toStdString() + " (64 bytes at 0) did not end within 0.2 s");
    }
    // The reading thread still waits on the pipe: a writer lets it end.
    QFile writer(pipe);
    ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
}

} // namespace
