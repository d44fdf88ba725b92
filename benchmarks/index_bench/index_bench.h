// index-bench: how fast the indexing loop (indexGallery) turns a gallery into
// rows of the store, per model, engine, thread count, with and without
// inputs prepared ahead. It makes its own gallery of distinct photos from
// the opencv-doc pictures, runs each setting on a fresh database, and prints
// a table (and, on request, a JSON file) of images per second, where the
// time went, page faults and peak memory. Figures only; nothing is asserted.
// Free functions; run from one thread (each run sets OpenCV's thread count).
#pragma once

#include <string>
#include <vector>

#include "features/engine_options.h"
#include "features/input_options.h"

namespace indexbench {

struct BenchOptions {
  int images = 2000;                // gallery size
  int kilopixels = 1000;            // pixels per image, in thousands (about 1 MP)
  std::vector<std::string> models;  // networks to run (empty: the demo descriptor and the classifier)
  std::vector<features::Engine> engines{features::Engine::OpenCv, features::Engine::OnnxRuntime};
  std::vector<int> threads;         // inference threads per run (empty: 1, 2 and all allowed processors)
  // Inference streams per run (empty: one, with and without prefetch). With
  // streams, every streams x threads pair that fits the allowed processors
  // runs (with prefetch), beside one stream of one thread.
  std::vector<int> streams;
  std::vector<int> batches{1};      // images per forward pass (above 1: networks with a dynamic batch only)
  // OpenCV's process-wide pool with several streams: "streams" (streams x
  // threads), "threads" (T), "one" or "all" (the allowed processors).
  std::vector<std::string> openCvPools{"streams"};
  std::vector<bool> spinning{false};  // ONNX Runtime's idle intra-op threads spin
  // ONNX Runtime's intra-op pools: false, one per session; true, one global
  // pool of streams x threads shared by the sessions.
  std::vector<bool> sharedPools{false};
  int decodeThreads = 0;            // prefetch workers (0: a quarter of the cores, at least 1)
  int prefetch = 0;                 // prefetch depth (0: twice the decode threads)
  std::string galleryDir;           // where the gallery is made and kept (empty: a temporary folder)
  bool galleryOnly = false;         // make the gallery in galleryDir and run nothing
  std::string photosDir;            // the source photos
  std::string jsonPath;             // where the figures go as JSON (empty: nowhere; "-": standard output)
  std::string csvPath;              // where the runs go as CSV rows (likewise)
  unsigned seed = 12;               // of the gallery generator
  bool quiet = false;               // no progress lines on standard error
  // How an image becomes the network's input (a size of 0x0: the size the
  // model file declares, or the default for a dynamic one).
  features::InputOptions input;
};

// The processors the bench may keep busy, the thread count "all" stands for.
int allowedThreads();

// Writes `count` distinct JPEG images of about `pixels` pixels into `dir`
// (created when missing), made from the photos of `photosDir` by crops,
// scales, flips and colour changes from a generator seeded with `seed`.
// Files already there with the expected names are kept. Returns the paths,
// in name order. Throws std::runtime_error naming the file that could not
// be read or written.
std::vector<std::string> makeGallery(const std::string& dir, int count, int pixels, const std::string& photosDir,
                                     unsigned seed);

// One measured setting.
struct RunFigures {
  std::string model;   // file name of the network
  std::string engine;  // "opencv" or "onnxruntime"
  int threads = 0;     // inference threads (per stream)
  int streams = 1;     // network instances side by side
  int batch = 1;       // images per forward pass
  int openCvThreads = 0;  // OpenCV's pool in force (cv::getNumThreads)
  bool spinning = false;  // ONNX Runtime's intra-op spinning
  bool sharedPool = false;  // ONNX Runtime's sessions on one global pool
  // images/s divided by (allowed processors x the one-stream, one-thread
  // images/s of the same model and engine with prefetch); 0 without one.
  double efficiency = 0;
  int prefetch = 0;    // depth; 0: sequential
  int decodeThreads = 0;
  int images = 0;      // images stored
  double seconds = 0;  // wall time of indexGallery
  double imagesPerSecond = 0;
  // Milliseconds per image: reading and decoding, building the blob,
  // inference, and the rest of the main thread's time per image (the store,
  // the progress lines, and waiting).
  double readMs = 0, prepareMs = 0, inferenceMs = 0, storeMs = 0;
  double waitMs = 0;          // main thread waiting for the prefetcher (prefetch runs)
  double minorFaultsPerImage = 0;
  long peakRssKb = 0;         // this run's peak resident memory (VmHWM, reset before the run)
  long maxRssKb = 0;          // the process's peak so far (getrusage)
  bool slowerThanOneThread = false;
};

// The run of `runs` with the most images per second for each model and
// engine, one line each: "best: MODEL, ENGINE: S streams x T threads, batch
// B: N images/s (efficiency E)".
std::string formatBest(const std::vector<RunFigures>& runs);

// Runs every setting of `options` and returns the figures (printing a table
// and the comparisons between them on standard output; progress on standard
// error).
// Returns 0, or -1 after a line on standard error when something failed.
int runBench(const BenchOptions& options);

// The table and the JSON document of `runs`, for tests and for runBench.
std::string formatTable(const std::vector<RunFigures>& runs);
std::string formatJson(const BenchOptions& options, const std::vector<RunFigures>& runs);
// The runs as CSV: a header line, then one row per run, each column named as
// the JSON document's key of the same figure (model_path for the model).
std::string formatCsv(const std::vector<RunFigures>& runs);

}  // namespace indexbench
