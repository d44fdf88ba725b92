// The layer table of docs/layout.md against the code: every top-level folder
// that holds C++ sources is in the table, and every `#include "FOLDER/..."`
// of every .h and .cpp file (tests included) points to the file's own folder,
// its own layer or a lower one; and only machine/ asks which operating
// system it is built for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kSource = PROJECT_SOURCE_DIR;

// Folder -> layer, from the rows "| `folder/` | N | ... |" of the table.
std::map<std::string, int> layerTable(const std::string& layoutText) {
  std::map<std::string, int> layers;
  const std::regex row(R"(^\| `([A-Za-z0-9_]+)/` \| ([0-9]+) \|)");
  std::istringstream lines(layoutText);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, row)) layers[match[1]] = std::stoi(match[2]);
  }
  return layers;
}

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool isSource(const fs::path& path) { return path.extension() == ".h" || path.extension() == ".cpp"; }

// The project's own C++ files below `folder`, build trees and fetched
// packages left out.
std::vector<fs::path> sourcesBelow(const fs::path& folder) {
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "node_modules" || name == "corpus" || name.rfind("build", 0) == 0)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && isSource(it->path())) files.push_back(it->path());
  }
  return files;
}

// "FOLDER" of each `#include "FOLDER/..."` line, with its line number.
std::vector<std::pair<int, std::string>> projectIncludes(const std::string& text) {
  std::vector<std::pair<int, std::string>> includes;
  const std::regex include(R"(^\s*#\s*include\s+"([A-Za-z0-9_]+)/)");
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    std::smatch match;
    if (std::regex_search(line, match, include)) includes.emplace_back(number, match[1]);
  }
  return includes;
}

TEST(LayoutTable, EveryIncludePointsToItsOwnLayerOrLower) {
  const std::map<std::string, int> layers = layerTable(readFile(kSource / "docs/layout.md"));
  ASSERT_GE(layers.size(), 10u) << "docs/layout.md holds no layer table";
  std::vector<std::string> faults;
  for (const auto& entry : fs::directory_iterator(kSource)) {
    const std::string folder = entry.path().filename().string();
    if (!entry.is_directory() || folder[0] == '.' || folder.rfind("build", 0) == 0) continue;
    const std::vector<fs::path> files = folder == "third_party" ? std::vector<fs::path>{} : sourcesBelow(entry.path());
    const auto own = layers.find(folder);
    if (own == layers.end()) {
      if (!files.empty()) faults.push_back(folder + "/ holds C++ sources but is not in the layer table");
      continue;
    }
    for (const fs::path& file : files) {
      const std::string name = fs::relative(file, kSource).string();
      for (const auto& [line, included] : projectIncludes(readFile(file))) {
        if (included == folder) continue;
        const auto target = layers.find(included);
        const std::string where = name + ":" + std::to_string(line) + " includes " + included + "/";
        if (target == layers.end()) {
          faults.push_back(where + ", a folder the table does not list");
        } else if (target->second > own->second) {
          faults.push_back(where + " (layer " + std::to_string(target->second) + ") from layer " +
                           std::to_string(own->second));
        }
      }
    }
  }
  std::string all;
  for (const std::string& fault : faults) all += fault + "\n";
  EXPECT_TRUE(faults.empty()) << all;
}

// Lines of `text` whose preprocessor condition asks for Windows (`_WIN32`).
std::vector<int> systemQuestions(const std::string& text) {
  std::vector<int> found;
  const std::regex question(R"(^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b_WIN32\b)");
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (std::regex_search(line, question)) found.push_back(number);
  }
  return found;
}

// What differs between operating systems lies behind machine/os.h: no other
// folder asks which system it is built for.
TEST(LayoutTable, OnlyMachineAsksWhichSystemItRunsOn) {
  std::string faults;
  for (const auto& entry : fs::directory_iterator(kSource)) {
    const std::string folder = entry.path().filename().string();
    if (!entry.is_directory() || folder[0] == '.' || folder.rfind("build", 0) == 0) continue;
    if (folder == "machine" || folder == "third_party") continue;
    for (const fs::path& file : sourcesBelow(entry.path())) {
      for (int line : systemQuestions(readFile(file))) {
        faults += fs::relative(file, kSource).string() + ":" + std::to_string(line) + " asks for _WIN32\n";
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << faults;
  EXPECT_EQ(systemQuestions("#ifdef _WIN32\n#if defined(_WIN32) && x\n  # ifndef _WIN32\n#include <x>\n"
                            "// #ifdef _WIN32 in a comment\n#elif _WIN32\n#ifdef _WIN32_WINNT\n"),
            (std::vector<int>{1, 2, 3, 6}));
}

// The check itself: a table row is read with its layer, and an include of a
// higher layer or of an unlisted folder is a fault.
TEST(LayoutTable, ReadsRowsAndIncludes) {
  const std::map<std::string, int> layers = layerTable(
      "| Folder | Layer | Job |\n|---|---|---|\n| `common/` | 0 | shared |\n| `store/` | 1 | the store |\n"
      "| `docs/tests/` | 6 | not a top-level row |\n");
  EXPECT_EQ(layers, (std::map<std::string, int>{{"common", 0}, {"store", 1}}));
  const auto includes = projectIncludes("#include <vector>\n#include \"store/vec_manager.h\"\n  # include \"x/y.h\"\n"
                                        "#include \"local.h\"\n// #include \"z/w.h\" in a comment line\n");
  EXPECT_EQ(includes, (std::vector<std::pair<int, std::string>>{{2, "store"}, {3, "x"}}));
}

}  // namespace
