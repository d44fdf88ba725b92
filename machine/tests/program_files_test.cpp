// Where a program finds its own files, for each layout it can lie in: an
// installed prefix, its build folder, and a folder that is neither.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "machine/program_files.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

TEST(ProgramFiles, TheLayoutFollowsWhatLiesBesideTheProgramsFolder) {
  testsupport::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "prefix/bin");
  fs::create_directories(root / "prefix/share/image-retrieval");
  fs::create_directories(root / "build/bin");
  std::ofstream(root / "build/CMakeCache.txt") << "# a build folder\n";
  fs::create_directories(root / "main/bin/x");
  fs::create_directories(root / "plain/bin");

  const machine::ProgramFiles installed = machine::programFilesIn(root / "prefix/bin");
  EXPECT_EQ(installed.layout, machine::ProgramLayout::Installed);
  EXPECT_EQ(installed.dataDir, root / "prefix/share/image-retrieval");
  EXPECT_EQ(installed.libraryDir, root / "prefix/lib/image-retrieval");

  const machine::ProgramFiles built = machine::programFilesIn(root / "build/bin");
  EXPECT_EQ(built.layout, machine::ProgramLayout::BuildTree);
  EXPECT_EQ(built.dataDir, root / "build");
  EXPECT_TRUE(built.libraryDir.empty());

  for (const fs::path& elsewhere : {root / "main/bin/x", root / "plain/bin"}) {
    const machine::ProgramFiles files = machine::programFilesIn(elsewhere);
    EXPECT_EQ(files.layout, machine::ProgramLayout::Elsewhere) << elsewhere;
    EXPECT_TRUE(files.dataDir.empty()) << elsewhere;
  }
  // This test's own executable lies in the build folder's bin.
  EXPECT_EQ(machine::programFiles().layout, machine::ProgramLayout::BuildTree);
}
