// Every file of fuzz/corpus/TARGET/ run through its fuzz target: inputs that
// once crashed, hung or misled a reader of outside files, kept so that none
// does again. A failure is the process dying (or, in the sanitized build, a
// finding); each file's name is printed before it runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <ostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* folder;
  void (*run)(const std::uint8_t*, std::size_t);
};

const Target kTargets[] = {
    {"index_file", fuzzing::indexFile},
    {"jpeg_file", fuzzing::jpegFile},
    {"onnx_graph", fuzzing::onnxGraph},
    {"database_file", fuzzing::databaseFile},
};

void PrintTo(const Target& target, std::ostream* out) { *out << target.folder; }

class FuzzRegression : public testing::TestWithParam<Target> {};

TEST_P(FuzzRegression, EveryKeptInputIsReadWithoutHarm) {
  const fs::path folder = fs::path(FUZZ_CORPUS_DIR) / GetParam().folder;
  std::set<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().filename() != "README") files.insert(entry.path());
  }
  for (const fs::path& file : files) {
    std::cerr << "input " << file.filename().string() << std::endl;
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    GetParam().run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, FuzzRegression, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.folder); });

}  // namespace
