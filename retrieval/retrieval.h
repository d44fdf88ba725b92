// The retrieval run: indexes a gallery of images into the vector store with
// the feature extractor, then prints the gallery images most similar to a
// query image. Everything it builds is owned by the run and released, store
// first, before it returns. Runs on the calling thread.
//
// File layout under the main directory (each path can be overridden):
//   best.onnx  cls.names  images/  3.jpg  image_features.db
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "features/engine_options.h"
#include "search/gallery_search.h"
#include "retrieval/search_output.h"
#include "features/input_options.h"
#include "indexing/gallery_shard.h"

namespace retrieval {

struct RetrievalOptions {
  // Empty: two directory levels above the executable's directory.
  std::string mainDir;
  // Empty: the main directory followed by "/best.onnx", "/cls.names",
  // "/images", "/3.jpg" and "/image_features.db".
  std::string modelPath;
  std::string classesPath;
  std::string galleryDir;
  std::string queryPath;
  std::string databasePath;
  int topK = 5;                // hits requested from the search
  bool keepDatabase = false;   // false: the database file is deleted first
  // Keep the database and bring it in step with the gallery: only new and
  // changed files are extracted, rows of files that are gone are deleted.
  bool update = false;
  // With keepDatabase or update: a database built by another model is
  // rebuilt instead of refused.
  bool rebuildIfModelChanged = false;
  // Index (and build the index file when one is asked for), print the
  // summary and stop: no query is read or searched.
  bool indexOnly = false;
  // Index only this shard of the gallery and record it in the database;
  // nothing: the whole gallery (an update keeps to the shard recorded).
  std::optional<indexing::GalleryShard> shard;
  // Further databases searched beside the first (--db given more than once,
  // with --keep-db; shards of one gallery, say): each is opened read-only
  // and checked against the model like the first, and each query's hits
  // are the topK best of all of them together, as one database holding
  // their rows would give them.
  std::vector<std::string> moreDatabases;
  int commitEvery = 64;        // images per transaction while indexing
  int pauseMilliseconds = 100000;  // wait after the results, before returning 0
  features::Engine engine = features::Engine::OpenCv;  // which engine runs the network
  // Threads for OpenCV (cv::setNumThreads) and for ONNX Runtime's intra-op
  // work, per stream; 0: from the allowed processors (features::planStreams).
  int threads = 0;
  // Network instances indexing side by side; 0: from the allowed processors.
  int streams = 0;
  int batch = 1;  // images per forward pass while indexing
  // Gallery images read and prepared ahead of the network: -1 twice the
  // decode threads, 0 none (each image in turn on the main thread).
  int prefetch = -1;
  int decodeThreads = 0;  // worker threads for that; 0: a quarter of the cores, at least 1
  // Query images, and folders whose images (searched recursively, in path
  // order) are queries. Empty: the one query `queryPath`. With these, a
  // query that cannot be searched is reported and the run goes on to the
  // next; the run then gives -1 at its end.
  std::vector<std::string> queryPaths;
  // The results as documents: empty for none, "-" for standard output
  // (every other line of the run then goes to standard error), else a file
  // (common/output_file.h).
  std::string jsonFile;
  std::string csvFile;
  // No build report and no per-image lines while indexing: a progress line
  // on standard error when that is a terminal, and one summary line after
  // the indexing.
  bool quiet = false;
  // What the network receives; a size of 0x0 is the network's declared one
  // when its file fixes it, else 640x640. The database records it, and a
  // kept database made with another one is refused like another model.
  features::InputOptions input;
  // An option other than the main directory and the pause was given. The
  // run without (the plain run) prints exactly the lines it always printed;
  // any other run also prints the network-input line whenever the network is
  // not fed the default blob or an option or the database chose its input.
  bool optionsGiven = false;
  // How the hits are found: the store's own search, exact search in memory
  // or the index file DB.hnsw (by default the store's below
  // search::kAutoIndexRows rows, the index from there), and the index's
  // breadth and graph degree.
  search::SearchSettings search;
};

// Runs with `options`; returns 0 after the results were printed, -1 on every
// failure (the reason is on standard error). With keepDatabase, a database
// that holds rows is searched as it is and the gallery is not scanned (it
// need not exist). The run holds an exclusive lock
// on DB.lock, beside the database, until it has closed the database: a
// second run on the same database stops at once. It deletes the database
// only when the file is an SQLite database or empty, and never when the
// database path names the model, the class names, the query or a gallery
// image.
int runRetrieval(const RetrievalOptions& options);
// Runs with every default: the paths derived from the executable, a fresh
// database, five hits and a 100-second pause.
int runRetrieval();

// Full path of the running executable (on Linux, /proc/self/exe resolved).
std::wstring getExePath();
// The executable's directory: its path up to the last separator, or the whole
// path when it holds none.
std::wstring getProgramDir();

}  // namespace retrieval
