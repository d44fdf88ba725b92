// The real model-bench program on the project's generated networks and on
// real photos: the model summary, the latency tables, agreement of the CPU
// with itself and of PoCL's OpenCL with the CPU, the layer profile, the
// JSON and CSV files against the console, both engines (OpenCV and ONNX
// Runtime) side by side, and bad input.
#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "testsupport/json_reader.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace {

using jsontest::Value;
using testsupport::ProcessResult;
using testsupport::readWholeFile;
using testsupport::splitLines;

// MODELS_DIR is a string literal supplied by the build. The std::string around it is needed
// because two literals cannot be joined with +; once the left side is a std::string, the file name
// can be appended.
const std::string kClassifier = std::string(MODELS_DIR) + "/classifier45.onnx";
const std::string kDetector = std::string(MODELS_DIR) + "/detector.onnx";
std::string photo(const std::string& name) { return std::string(OPENCV_SAMPLE_DATA_DIR) + "/" + name; }

// The environment for OpenCV to run its OpenCL target on PoCL's CPU device.
const std::map<std::string, std::string> kPoclDevice = {{"OPENCV_OPENCL_DEVICE", ":CPU:"},
                                                        {"OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES", "1"}};
// OpenCV left to its defaults: it uses no CPU device for OpenCL.
const std::map<std::string, std::string> kOpenCvDefaults = {{"OPENCV_OPENCL_DEVICE", ""},
                                                            {"OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES", ""}};

// The arguments are taken by value so that the program's own path can be put in front without
// touching the caller's list. A caller that passes an environment replaces kOpenCvDefaults as a
// whole, since the two maps are not merged; a test that needs the OpenCL variables blank as well
// must list them itself.
ProcessResult runBench(std::vector<std::string> args, const std::map<std::string, std::string>& env = kOpenCvDefaults) {
  args.insert(args.begin(), MODEL_BENCH_EXE);
  return testsupport::runProcess(args, env);
}

// Text without a newline comes back whole: find then gives npos, which substr takes as "to the
// end". Empty text gives an empty line.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The label must include the colon and the exact padding blanks of the console, because the rest
// of the line is returned untrimmed. The first line that starts with the label wins. When none
// does, a marker text is returned instead of an empty string, so a failed comparison names the
// missing label; one test looks for the start of that marker.
std::string fieldValue(const std::string& console, const std::string& label) {
  for (const std::string& line : splitLines(console)) {
    if (line.rfind(label, 0) == 0) return line.substr(label.size());
  }
  return "<no line " + label + ">";
}

// These words serve both as keys under "stages" in the JSON and as the first word of the rows that
// consoleTables reads, so a renamed stage has to change here, too.
const char* const kStages[] = {"read", "prepare", "inference", "flatten", "total"};
// The order is that of the console's columns, since printed figures are matched to these names by
// index. With "_ms" added, each name becomes the JSON key and the CSV column: "p90" gives
// "p90_ms".
const char* const kFigures[] = {"min", "median", "mean", "p90", "p99", "max"};

// The stage tables of the console, by row label ("opencv, cpu, 1 thread")
// and stage: the six figures in the printed order.
std::map<std::string, std::map<std::string, std::vector<double>>> consoleTables(const std::string& console) {
  std::map<std::string, std::map<std::string, std::vector<double>>> tables;
  // The whole line must match, so "== opencv, cpu, 1 thread, 4 runs ==" gives the label "opencv,
  // cpu, 1 thread", although that label has commas of its own. A skipped row's heading ends in ":
  // skipped ==" without a run count and therefore opens no table.
  const std::regex heading(R"(^== (.+), (\d+) runs ==$)");
  std::string current;
  for (const std::string& line : splitLines(console)) {
    std::smatch match;
    if (std::regex_match(line, match, heading)) {
      current = match[1];
      continue;
    }
    // A blank line closes the table. Without this, later output that happens to have a word and
    // six numbers would be filed under the last heading.
    if (line.empty()) current.clear();
    if (current.empty()) continue;
    std::istringstream in(line);
    std::string stage;
    in >> stage;
    std::vector<double> figures;
    double value = 0;
    while (in >> value) figures.push_back(value);
    // Reading stops at the first word that is not a number, so the line of column names yields no
    // figures and is dropped here. Only a stage word followed by six figures is kept, which lets
    // callers index 0 to 5 without a size check.
    if (figures.size() == 6) tables[current][stage] = figures;
  }
  return tables;
}

// Rebuilds the text the console uses in a row's heading, so that a JSON row can be looked up in
// consoleTables and in the skip messages. The cast to int matters: JSON numbers are doubles, and
// std::to_string of the double 1 would give "1.000000".
std::string rowLabel(const Value& run) {
  const int threads = static_cast<int>(run["threads"].number);
  return run["engine"].text + ", " + run["backend"].text + ", " + std::to_string(threads) +
         (threads == 1 ? " thread" : " threads");
}

// The mean is held only between the minimum and the maximum, because it has no fixed place among
// the percentiles: times of 1, 1 and 10 ms have a median of 1 but a mean of 4. Equality is allowed
// throughout, as the six figures coincide when there is a single run.
void expectOrdered(const Value& stage, const std::string& label) {
  EXPECT_LE(stage["min_ms"].number, stage["median_ms"].number) << label;
  EXPECT_LE(stage["median_ms"].number, stage["p90_ms"].number) << label;
  EXPECT_LE(stage["p90_ms"].number, stage["p99_ms"].number) << label;
  EXPECT_LE(stage["p99_ms"].number, stage["max_ms"].number) << label;
  EXPECT_LE(stage["min_ms"].number, stage["mean_ms"].number) << label;
  EXPECT_LE(stage["mean_ms"].number, stage["max_ms"].number) << label;
}

// Returns the first row with this backend, whatever its engine or thread count, so it suits
// reports with one row per backend; the overload further down tells the others apart. The pointer
// leads into the parsed report and is valid only while that report lives. Null means there is no
// such row.
const Value* runOf(const Value& json, const std::string& backend) {
  for (const Value& run : json["runs"].items) {
    if (run["backend"].text == backend) return &run;
  }
  return nullptr;
}

// A gallery of real photos, linked into a folder of its own.
void linkPhotos(const testsupport::TempDir& dir, const std::string& folder, const std::vector<std::string>& names) {
  // An existing folder is accepted, but a name listed twice would make create_symlink throw, as
  // the link is already there.
  std::filesystem::create_directories(dir.path() / folder);
  for (const std::string& name : names) std::filesystem::create_symlink(photo(name), dir.path() / folder / name);
}

// The two networks differ in the rank of their output. The vector length is the product of the
// output shape: 1x45 gives 45 floats, and 1x25200x85 gives 25200 * 85 = 2142000.
TEST(ModelBenchProgram, SummaryOfTheGeneratedNetworks) {
  struct Case {
    std::string model;
    std::string outputLine;
    std::string vectorLength;
  };
  const Case cases[] = {
      {kClassifier, "logits 1x45", "45 floats"},
      {kDetector, "output 1x25200x85", "2142000 floats"},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    // Both cases use the same path, so the second run has to replace the first report; a stale
    // file would fail the checksum comparison.
    const std::string json = dir.file("summary.json");
    const ProcessResult result =
        runBench({"--model", c.model, "--backends", "cpu", "--threads", "all", "--runs", "2", "--warmup", "1", "--json", json});
    ASSERT_EQ(result.exitCode, 0) << c.model << "\n" << result.err;
    // Reference figures from OpenCV itself and from the system's sha256sum.
    cv::dnn::Net net = cv::dnn::readNetFromONNX(c.model);
    // Batch, channels, height and width. Memory and FLOPs are worked out for a given input shape,
    // so this has to be the shape the program reports as its input, or the reference figures would
    // belong to another workload.
    const cv::dnn::MatShape input = {1, 3, 640, 640};
    std::size_t weights = 0, blobs = 0;
    net.getMemoryConsumption(input, weights, blobs);
    // sha256sum prints the digest, then the file name. A SHA-256 digest is 32 bytes, hence 64
    // hexadecimal digits, and cutting there leaves the digest alone.
    const std::string sha = testsupport::runProcess({"/usr/bin/sha256sum", c.model}).out.substr(0, 64);

    EXPECT_EQ(fieldValue(result.out, "input:           "), "images 1x3x640x640") << c.model;
    EXPECT_EQ(fieldValue(result.out, "output:          "), c.outputLine) << c.model;
    EXPECT_EQ(fieldValue(result.out, "vector length:   "), c.vectorLength) << c.model;
    EXPECT_EQ(fieldValue(result.out, "layers:          "), std::to_string(net.getLayerNames().size())) << c.model;
    EXPECT_EQ(fieldValue(result.out, "FLOPs (640x640): "), std::to_string(net.getFLOPS(input))) << c.model;
    EXPECT_EQ(fieldValue(result.out, "weights:         "), std::to_string(weights) + " bytes") << c.model;
    EXPECT_EQ(fieldValue(result.out, "sha256:          "), sha) << c.model;
    EXPECT_EQ(fieldValue(result.out, "size:            "), std::to_string(std::filesystem::file_size(c.model)) + " bytes");

    const Value report = jsontest::parse(readWholeFile(json));
    EXPECT_EQ(report["model"]["sha256"].text, sha);
    // std::stod reads the leading number and stops at the blank, so "45 floats" gives 45 and the
    // case needs no separate numeric field.
    EXPECT_EQ(report["model"]["vector_length"].number, std::stod(c.vectorLength)) << c.model;
    EXPECT_EQ(report["model"]["inputs"][0]["name"].text, "images");
    EXPECT_EQ(report["model"]["inputs"][0]["shape"].items.size(), 4u);
    EXPECT_EQ(report["model"]["flops"].number, static_cast<double>(net.getFLOPS(input)));
    EXPECT_EQ(report["machine"]["opencv_version"].text, CV_VERSION);
    EXPECT_FALSE(report["machine"]["cpu_features"].items.empty());
    // One engine, one backend and one thread setting make one row, so the first entry is the row
    // under test.
    const Value& run = report["runs"][0];
    EXPECT_EQ(run["engine"].text, "opencv");
    EXPECT_EQ(run["runs"].number, 2);
    for (const char* stage : kStages) expectOrdered(run["stages"][stage], c.model + " " + stage);
    EXPECT_GT(run["images_per_second"].number, 0);
  }
}

// Two thread counts give two rows with the same engine and backend. Console, JSON and CSV come
// from one invocation, which is what allows their timings to be compared as equal; a second
// invocation would measure other times.
TEST(ModelBenchProgram, CpuAgainstItselfIsExactAndTheFilesHoldTheConsoleFigures) {
  testsupport::TempDir dir;
  linkPhotos(dir, "gallery", {"fruits.jpg", "baboon.jpg", "lena.jpg", "home.jpg", "box.png", "orange.jpg", "apple.jpg",
                              "butterfly.jpg"});
  const std::string json = dir.file("bench.json");
  const std::string csv = dir.file("bench.csv");
  const ProcessResult result =
      runBench({"--model", kClassifier, "--backends", "cpu", "--threads", "1,2", "--runs", "4", "--warmup", "1",
                "--layers", "--agreement-set", dir.file("gallery"), "--json", json, "--csv", csv});
  // The later steps parse files that a failed run need not have written, so this stops the test at
  // the real cause, with the program's own error text.
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const Value report = jsontest::parse(readWholeFile(json));
  ASSERT_EQ(report["runs"].items.size(), 2u);

  // The CPU against itself: the same floats, so the figures are exact.
  for (const Value& run : report["runs"].items) {
    const Value& agreement = run["agreement"];
    EXPECT_EQ(agreement["max_abs_diff"].number, 0) << rowLabel(run);
    EXPECT_EQ(agreement["cosine"].number, 1) << rowLabel(run);
    EXPECT_EQ(agreement["top5_same"].number, 1) << rowLabel(run);
    EXPECT_EQ(agreement["top5_overlap"].number, 1) << rowLabel(run);
    // The count follows the timed runs: it is 4 for four runs, although the gallery holds eight
    // photos.
    EXPECT_EQ(agreement["images"].number, 4) << rowLabel(run);
  }
  EXPECT_NE(result.out.find("agreement: max abs diff 0, lowest cosine 1.0000000, top-5 identical 100.0%, "
                            "top-5 overlap 100.0%"),
            std::string::npos)
      << result.out;

  // Console and JSON: every stage figure, printed to 3 decimals.
  const auto tables = consoleTables(result.out);
  ASSERT_EQ(tables.size(), 2u) << result.out;
  for (const Value& run : report["runs"].items) {
    const std::string label = rowLabel(run);
    // Checked before the at() calls below, which would throw on a label the console did not print
    // and so hide which row was missing.
    ASSERT_EQ(tables.count(label), 1u) << label;
    for (const char* stage : kStages) {
      expectOrdered(run["stages"][stage], label + " " + stage);
      const std::vector<double>& printed = tables.at(label).at(stage);
      for (std::size_t i = 0; i < 6; ++i) {
        // Half a unit of the last printed digit is the largest error that rounding to three
        // decimals can make: 12.3456 is printed as 12.346, which is 0.0004 off. The extra 1e-9
        // covers the binary representation of the decimals.
        EXPECT_NEAR(printed[i], run["stages"][stage][std::string(kFigures[i]) + "_ms"].number, 0.0005 + 1e-9)
            << label << " " << stage << " " << kFigures[i];
      }
    }
  }

  // CSV and JSON: the same numbers, written the same way.
  const auto records = jsontest::parseCsv(readWholeFile(csv));
  ASSERT_FALSE(records.empty());
  const std::vector<std::string>& header = records.front();
  // Columns are found by name, so their order in the file is free for this test. The check is an
  // EXPECT because GoogleTest's ASSERT macros return without a value, and this lambda has to
  // return an index.
  auto column = [&](const std::string& name) {
    const auto found = std::find(header.begin(), header.end(), name);
    EXPECT_NE(found, header.end()) << name;
    return static_cast<std::size_t>(found - header.begin());
  };
  std::size_t stageRows = 0, layerRows = 0;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const std::vector<std::string>& record = records[r];
    // Every lookup below uses a position taken from the header, so a record of another width has
    // to stop the test before it is indexed.
    ASSERT_EQ(record.size(), header.size()) << "CSV line " << r + 1;
    EXPECT_EQ(record[column("model_path")], report["model"]["path"].text);
    EXPECT_EQ(record[column("model_sha256")], report["model"]["sha256"].text);
    EXPECT_EQ(record[column("opencv_version")], CV_VERSION);
    EXPECT_EQ(record[column("opencv_threads")], std::to_string(static_cast<int>(report["machine"]["opencv_threads"].number)));
    EXPECT_EQ(record[column("processor")], report["machine"]["processor"].text);
    const Value* run = nullptr;
    for (const Value& candidate : report["runs"].items) {
      // The thread count alone identifies the row here, because both rows are OpenCV on the CPU
      // and the counts 1 and 2 differ. The comparison is between texts, hence the cast that drops
      // the decimals.
      if (std::to_string(static_cast<int>(candidate["threads"].number)) == record[column("threads")]) run = &candidate;
    }
    ASSERT_NE(run, nullptr) << "CSV line " << r + 1;
    if (record[column("kind")] == "stage") {
      ++stageRows;
      const Value& stage = (*run)["stages"][record[column("stage")]];
      for (const char* figure : kFigures) {
        // No tolerance is used: if both files write a figure with the same digits, both texts
        // parse to the same double. A file that wrote fewer digits than the other would fail here.
        EXPECT_EQ(std::stod(record[column(std::string(figure) + "_ms")]), stage[std::string(figure) + "_ms"].number)
            << "CSV line " << r + 1 << " " << figure;
      }
      EXPECT_EQ(std::stod(record[column("images_per_second")]), (*run)["images_per_second"].number);
      EXPECT_EQ(std::stod(record[column("max_abs_diff")]), 0);
      EXPECT_EQ(std::stod(record[column("top5_same")]), 1);
    } else if (record[column("kind")] == "layer") {
      bool listed = false;
      for (const Value& layer : (*run)["layers"].items) {
        // The comparisons bind tighter than &&, and && tighter than |=, so one layer must match in
        // both name and time. The flag then stays set for the rest of the loop.
        listed |= layer["name"].text == record[column("name")] &&
                  layer["time_ms"].number == std::stod(record[column("time_ms")]);
      }
      EXPECT_TRUE(listed) << "CSV line " << r + 1;
      ++layerRows;
    }
  }
  // Two rows of five stages make ten stage lines. For the layers, the total is compared with the
  // JSON lists; together with the lookup above, this catches lines that were dropped as well as
  // lines that were made up.
  EXPECT_EQ(stageRows, 2u * 5u);
  EXPECT_EQ(layerRows, report["runs"][0]["layers"].items.size() + report["runs"][1]["layers"].items.size());

  // Each column is named as the JSON key of its figure (the model's facts
  // with "model_" before theirs); only the line's kind and stage are the
  // CSV's own. (No row is skipped here, so no run has the key "skipped".)
  std::set<std::string> keys;
  // A std::function is used because the lambda calls itself, and a lambda held in an auto variable
  // cannot name itself in its own initializer. The prefix applies to the direct members only:
  // "sha256" under "model" becomes "model_sha256", while "min_ms" deep inside a row stays
  // "min_ms". Array items have no key, so only what they contain is collected.
  std::function<void(const Value&, const std::string&)> collect = [&](const Value& value, const std::string& prefix) {
    for (const auto& [key, member] : value.members) {
      keys.insert(prefix + key);
      collect(member, "");
    }
    for (const Value& item : value.items) collect(item, "");
  };
  // The top-level names themselves, such as "model" and "runs", are not put in the set; collection
  // starts with their members.
  for (const auto& [key, member] : report.members) collect(member, key == "model" ? "model_" : "");
  for (const std::string& name : header) {
    if (name == "kind" || name == "stage" || name == "skipped") continue;
    EXPECT_EQ(keys.count(name), 1u) << "CSV column " << name;
  }

  // The summary line of each row carries the same median total and throughput.
  std::map<std::string, std::vector<std::string>> summary;
  // Set at the summary heading and never reset, so the rows are looked for from there to the end
  // of the output. Lines before it that happen to start with "opencv" are left out.
  bool inSummary = false;
  for (const std::string& line : splitLines(result.out)) {
    if (line.rfind("== Summary", 0) == 0) inSummary = true;
    std::istringstream in(line);
    std::vector<std::string> words{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    // Rows are keyed by their third word, the thread count. The words after it are the median
    // total, the throughput, the speed-up and the largest difference; the ninth is the share of
    // identical top-5 lists. The size check is what makes index 8 valid below.
    if (inSummary && words.size() >= 9 && words[0] == "opencv") summary[words[2]] = words;
  }
  for (const Value& run : report["runs"].items) {
    const std::string threads = std::to_string(static_cast<int>(run["threads"].number));
    ASSERT_EQ(summary.count(threads), 1u) << threads;
    // The allowed error again follows the printed digits: 0.0005 for the median with three
    // decimals, 0.005 for the throughput and speed-up with two.
    EXPECT_NEAR(std::stod(summary[threads][3]), run["stages"]["total"]["median_ms"].number, 0.0005 + 1e-9);
    EXPECT_NEAR(std::stod(summary[threads][4]), run["images_per_second"].number, 0.005 + 1e-9);
    EXPECT_NEAR(std::stod(summary[threads][5]), run["speed_up"].number, 0.005 + 1e-9);
    EXPECT_EQ(summary[threads][6], "0");
    EXPECT_EQ(summary[threads][8], "100.0%");
  }
}

TEST(ModelBenchProgram, LayersNameLayersOfTheNetwork) {
  testsupport::TempDir dir;
  const std::string json = dir.file("layers.json");
  const ProcessResult result = runBench({"--model", kDetector, "--backends", "cpu", "--threads", "all", "--runs", "2",
                                         "--warmup", "1", "--layers", "--json", json});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The network is loaded a second time in the test process, so that layer names and types are
  // checked against OpenCV and not against another part of the same report.
  cv::dnn::Net net = cv::dnn::readNetFromONNX(kDetector);
  const std::vector<std::string> names = net.getLayerNames();
  const std::set<std::string> known(names.begin(), names.end());
  const Value report = jsontest::parse(readWholeFile(json));
  const Value& layers = report["layers"];
  ASSERT_EQ(layers.items.size(), 15u);  // the detector has far more than 15 layers
  // Starting at infinity lets the first layer pass. After that, each time may be at most the one
  // before it, which checks that the list runs from the costliest layer down; equal times are
  // allowed.
  double previous = INFINITY;
  for (const Value& layer : layers.items) {
    const std::string& name = layer["name"].text;
    // The name has to be known before getLayer looks it up two lines below, so an invented name
    // ends the test here with that name in the message.
    ASSERT_EQ(known.count(name), 1u) << name;
    EXPECT_EQ(layer["type"].text, net.getLayer(name)->type) << name;
    EXPECT_LE(layer["time_ms"].number, previous) << name;
    EXPECT_GE(layer["share"].number, 0) << name;
    EXPECT_LE(layer["share"].number, 1) << name;
    previous = layer["time_ms"].number;
    // The blank before and the newline after the name require it to stand whole at the end of a
    // line. A name that is merely the beginning of a longer one does not count as printed.
    EXPECT_NE(result.out.find(" " + name + "\n"), std::string::npos) << name;
  }
  double shares = 0;
  // The sum is taken over the layer types of the row, not over the fifteen listed layers, since
  // those are only a part of the network and their shares may add up to less than 1. The small
  // tolerance covers the rounding of many added fractions.
  for (const Value& type : report["runs"][0]["layer_types"].items) shares += type["share"].number;
  EXPECT_NEAR(shares, 1, 1e-6);
  EXPECT_NE(result.out.find("costliest layers (mean ms per run):"), std::string::npos);
}

TEST(ModelBenchProgram, PhotosFolderGivesTheNextPhotoEachRun) {
  testsupport::TempDir dir;
  // The folder must exist before the images are written, as cv::imwrite does not create
  // directories.
  std::filesystem::create_directories(dir.path() / "images");
  cv::imwrite(dir.file("images/a.png"), cv::Mat(48, 64, CV_8UC3, cv::Scalar(200, 30, 30)));
  cv::imwrite(dir.file("images/b.png"), cv::Mat(48, 64, CV_8UC3, cv::Scalar(30, 200, 30)));
  // Plain text under an image extension: it counts as an image when the folder is listed, yet
  // fails once it is read. The temporary stream is closed at the end of this statement, so the
  // file is complete before the program starts.
  std::ofstream(dir.file("images/c.png")) << "not an image";
  const std::string json = dir.file("images.json");

  // Two runs read a.png and b.png only; a third would reach c.png.
  ProcessResult result = runBench({"--model", kClassifier, "--photos", dir.file("images"), "--backends", "cpu",
                                   "--threads", "1", "--runs", "2", "--warmup", "0", "--json", json});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(fieldValue(result.out, "images:          "), dir.file("images") + ": 3 images, the next one each run");
  const Value report = jsontest::parse(readWholeFile(json));
  EXPECT_EQ(report["settings"]["images"].items.size(), 3u);
  // Two timed runs and no warm-up, so two images are compared, although the folder lists three.
  EXPECT_EQ(report["runs"][0]["agreement"]["images"].number, 2);

  // One more run is the only change that matters. It reaches the third file, and the failed read
  // ends the whole bench with that file's name instead of passing over the photo.
  result = runBench({"--model", kClassifier, "--photos", dir.file("images"), "--backends", "cpu", "--threads", "1",
                     "--runs", "3", "--warmup", "0"});
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_EQ(firstLine(result.err), "model-bench: Could not load image: " + dir.file("images/c.png"));
}

TEST(ModelBenchProgram, FilesKeepPathsWithQuotesCommasAndTabs) {
  testsupport::TempDir dir;
  // A CSV field with a comma or a quotation mark has to be quoted, with the inner quotation marks
  // doubled; in JSON, the quotation marks and the tab need escapes. One name therefore exercises
  // both writers.
  const std::string model = dir.file("model, \"v2\"\t.onnx");
  // JSON requires the control character 0x1F and the backslash to be escaped. In this literal the
  // blank after \x1f is needed: a hexadecimal escape takes in every hexadecimal digit that follows
  // it.
  const std::string image = dir.file("photo\x1f \\ one.png");
  std::filesystem::copy_file(kClassifier, model);
  cv::imwrite(dir.file("plain.png"), cv::Mat(32, 32, CV_8UC3, cv::Scalar(10, 120, 240)));
  std::filesystem::rename(dir.file("plain.png"), image);
  const std::string json = dir.file("odd.json");
  const std::string csv = dir.file("odd.csv");
  const ProcessResult result = runBench({"--model", model, "--image", image, "--backends", "cpu", "--threads", "1",
                                         "--runs", "1", "--warmup", "0", "--json", json, "--csv", csv});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const Value report = jsontest::parse(readWholeFile(json));
  EXPECT_EQ(report["model"]["path"].text, model);
  EXPECT_EQ(report["settings"]["images"][0].text, image);
  const auto records = jsontest::parseCsv(readWholeFile(csv));
  // At least one record after the header is required; with the header alone, the loop below would
  // check nothing and the test would pass.
  ASSERT_GE(records.size(), 2u);
  const auto modelColumn = std::find(records[0].begin(), records[0].end(), "model_path") - records[0].begin();
  for (std::size_t r = 1; r < records.size(); ++r) {
    ASSERT_EQ(records[r].size(), records[0].size()) << "CSV line " << r + 1;
    EXPECT_EQ(records[r][modelColumn], model) << "CSV line " << r + 1;
  }
}

// A time limit leaves the number of runs open, so the settings hold null for it and the row's
// count has only a lower bound: one run has to be timed even where it takes longer than 0.3 s. An
// upper bound would depend on the speed of the machine.
TEST(ModelBenchProgram, SecondsLimitTheTimedRuns) {
  testsupport::TempDir dir;
  const std::string json = dir.file("seconds.json");
  const ProcessResult result = runBench({"--model", kClassifier, "--backends", "cpu", "--threads", "1", "--seconds",
                                         "0.3", "--warmup", "0", "--json", json});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const Value report = jsontest::parse(readWholeFile(json));
  EXPECT_TRUE(report["settings"]["runs"].isNull());
  EXPECT_DOUBLE_EQ(report["settings"]["time_per_row_s"].number, 0.3);
  EXPECT_GE(report["runs"][0]["runs"].number, 1);
  EXPECT_EQ(fieldValue(result.out, "timed:           "), "0.3 s per row");
}

// --quiet leaves out the block of each row; the header and the summary, with
// one line per row, stay, and the JSON keeps every row's figures.
TEST(ModelBenchProgram, QuietPrintsTheHeaderAndTheSummaryOnly) {
  testsupport::TempDir dir;
  const std::string json = dir.file("quiet.json");
  const ProcessResult result = runBench({"--model", kClassifier, "--backends", "cpu", "--threads", "1,2", "--runs",
                                         "2", "--warmup", "0", "--quiet", "--json", json});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The first three headings are matched with their closing signs and newline. The summary heading
  // carries more text after the word, so only its beginning is given.
  for (const char* section : {"== Model ==\n", "== Machine ==\n", "== Settings ==\n", "== Summary "}) {
    EXPECT_NE(result.out.find(section), std::string::npos) << section << "\n" << result.out;
  }
  // Both the row heading and a line from inside the block are looked for, so a block that lost
  // just its heading would still be noticed.
  EXPECT_EQ(result.out.find("== opencv, cpu,"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("throughput:"), std::string::npos) << result.out;
  // The search for the rows starts at the summary, so a matching line higher up cannot stand in
  // for them.
  const std::string summary = result.out.substr(result.out.find("== Summary "));
  // The blanks are the column widths of the summary table, so a change of layout has to be made
  // here as well. The blank after the thread count keeps 1 from matching a number such as 10 or
  // 16.
  EXPECT_NE(summary.find("\nopencv      cpu                1 "), std::string::npos) << summary;
  EXPECT_NE(summary.find("\nopencv      cpu                2 "), std::string::npos) << summary;
  const Value report = jsontest::parse(readWholeFile(json));
  EXPECT_EQ(report["runs"].items.size(), 2u);
}

TEST(ModelBenchProgram, FeedsTheNetworkAsTheRetrievalProgramsWouldAndSaysWhenTheyRefuseIt) {
  const std::string fixed224 = std::string(MODELS_DIR) + "/fixed_224.onnx";
  const std::string refusal = "the retrieval programs refuse it: The model " + fixed224 +
                              " does not fit the bench's input (one 1x3x640x640 float blob): its input is images "
                              "1x3x224x224";
  // Each case changes what is fed and follows it through three places: the settings text, the size
  // in the FLOPs label and the retrieval verdict. The first and second cases use the same network,
  // so the forced size of 640x640 alone turns acceptance into a refusal.
  struct Case {
    std::string model;
    std::vector<std::string> options;
    std::string fed;
    std::string flopsLabel;
    std::string retrieval;
  } cases[] = {
      {fixed224, {}, "1x3x224x224, stretch, RGB, mean 0,0,0, std 255,255,255", "FLOPs (224x224): ",
       "the retrieval programs take it"},
      {fixed224, {"--input-size", "640x640"}, "1x3x640x640, stretch, RGB, mean 0,0,0, std 255,255,255",
       "FLOPs (640x640): ", refusal},
      {kClassifier, {"--resize", "letterbox", "--mean", "1,2,3"},
       "1x3x640x640, letterbox, RGB, mean 1,2,3, std 255,255,255", "FLOPs (640x640): ",
       "the retrieval programs take it"},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    const std::string json = dir.file("fed.json");
    std::vector<std::string> args = {"--model", c.model, "--backends", "cpu", "--threads", "1",
                                     "--runs",  "1",     "--warmup",   "0",   "--json",    json};
    // The case's options go after the shared ones. The first case adds none and so shows what the
    // program picks by itself: the network's own size of 224x224.
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult result = runBench(args);
    ASSERT_EQ(result.exitCode, 0) << c.fed << "\n" << result.err;
    EXPECT_EQ(fieldValue(result.out, "fed:             "), c.fed + " (as the retrieval programs feed it)");
    EXPECT_EQ(fieldValue(result.out, "retrieval:       "), c.retrieval) << c.fed;
    // rfind with position 0 gives 0 exactly when the text starts with the marker from fieldValue,
    // so any other result means the line was printed. The size in the label is what is tested; the
    // count itself is not compared.
    EXPECT_NE(fieldValue(result.out, c.flopsLabel).rfind("<no line", 0), 0u) << c.fed;
    const Value report = jsontest::parse(readWholeFile(json));
    EXPECT_EQ(report["model"]["fed_input"].text, c.fed);
    // The JSON holds only the reason, without the words the console puts before it. They are added
    // back here so that one expected text serves both; a network that was accepted has null
    // instead.
    if (c.retrieval == refusal) {
      EXPECT_EQ("the retrieval programs refuse it: " + report["model"]["retrieval_refusal"].text, refusal);
    } else {
      EXPECT_TRUE(report["model"]["retrieval_refusal"].isNull()) << c.fed;
    }
  }
}

TEST(ModelBenchOpenCl, PoclRowsAgreeWithTheCpuWithinTolerance) {
  testsupport::TempDir dir;
  const std::string json = dir.file("opencl.json");
  const ProcessResult result = runBench({"--model", kClassifier, "--backends", "cpu,opencl,opencl-fp16", "--threads",
                                         "1", "--runs", "3", "--warmup", "1", "--json", json},
                                        kPoclDevice);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const Value report = jsontest::parse(readWholeFile(json));
  // Without a device, every OpenCL row would be skipped, so this stops the test early and shows
  // the console output, which tells what the program found.
  ASSERT_FALSE(report["machine"]["opencl_device"].isNull()) << result.out;
  EXPECT_EQ(report["machine"]["opencl_device"]["type"].text, "cpu");
  // Tolerances: fp32 kernels add in another order than the CPU's (outputs of
  // order 1, so 1e-4 is far above rounding); fp16 keeps about 3 digits.
  const std::pair<const char*, double> tolerances[] = {{"opencl", 1e-4}, {"opencl-fp16", 5e-2}};
  for (const auto& [backend, tolerance] : tolerances) {
    const Value* run = runOf(report, backend);
    ASSERT_NE(run, nullptr) << backend;
    // A skipped row is checked for its messages only, and the loop moves on before the agreement
    // and stage figures are read. This leaves room for a device without fp16 support; the fp32 row
    // gets no such leave, as the check after the loop shows.
    if (run->has("skipped")) {
      // Reported, not a crash: on the console, on standard error and in the JSON.
      const std::string reason = (*run)["skipped"].text;
      EXPECT_FALSE(reason.empty()) << backend;
      EXPECT_NE(result.out.find("reason: " + reason), std::string::npos) << backend;
      EXPECT_NE(result.err.find("model-bench: skipped " + rowLabel(*run) + ": " + reason), std::string::npos)
          << backend;
      continue;
    }
    EXPECT_LE((*run)["agreement"]["max_abs_diff"].number, tolerance) << backend;
    // The same tolerance bounds the cosine from below: at least 0.9999 for fp32 and at least 0.95
    // for fp16.
    EXPECT_GE((*run)["agreement"]["cosine"].number, 1 - tolerance) << backend;
    for (const char* stage : kStages) expectOrdered((*run)["stages"][stage], std::string(backend) + " " + stage);
  }
  // The fp32 row must really have run on PoCL's device.
  EXPECT_FALSE(runOf(report, "opencl")->has("skipped")) << result.out;
}

TEST(ModelBenchOpenCl, FallbackToTheCpuIsReportedNotTimedAsOpenCl) {
  testsupport::TempDir dir;
  const std::string json = dir.file("fallback.json");
  const ProcessResult result = runBench(
      {"--model", kClassifier, "--backends", "cpu,opencl", "--threads", "1", "--runs", "2", "--warmup", "1", "--json", json});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const Value report = jsontest::parse(readWholeFile(json));
  const Value* opencl = runOf(report, "opencl");
  ASSERT_NE(opencl, nullptr);
  // The outcome depends on the machine, so both are accepted: either the row really ran, and then
  // the device must be a GPU, or it was skipped with the reason. What must not happen is a row
  // with OpenCL figures on a machine whose only device is a CPU.
  if (!opencl->has("skipped")) {
    // Only a GPU device runs OpenCV's OpenCL target with its defaults.
    ASSERT_FALSE(report["machine"]["opencl_device"].isNull()) << result.out;
    EXPECT_EQ(report["machine"]["opencl_device"]["type"].text, "gpu") << result.out;
  } else {
    EXPECT_EQ((*opencl)["skipped"].text.rfind("OpenCV ran it as cpu instead: ", 0), 0u) << (*opencl)["skipped"].text;
    EXPECT_NE(result.out.find("== opencv, opencl, 1 thread: skipped =="), std::string::npos);
  }
  EXPECT_FALSE(runOf(report, "cpu")->has("skipped"));
}

TEST(ModelBenchOpenCl, WithoutAPlatformOnlyTheCpuRuns) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.path() / "no-vendors");
  // The OpenCL loader looks for its drivers in the directory this variable names, so an empty
  // directory leaves it without a platform even where PoCL is installed.
  const std::map<std::string, std::string> noPlatform = {{"OCL_ICD_VENDORS", dir.file("no-vendors")}};
  const std::string json = dir.file("none.json");
  // No --backends is given on purpose: the single row expected below is what the program chooses
  // when it finds no OpenCL.
  ProcessResult result = runBench({"--model", kClassifier, "--threads", "1", "--runs", "2", "--warmup", "0", "--json", json},
                                  noPlatform);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const Value report = jsontest::parse(readWholeFile(json));
  ASSERT_EQ(report["runs"].items.size(), 1u);  // the default backends: the CPU alone
  EXPECT_EQ(report["runs"][0]["backend"].text, "cpu");
  EXPECT_FALSE(report["machine"]["opencl_available"].boolean);
  EXPECT_EQ(fieldValue(result.out, "OpenCL:          "), "not available");

  // Asked for OpenCL alone: reported, and nothing ran, so the bench failed.
  result = runBench({"--model", kClassifier, "--backends", "opencl", "--threads", "1", "--runs", "2"}, noPlatform);
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_NE(result.out.find("reason: OpenCL is not available"), std::string::npos) << result.out;
  // The last line is compared because the message about the skipped row may come before it on
  // standard error.
  EXPECT_EQ(splitLines(result.err).back(), "model-bench: no engine and backend ran the model") << result.err;
}

// The largest absolute value of the network's outputs for `image`, as
// OpenCV's dnn computes them from cv::dnn::blobFromImage: the scale of the
// agreement tolerance.
double largestOpenCvValue(const std::string& model, const std::string& image) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(model);
  // The preprocessing matches what the program reports as its default feed: scaled by 1/255,
  // stretched to 640x640 without a crop, no mean subtracted, and red and blue swapped because
  // cv::imread gives BGR. Other values here would give a scale for a different input.
  net.setInput(cv::dnn::blobFromImage(cv::imread(image), 1.0 / 255.0, cv::Size(640, 640), cv::Scalar(), true, false));
  std::vector<cv::Mat> outputs;
  // All unconnected outputs are requested, so a network with several outputs contributes each of
  // them to the maximum.
  net.forward(outputs, net.getUnconnectedOutLayersNames());
  double largest = 0;
  for (const cv::Mat& output : outputs) {
    double most = 0;
    // Reshaping to one channel and one row makes the step independent of the output's rank:
    // 1x25200x85 becomes a row of 2142000 values. The absolute value is taken first, so that a
    // large negative output counts as well.
    cv::minMaxIdx(cv::abs(output.reshape(1, 1)), nullptr, &most);
    largest = std::max(largest, most);
  }
  return largest;
}

// Names a row in full, which is needed once a report has several engines or thread counts. As in
// the shorter overload, the result points into the report and is null when no row fits, so callers
// check it before use.
const Value* runOf(const Value& json, const std::string& engine, const std::string& backend, int threads) {
  for (const Value& run : json["runs"].items) {
    if (run["engine"].text == engine && run["backend"].text == backend && run["threads"].number == threads) return &run;
  }
  return nullptr;
}

// Both engines on the generated networks: every row in the console, the
// JSON and the CSV; ONNX Runtime's output agrees with OpenCV's CPU output
// within 1e-4 of the largest output value (both engines compute in single
// precision, in another order); no layer figures for ONNX Runtime.
TEST(ModelBenchEngines, BothEnginesOnTheGeneratedNetworks) {
  // The thread counts appear twice: as the text for the command line and as numbers for the loops
  // and the expected row counts. The two must be kept in step.
  struct Case {
    std::string model;
    std::string threads;
    std::vector<int> counts;
  };
  const Case cases[] = {{kClassifier, "1,2", {1, 2}}, {kDetector, "1", {1}}};
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    const std::string json = dir.file("engines.json");
    const std::string csv = dir.file("engines.csv");
    const ProcessResult result = runBench({"--model", c.model, "--engines", "opencv,onnxruntime", "--backends", "cpu",
                                           "--threads", c.threads, "--runs", "2", "--warmup", "1", "--layers",
                                           "--json", json, "--csv", csv});
    ASSERT_EQ(result.exitCode, 0) << c.model << "\n" << result.err;
    const Value report = jsontest::parse(readWholeFile(json));
    EXPECT_EQ(report["settings"]["reference_engine"].text, "opencv") << c.model;
    EXPECT_EQ(report["machine"]["onnxruntime_version"].text, "1.30.0") << c.model;
    EXPECT_EQ(fieldValue(result.out, "ONNX Runtime:    "), "1.30.0") << c.model;
    // One row per engine and thread count: 2 * 2 = 4 for the classifier and 2 * 1 = 2 for the
    // detector.
    ASSERT_EQ(report["runs"].items.size(), 2 * c.counts.size()) << c.model;

    // Tying the bound to the largest output makes it relative: outputs that peak at 20 may differ
    // by 0.002, those that peak at 1 by 0.0001. A fixed bound would be too tight for one network
    // or too loose for the other.
    const double tolerance = 1e-4 * largestOpenCvValue(c.model, photo("fruits.jpg"));
    const auto tables = consoleTables(result.out);
    // The list holds plain character pointers, and the loop variable turns each into a
    // std::string. This makes the comparison with "opencv" below one of text and not of addresses.
    for (const std::string engine : {"opencv", "onnxruntime"}) {
      for (int threads : c.counts) {
        const Value* run = runOf(report, engine, "cpu", threads);
        const std::string label = c.model + " " + engine + " " + std::to_string(threads);
        ASSERT_NE(run, nullptr) << label;
        ASSERT_FALSE(run->has("skipped")) << label << ": " << (*run)["skipped"].text;
        EXPECT_EQ(tables.count(rowLabel(*run)), 1u) << label;
        for (const char* stage : kStages) expectOrdered((*run)["stages"][stage], label + " " + stage);
        const Value& agreement = (*run)["agreement"];
        EXPECT_EQ(agreement["images"].number, 2) << label;
        // OpenCV is the reference, so its own rows must differ by exactly 0 at either thread
        // count. Only the other engine is given a tolerance.
        if (engine == "opencv") {
          EXPECT_EQ(agreement["max_abs_diff"].number, 0) << label;
          EXPECT_FALSE((*run)["layers"].items.empty()) << label;
        } else {
          EXPECT_LE(agreement["max_abs_diff"].number, tolerance) << label;
          EXPECT_GE(agreement["cosine"].number, 1 - 1e-6) << label;
          EXPECT_TRUE((*run)["layers"].items.empty()) << label;
          EXPECT_EQ((*run)["layers_skipped"].text, "this engine gives no per-layer times (the layer profile is OpenCV's)")
              << label;
        }
      }
    }
    // The no-layers line sits in each ONNX Runtime block, in none of OpenCV's.
    std::size_t noLayerLines = 0;
    std::string block;
    for (const std::string& line : splitLines(result.out)) {
      // Remembers the latest heading, so that a line found later can be assigned to the block it
      // stands in. Counting the lines alone would not notice one that was printed under the wrong
      // engine.
      if (line.rfind("== ", 0) == 0) block = line;
      if (line == "layers: none: this engine gives no per-layer times (the layer profile is OpenCV's)") {
        ++noLayerLines;
        EXPECT_EQ(block.rfind("== onnxruntime, cpu, ", 0), 0u) << c.model << ": " << block;
      }
    }
    EXPECT_EQ(noLayerLines, c.counts.size()) << c.model;

    // The CSV: five stage lines and one layers_skipped line per ONNX Runtime
    // row, with the JSON's agreement figure.
    const auto records = jsontest::parseCsv(readWholeFile(csv));
    ASSERT_FALSE(records.empty());
    const std::vector<std::string>& header = records.front();
    auto column = [&](const std::string& name) {
      return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    // Here the column lookup gives the header's size for a name that is not there, so this
    // comparison is the check that the column exists, made before the loop uses it as an index.
    ASSERT_LT(column("onnxruntime_version"), header.size());
    std::map<std::string, int> kinds;
    for (std::size_t r = 1; r < records.size(); ++r) {
      const std::vector<std::string>& record = records[r];
      ASSERT_EQ(record.size(), header.size()) << c.model << " CSV line " << r + 1;
      EXPECT_EQ(record[column("onnxruntime_version")], "1.30.0") << c.model << " CSV line " << r + 1;
      const std::string& engine = record[column("engine")];
      // Counted before the stage filter on the next line, so that every kind of line enters the
      // tally. Keys look like "stage opencv"; operator[] starts each at 0, and a kind that never
      // occurs also reads as 0 in the checks below.
      ++kinds[record[column("kind")] + " " + engine];
      if (record[column("kind")] != "stage") continue;
      const Value* run = runOf(report, engine, "cpu", std::stoi(record[column("threads")]));
      ASSERT_NE(run, nullptr) << c.model << " CSV line " << r + 1;
      EXPECT_EQ(std::stod(record[column("max_abs_diff")]), (*run)["agreement"]["max_abs_diff"].number)
          << c.model << " CSV line " << r + 1;
    }
    const int rows = static_cast<int>(c.counts.size());
    // Five stages per row: 10 lines per engine for the classifier with its two thread counts, and
    // 5 for the detector.
    EXPECT_EQ(kinds["stage opencv"], 5 * rows) << c.model;
    EXPECT_EQ(kinds["stage onnxruntime"], 5 * rows) << c.model;
    EXPECT_EQ(kinds["layers_skipped onnxruntime"], rows) << c.model;
    EXPECT_EQ(kinds["layer onnxruntime"], 0) << c.model;
    EXPECT_GT(kinds["layer opencv"], 0) << c.model;
  }
}

TEST(ModelBenchEngines, OnnxRuntimeOnOpenClIsSkippedWithTheReason) {
  testsupport::TempDir dir;
  const std::string json = dir.file("cpu-only.json");
  const std::string csv = dir.file("cpu-only.csv");
  // The PoCL environment is used so that an OpenCL device can be found. A skip is then due to the
  // engine and not to a missing device. The exit code stays 0 because the CPU row did run.
  const ProcessResult result = runBench({"--model", kClassifier, "--engines", "onnxruntime", "--backends",
                                         "cpu,opencl,opencl-fp16", "--threads", "1", "--runs", "2", "--warmup", "0",
                                         "--json", json, "--csv", csv},
                                        kPoclDevice);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string reason = "onnxruntime runs on the CPU only (its CPU execution provider; this build has no other)";
  const Value report = jsontest::parse(readWholeFile(json));
  EXPECT_EQ(report["settings"]["reference_engine"].text, "onnxruntime");
  const Value* cpu = runOf(report, "onnxruntime", "cpu", 1);
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ((*cpu)["agreement"]["max_abs_diff"].number, 0);  // against itself
  for (const std::string backend : {"opencl", "opencl-fp16"}) {
    const Value* run = runOf(report, "onnxruntime", backend, 1);
    ASSERT_NE(run, nullptr) << backend;
    EXPECT_EQ((*run)["skipped"].text, reason) << backend;
    // The heading and the reason are searched for as one text with the newline between them, which
    // proves that the reason stands directly under its own row.
    EXPECT_NE(result.out.find("== onnxruntime, " + backend + ", 1 thread: skipped ==\nreason: " + reason),
              std::string::npos)
        << backend << "\n" << result.out;
    EXPECT_NE(result.err.find("model-bench: skipped onnxruntime, " + backend + ", 1 thread: " + reason),
              std::string::npos)
        << backend;
  }
  // The CSV: one "skipped" line per skipped row, the reason in its column.
  const auto records = jsontest::parseCsv(readWholeFile(csv));
  ASSERT_FALSE(records.empty());
  const std::vector<std::string>& header = records.front();
  const auto skippedColumn = std::find(header.begin(), header.end(), "skipped") - header.begin();
  const auto modelColumn = std::find(header.begin(), header.end(), "model_path") - header.begin();
  std::set<std::string> skippedBackends;
  for (std::size_t r = 1; r < records.size(); ++r) {
    ASSERT_EQ(records[r].size(), header.size()) << "CSV line " << r + 1;
    EXPECT_EQ(records[r][modelColumn], kClassifier) << "CSV line " << r + 1;
    // This reads by position: the first column is the kind of line and the third the backend.
    // Moving either column in the CSV means changing these indexes, whereas the two columns looked
    // up by name above may move freely.
    if (records[r][0] != "skipped") continue;
    EXPECT_EQ(records[r][skippedColumn], reason) << "CSV line " << r + 1;
    skippedBackends.insert(records[r][2]);
  }
  // Comparing whole sets shows both that each OpenCL backend has its line and that the CPU row has
  // none.
  EXPECT_EQ(skippedBackends, (std::set<std::string>{"opencl", "opencl-fp16"}));
}

// A copy of the classifier that declares ONNX IR version 99: OpenCV reads
// it as before, ONNX Runtime refuses it.
std::string networkOnnxRuntimeRefuses(const testsupport::TempDir& dir) {
  std::string bytes = readWholeFile(kClassifier);
  // The file starts with field 1 (ir_version) as a one-byte varint.
  if (bytes.size() < 2 || bytes[0] != '\x08' || (static_cast<unsigned char>(bytes[1]) & 0x80) != 0) return {};
  // 99 is below 128 and so still fits in one varint byte. The file keeps its length and everything
  // after this byte stays in place, which is why the network remains readable otherwise.
  bytes[1] = 99;
  const std::string path = dir.file("future_ir.onnx");
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(ModelBenchEngines, NetworkOnnxRuntimeCannotLoadIsReportedAndSkipped) {
  testsupport::TempDir dir;
  const std::string model = networkOnnxRuntimeRefuses(dir);
  ASSERT_FALSE(model.empty()) << "classifier45.onnx does not start with its IR version";
  const std::string json = dir.file("refused.json");
  // Only the beginning of the message is fixed, because the runtime's own text follows it. That
  // text is checked just for naming the IR version.
  const std::string cannotLoad = "ONNX Runtime cannot load the network " + model + ": ";

  // With OpenCV first: the ONNX Runtime row is skipped with the runtime's reason.
  ProcessResult result = runBench({"--model", model, "--engines", "opencv,onnxruntime", "--backends", "cpu", "--threads",
                                   "1", "--runs", "2", "--warmup", "0", "--json", json});
  // One engine could run the model, so the bench as a whole succeeds even though a row was
  // skipped.
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const Value report = jsontest::parse(readWholeFile(json));
  ASSERT_NE(runOf(report, "opencv", "cpu", 1), nullptr);
  EXPECT_FALSE(runOf(report, "opencv", "cpu", 1)->has("skipped"));
  const Value* ort = runOf(report, "onnxruntime", "cpu", 1);
  ASSERT_NE(ort, nullptr);
  EXPECT_EQ((*ort)["skipped"].text.rfind(cannotLoad, 0), 0u) << (*ort)["skipped"].text;
  EXPECT_NE((*ort)["skipped"].text.find("IR version"), std::string::npos) << (*ort)["skipped"].text;
  EXPECT_NE(result.err.find("model-bench: skipped onnxruntime, cpu, 1 thread: " + cannotLoad), std::string::npos)
      << result.err;

  // As the only engine (the reference): the bench ends with the reason.
  result = runBench({"--model", model, "--engines", "onnxruntime", "--backends", "cpu", "--threads", "1", "--runs", "2"});
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_EQ(firstLine(result.err).rfind("model-bench: " + cannotLoad, 0), 0u) << result.err;
  // The empty standard output shows that the load failed before even the model summary was
  // printed. There is no other engine to fall back on as the reference.
  EXPECT_EQ(result.out, "");
}

// ONNX Runtime as the reference, on a network OpenCV cannot read: OpenCV's
// counts are unknown, its row is skipped with its message, ONNX Runtime's runs.
TEST(ModelBenchEngines, OnnxRuntimeFirstOnANetworkOpenCvCannotRead) {
  testsupport::TempDir dir;
  const std::string model = std::string(MODELS_DIR) + "/onnxruntime_only.onnx";
  const std::string json = dir.file("ort-first.json");
  // The first engine in the list is the reference, so the order is the point here: ONNX Runtime's
  // row must be complete without OpenCV having read the network.
  const ProcessResult result = runBench({"--model", model, "--engines", "onnxruntime,opencv", "--backends", "cpu",
                                         "--threads", "1", "--runs", "2", "--warmup", "0", "--json", json});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // These three figures are the ones OpenCV would supply. The console says "unknown" where the
  // JSON has null, so neither can be mistaken for a count of zero.
  for (const char* label : {"layers:          ", "weights:         ", "FLOPs (640x640): "}) {
    EXPECT_EQ(fieldValue(result.out, label), "unknown") << label;
  }
  EXPECT_EQ(fieldValue(result.out, "output:          "), "pool 1x3x1x1");
  // The length follows from the shape just above: 1 * 3 * 1 * 1 = 3. It comes from the engine that
  // did load the network.
  EXPECT_EQ(fieldValue(result.out, "vector length:   "), "3 floats");
  const Value report = jsontest::parse(readWholeFile(json));
  EXPECT_TRUE(report["model"]["layer_count"].isNull());
  EXPECT_TRUE(report["model"]["flops"].isNull());
  EXPECT_EQ(report["settings"]["reference_engine"].text, "onnxruntime");
  const Value* ort = runOf(report, "onnxruntime", "cpu", 1);
  ASSERT_NE(ort, nullptr);
  EXPECT_FALSE(ort->has("skipped"));
  EXPECT_EQ((*ort)["agreement"]["max_abs_diff"].number, 0);
  const Value* opencv = runOf(report, "opencv", "cpu", 1);
  ASSERT_NE(opencv, nullptr);
  // OpenCV's message has to name the operator it stopped at, so that the reader learns why this
  // network was not run.
  EXPECT_NE((*opencv)["skipped"].text.find("Einsum"), std::string::npos) << (*opencv)["skipped"].text;
  EXPECT_NE(result.err.find("model-bench: skipped opencv, cpu, 1 thread: "), std::string::npos) << result.err;
}

TEST(ModelBenchProgram, BadInputExitsWithTheReason) {
  testsupport::TempDir dir;
  // Both files exist and can be opened, so they reach the decoding step and give other errors than
  // the missing files beside them in the table.
  std::ofstream(dir.file("not-a-model.onnx")) << "plain text";
  std::ofstream(dir.file("broken.jpg")) << "plain text";
  std::filesystem::create_directories(dir.path() / "empty");
  struct Case {
    std::vector<std::string> args;
    std::string errorLine;  // the line naming the failure; a prefix where OpenCV's own text follows
  };
  // Failures found while working with files start with "model-bench: ", whereas option errors
  // start with the option's name; the prefix comparison below relies on that. An empty list item
  // is refused and not passed over, as "1,,2" and "cpu," show. The last case has no arguments at
  // all.
  const Case cases[] = {
      {{"--model", dir.file("missing.onnx")}, "model-bench: cannot read model file " + dir.file("missing.onnx")},
      {{"--model", dir.file("not-a-model.onnx")}, "model-bench: cannot load model " + dir.file("not-a-model.onnx") + ": "},
      {{"--model", kClassifier, "--image", dir.file("missing.jpg")},
       "model-bench: Could not load image: " + dir.file("missing.jpg")},
      {{"--model", kClassifier, "--image", dir.file("broken.jpg")},
       "model-bench: Could not load image: " + dir.file("broken.jpg")},
      {{"--model", kClassifier, "--photos", dir.file("empty")}, "model-bench: no image files in " + dir.file("empty")},
      {{"--model", kClassifier, "--agreement-set", dir.file("empty")}, "model-bench: no image files in " + dir.file("empty")},
      {{"--model", kClassifier, "--json", dir.file("no-such-dir/x.json")},
       "model-bench: cannot write " + dir.file("no-such-dir/x.json")},
      {{"--model", kClassifier, "--runs", "0"}, "--runs must be between 1 and 1000000"},
      {{"--model", kClassifier, "--warmup", "-1"}, "--warmup must be between 0 and 1000000"},
      {{"--model", kClassifier, "--seconds", "0"}, "--seconds must be more than 0"},
      {{"--model", kClassifier, "--runs", "3", "--seconds", "1"}, "--runs excludes --seconds"},
      {{"--model", kClassifier, "--threads", "0"}, "--threads item '0' must be between 1 and 1024, or all"},
      {{"--model", kClassifier, "--threads", "1,,2"}, "--threads item '' must be an integer, or all"},
      {{"--model", kClassifier, "--backends", "cuda"},
       "--backends has an unknown backend: cuda (known: cpu, opencl, opencl-fp16)"},
      {{"--model", kClassifier, "--backends", "cpu,"}, "--backends has an empty item"},
      {{"--model", kClassifier, "--engines", "opencv,cuda"},
       "--engines has an engine this program does not have: cuda (known: opencv, onnxruntime)"},
      {{"--model", kClassifier, "--engines", "onnxruntime,"}, "--engines has an empty item"},
      {{"--model", kClassifier, "--image", photo("fruits.jpg"), "--photos", dir.file("empty")},
       "--image excludes --photos"},
      {{}, "--model is required"},
  };
  for (const Case& c : cases) {
    std::string label;
    // The joined arguments identify the case in a failure message, since the table has no names.
    for (const std::string& a : c.args) label += a + " ";
    const ProcessResult result = runBench(c.args);
    EXPECT_EQ(result.exitCode, 255) << label;
    // OpenCV's own warnings (imread's) may come first.
    const std::vector<std::string> lines = splitLines(result.err);
    const bool named = std::any_of(lines.begin(), lines.end(),
                                   [&](const std::string& line) { return line.rfind(c.errorLine, 0) == 0; });
    EXPECT_TRUE(named) << label << "\n" << result.err;
  }
}

TEST(ModelBenchProgram, HelpAndVersion) {
  ProcessResult result = runBench({"--help"});
  EXPECT_EQ(result.exitCode, 0);
  // This list has to grow with the program's options: one that is missing here could drop out of
  // the help text without a failure.
  for (const char* option : {"--model", "--image", "--photos", "--warmup", "--runs", "--seconds", "--threads",
                             "--backends", "--engines", "--layers", "--agreement-set", "--json", "--csv", "--quiet"}) {
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
  }
  result = runBench({"--version"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(firstLine(result.out).rfind("model-bench ", 0), 0u) << result.out;
}

}  // namespace

namespace {

// --json and --csv never write over an input or through a link; each is
// refused before the bench runs, the file under attack left byte for byte.
TEST(ModelBenchOutputs, AnOutputNamingAnInputOrALinkIsRefusedBeforeTheBench) {
  testsupport::TempDir dir;
  // The program is given copies, since a regression would overwrite the very file named as output.
  // The shared network and the sample photo stay out of its reach.
  const std::string model = dir.file("model.onnx");
  std::filesystem::copy_file(kClassifier, model);
  const std::string image = dir.file("photo.jpg");
  std::filesystem::copy_file(photo("fruits.jpg"), image);
  const std::string outside = dir.file("outside.txt");
  std::ofstream(outside) << "not the bench's\n";
  // The target exists and has known content, so writing through the link would show up as a
  // changed file.
  std::filesystem::create_symlink(outside, dir.file("link.json"));
  struct Case {
    const char* name;
    std::vector<std::string> output;
    std::string error;
    // The file whose bytes are compared before and after. For the link this is the target, because
    // that is what a write through it would change.
    std::string untouched;
  } cases[] = {
      {"--json naming the model", {"--json", model}, "model-bench: an output may not be one of the inputs: " + model,
       model},
      {"--csv naming the image", {"--csv", image}, "model-bench: an output may not be one of the inputs: " + image,
       image},
      {"--json at a link", {"--json", dir.file("link.json")},
       "model-bench: an output at a symbolic link is not written through: " + dir.file("link.json"), outside},
  };
  for (const Case& c : cases) {
    // Read afresh in each case, immediately before the run, so that damage done by one case is not
    // blamed on the next.
    const std::string before = testsupport::readWholeFile(c.untouched);
    std::vector<std::string> args = {"--model", model, "--image", image, "--threads", "1", "--runs", "1",
                                     "--warmup", "0"};
    args.insert(args.end(), c.output.begin(), c.output.end());
    const ProcessResult result = runBench(args);
    EXPECT_EQ(result.exitCode, 255) << c.name;
    // Apart from OpenCV's own log lines, the refusal must be the only line on standard error. This
    // is stricter than the prefix search used for bad input and would also notice a second error
    // after the first.
    EXPECT_EQ(testsupport::withoutOpenCvLog(result.err), std::vector<std::string>{c.error}) << c.name;
    EXPECT_EQ(testsupport::readWholeFile(c.untouched), before) << c.name;
  }
}

}  // namespace
