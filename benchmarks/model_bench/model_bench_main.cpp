// model-bench: how fast an ONNX network runs on this machine, stage by
// stage, per engine, backend and thread count, with the agreement of every
// backend with the CPU and the costliest layers. See the README.
#include <opencv2/core/ocl.hpp>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>

#include "cli/input_cli.h"
#include "cli/list_cli.h"
#include "cli/program_cli.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "benchmarks/model_bench/bench_output.h"
#include "benchmarks/model_bench/model_bench.h"

namespace {

// The separator goes in front of a name once text holds something, so none leads or trails:
// {"cpu", "opencl"} gives "cpu, opencl", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Checks a comma-separated list of names against `known`.
CLI::Validator nameList(const std::vector<std::string>& known, const char* unknownMessage) {
  // The lambda holds its own copy of known, because CLI11 calls it during parsing, after nameList
  // has returned. unknownMessage is copied as a pointer only, so its text must live until then.
  // The string returned is CLI11's verdict: empty accepts the value, anything else is the error
  // shown.
  return CLI::Validator(
      [known, unknownMessage](std::string& value) -> std::string {
        const std::vector<std::string> items = cli::splitList(value);
        // Two cases are refused here. firstUnknown against {""} finds nothing when the list has no
        // items or only empty ones; the count catches an empty item among real names.
        if (modelbench::firstUnknown(items, {""}) == std::nullopt || std::count(items.begin(), items.end(), "") > 0) {
          return msg::kBenchEmptyListItem;
        }
        // Only the first unknown name is reported: "cpu,cuda,foo" names cuda. A name given twice
        // passes.
        if (auto unknown = modelbench::firstUnknown(items, known)) {
          return unknownMessage + *unknown + msg::kBenchKnownNames + joined(known) + ")";
        }
        return {};
      },
      "LIST", "nameList");
}

// Returns an exit code when parsing has already settled the program's outcome, and nothing when
// the bench should go on. The three lists are parsed as plain text into locals, checked by their
// validators, and turned into typed options only after the parse succeeds. jsonPath and csvPath
// stay as passed in when their options are not given.
std::optional<int> parseOptions(int argc, char** argv, modelbench::BenchOptions& options, std::string& jsonPath,
                                std::string& csvPath) {
  using namespace cli::group;
  CLI::App app{msg::kModelBenchDescription, msg::kModelBenchProgram};
  // The defaults must be set before the options are added, since capture_default_str copies the
  // variable's value into the help text at that moment.
  options.imagePath = std::string(OPENCV_SAMPLE_DATA_DIR) + "/fruits.jpg";
  // The one-thread row is the base compareThreadCounts prefers for the speed-up; with "4,8" the
  // first such row would take its place.
  std::string threads = "1,all";
  // Asked at run time, so the default and the help text follow the machine. CLI11 does not run
  // validators on a default left untouched, so these names must themselves be known to
  // backendNamed.
  std::string backends = cv::ocl::haveOpenCL() ? "cpu,opencl,opencl-fp16" : "cpu";
  std::string engines = "opencv";

  app.add_option("--model", options.modelPath, "ONNX network to time (one float input 1x3xHxW, fed as the --input-size, --mean, --std, --resize and --bgr options say, as the retrieval programs feed it)")
      ->required()
      ->type_name("FILE")
      ->check(cli::notEmpty())
      ->group(kInputs);
  // The pointer is kept so that --photos can exclude this option; with --photos, imagePath still
  // holds its sample default.
  auto* image = app.add_option("--image", options.imagePath, "Image file read on every run")
                    ->type_name("FILE")
                    ->check(cli::notEmpty())
                    ->capture_default_str()
                    ->group(kInputs);
  app.add_option("--photos", options.imagesDir,
                 "Folder of photos (searched recursively, sorted by path): each run reads the next one")
      ->type_name("DIR")
      ->check(cli::notEmpty())
      ->excludes(image)
      ->group(kInputs);
  app.add_option("--warmup", options.warmupRuns, "Runs before the timed ones, per row, not counted")
      ->check(cli::integerIn(0, 1000000))
      ->capture_default_str()
      ->group(kMeasuring);
  // Kept for --seconds to exclude. At least one run is required, as summarize turns an empty list
  // into all zeros.
  auto* runs = app.add_option("--runs", options.runs, "Timed runs per row")
                   ->check(cli::integerIn(1, 1000000))
                   ->capture_default_str()
                   ->group(kMeasuring);
  app.add_option("--seconds", options.seconds, "Time each row for this many seconds in place of --runs")
      ->type_name("SECONDS")
      ->check(cli::numberAbove(0))
      ->excludes(runs)
      ->group(kMeasuring);
  app.add_option("--threads", threads,
                 "Comma-separated thread counts, each 1 to 1024 or all (the allowed processors, as OpenCV counts "
                 "them): OpenCV's threads, for onnxruntime also its intra-op threads")
      ->type_name("LIST")
      ->check(cli::threadList())
      ->capture_default_str()
      ->group(kEngine);
  app.add_option("--backends", backends,
                 "Comma-separated backends: cpu, opencl, opencl-fp16 (default: cpu, and both OpenCL targets when "
                 "OpenCV finds OpenCL)")
      ->check(nameList(modelbench::backendNames(), msg::kBenchUnknownBackend))
      ->capture_default_str()
      ->group(kEngine);
  app.add_option("--engines", engines, "Comma-separated inference engines: opencv, onnxruntime (CPU only); agreement is against the first one's CPU output")
      ->check(nameList(modelbench::kEngineNames, msg::kBenchUnknownEngine))
      ->capture_default_str()
      ->group(kEngine);
  app.add_option("--streams", options.streams,
                 "Instances of the network run side by side after each row's timed runs (one thread each, the "
                 "row's thread count), for the throughput beside the latency")
      ->check(cli::integerIn(1, 1024))
      ->capture_default_str()
      ->group(cli::group::kMeasuring);
  app.add_flag("--layers", options.layers, "Time every layer (OpenCV's profile; onnxruntime rows have none): the 15 costliest and the total per type")
      ->group(kMeasuring);
  app.add_option("--agreement-set", options.galleryDir,
                 "Folder of photos (searched recursively), each ranked as a query against all of them on every "
                 "backend: its top-5 hits are compared with the CPU's")
      ->type_name("DIR")
      ->check(cli::notEmpty())
      ->group(kInputs);
  app.add_option("--json", jsonPath, "Write every figure to this JSON file")
      ->type_name("FILE")
      ->check(cli::notEmpty())
      ->group(kOutputs);
  app.add_option("--csv", csvPath, "Write every figure to this CSV file")
      ->type_name("FILE")
      ->check(cli::notEmpty())
      ->group(kOutputs);
  app.add_flag("--quiet", options.quiet,
               "No block per row (its stage and layer tables stay in --json and --csv): the model, the machine, "
               "the settings and the summary table")
      ->group(kDisplay);
  cli::addInputOptions(app, options.input);
  cli::addVersionFlag(app);
  cli::setExamples(app, {"model-bench --model best.onnx",
                         "model-bench --model best.onnx --engines opencv,onnxruntime --json bench.json"});

  // Each pair is a former option name followed by its present one. On an early return the lists
  // below stay unconverted.
  if (auto done = cli::parse(app, argc, argv, {{"--images", "--photos"}, {"--gallery", "--agreement-set"}})) {
    return done;
  }
  options.threads = cli::threadCounts(threads, 0);  // 0: OpenCV's count of the allowed processors
  options.engines = cli::splitList(engines);
  // The backends are appended one by one, so whatever BenchOptions starts with has to go first;
  // threads and engines are assigned whole.
  options.backends.clear();
  // The dereference relies on nameList having checked each name against backendNames().
  for (const std::string& name : cli::splitList(backends)) options.backends.push_back(*modelbench::backendNamed(name));
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return cli::guardedMain(msg::kModelBenchProgram, [&] {
    modelbench::BenchOptions options;
    std::string jsonPath, csvPath;
    if (auto done = parseOptions(argc, argv, options, jsonPath, csvPath)) return *done;
    // Refuse an output file that cannot be written before the bench, not after it.
    for (const std::string& path : {jsonPath, csvPath}) {
      // An empty path means the option was not given.
      if (!path.empty()) modelbench::checkWritable(path, options);
    }
    // The result is the refusal's text, empty when there is nothing to refuse.
    const std::string twice = output::distinctRefusal({jsonPath, csvPath});
    if (!twice.empty()) throw std::runtime_error(twice);
    // With "-", standard output carries the document alone.
    const output::ConsoleOnStandardError console(output::isStandardOutput(jsonPath) ||
                                                 output::isStandardOutput(csvPath));
    // runModelBench prints while it measures, so console must already exist here, and it stays in
    // force until the lambda ends.
    const modelbench::BenchReport report = modelbench::runModelBench(options);
    // Both files are written before the check for rows that ran, so a bench in which every row was
    // skipped still leaves its report.
    if (!jsonPath.empty()) modelbench::writeTextFile(jsonPath, modelbench::toJson(report));
    if (!csvPath.empty()) modelbench::writeTextFile(csvPath, modelbench::toCsv(report));
    // skipped holds the reason a row did not run, so empty means it ran. One such row is enough
    // for success; an empty report counts as none.
    const bool anyRan = std::any_of(report.rows.begin(), report.rows.end(),
                                    [](const modelbench::RunRow& row) { return row.skipped.empty(); });
    if (!anyRan) {
      // Goes to standard error, which keeps it out of a document written to standard output.
      std::cerr << msg::kModelBenchProgram << ": " << msg::kBenchNothingRan << std::endl;
      return -1;
    }
    return 0;
  });
}
