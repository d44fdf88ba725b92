// image-retrieval: indexes a gallery into the vector store and prints the
// gallery images most similar to a query image. With no options every file
// is found under the main directory derived from this executable's place
// (retrieval/retrieval.h).
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "retrieval/retrieval.h"
#include "cli/engine_cli.h"
#include "cli/input_cli.h"
#include "cli/program_cli.h"
#include "cli/search_cli.h"
#include "common/interruption.h"
#include "features/engine_options.h"

namespace {

// Fills `options` from the command line. Returns an exit code when the
// program is done (0 after --help or --version, -1 after a bad option),
// nothing when the run should go on.
std::optional<int> parseOptions(int argc, char** argv, retrieval::RetrievalOptions& options) {
  // Members of `options` are bound by reference and filled during the parse. Values that need
  // converting (databases, shard, pause, engine, search settings) go into locals first and are
  // moved over at the end.
  CLI::App app{
      "Indexes the gallery images into an SQLite vector store with an ONNX network and prints the gallery "
      "images most similar to the query image.\n"
      "Without options the main directory is the demo folder of the installation (PREFIX/share/image-retrieval/"
      "demo) or of the build folder (BUILD/demo, made by run-demo.sh), else two levels above this executable's "
      "directory, and it holds best.onnx, cls.names, images/, 3.jpg and image_features.db.",
      "image-retrieval"};
  using namespace cli::group;
  app.add_option("--main-dir", options.mainDir, "Main directory holding the five files (default: the installation's "
                                                "or the build folder's demo folder, else two levels above the "
                                                "executable's directory)")
      ->type_name("DIR")
      ->check(cli::notEmpty())
      ->group(kInputs);
  app.add_option("--model", options.modelPath, "ONNX network (default: MAIN/best.onnx)")
      ->type_name("FILE")
      ->check(cli::notEmpty())
      ->group(kInputs);
  app.add_option("--classes", options.classesPath, "Class-names text file (default: MAIN/cls.names)")
      ->type_name("FILE")
      ->check(cli::notEmpty())
      ->group(kInputs);
  app.add_option("--gallery", options.galleryDir, "Gallery directory, searched recursively (default: MAIN/images)")
      ->type_name("DIR")
      ->check(cli::notEmpty())
      ->group(kInputs);
  // Kept as a pointer so that --queries can exclude it; CLI11 applies an exclusion both ways, so
  // the pair is refused in either order.
  auto* query = app.add_option("--query", options.queryPath, "Query image (default: MAIN/3.jpg)")
                    ->type_name("FILE")
                    ->check(cli::notEmpty())
                    ->group(kInputs);
  app.add_option("--queries", options.queryPaths,
                 "Query images and folders of them (searched recursively), any number: each is searched in turn; one "
                 "that cannot be searched is reported and the next follows")
      ->type_name("PATH")
      ->check(cli::notEmpty())
      ->excludes(query)
      ->group(kInputs);
  // Holds the --db values in the order given. The first becomes the main database and the others
  // are only searched beside it, so the order matters.
  std::vector<std::string> databases;
  // Each --db takes one value, and TakeAll gathers the repeated ones in the vector. Whether more
  // than one is allowed depends on other flags, so that is checked in the callback below and not
  // here.
  app.add_option("--db", databases,
                 "SQLite database file, deleted at the start unless --keep-db or --update; a file that is not an "
                 "SQLite database is never deleted (default: MAIN/image_features.db). Given more than once with "
                 "--keep-db: every one is searched (read only after the first) and each query's hits are the best "
                 "of all of them together")
      ->type_name("FILE")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(cli::notEmpty())
      ->group(kOutputs);
  app.add_option("--top-k", options.topK, "Number of hits to print, 1 to 4096")
      ->check(cli::integerIn(1, 4096))
      ->capture_default_str()
      ->group(kOutputs);
  app.add_option("--json", options.jsonFile,
                 "Write the results (per query: path, extraction times, hits) as one JSON document to FILE; - for "
                 "standard output, the run's other lines then going to standard error")
      ->type_name("FILE")
      ->check(cli::notEmpty())
      ->group(kOutputs);
  app.add_option("--csv", options.csvFile,
                 "Write the results as CSV, one row per hit, to FILE; - for standard output, the run's other lines "
                 "then going to standard error")
      ->type_name("FILE")
      ->check(cli::notEmpty())
      ->group(kOutputs);
  app.add_flag("--keep-db", options.keepDatabase,
               "Do not delete the database first: a populated table is searched as it is, without scanning the "
               "gallery (which need not exist); an empty one is built from the gallery")
      ->group(kIndexing);
  app.add_flag("--update", options.update,
               "Keep the database and index only the difference with the gallery: new and changed files are "
               "extracted, rows of files that are gone are deleted")
      ->group(kIndexing);
  app.add_flag("--rebuild-if-model-changed", options.rebuildIfModelChanged,
               "With --keep-db or --update: rebuild a database made with another model instead of stopping")
      ->group(kIndexing);
  // The pointer is kept for the exclusions further down, which cannot be written here because most
  // of the options they name are not yet added.
  auto* indexOnly = app.add_flag("--index-only", options.indexOnly,
                                 "Index the gallery (as the run would: a rebuild, or with --keep-db or --update), build "
                                 "or update the index file when --index asks for one, print a summary and stop: no "
                                 "query is read or searched")
                       ->group(kIndexing);
  // The text is kept as typed and turned into options.shard after the parse. Empty means that
  // --shard was not given.
  std::string shard;
  app.add_option(
         "--shard", shard,
         "Index only shard K of N of the gallery (0 <= K < N): the files whose path in the gallery has a SHA-256 "
         "whose first 8 bytes, modulo N, are K; the database records it, and --update keeps to it")
      ->type_name("K/N")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // A CLI11 validator returns an empty string to accept a value and a message to refuse
            // it. The parsed shard is only tested here and then dropped: "1/2" passes, while "2/2"
            // fails because K must be below N.
            return indexing::parseShard(value) ? "" : "must be K/N, two whole numbers with 0 <= K < N <= 1000000";
          },
          "K/N", "shard"))
      ->group(kIndexing);
  app.add_option("--commit-every", options.commitEvery,
                 "Commit the database after at most this many images (or one second) while indexing")
      ->check(cli::integerIn(1))
      ->capture_default_str()
      ->group(kIndexing);
  app.add_flag("--quiet", options.quiet,
               "No build report and, while indexing, no per-image lines: a progress line at most once a second on "
               "standard error when it is a terminal, and one summary line at the end (images, failures, images/s, "
               "median and p90 of each stage)")
      ->group(kDisplay);
  cli::SearchOptionValues searchValues;
  cli::addSearchOptions(app, searchValues);
  bool noPause = false;
  auto* noPauseFlag = app.add_flag("--no-pause", noPause, "Return at once after the results")->group(kDisplay);
  // The option is in seconds while `options` holds milliseconds. Dividing by 1000.0 and not 1000
  // keeps the fraction, so a default of 1500 would show as 1.5.
  double pauseSeconds = options.pauseMilliseconds / 1000.0;
  // The upper limit keeps the later conversion within an int. With a 32-bit int the integer
  // division gives 2147483 seconds, and 2147483 * 1000 = 2147483000 is still below the maximum of
  // 2147483647.
  app.add_option("--pause", pauseSeconds,
                 "Wait this many seconds after the results, a decimal, when standard input is a terminal")
      ->type_name("SECONDS")
      ->check(cli::numberIn(0, std::numeric_limits<int>::max() / 1000))
      ->capture_default_str()
      ->excludes(noPauseFlag)
      ->group(kDisplay);
  // The default engine goes in as a name, is possibly replaced by the command line, and is turned
  // back into the enum after the parse.
  std::string engine = features::engineName(options.engine);
  cli::addEngineOptions(app, engine, options.threads);
  cli::addPrefetchOptions(app, options.prefetch, options.decodeThreads);
  cli::addInputOptions(app, options.input, true);
  cli::addStreamOptions(app, options.streams, options.batch);
  cli::addVersionFlag(app);
  // These options concern a query or its results, which --index-only does not produce, so each is
  // refused together with it. The loop must stay below the places where they are added, since
  // get_option throws on a name it does not find.
  for (const char* name : {"--query", "--queries", "--top-k", "--json", "--csv"}) {
    indexOnly->excludes(app.get_option(name));
  }
  cli::setExamples(app, {"image-retrieval --main-dir demo --no-pause",
                         "image-retrieval --db shop.db --keep-db --queries shots/ --json -"});

  // Several databases are searched side by side; none of them is built.
  app.callback([&] {
    // Several databases need --keep-db, and neither --update nor --index-only. For example "--db
    // a.db --db b.db --keep-db" passes, while the same line with --update is refused. Everything
    // is captured by reference because the values are filled only during the parse.
    if (databases.size() > 1 && (!options.keepDatabase || options.update || options.indexOnly)) {
      throw CLI::ValidationError("--db", "may be given more than once only to search with --keep-db");
    }
  });
  // Fills the locals and `options`, so the conversions below depend on it. The callback's errors
  // also surface here and come back as an exit code.
  if (auto done = cli::parse(app, argc, argv,
                             {{"--pause-ms", "--pause"}, {"--output", "--json or --csv"},
                              {"--output-file", "--json FILE or --csv FILE"}})) {
    return done;
  }
  // With no --db the path is left as it was, so the default under the main directory can still
  // apply.
  if (!databases.empty()) options.databasePath = databases.front();
  // The rest of the list: one database gives an empty vector, and {a.db, b.db} gives {b.db}. An
  // empty list starts at begin() + 0, as stepping past the end would be undefined.
  options.moreDatabases.assign(databases.begin() + (databases.empty() ? 0 : 1), databases.end());
  // Rounds, because a decimal times 1000 can land just below the whole number: 1.005 * 1000 is
  // slightly under 1005 and a plain cast would give 1004. --no-pause overrides the default pause,
  // which pauseSeconds still holds in that case.
  options.pauseMilliseconds = noPause ? 0 : static_cast<int>(std::lround(pauseSeconds * 1000));
  // The dereference relies on the text being a known engine name, so the names accepted on the
  // command line and those known to engineFromName must agree.
  options.engine = *features::engineFromName(engine);
  options.search = cli::searchSettingsFrom(searchValues, options.threads);
  // The validator has already accepted this text, so parsing it again succeeds. Without --shard
  // the member keeps its initial state.
  if (!shard.empty()) options.shard = indexing::parseShard(shard);
  // Records whether the user chose anything beyond the main directory and the pause. "--main-dir
  // demo --no-pause" leaves optionsGiven as it was, while adding --quiet sets it. A new option
  // counts automatically; one that should not count must be added to the exceptions by name.
  for (const CLI::Option* option : app.get_options()) {
    const std::string name = option->get_name();
    if (option->count() > 0 && name != "--main-dir" && name != "--no-pause" && name != "--pause") {
      options.optionsGiven = true;
    }
  }
  // An empty optional tells main to go on. It cannot be replaced by 0, which is the exit code
  // after --help.
  return std::nullopt;
}

}  // namespace

// Watching starts before the options are parsed and the run begins, so an interruption is noticed
// from the first stored row on.
int main(int argc, char** argv) {
  // Ctrl-C commits the rows stored so far before the run ends.
  interruption::watch();
  return cli::guardedMain("image-retrieval", [&] {
    retrieval::RetrievalOptions options;
    // Returns early with the parser's exit code; runRetrieval is reached only with fully converted
    // options.
    if (auto done = parseOptions(argc, argv, options)) return *done;
    return retrieval::runRetrieval(options);
  });
}
