// A main directory for the real image-retrieval program in a fresh folder of
// its own (cls.names with one class; the tests add images/ and 3.jpg), the
// program run on it, the rows it wrote read back, and two runs' rows
// compared. For tests that define IMAGE_RETRIEVAL_EXE and MODELS_DIR. Not
// copyable.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "store/vec_manager.h"
#include "testsupport/run_process.h"
#include "testsupport/stream_capture.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

class MainDirectory {
 public:
  MainDirectory() : path_(std::filesystem::canonical(dir_.path()).string()) {
    std::ofstream(path_ + "/cls.names") << "product\n";
  }
  MainDirectory(const MainDirectory&) = delete;
  MainDirectory& operator=(const MainDirectory&) = delete;

  // The folder, its links resolved (the program prints paths that way).
  const std::string& path() const { return path_; }

  // `prefix` (a command that runs the program, or nothing), then
  // image-retrieval on this folder with MODELS_DIR/`model`, --no-pause and
  // `extra`.
  ProcessResult run(const std::string& model, const std::vector<std::string>& extra,
                    const std::vector<std::string>& prefix = {}) const {
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {IMAGE_RETRIEVAL_EXE, "--main-dir", path_, "--model",
                             std::string(MODELS_DIR) + "/" + model, "--no-pause"});
    args.insert(args.end(), extra.begin(), extra.end());
    return runProcess(args);
  }

  // The rows of the database the program wrote here, in id order.
  std::vector<store::StoredRow> rows() const {
    StreamCapture quiet(std::cout);  // the store's success line
    store::VecManager store(path_ + "/image_features.db");
    return store.readAllRows();
  }

 private:
  TempDir dir_;
  std::string path_;
};

// Writes the first half of the file at `source` to `target`: an image file
// cut short.
inline void writeCutShort(const std::string& source, const std::string& target) {
  std::ifstream whole(source, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
  whole.close();
  std::ofstream(target, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
}

// |a - b| / |a|, in double precision.
inline double relativeDifference(const FeatureVector& a, const FeatureVector& b) {
  double difference = 0, size = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    size += double(a[i]) * a[i];
  }
  return std::sqrt(difference) / std::max(std::sqrt(size), 1e-30);
}

// Expects `got` to hold the rows of `reference`: the same ids and paths in
// the same order, and each vector bit for bit (tolerance 0) or within
// `tolerance` of the reference's by relativeDifference. `what` names the run.
inline void expectSameRows(const std::vector<store::StoredRow>& got, const std::vector<store::StoredRow>& reference,
                           const std::string& what, double tolerance = 0) {
  ASSERT_EQ(got.size(), reference.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, reference[i].id) << what << ", row " << i;
    EXPECT_EQ(got[i].imagePath, reference[i].imagePath) << what << ", row " << i;
    ASSERT_EQ(got[i].features.size(), reference[i].features.size()) << what << ", row " << i;
    if (tolerance > 0) {
      EXPECT_LE(relativeDifference(reference[i].features, got[i].features), tolerance) << what << ", row " << i;
    } else {
      EXPECT_EQ(0, std::memcmp(got[i].features.data(), reference[i].features.data(),
                               got[i].features.size() * sizeof(float)))
          << what << ", row " << i << ": not bit for bit";
    }
  }
}

}  // namespace testsupport
