// search-bench on a gallery of 100 vectors: the rows of every method, and
// its progress lines on standard error unless --quiet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace {

TEST(SearchBenchProgram, PrintsARowPerMethodAndItsProgressUnlessQuiet) {
  testsupport::TempDir dir;
  struct Case {
    bool quiet;
    std::vector<std::string> progress;  // standard error's lines
  };
  const Case cases[] = {
      {false,
       {"search-bench: 100 x 8: generating the rows and each query's exact 10 nearest",
        "search-bench: 100 x 8: exact search in memory",
        "search-bench: 100 x 8: filling a vec0 database", "search-bench: 100 x 8: building the index on 1 thread(s)"}},
      {true, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {SEARCH_BENCH_EXE, "--vectors", "100",     "--dimension", "8",
                                     "--query-count",  "5",       "--ef",    "10",          "--threads",
                                     "1",              "--work-dir", dir.path().string()};
    if (c.quiet) args.push_back("--quiet");
    const testsupport::ProcessResult result = testsupport::runProcess(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(testsupport::splitLines(result.err), c.progress) << "quiet " << c.quiet;
    const std::vector<std::string> lines = testsupport::splitLines(result.out);
    ASSERT_EQ(lines.size(), 5u) << result.out;
    EXPECT_EQ(lines[0].rfind("search-bench: ", 0), 0u) << lines[0];
    for (const char* method : {"exact in memory", "store (vec0)", "hnsw ef 10 + store re-rank"}) {
      EXPECT_NE(result.out.find("\n100      8     " + std::string(method)), std::string::npos) << method << "\n"
                                                                                             << result.out;
    }
    // The truth is an exact search of its own over the rows made again:
    // both exact ways of searching find all of it.
    for (std::size_t i = 2; i < lines.size(); ++i) {
      if (lines[i].find("exact in memory") != std::string::npos || lines[i].find("store (vec0)") != std::string::npos) {
        EXPECT_EQ(lines[i].substr(lines[i].size() - 5), "1.000") << lines[i];
      }
    }
  }
}

}  // namespace
