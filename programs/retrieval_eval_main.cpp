// retrieval-eval: measures how well a model finds the right product in a
// labelled gallery (labels from the folder layout), beside the classic
// baselines, with a console table, a JSON file and a visual report.
#include <algorithm>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/engine_cli.h"
#include "cli/input_cli.h"
#include "cli/program_cli.h"
#include "common/interruption.h"
#include "common/messages.h"
#include "cli/search_cli.h"
#include "eval/retrieval_eval.h"
#include "features/engine_options.h"

namespace {

// Splits at commas without trimming. Empty pieces in the middle are kept but one at the end is
// lost: "a,,b" gives {"a", "", "b"}, "a," gives {"a"}, and an empty text gives no items. The
// validators below have to allow for this.
std::vector<std::string> commaSeparated(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) items.push_back(item);
  return items;
}

// The baselines named in `text` ("none" for none), in order, each once.
std::vector<eval::Baseline> baselinesNamed(const std::string& text) {
  std::vector<eval::Baseline> baselines;
  for (const std::string& name : commaSeparated(text)) {
    const std::optional<eval::Baseline> baseline = eval::baselineNamed(name);
    // Unknown names are skipped in silence, which is how "none" ends as an empty list;
    // baselineList has already refused misspelt ones. The search keeps the first of any
    // duplicates: "tiny-image,hsv-hist,tiny-image" gives tiny-image, then hsv-hist.
    if (baseline && std::find(baselines.begin(), baselines.end(), *baseline) == baselines.end()) {
      baselines.push_back(*baseline);
    }
  }
  return baselines;
}

// Checks the whole --baselines text during parsing, so that baselinesNamed can later skip unknown
// names without hiding a typing error.
CLI::Validator baselineList() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // Accepted only as the entire value. Within a list, "none" is looked up like any other
        // name.
        if (value == "none") return {};
        const std::vector<std::string> names = commaSeparated(value);
        // Only an empty text yields no items, and the loop below would let it through, so it gets
        // its own message with an empty pair of quotes.
        if (names.empty()) return std::string(msg::kEvalUnknownBaseline) + "\"\"" + msg::kEvalBaselineChoices;
        for (const std::string& name : names) {
          if (!eval::baselineNamed(name)) {
            return std::string(msg::kEvalUnknownBaseline) + "\"" + name + "\"" + msg::kEvalBaselineChoices;
          }
        }
        return {};
      },
      "LIST", "baselineList");
}

// A command line the parser took but the program does not: one line on
// standard error, exit code -1 as for any bad option.
int refused(const std::string& line) {
  std::cerr << line << std::endl;
  // Returned as an int so that a caller can write "return refused(...)" and have it become the
  // optional's exit code.
  return -1;
}

// Checks each size while parsing, which lets parseOptions dereference the parsed sizes later
// without testing them again.
CLI::Validator sizeList() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        for (const std::string& size : commaSeparated(value)) {
          if (!features::parseInputSize(size)) {
            return "must be sizes WIDTHxHEIGHT separated by commas, each side 1 to " +
                   std::to_string(features::kMaxInputSide);
          }
        }
        // Catches what the loop cannot see. An empty text gives no pieces, and "640x640," gives
        // just the valid 640x640 because the split drops the empty end, so both are refused here.
        return value.empty() || value.back() == ',' ? "must be sizes WIDTHxHEIGHT separated by commas" : "";
      },
      "WxH[,WxH...]", "sizeList");
}

// Fills four outputs and returns an exit code when the program should stop, nothing when it should
// go on. Rules between two options are mostly left to CLI11; those that depend on the number of
// models or on the sweep are checked after the parse, through refused().
std::optional<int> parseOptions(int argc, char** argv, eval::EvalOptions& options, bool& sweep,
                                eval::SweepSettings& settings, std::vector<eval::ModelChoice>& models) {
  // The model arguments as typed, each possibly with an @WxH suffix; they are split into path and
  // size after the parse.
  std::vector<std::string> modelTexts;
  using namespace cli::group;
  CLI::App app{msg::kEvalDescription, msg::kEvalProgram};
  app.add_option("--model", modelTexts,
                 "ONNX network that turns an image into a vector; given several times, each is evaluated on the same "
                 "queries and compared with 95 % bootstrap intervals, FILE@WxH feeding that one at WxH")
      ->required()
      ->type_name("FILE")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(cli::notEmpty())
      ->group(kInputs);
  app.add_option("--gallery", options.galleryDir,
                 "Gallery directory: one folder per label below it; images directly in it are distractors")
      ->required()
      ->type_name("DIR")
      ->check(cli::notEmpty())
      ->group(kInputs);
  app.add_option("--queries", options.queriesDir,
                 "Query directory, labelled the same way; the whole gallery is searched (default: leave one out)")
      ->type_name("DIR")
      ->check(cli::notEmpty())
      ->group(kInputs);
  app.add_option("--top-k", options.topK, "Hits kept per query, and the K of Recall@K, 1 to 4096")
      ->check(cli::integerIn(1, 4096))
      ->capture_default_str()
      ->group(kOutputs);
  // Kept so that --keep-db can require it: without a named file there would be no database from an
  // earlier run to reuse.
  auto* db = app.add_option("--db", options.databasePath,
                            "SQLite database for the model's vectors, made anew unless --keep-db, and kept with the "
                            "model's same-product threshold recorded (default: a temporary file removed at the end)")
                 ->type_name("FILE")
                 ->check(cli::notEmpty())
                 ->group(kIndexing);
  app.add_flag("--keep-db", options.keepDatabase,
               "Keep the database, and reuse the vectors it already holds for this gallery")
      ->needs(db)
      ->group(kIndexing);
  // The initial text is the default shown in the help and goes through the same conversion as a
  // list typed by the user.
  std::string baselines = "hsv-hist,tiny-image";
  app.add_option("--baselines", baselines, "Baselines beside the model: hsv-hist, tiny-image (comma-separated), "
                                           "or none")
      ->check(baselineList())
      ->capture_default_str()
      ->group(kInputs);
  app.add_option("--json", options.jsonPath, "Write every figure to this JSON file; - for standard output, the "
                                              "other lines then going to standard error")
      ->type_name("FILE")
      ->check(cli::notEmpty())
      ->group(kOutputs);
  app.add_option("--csv", options.csvPath,
                 "Write the results table (one row per method) to this CSV file; - as for --json")
      ->type_name("FILE")
      ->check(cli::notEmpty())
      ->group(kOutputs);
  app.add_option("--report", options.reportDir,
                 "Write index.html, contact sheets and similarity histograms into this directory")
      ->type_name("DIR")
      ->check(cli::notEmpty())
      ->group(kOutputs);
  std::string engine = features::engineName(options.engine);
  cli::addEngineOptions(app, engine, options.threads);
  cli::addPrefetchOptions(app, options.prefetch, options.decodeThreads);
  cli::addStreamOptions(app, options.streams, options.batch);
  // Receives the list forms of the layer and pooling options. They are registered whether or not
  // --sweep is given, so their misuse has to be caught after the parse.
  cli::SweepLists lists;
  cli::addInputOptions(app, options.input, true, &lists);
  auto* sweepFlag = app.add_flag("--sweep", sweep,
                                 "Evaluate several descriptors of the network in one run, leave one out: each of "
                                 "--layers, at each of --input-sizes, under each --pooling (avg when not given), "
                                 "every vector L2-normalised; one table, best first")
                        ->group(kInputs);
  // Stays text until the sweep settings are filled. Empty means that the option was not given,
  // since sizeList refuses an empty value.
  std::string inputSizes;
  auto* sizesOption = app.add_option("--input-sizes", inputSizes,
                                     "With --sweep: the input sizes to evaluate, WxH separated by commas (default: "
                                     "the one input size)")
                          ->check(sizeList())
                          ->needs(sweepFlag)
                          ->group(kInputs);
  (void)sizesOption;
  cli::SearchOptionValues searchValues;
  cli::addSearchOptions(app, searchValues,
                        "The index whose recall@K against exact search is reported (the figures above it are always "
                        "exact): hnsw (the index file DB.hnsw beside the database, loaded when it matches the "
                        "database, else built and saved with a line saying why), auto (hnsw with --keep-db when "
                        "DB.hnsw exists or the database holds " +
                            std::to_string(search::kAutoIndexRows) +
                            " rows or more), none or memory (no index measured)");
  app.add_flag("--quiet", options.quiet,
               "No progress on standard output and no line per query left out (they are counted): a progress line "
               "on standard error when it is a terminal; the settings and the results as usual")
      ->group(kDisplay);
  cli::addVersionFlag(app);
  cli::setExamples(app, {"retrieval-eval --model best.onnx --gallery labelled/",
                         "retrieval-eval --model best.onnx --gallery labelled/ --report report/"});

  // The checks and conversions below need the parsed values; on --help or an error they are
  // skipped and the exit code is passed on.
  if (auto done = cli::parse(app, argc, argv)) return done;
  for (const std::string& text : modelTexts) models.push_back(eval::parseModelChoice(text));
  // front() is valid because --model is required, so at least one entry exists. With several
  // models this is the first of them, and the full list travels separately in `models`.
  options.modelPath = models.front().path;
  // Comparing models excludes sweeping and a named database. This can only be tested now, as it
  // depends on how often --model was given, which a plain excludes() cannot express.
  if (models.size() > 1) {
    for (const char* excluded : {"--sweep", "--db", "--keep-db"}) {
      if (app.count(excluded) > 0) return refused(std::string("several --model cannot be given with ") + excluded);
    }
  } else if (models.front().width > 0) {
    // A single FILE@WxH sets the input size, replacing one from --input-size. Marking the source
    // as Option makes the size count as chosen on the command line; setting just the numbers would
    // leave its recorded origin out of step.
    options.input.width = models.front().width;
    options.input.height = models.front().height;
    options.input.sources.size = features::InputSource::Option;
  }
  if (sweep) {
    // --queries is refused because a sweep works by leaving one out, and --layer because the sweep
    // takes its layers from --layers.
    for (const char* excluded : {"--queries", "--db", "--keep-db", "--layer"}) {
      if (app.count(excluded) > 0) return refused(std::string("--sweep cannot be given with ") + excluded);
    }
    settings.layers = lists.layers;
    settings.autoLayers = lists.autoLayers;
    settings.poolings = lists.poolings;
    // Without --input-sizes the split gives nothing and the loop is skipped. Otherwise
    // "640x640,320x320" adds {640, 640} and then {320, 320}; each piece has passed sizeList, so
    // the dereference is valid.
    for (const std::string& size : commaSeparated(inputSizes)) {
      const auto parsed = features::parseInputSize(size);
      settings.sizes.push_back({(*parsed)[0], (*parsed)[1]});
    }
    // A lone --input-size becomes the single size of the sweep, but only when --input-sizes gave
    // none; if both are given, the list wins. With neither, the sizes stay empty.
    if (app.count("--input-size") > 0 && settings.sizes.empty()) {
      settings.sizes.push_back({options.input.width, options.input.height});
    }
  } else if (lists.autoLayers || !lists.layers.empty()) {
    // Outside a sweep the parsed layer list would go unused, so the run stops with a hint at the
    // option that does work there.
    return refused("--layers needs --sweep (--layer NAME makes one layer's output the vector)");
  } else if (lists.poolings.size() > 1) {
    // One pooling is fine without a sweep, as it describes a single vector; two or more would need
    // several evaluations.
    return refused("--pooling takes one value without --sweep");
  }
  options.baselines = baselinesNamed(baselines);
  // Needs a name that engineFromName recognises, because the optional is dereferenced directly.
  options.engine = *features::engineFromName(engine);
  // Done last because it combines the search options with the thread count, and both are final
  // only after the parse.
  options.search = cli::searchSettingsFrom(searchValues, options.threads);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C removes the temporary database before the program ends.
  interruption::watch();
  return cli::guardedMain(msg::kEvalProgram, [&] {
    eval::EvalOptions options;
    bool sweep = false;
    // Filled only when --sweep is given, and read only by runSweep.
    eval::SweepSettings settings;
    std::vector<eval::ModelChoice> models;
    if (auto done = parseOptions(argc, argv, options, sweep, settings, models)) return *done;
    // Tested before the sweep, but the two cannot meet here: parseOptions has already refused
    // --sweep with several models.
    if (models.size() > 1) return eval::runComparison(options, models);
    // One model remains at this point, taken from options.modelPath. The sweep also receives its
    // layers, poolings and sizes, while a plain evaluation needs the options alone.
    return sweep ? eval::runSweep(options, settings) : eval::runEvaluation(options);
  });
}
