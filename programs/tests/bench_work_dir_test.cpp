// The benches that keep files of their own take the folder for them as
// --work-dir DIR: a missing folder is made, parents included; one that
// cannot be made, or a file in its place, ends the run before any work with
// one line naming the folder and why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Bench {
  const char* name;
  std::vector<std::string> command;  // the quickest run of the bench, --work-dir left to add
};

const Bench kBenches[] = {
    {"search-bench",
     {SEARCH_BENCH_PROGRAM, "--vectors", "100", "--dimension", "8", "--query-count", "5", "--ef", "10", "--threads",
      "1", "--quiet"}},
    {"store-bench", {STORE_BENCH_PROGRAM, "--section", "journal"}},
    {"camera-search-bench", {CAMERA_SEARCH_BENCH_PROGRAM, "--seconds", "0.1"}},
};

testsupport::ProcessResult runIn(const Bench& bench, const std::string& workDir) {
  std::vector<std::string> command = bench.command;
  command.insert(command.end(), {"--work-dir", workDir});
  return testsupport::runProcess(command);
}

TEST(BenchWorkDir, AMissingFolderIsMadeWithItsParents) {
  testsupport::TempDir dir;
  // camera-search-bench makes its folder the same way; its shortest run
  // takes seconds, so the folders it cannot make stand for it below.
  for (const Bench& bench : {kBenches[0], kBenches[1]}) {
    const fs::path workDir = dir.path() / bench.name / "deeper" / "work";
    const testsupport::ProcessResult result = runIn(bench, workDir.string());
    EXPECT_EQ(result.exitCode, 0) << bench.name << "\n" << result.err;
    EXPECT_TRUE(fs::is_directory(workDir)) << bench.name;
    // The run made it, and it still takes an existing one.
    EXPECT_EQ(runIn(bench, workDir.string()).exitCode, 0) << bench.name;
  }
}

TEST(BenchWorkDir, AFolderThatCannotBeMadeIsOneLineNamingIt) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "a-file";
  std::ofstream(file) << "not a folder";
  const fs::path loop = dir.path() / "loop";
  fs::create_symlink(loop, loop);
  struct Case {
    std::string workDir;
    std::string reason;
  };
  const Case cases[] = {
      {file.string(), "it is a file"},
      {(file / "below").string(), "Not a directory"},
      {(loop / "below").string(), "Too many levels of symbolic links"},
  };
  for (const Bench& bench : kBenches) {
    for (const Case& c : cases) {
      const testsupport::ProcessResult result = runIn(bench, c.workDir);
      EXPECT_EQ(result.exitCode, 255) << bench.name << " " << c.workDir << "\n" << result.err;
      EXPECT_EQ(testsupport::withoutOpenCvLog(result.err),
                std::vector<std::string>{std::string(bench.name) + ": cannot make the work folder " + c.workDir + ": " +
                                         c.reason})
          << bench.name;
      EXPECT_EQ(result.out, "") << bench.name;
    }
  }
  EXPECT_TRUE(fs::is_regular_file(file)) << "the file is left as it was";
}

}  // namespace
