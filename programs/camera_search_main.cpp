// camera-search: live product search. Shows what a camera, a video file, an
// image sequence or a stream sees, with the gallery images most similar to
// it; see live/live_search.h.
#include <optional>
#include <string>
#include <vector>

#include "cli/engine_cli.h"
#include "cli/input_cli.h"
#include "cli/program_cli.h"
#include "cli/search_cli.h"
#include "common/interruption.h"
#include "common/messages.h"
#include "features/engine_options.h"
#include "live/live_search.h"

namespace {

// Fills `options` from the command line. Returns an exit code when the
// program is done (0 after --help or --version, -1 after a bad option),
// nothing when the search should go on.
std::optional<int> parseOptions(int argc, char** argv, live::LiveSearchOptions& options) {
  using namespace cli::group;
  // Collects each --db in command-line order; once parsing is done the list is split into
  // options.databasePath and options.moreDatabases.
  std::vector<std::string> databases;
  CLI::App app{msg::kLiveDescription, "camera-search"};
  // Options are bound by reference, so cli::parse writes straight into `options`, and the values
  // already in it serve as the defaults that capture_default_str() puts in the help text.
  app.add_option("--model", options.modelPath,
                 "ONNX feature network (one 1x3xHxW float input), the one the database was built with")
      ->required()
      ->type_name("FILE")
      ->check(cli::notEmpty())
      ->group(kInputs);
  // expected(1) lets each --db take one value and TakeAll lets the option be repeated, so "--db
  // a.db --db b.db" gives {a.db, b.db}. Without the policy a second --db would be a parse error.
  // The pointer is kept for the count in the callback below.
  auto* db = app.add_option("--db", databases,
                            "Database made by image-retrieval; with --gallery, the file built (deleted first; "
                            "default: beside the gallery folder, named after it, e.g. photos.db). Given more than "
                            "once without --gallery: every one is searched (the shards of a gallery, say) and each "
                            "query's hits are the best of all of them together")
                 ->type_name("FILE")
                 ->expected(1)
                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                 ->check(cli::notEmpty())
                 ->group(kInputs);
  auto* gallery = app.add_option("--gallery", options.galleryDir,
                                 "Gallery folder (searched recursively) to build the database from first")
                      ->type_name("DIR")
                      ->check(cli::notEmpty())
                      ->group(kInputs);
  app.add_option("--source", options.source,
                 "Camera index, video file, image-sequence pattern (frames/%04d.jpg), or any URL or pipeline "
                 "OpenCV's VideoCapture opens (default: camera 0, then camera 1)")
      ->type_name("SOURCE")
      ->check(cli::notEmpty())
      ->group(kInputs);
  app.add_option("--top-k", options.topK, "Number of hits per query, 1 to 50")
      ->check(cli::integerIn(1, 50))
      ->capture_default_str()
      ->group(kOutputs);
  // The lower bound of 1 keeps zero and negative steps out. With N = 3 the queries are frames 0,
  // 3, 6 and so on; with N = 1 no frame is passed over by this rule.
  app.add_option("--every", options.every, "Every N-th frame is a query (frames counted from 0)")
      ->check(cli::integerIn(1))
      ->capture_default_str()
      ->group(kInputs);
  auto* detector = app.add_option("--detector", options.detectorPath,
                                  "Detector network (rows: centre x, centre y, width, height, objectness, class "
                                  "scores): its boxes are drawn and the best box is the query")
                       ->type_name("FILE")
                       ->check(cli::notEmpty())
                       ->group(kInputs);
  auto* classes = app.add_option("--classes", options.classesPath, "The detector's class names, one per line")
                      ->type_name("FILE")
                      ->check(cli::notEmpty())
                      ->group(kInputs);
  // The two options require each other, so giving one without the other ends the parse with an
  // error. Both calls are needed because needs() works in one direction.
  detector->needs(classes);
  classes->needs(detector);
  auto* score = app.add_option("--score-threshold", options.detection.score,
                               "With --detector: a box is kept when its objectness is at least S and its best class "
                               "score and their product are above S, 0 to 1")
                    ->type_name("S")
                    ->check(cli::numberIn(0, 1))
                    ->capture_default_str()
                    ->group(kInputs);
  auto* overlap = app.add_option("--nms-threshold", options.detection.overlap,
                                 "With --detector: a box overlapping a better kept box by more than this "
                                 "intersection over union is dropped, 0 to 1")
                      ->type_name("O")
                      ->check(cli::numberIn(0, 1))
                      ->capture_default_str()
                      ->group(kInputs);
  // Both thresholds lead to the detector, which in turn leads to the class names:
  // "--score-threshold 0.5" alone is refused, and so is adding just --detector to it.
  score->needs(detector);
  overlap->needs(detector);
  // Held apart from options.threshold because any number is a valid threshold, 0 included. The
  // value alone cannot tell "not given" from "given as 0", so the option's count decides below
  // whether it is copied.
  float threshold = 0;
  auto* thresholdOption =
      app.add_option("--threshold", threshold,
                     "Hits with a similarity at or above S show the same product: framed green, and the best "
                     "hit's verdict in the status line (default: the threshold retrieval-eval recorded in the "
                     "database for this model, if any)")
          ->type_name("S")
          ->check(cli::anyNumber())
          ->group(kDisplay);
  // The pointer is kept because --json names this flag as its requirement.
  auto* noWindow = app.add_flag("--no-window", options.noWindow,
                                "No window: every query's results go to standard output; with a file or image "
                                "sequence no due frame is skipped (reading waits for each query)")
                      ->group(kDisplay);
  // Stays 0 when --frames is absent. The parser accepts 1 and up, so a 0 in options.maxFrames can
  // come only from leaving the option out.
  int frames = 0;
  app.add_option("--frames", frames, "Stop after N frames read")->check(cli::integerIn(1))->group(kInputs);
  app.add_option("--json", options.jsonPath,
                 "With --no-window: one JSON object per query and one summary object, one per line, to FILE; - for "
                 "standard output, the other lines then going to standard error")
      ->type_name("FILE")
      ->check(cli::notEmpty())
      ->needs(noWindow)
      ->group(kOutputs);
  app.add_flag("--quiet", options.quiet,
               "Building from --gallery: no per-image lines; a progress line on standard error when it is a "
               "terminal, and one summary line at the end")
      ->group(kDisplay);
  app.add_option("--save-dir", options.saveDirectory, "Folder for what the s key saves (created when missing)")
      ->type_name("DIR")
      ->check(cli::notEmpty())
      ->capture_default_str()
      ->group(kOutputs);
  // The engine travels as text during parsing: the default in `options` is turned into its name
  // here, the command line may replace that name, and the result is turned back into the enum
  // after the parse.
  std::string engine = features::engineName(options.engine);
  cli::addEngineOptions(app, engine, options.threads);
  cli::addPrefetchOptions(app, options.prefetch, options.decodeThreads);
  cli::addStreamOptions(app, options.streams, options.batch);
  cli::addInputOptions(app, options.input, true);
  // Raw values of the shared search options. They become options.search only after the parse,
  // since the conversion also needs the final thread count.
  cli::SearchOptionValues searchValues;
  cli::addSearchOptions(app, searchValues);
  cli::addVersionFlag(app);
  cli::setExamples(app, {"camera-search --model best.onnx --db image_features.db",
                         "camera-search --model best.onnx --gallery photos/ --source clip.mp4",
                         "camera-search --model best.onnx --db shard-0.db --db shard-1.db"});
  // Runs at the end of parsing, once the options are read, so what it throws is reported like any
  // other bad option. `databases` must be captured by reference: it is still empty when the lambda
  // is made. The option pointers belong to `app`, which outlives the callback.
  app.callback([db, gallery, &databases] {
    // Neither option can be marked required() by itself, because either one is enough; the counts
    // express "at least one of them".
    if (db->count() == 0 && gallery->count() == 0) throw CLI::RequiredError("--db or --gallery");
    // A gallery is built into one database; several are only searched.
    if (databases.size() > 1 && gallery->count() > 0) {
      throw CLI::ValidationError("--db", "may be given more than once only without --gallery");
    }
  });

  // Everything below reads variables that this call fills, so it has to come first. A value in
  // `done` is an exit code and goes to the caller unchanged.
  if (auto done = cli::parse(app, argc, argv, {{"--json-lines", "--json -"}})) return done;
  // With --gallery alone the list is empty and databasePath keeps the value it had, which leaves
  // the choice of a default to the search itself.
  if (!databases.empty()) options.databasePath = databases.front();
  // Takes all but the first: {a.db, b.db, c.db} leaves b.db and c.db here, after a.db went to
  // databasePath. The test for an empty list matters because begin() + 1 on an empty vector is
  // undefined.
  options.moreDatabases.assign(databases.begin() + (databases.empty() ? 0 : 1), databases.end());
  options.maxFrames = frames;
  // Copied only when given, so that an untouched options.threshold still means that the user named
  // none.
  if (thresholdOption->count() > 0) options.threshold = threshold;
  // The result is dereferenced without a test, so the text must be a name engineFromName knows. A
  // new engine therefore needs its name handled in both directions.
  options.engine = *features::engineFromName(engine);
  options.search = cli::searchSettingsFrom(searchValues, options.threads);
  return std::nullopt;
}

}  // namespace

// The handler is installed before any work starts, and options are parsed inside the guarded
// function, so an exception from parsing or from the search passes through guardedMain.
int main(int argc, char** argv) {
  // Ctrl-C ends the loop; the summary is still written.
  interruption::watch();
  return cli::guardedMain("camera-search", [&] {
    live::LiveSearchOptions options;
    // A value here means that the search must not start, even when it is 0, as after --help.
    // Testing the optional rather than the number keeps that case apart from "go on".
    if (auto done = parseOptions(argc, argv, options)) return *done;
    return live::runLiveSearch(options);
  });
}
