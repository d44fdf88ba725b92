// `cmake --install` of this build into a temporary prefix, used as a user
// would: the installed program run from another folder on its own files
// (its demo main directory, ONNX Runtime and sqlite-vec beside it, never the
// build's or the checkout's), its manual page read by man and indexed for
// whatis, and its bash completion loaded and asked to complete.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::ProcessResult;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Installed : public testing::Test {
 protected:
  void SetUp() override {
    const ProcessResult installed = testsupport::runProcess({CMAKE_PROGRAM, "--install", BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  }

  testsupport::TempDir dir;
  std::string prefix = fs::canonical(dir.path()).string() + "/prefix";
  std::string elsewhere = fs::canonical(dir.path()).string();
};

TEST_F(Installed, AProgramRunsFromAnyFolderOnTheFilesInstalledBesideIt) {
  const std::string demo = prefix + "/share/image-retrieval/demo";
  const ProcessResult run = testsupport::runProcess({prefix + "/bin/image-retrieval", "--no-pause"}, {}, elsewhere);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "模型路径: " + demo + "/best.onnx\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "1. " + demo + "/images/produce/orange.jpg (相似度: ")) << run.out;
  EXPECT_FALSE(contains(run.out + run.err, BUILD_DIR)) << "the build folder named:\n" << run.out << run.err;
  EXPECT_FALSE(contains(run.out + run.err, std::string(PROJECT_SOURCE_DIR) + "/")) << run.out << run.err;
  EXPECT_TRUE(fs::is_regular_file(demo + "/image_features.db"));

  // The extension is the installed copy: without it the run names that file.
  fs::remove(prefix + "/lib/image-retrieval/vec0.so");
  const ProcessResult withoutExtension =
      testsupport::runProcess({prefix + "/bin/image-retrieval", "--no-pause"}, {}, elsewhere);
  EXPECT_EQ(withoutExtension.exitCode, 255);
  EXPECT_TRUE(contains(withoutExtension.err, prefix + "/lib/image-retrieval/vec0.so (installed beside the program"))
      << withoutExtension.err;
}

TEST_F(Installed, ManShowsThePageWhatisFindsItAndBashCompletesTheOptions) {
  const ProcessResult page = testsupport::runProcess(
      {"/usr/bin/env", "MANWIDTH=80", "LC_ALL=C.UTF-8", "man", "-M", prefix + "/share/man", "image-retrieval"});
  ASSERT_EQ(page.exitCode, 0) << page.err;
  EXPECT_TRUE(contains(page.out, "NAME\n       image-retrieval ")) << page.out;
  EXPECT_TRUE(contains(page.out, "\nSYNOPSIS\n")) << page.out;
  EXPECT_FALSE(contains(page.err, "table wider than line width")) << page.err;

  const ProcessResult indexed = testsupport::runProcess({"/usr/bin/mandb", "-q", prefix + "/share/man"});
  ASSERT_EQ(indexed.exitCode, 0) << indexed.err;
  for (const char* program : {"image-retrieval", "retrieval-eval", "camera-search", "camera-check"}) {
    const ProcessResult found = testsupport::runProcess({"/usr/bin/whatis", "-M", prefix + "/share/man", program});
    EXPECT_EQ(found.exitCode, 0) << program << ": " << found.err;
    EXPECT_TRUE(contains(found.out, std::string(program) + " (1)")) << found.out;
  }

  const std::string script = prefix + "/share/bash-completion/completions/image-retrieval";
  const ProcessResult completed = testsupport::runProcess(
      {"/bin/bash", "-c",
       "source \"$1\" && COMP_WORDS=(image-retrieval --in) && COMP_CWORD=1 && _image_retrieval_complete && "
       "echo \"${COMPREPLY[*]}\"",
       "bash", script});
  ASSERT_EQ(completed.exitCode, 0) << completed.err;
  // Exactly the options of --help that begin so.
  const ProcessResult help = testsupport::runProcess({prefix + "/bin/image-retrieval", "--help"});
  static const std::regex optionLine(R"(^ {1,6}(--in[a-z0-9-]*))");
  std::set<std::string> inHelp;
  for (const std::string& line : testsupport::splitLines(help.out)) {
    std::smatch match;
    if (std::regex_search(line, match, optionLine)) inHelp.insert(match[1]);
  }
  std::set<std::string> offered;
  std::istringstream words(completed.out);
  for (std::string word; words >> word;) offered.insert(word);
  EXPECT_EQ(offered, inHelp) << completed.out;
  EXPECT_TRUE(inHelp.count("--input-size") == 1 && inHelp.count("--index") == 1) << help.out;
}

}  // namespace
