// camera-search, the live product search: a source of frames (camera, video
// file, image sequence, stream), a gallery database, and the loop that shows
// the frames with the gallery images most similar to them. runLiveSearch
// owns everything it builds for the run; the queries run on a worker thread
// that owns the feature extractor, the detector and the store once the
// gallery is ready.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "search/gallery_search.h"

#include "features/detection_decoding.h"
#include "features/engine_options.h"
#include "features/input_options.h"

namespace live {

struct LiveSearchOptions {
  std::string modelPath;     // the feature network
  std::string databasePath;  // empty with a gallery: defaultDatabaseFor(galleryDir)
  // Further databases searched beside it, without a gallery (--db given
  // more than once: the shards of one gallery, say): each is read as it is
  // under a shared lock and checked against the model like the first, and
  // each query's hits are the best topK of all of them together.
  std::vector<std::string> moreDatabases;
  std::string galleryDir;    // empty: the database must exist; else it is rebuilt from here
  std::string source;        // empty: camera 0, then camera 1
  int topK = 5;
  int every = 1;             // every N-th frame is a query
  std::string detectorPath;  // empty: the whole frame is the query
  std::string classesPath;   // the detector's class names
  features::DetectionThresholds detection;  // what the detector's decoding keeps
  // Hits at or above this similarity show the same product; nothing: the
  // threshold the database records for this model, if any.
  std::optional<float> threshold;
  bool noWindow = false;
  long long maxFrames = 0;  // 0: until the source ends (or q)
  // With noWindow: one JSON object per line, per query and a summary, to
  // this file ("-": standard output, the other lines to standard error);
  // empty: none.
  std::string jsonPath;
  // Building from the gallery: no per-image lines, a progress line on
  // standard error when that is a terminal, and one summary line.
  bool quiet = false;
  std::string saveDirectory = ".";
  // The engine of the feature network and of the detector, and its threads
  // (cv::setNumThreads and ONNX Runtime's intra-op threads; 0: each
  // library's own).
  features::Engine engine = features::Engine::OpenCv;
  int threads = 0;
  // Network instances that index the gallery side by side (with galleryDir);
  // 0: from the allowed processors (features::planStreams). Images per pass.
  int streams = 0;
  int batch = 1;
  // Reading the gallery ahead while it is indexed (with galleryDir); as
  // features::prefetchSettingsFor takes them.
  int prefetch = -1;
  int decodeThreads = 0;
  // What the feature network receives (not the detector, which gets the
  // default input); a size of 0x0 is the network's declared one when its
  // file fixes it, else 640x640. A given database made with another one is
  // refused.
  features::InputOptions input;
  // How the hits are found (search/gallery_search.h): the store's own
  // search, exact search in memory, or the index file DB.hnsw.
  search::SearchSettings search;
};

// The database a gallery is built into when --db is not given: a file beside
// the gallery folder, named after it ("photos" gives "photos.db").
std::string defaultDatabaseFor(const std::string& galleryDir);

// Runs the live search; returns 0 when the source ended, the frame limit was
// reached or q was pressed, -1 after a failure named on standard error.
int runLiveSearch(const LiveSearchOptions& options);

}  // namespace live
