// What the camera-search tests share: a small gallery of opencv-doc photos,
// frame sources written from those photos (an MJPG video, a PNG sequence),
// the program run as a process, and the fields of its JSON lines.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <optional>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/run_process.h"

namespace live_test {

inline const std::string kPhotos = OPENCV_SAMPLE_DATA_DIR;
inline const std::string kDescriptor = std::string(MODELS_DIR) + "/demo_descriptor.onnx";  // 112 floats
inline const std::string kClassifier = std::string(MODELS_DIR) + "/classifier45.onnx";     // 45 floats
inline const std::string kDetector = std::string(MODELS_DIR) + "/detector.onnx";
inline const std::string kCandidateTable = std::string(MODELS_DIR) + "/candidates_2d.onnx";

// Photos that the descriptor network tells apart (colour layout and edges).
inline const std::vector<std::string> kGalleryPhotos = {"fruits.jpg", "baboon.jpg", "building.jpg", "starry_night.jpg",
                                                        "smarties.png"};

// Copies `names` from opencv-doc into `dir`; returns the copied paths.
inline std::vector<std::string> makeGallery(const std::string& dir, const std::vector<std::string>& names) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> paths;
  for (const auto& name : names) {
    paths.push_back(dir + "/" + name);
    std::filesystem::copy_file(kPhotos + "/" + name, paths.back());
  }
  return paths;
}

inline cv::Mat readPhoto(const std::string& path, cv::Size size) {
  cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  if (image.empty()) throw std::runtime_error("cannot read " + path);
  cv::Mat resized;
  cv::resize(image, resized, size, 0, 0, cv::INTER_AREA);
  return resized;
}

// An MJPG AVI of `framesEach` frames of each photo in turn, at `fps`.
inline void writeVideo(const std::string& path, const std::vector<std::string>& photos, int framesEach,
                       cv::Size size = {320, 240}, double fps = 10) {
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
  if (!writer.isOpened()) throw std::runtime_error("cannot write the video " + path);
  for (const auto& photo : photos) {
    const cv::Mat frame = readPhoto(photo, size);
    for (int i = 0; i < framesEach; ++i) writer << frame;
  }
}

// The program under `timeout`, so a run that never ends cannot hang a test.
inline testsupport::ProcessResult runCameraSearch(const std::vector<std::string>& args,
                                                  const std::map<std::string, std::string>& env = {},
                                                  const std::string& workDir = "") {
  std::vector<std::string> argv = {"/usr/bin/timeout", "120", CAMERA_SEARCH_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::runProcess(argv, env, workDir);
}

// Standard error without OpenCV's log lines (and the blank lines they leave).
inline std::vector<std::string> errorLines(const std::string& err) {
  std::vector<std::string> kept;
  for (const auto& line : testsupport::splitLines(err)) {
    if (line.empty() || line.rfind("[ WARN", 0) == 0 || line.rfind("[ INFO", 0) == 0 || line.rfind("[ERROR", 0) == 0 ||
        line.rfind("OpenCV(", 0) == 0) {
      continue;
    }
    kept.push_back(line);
  }
  return kept;
}

// One query line of --json -, as far as the tests read it.
struct QueryLine {
  long long frame = -1;
  double timeMs = -1;
  std::map<std::string, double> stages;
  std::vector<std::string> hitPaths;
  std::vector<double> similarities;
  std::vector<std::string> products;
  std::vector<std::string> sameProduct;  // "true", "false", or "" without a threshold
  std::optional<cv::Rect> queryRegion;
  int boxes = -1;
};

inline double number(const std::smatch& m, int i) { return std::stod(m[i].str()); }

// The parts of a query line: frame, total time, the stage fields, the hits
// (inside "hits": [...]) and what follows them. Cut by hand: std::regex
// matches `.*` by recursion, one frame per character, and a long line
// overflows the stack (at once under AddressSanitizer's larger frames).
struct QueryLineParts {
  std::string frame, totalMs, stages, hits, rest;
};

inline std::optional<QueryLineParts> splitQueryLine(const std::string& line) {
  static const std::string start = R"({"type": "query", "frame": )";
  static const std::string total = R"(, "total_ms": )";
  static const std::string hitsStart = R"("hits": [)";
  const auto digitsEnd = [&line](std::size_t from, const char* allowed) {
    std::size_t at = from;
    while (at < line.size() && std::strchr(allowed, line[at]) != nullptr) ++at;
    return at;
  };
  if (line.rfind(start, 0) != 0 || line.empty() || line.back() != '}') return std::nullopt;
  QueryLineParts parts;
  std::size_t at = start.size();
  std::size_t end = digitsEnd(at, "0123456789");
  if (end == at || line.compare(end, total.size(), total) != 0) return std::nullopt;
  parts.frame = line.substr(at, end - at);
  at = end + total.size();
  end = digitsEnd(at, "-0123456789.");
  if (end == at) return std::nullopt;
  parts.totalMs = line.substr(at, end - at);
  const std::size_t hitsAt = line.find(", " + hitsStart, end);
  if (hitsAt == std::string::npos) return std::nullopt;
  parts.stages = line.substr(end, hitsAt - end);
  const std::size_t hitsBegin = hitsAt + 2 + hitsStart.size();
  const std::size_t hitsEnd = line.find(']', hitsBegin);
  if (hitsEnd == std::string::npos) return std::nullopt;
  parts.hits = line.substr(hitsBegin, hitsEnd - hitsBegin);
  parts.rest = line.substr(hitsEnd + 1, line.size() - 1 - (hitsEnd + 1));
  return parts;
}

// Reads the fields the program writes in its fixed layout; nothing when the
// line is not a query object.
inline std::optional<QueryLine> parseQueryLine(const std::string& line) {
  static const std::regex stage(R"re("(\w+)_ms": ([-0-9.]+))re");
  static const std::regex hit(
      R"re(\{"rank": \d+, "path": "([^"]*)", "similarity": ([-0-9.e+]+), "product": "([^"]*)"(, "same_product": (true|false))?\})re");
  static const std::regex region(R"re("query_region": \{"x": (\d+), "y": (\d+), "width": (\d+), "height": (\d+)\})re");
  static const std::regex box(R"re("label": )re");
  const std::optional<QueryLineParts> parts = splitQueryLine(line);
  if (!parts) return std::nullopt;
  QueryLine q;
  q.frame = std::stoll(parts->frame);
  q.timeMs = std::stod(parts->totalMs);
  const std::string &stages = parts->stages, &hits = parts->hits, &rest = parts->rest;
  for (std::sregex_iterator it(stages.begin(), stages.end(), stage), end; it != end; ++it) {
    q.stages[(*it)[1].str()] = std::stod((*it)[2].str());
  }
  for (std::sregex_iterator it(hits.begin(), hits.end(), hit), end; it != end; ++it) {
    q.hitPaths.push_back((*it)[1].str());
    q.similarities.push_back(std::stod((*it)[2].str()));
    q.products.push_back((*it)[3].str());
    q.sameProduct.push_back((*it)[5].str());
  }
  std::smatch r;
  if (std::regex_search(rest, r, region)) {
    q.queryRegion =
        cv::Rect(std::stoi(r[1].str()), std::stoi(r[2].str()), std::stoi(r[3].str()), std::stoi(r[4].str()));
    q.boxes =
        static_cast<int>(std::distance(std::sregex_iterator(rest.begin(), rest.end(), box), std::sregex_iterator()));
  }
  return q;
}

inline std::vector<QueryLine> queryLines(const std::string& out) {
  std::vector<QueryLine> lines;
  for (const auto& line : testsupport::splitLines(out)) {
    if (auto q = parseQueryLine(line)) lines.push_back(*q);
  }
  return lines;
}

}  // namespace live_test
