// The operating system's own ways as the rest of the project relies on them:
// which process may still run, which names are one file, what a temporary
// output looks like, and who keeps a lock against whom.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "machine/os.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

TEST(Os, AProcessMayRunUntilItIsGoneAndNoIdIsNoProcess) {
  EXPECT_TRUE(machine::processMayBeRunning(machine::processId()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once, without running the test program's exit handlers or flushing its
  // copied output buffers a second time.
  if (child == 0) ::_exit(0);
  // An ended child keeps its id until it is waited for, and kill(pid, 0) would still find it, so
  // the wait has to come before the next check.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(machine::processMayBeRunning(child));
  // To kill, 0 means the caller's own process group and -1 every process it may signal, so these
  // two must be turned away before any such call.
  EXPECT_FALSE(machine::processMayBeRunning(0));
  EXPECT_FALSE(machine::processMayBeRunning(-1));
}

TEST(Os, OneFileHasOneIdentityAndItsStampWhateverItsName) {
  testsupport::TempDir dir;
  const std::string file = dir.file("a.txt");
  std::ofstream(file) << "twelve bytes";
  fs::create_hard_link(file, dir.file("hard.txt"));
  fs::create_symlink(file, dir.file("soft.txt"));
  // The same content and size as the first file, so that only the identity can tell them apart.
  std::ofstream(dir.file("other.txt")) << "twelve bytes";

  const std::optional<std::string> identity = machine::fileIdentity(file);
  ASSERT_TRUE(identity);
  EXPECT_EQ(machine::fileIdentity(dir.file("hard.txt")), identity);
  EXPECT_EQ(machine::fileIdentity(dir.file("soft.txt")), identity);
  EXPECT_NE(machine::fileIdentity(dir.file("other.txt")), identity);
  EXPECT_FALSE(machine::fileIdentity(dir.file("missing.txt")));

  // Nanoseconds since the Unix epoch, as stat shows them.
  const timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  // Set after the last write, which would stamp the file anew.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // Read through the link: a size of 12 is the target's, as a symbolic link's own size is the
  // length of the path it holds.
  const std::optional<machine::FileStamp> stamp = machine::fileStamp(dir.file("soft.txt"));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 12);
  EXPECT_EQ(stamp->modifiedNanoseconds, 1700000000123456789LL);
  EXPECT_FALSE(machine::fileStamp(dir.file("missing.txt")));
}

TEST(Os, ATemporaryOutputIsHiddenBesideItsTargetAndGetsTheUsualModeWhenAsked) {
  testsupport::TempDir dir;
  std::string name;
  std::string reason;
  const int fd = machine::makeTemporaryFile(dir.path().string(), dir.file("out.json"), name, reason);
  ASSERT_GE(fd, 0) << reason;
  EXPECT_EQ(fs::path(name).parent_path(), dir.path());
  EXPECT_EQ(fs::path(name).filename().string().rfind(".out.json.", 0), 0u) << name;
  EXPECT_EQ(machine::writeSome(fd, "{}\n", 3), 3);
  EXPECT_TRUE(machine::syncFile(fd));
  EXPECT_TRUE(machine::closeFile(fd));
  EXPECT_EQ(fs::status(name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  machine::giveUsualMode(name);
  // umask() returns the old mask only while setting a new one, so the old one is put back at once.
  // A mask of 022 makes the expected mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(name).permissions() & fs::perms::all), 0666 & ~mask);

  EXPECT_LT(machine::makeTemporaryFile(dir.file("no/such/folder"), dir.file("no/such/folder/x"), name, reason), 0);
  EXPECT_FALSE(reason.empty());
}

TEST(Os, AnExclusiveLockKeepsEveryOtherHolderAwayAndSharedOnesOnlyWriters) {
  testsupport::TempDir dir;
  const std::string path = dir.file("f.lock");
  using Mode = machine::FileLock::Mode;
  {
    const machine::FileLock first(path, Mode::Exclusive, true, false);
    ASSERT_TRUE(first.opened()) << first.openError();
    EXPECT_TRUE(first.held());
    // Each FileLock opens the path itself, and flock ties a lock to the opening, so two objects
    // conflict even inside one process.
    EXPECT_FALSE(machine::FileLock(path, Mode::Exclusive, true, false).held());
    EXPECT_FALSE(machine::FileLock(path, Mode::Shared, false, false).held());
  }
  {
    machine::FileLock reader(path, Mode::Shared, false, true);
    const machine::FileLock otherReader(path, Mode::Shared, false, true);
    EXPECT_TRUE(reader.held());
    EXPECT_TRUE(otherReader.held());
    EXPECT_FALSE(machine::FileLock(path, Mode::Exclusive, true, true).held());
    EXPECT_FALSE(reader.makeExclusive());
  }
  // Both readers ended with the block above, so nobody is left to stand in the way of the
  // exclusive lock.
  machine::FileLock alone(path, Mode::Shared, false, false);
  EXPECT_TRUE(alone.makeExclusive());

  // Opened for reading, a missing file is not made.
  const machine::FileLock missing(dir.file("missing.db"), Mode::Shared, false, true);
  EXPECT_FALSE(missing.opened());
  EXPECT_FALSE(missing.openError().empty());
}
