// image-retrieval: indexes a gallery into the vector store and prints the
// gallery images most similar to a query image. With no options every file
// is found under the main directory two levels above this executable.
#include <CLI/CLI.hpp>
#include <iostream>

#include "app/retrieval.h"

namespace {

// Fills `options` from the command line. Returns -1 after printing the
// problem and the usage on standard error, 0 after --help or --version,
// 1 when the run should go on.
int parseOptions(int argc, char** argv, RetrievalOptions& options) {
  CLI::App app{
      "Indexes the gallery images into an SQLite vector store with an ONNX network and prints the gallery "
      "images most similar to the query image.\n"
      "Without options the main directory is two levels above this executable's directory, and it holds "
      "best.onnx, cls.names, images/, 3.jpg and image_features.db.",
      "image-retrieval"};
  app.add_option("--main-dir", options.mainDir, "Main directory holding the five files (default: two levels above "
                                                "the executable's directory)");
  app.add_option("--model", options.modelPath, "ONNX network (default: MAIN/best.onnx)");
  app.add_option("--classes", options.classesPath, "Class-names text file (default: MAIN/cls.names)");
  app.add_option("--gallery", options.galleryDir, "Gallery directory, searched recursively (default: MAIN/images)");
  app.add_option("--query", options.queryPath, "Query image (default: MAIN/3.jpg)");
  app.add_option("--db", options.databasePath,
                 "SQLite database file, deleted at the start unless --keep-db (default: MAIN/image_features.db)");
  app.add_option("--top-k", options.topK, "Number of hits to print")->check(CLI::Range(1, 4096))->capture_default_str();
  app.add_flag("--keep-db", options.keepDatabase,
               "Do not delete the database first: a populated table is reused instead of rebuilt");
  bool noPause = false;
  auto* noPauseFlag = app.add_flag("--no-pause", noPause, "Return at once after the results");
  app.add_option("--pause-ms", options.pauseMilliseconds, "Wait this many milliseconds after the results")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str()
      ->excludes(noPauseFlag);
  app.set_version_flag("--version", std::string("image-retrieval ") + PROJECT_VERSION);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    app.exit(e);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n\n" << app.help();
    return -1;
  }
  if (noPause) options.pauseMilliseconds = 0;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  RetrievalOptions options;
  const int parsed = parseOptions(argc, argv, options);
  if (parsed != 1) return parsed;
  return runRetrieval(options);
}
