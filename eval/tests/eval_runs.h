// What the tests of retrieval-eval share: running the program, and reading
// its JSON file with a few lines of Python. The including test target
// defines RETRIEVAL_EVAL_EXE and GENERATOR_PYTHON.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/run_process.h"

namespace evaltest {

inline testsupport::ProcessResult runEval(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {RETRIEVAL_EVAL_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::runProcess(argv);
}

// Runs a few lines of Python on the JSON file (loaded as `d`) and returns
// what they print: the file must be valid JSON for this to work at all.
inline std::string fromJson(const std::string& jsonPath, const std::string& code) {
  const testsupport::ProcessResult result = testsupport::runProcess(
      {GENERATOR_PYTHON, "-c", "import json, sys\nd = json.load(open(sys.argv[1]))\n" + code, jsonPath});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

}  // namespace evaltest
