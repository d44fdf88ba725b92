/*
 * Makes a gallery of JPEG variants of sample photos, indexes it once per combination of settings
 * and reports where the time per image goes, as tables, JSON and CSV. runBench checks the output
 * paths, calls makeGallery, expands the options with sweep and hands each setting to measureRun,
 * which fills one RunFigures. markSlowerThanOneThread then compares the finished runs; it must
 * come before the formatting, which prints what it sets. Runs go one after another because
 * OpenCV's pool size, the peak-memory counter and the fault counts belong to the whole process.
 */
#include "benchmarks/index_bench/index_bench.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "cli/program_cli.h"
#include "common/interruption.h"
#include "common/json_document.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "common/statistics.h"
#include "common/text.h"
#include "features/extractor_streams.h"
#include "features/feature_extractor.h"
#include "features/input_prefetcher.h"
#include "features/onnx_runtime_engine.h"
#include "gallery/gallery.h"
#include "machine/machine_limits.h"
#include "indexing/gallery_indexer.h"
#include "store/vec_manager.h"

namespace indexbench {

namespace {

using Clock = std::chrono::steady_clock;

// One gallery image: a crop of `photo` (60 to 100 % of each side), maybe
// flipped, with a gain and an offset per colour channel, scaled to about
// `pixels` pixels.
cv::Mat variant(const cv::Mat& photo, int pixels, cv::RNG& rng) {
  // Each draw advances `rng`, so adding or moving a draw changes the later ones and gives other
  // images for the same seed. The lower bound of 16 can exceed a small photo, which is why the
  // crop takes the minimum with the photo's size again.
  const int width = std::max(16, static_cast<int>(photo.cols * rng.uniform(0.6, 1.0)));
  const int height = std::max(16, static_cast<int>(photo.rows * rng.uniform(0.6, 1.0)));
  // The integer uniform leaves out its upper end, so the + 1 lets the crop touch the right or
  // bottom edge. A crop as wide as the photo draws from 0 to 1 and gets offset 0.
  const cv::Rect crop(rng.uniform(0, photo.cols - std::min(width, photo.cols) + 1),
                      rng.uniform(0, photo.rows - std::min(height, photo.rows) + 1), std::min(width, photo.cols),
                      std::min(height, photo.rows));
  // A crop only refers to the photo's pixels. Without the clone, the flip in place would write
  // into the source photo that other threads are reading.
  cv::Mat image = photo(crop).clone();
  const int flip = rng.uniform(0, 3);  // 0: none, 1: left-right, 2: upside down
  if (flip > 0) cv::flip(image, image, flip == 1 ? 1 : 0);
  // The area grows with the square of the scale, hence the root: a 1000 x 800 crop for 200000
  // pixels gives sqrt(0.25) = 0.5, so 500 x 400.
  const double scale = std::sqrt(static_cast<double>(pixels) / (image.cols * image.rows));
  cv::resize(image, image, cv::Size(std::max(1, static_cast<int>(image.cols * scale)),
                                    std::max(1, static_cast<int>(image.rows * scale))),
             0, 0, cv::INTER_AREA);
  std::vector<cv::Mat> channels;
  cv::split(image, channels);
  // convertTo saturates, so bright values stop at 255 and dark ones at 0: 200 with gain 1.2 and
  // offset 20 would be 260 and becomes 255.
  for (cv::Mat& channel : channels) channel.convertTo(channel, CV_8U, rng.uniform(0.75, 1.25), rng.uniform(-25, 25));
  cv::merge(channels, image);
  return image;
}

// The name depends on the index alone, which is how makeGallery recognises images that already
// exist. Index 7 gives img_00007.jpg; an index above 99999 only makes the name longer.
std::string galleryFileName(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "img_%05d.jpg", index);
  return name;
}

// The peak resident memory since the last reset, in kB (VmHWM), or 0.
long residentPeakKb() {
  // The number starts after the six characters of "VmHWM:"; atol skips the blanks before it and
  // stops at the unit. Where the file cannot be opened the loop does not run and the result is 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Starts a new peak-memory window (Linux: "5" resets VmHWM to the current RSS).
void resetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// sweep fills this by position, so the order of the fields is part of its use. The fields with
// defaults can be left out at the end, which gives one stream, batch 1 and both pool options off.
struct RunSettings {
  std::string modelPath;
  features::Engine engine;
  int threads;
  features::PrefetchSettings prefetch;
  int streams = 1;
  int batch = 1;
  std::string openCvPool = "streams";
  bool spinning = false;
  bool sharedPool = false;
};

// OpenCV's pool size for `settings` (see BenchOptions::openCvPools).
int openCvPoolSize(const RunSettings& settings) {
  // A single stream gets the run's own thread count whatever pool is chosen. For 4 streams of 2
  // threads on 16 allowed processors, "threads" gives 2, "one" 1, "all" 16 and "streams" 8.
  if (settings.streams == 1 || settings.openCvPool == "threads") return settings.threads;
  if (settings.openCvPool == "one") return 1;
  if (settings.openCvPool == "all") return allowedThreads();
  return std::min(allowedThreads(), settings.streams * settings.threads);
}

// Loads and warms up the networks, times one pass of indexGallery over the whole gallery and turns
// the totals into averages per stored image. The gallery must not be empty, because its first
// image is the warm-up. Throws when the database refused writes or nothing was stored.
RunFigures measureRun(const RunSettings& settings, const std::vector<std::string>& gallery,
                      const std::string& workDir, const features::InputOptions& input) {
  // This setting is process-wide and outlasts the call, so each run sets it anew before its
  // network is loaded.
  cv::setNumThreads(openCvPoolSize(settings));
  features::EngineOptions engine{settings.engine, settings.threads};
  engine.spinning = settings.spinning;
  engine.sharedPool = settings.sharedPool;
  engine.streams = settings.streams;
  // The peak is reset before the first network is loaded, so the figure includes the memory of all
  // streams and not what an earlier run reached.
  resetResidentPeak();
  features::FeatureExtractor extractor(settings.modelPath, "", engine, input);
  features::ExtractionTimes warmUp;
  extractor.extractFeatures(gallery.front(), warmUp);  // sets the network up; left out of the figures
  std::vector<features::FeatureExtractor> moreStreams =
      features::loadMoreStreams(engine, settings.streams, /*streamsGiven=*/true, extractor);
  for (features::FeatureExtractor& stream : moreStreams) stream.runBlankInput();  // left out too
  if (settings.batch > 1) extractor.checkBatch(settings.batch);

  RunFigures figures;
  figures.model = std::filesystem::path(settings.modelPath).filename().string();
  figures.engine = features::engineName(settings.engine);
  figures.threads = settings.threads;
  figures.prefetch = settings.prefetch.depth;
  // Without reading ahead there are no decode threads at work, so 0 is reported instead of the
  // configured number.
  figures.decodeThreads = settings.prefetch.depth > 0 ? settings.prefetch.threads : 0;
  figures.streams = settings.streams;
  figures.batch = settings.batch;
  // Records the size OpenCV reports, which need not be the one asked for above.
  figures.openCvThreads = cv::getNumThreads();
  figures.spinning = settings.spinning;
  figures.sharedPool = settings.sharedPool;

  // Totals over all images: the first three are the phases as timed by the extractor, `obtained`
  // is the main thread's time spent getting features, and `waited` is the part of it without
  // inference.
  Clock::duration read{}, prepare{}, inference{}, obtained{}, waited{};
  indexing::IndexingOptions options;
  options.prefetch = settings.prefetch;
  // The options hold plain pointers into `moreStreams`, so that vector must neither grow nor go
  // away before indexGallery has returned.
  for (features::FeatureExtractor& stream : moreStreams) options.moreStreams.push_back(&stream);
  options.batch = settings.batch;
  // The lambda adds to local totals by reference and without a lock, so it relies on being called
  // by one thread at a time and only while this function runs.
  options.onExtracted = [&](std::size_t, const features::ExtractionTimes& times, Clock::duration mainThread) {
    read += times.read;
    // The prepare time includes the read time, so it is taken off to keep the phases apart: 12 ms
    // with 4 ms of reading counts as 8.
    prepare += times.prepare - times.read;
    inference += times.inference;
    obtained += mainThread;
    // With streams the main thread runs no inference: all its time here is waiting.
    if (settings.streams > 1 || settings.batch > 1) {
      waited += mainThread;
    } else if (settings.prefetch.depth > 0) {
      // The main thread still runs the inference here, so only the rest is waiting: 9 ms with 7 ms
      // of inference adds 2. A sequential run reaches neither branch and keeps a wait of 0.
      waited += mainThread - times.inference;
    }
  };

  const std::string databasePath = workDir + "/index-bench.db";
  indexing::IndexingResult result;
  rusage before{}, after{};
  Clock::duration wall{};
  {
    // The block silences standard output during the run and closes the database at its end, before
    // the file is removed below.
    const cli::QuietStdout quiet;
    store::VecManager vecManager(databasePath);
    // The usage is read just outside the two clock readings, so the calls do not count in the wall
    // time and the fault difference covers little more than the indexing.
    getrusage(RUSAGE_SELF, &before);
    const Clock::time_point start_time = Clock::now();
    result = indexing::indexGallery(extractor, vecManager, gallery, options);
    wall = Clock::now() - start_time;
    getrusage(RUSAGE_SELF, &after);
    figures.peakRssKb = residentPeakKb();
  }
  // All runs use the same path, so the file must go before the next one, which would otherwise
  // start with this run's rows.
  std::filesystem::remove(databasePath);
  // Figures of a run that stored nothing, or whose writes were refused, would
  // be a rate of images that were never indexed.
  if (result.databaseFailed) {
    throw std::runtime_error(msg::kBenchCannotStore + databasePath + ": " + result.databaseError);
  }
  if (result.stored == 0 && !gallery.empty()) throw std::runtime_error(msg::kBenchNothingStored + databasePath);

  // The averages divide by the images stored, not by those in the gallery; the minimum of 1 avoids
  // a division by zero.
  const double n = std::max(1, result.stored);
  figures.images = result.stored;
  figures.seconds = std::chrono::duration<double>(wall).count();
  figures.imagesPerSecond = result.stored / std::max(figures.seconds, 1e-9);
  figures.readMs = stats::milliseconds(read) / n;
  figures.prepareMs = stats::milliseconds(prepare) / n;
  figures.inferenceMs = stats::milliseconds(inference) / n;
  // What the main thread did not spend on getting features counts as storing: 10 s of wall time
  // with 8 s obtained over 1000 images is 2 ms each.
  figures.storeMs = stats::milliseconds(wall - obtained) / n;
  figures.waitMs = stats::milliseconds(waited) / n;
  figures.minorFaultsPerImage = (after.ru_minflt - before.ru_minflt) / n;
  // ru_maxrss is the peak since the process started and cannot be reset, so it may stem from an
  // earlier run; peakRssKb above belongs to this run.
  figures.maxRssKb = after.ru_maxrss;
  return figures;
}

// Compares each run with every other, itself included, and writes the results into the runs.
// Without a matching one-thread run both fields keep their initial values.
void markSlowerThanOneThread(std::vector<RunFigures>& runs) {
  for (RunFigures& run : runs) {
    for (const RunFigures& single : runs) {
      const bool oneOfOne = single.threads == 1 && single.streams == 1 && single.batch == 1;
      if (oneOfOne && single.model == run.model && single.engine == run.engine && single.prefetch > 0 &&
          run.prefetch > 0) {
        // The base is one stream of one thread with batch 1, times the allowed processors: with 10
        // images/s for the base and 8 processors, a run at 60 images/s gets 0.75, and the base
        // itself 0.125.
        run.efficiency = run.imagesPerSecond / (allowedThreads() * std::max(single.imagesPerSecond, 1e-9));
      }
      // This comparison is stricter than the one above: prefetch depth and batch must be equal
      // too, so that only the threads and streams differ. A tie is not marked.
      if (single.threads == 1 && single.streams == 1 && run.threads * run.streams > 1 && single.model == run.model &&
          single.engine == run.engine && single.prefetch == run.prefetch && single.batch == run.batch &&
          run.imagesPerSecond < single.imagesPerSecond) {
        run.slowerThanOneThread = true;
      }
    }
  }
}

}  // namespace

// Keeps one candidate per pair of model and engine, in order of first appearance. Only a strictly
// higher rate replaces it, so the earlier of two equal runs stays. The pointers refer into `runs`,
// which is not changed meanwhile.
std::string formatBest(const std::vector<RunFigures>& runs) {
  std::ostringstream out;
  std::vector<const RunFigures*> best;
  for (const RunFigures& run : runs) {
    auto same = std::find_if(best.begin(), best.end(), [&](const RunFigures* b) {
      return b->model == run.model && b->engine == run.engine;
    });
    if (same == best.end()) {
      best.push_back(&run);
    } else if (run.imagesPerSecond > (*same)->imagesPerSecond) {
      *same = &run;
    }
  }
  char line[512];
  for (const RunFigures* run : best) {
    const std::string choices =
        std::string(run->sharedPool ? ", global pool" : "") + (run->spinning ? ", spinning" : "");
    // snprintf cuts a line that does not fit in the buffer, so a very long model name shortens the
    // output but cannot overrun it.
    std::snprintf(line, sizeof line, "best: %s, %s: %d stream%s x %d thread%s, batch %d%s: %.1f images/s (efficiency %.2f)\n",
                  run->model.c_str(), run->engine.c_str(), run->streams, run->streams == 1 ? "" : "s", run->threads,
                  run->threads == 1 ? "" : "s", run->batch, choices.c_str(), run->imagesPerSecond, run->efficiency);
    out << line;
  }
  return out.str();
}

namespace {

// Streams and batch are not compared, so among several matches the first in sweep's order counts;
// for one thread that is the run with one stream and batch 1. Returns null when no run matches,
// which the callers check.
const RunFigures* findRun(const std::vector<RunFigures>& runs, const std::string& model, const std::string& engine,
                          int threads, bool prefetch) {
  for (const RunFigures& run : runs) {
    if (run.model == model && run.engine == engine && run.threads == threads && (run.prefetch > 0) == prefetch) {
      return &run;
    }
  }
  return nullptr;
}

// Wall time per image, derived from the rate: 40 images/s is 25 ms. Phases that overlap therefore
// do not add up to it.
double perImageMs(const RunFigures& run) { return 1000.0 / std::max(run.imagesPerSecond, 1e-9); }

// The comparisons between figures of this run: how close the pipeline comes
// to its slower half, ONNX Runtime against OpenCV at the same threads, and
// reading ahead against the plain sequential loop.
std::string formatComparisons(const std::vector<RunFigures>& runs) {
  std::ostringstream out;
  char line[512];
  const int all = allowedThreads();
  std::vector<std::string> models;
  for (const RunFigures& run : runs) {
    if (std::find(models.begin(), models.end(), run.model) == models.end()) models.push_back(run.model);
  }
  out << "Comparisons (between the runs above):\n";
  for (const std::string& model : models) {
    if (const RunFigures* run = findRun(runs, model, "opencv", all, true)) {
      // Reading and preparing happen on the workers while the inference runs, so the longer side
      // sets the pace. With 3 + 5 ms against 20 ms of inference the bound is 20, and 22 ms per
      // image gives a ratio of 1.10.
      const double bound = std::max(run->readMs + run->prepareMs, run->inferenceMs);
      std::snprintf(line, sizeof line,
                    "  %s, opencv, prefetch, %d threads: %.2f ms per image; the slower of preparation and "
                    "inference takes %.2f ms, ratio %.2f\n",
                    model.c_str(), all, perImageMs(*run), bound, perImageMs(*run) / std::max(bound, 1e-9));
      out << line;
    }
    for (int threads : {1, all}) {
      const RunFigures* onnx = findRun(runs, model, "onnxruntime", threads, true);
      const RunFigures* opencv = findRun(runs, model, "opencv", threads, true);
      // The sweep may cover only one of the engines, and then the line is left out. The factor
      // compares times, so below 1 means ONNX Runtime was quicker.
      if (onnx != nullptr && opencv != nullptr) {
        std::snprintf(line, sizeof line,
                      "  %s, prefetch, %d thread(s): onnxruntime %.2f ms per image against opencv %.2f, x %.2f\n",
                      model.c_str(), threads, perImageMs(*onnx), perImageMs(*opencv),
                      perImageMs(*onnx) / std::max(perImageMs(*opencv), 1e-9));
        out << line;
      }
    }
    // The sequential base is the OpenCV run for both engines. A sweep with streams always reads
    // ahead, so it has no such run and these lines are missing. This factor compares rates, so
    // here above 1 is quicker.
    const RunFigures* sequential = findRun(runs, model, "opencv", all, false);
    for (const char* engine : {"opencv", "onnxruntime"}) {
      const RunFigures* fast = findRun(runs, model, engine, all, true);
      if (sequential != nullptr && fast != nullptr) {
        std::snprintf(line, sizeof line,
                      "  %s, %s, prefetch, %d threads: %.1f images/s against %.1f sequential with opencv, x %.2f\n",
                      model.c_str(), engine, all, fast->imagesPerSecond, sequential->imagesPerSecond,
                      fast->imagesPerSecond / std::max(sequential->imagesPerSecond, 1e-9));
        out << line;
      }
    }
  }
  return out.str();
}

// Removes a folder the bench made, whichever way the bench ends.
class RemovedAtEnd {
 public:
  // An empty name means there is nothing to remove; runBench passes one for a gallery folder given
  // by the user.
  explicit RemovedAtEnd(std::string dir) : dir(std::move(dir)) {}
  ~RemovedAtEnd() {
    std::error_code ignored;
    // The overload with an error code is used because an exception leaving a destructor during
    // unwinding would end the program.
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  // Copying is ruled out because the first copy destroyed would delete the folder while the other
  // still stands for it.
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

 private:
  std::string dir;
};

std::string hostName() {
  char name[256] = {};
  // The array starts zeroed and its last byte is withheld from the call, so the text is terminated
  // even when the name is cut; a failed call gives an empty string.
  gethostname(name, sizeof name - 1);
  return name;
}

std::string nowUtc() {
  const std::time_t now = std::time(nullptr);
  char text[32];
  // The format yields 20 characters and the terminator, which fits. std::gmtime returns a shared
  // static buffer, so this is for one thread at a time.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  return text;
}

}  // namespace

int allowedThreads() { return machine::allowedCpus(); }

// Returns the path of image i at position i. A file that already exists is kept as it is, so a
// folder made earlier with another seed or size is reused unchanged.
std::vector<std::string> makeGallery(const std::string& dir, int count, int pixels, const std::string& photosDir,
                                     unsigned seed) {
  std::vector<std::string> sources = gallery::findImageFiles(photosDir);
  // The directory listing has no fixed order, and the image index picks the photo by position, so
  // without sorting the same seed could give other images.
  std::sort(sources.begin(), sources.end());
  std::vector<cv::Mat> photos;
  for (const std::string& source : sources) {
    cv::Mat photo = cv::imread(source, cv::IMREAD_COLOR);
    // Files that cannot be decoded and photos under 64 pixels on a side are passed over silently;
    // only an empty rest is an error.
    if (!photo.empty() && photo.cols >= 64 && photo.rows >= 64) photos.push_back(photo);
  }
  if (photos.empty()) throw std::runtime_error(msg::kBenchNoPhotos + photosDir);
  std::filesystem::create_directories(dir);

  std::vector<std::string> paths(static_cast<std::size_t>(count));
  std::mutex failureMutex;
  std::string failure;
  // Each index writes its own element of `paths`, which has its full size beforehand, so no lock
  // is needed there; the failure text is shared and has one.
  cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end && !interruption::requested(); ++i) {
      const std::string path = dir + "/" + galleryFileName(i);
      paths[static_cast<std::size_t>(i)] = path;
      if (std::filesystem::exists(path)) continue;
      // The generator is seeded per image, so the result does not depend on how OpenCV splits the
      // range among threads. With seed 1, image 0 starts from 1000003 and image 1 from 1000004.
      cv::RNG rng(static_cast<std::uint64_t>(seed) * 1000003u + static_cast<std::uint64_t>(i));
      // The photos are used in turn: with 10 of them, image 23 is made from the one at position 3.
      const cv::Mat image = variant(photos[static_cast<std::size_t>(i) % photos.size()], pixels, rng);
      if (!cv::imwrite(path, image, {cv::IMWRITE_JPEG_QUALITY, 90})) {
        std::lock_guard<std::mutex> lock(failureMutex);
        // A failed write is noted and the loop goes on; the error is thrown after the parallel
        // part and names the failure recorded last.
        failure = path;
      }
    }
  });
  // An interrupted loop leaves empty strings in `paths`, so this has to come before the list is
  // returned.
  interruption::stopIfRequested();
  if (!failure.empty()) throw std::runtime_error(msg::kBenchCannotWrite + failure);
  return paths;
}

std::string formatTable(const std::vector<RunFigures>& runs) {
  std::ostringstream out;
  char line[512];
  // The widths here repeat those of the row format below; a column must be changed in both, and in
  // the same order as the arguments.
  std::snprintf(line, sizeof line,
                "%-22s %-18s %7s %7s %5s %6s %8s %8s %9s %5s | %7s %7s %7s %7s %7s | %8s %9s  %s\n", "model",
                "engine", "streams", "threads", "batch", "cvpool", "prefetch", "images", "images/s", "eff", "read",
                "prepare", "infer", "store", "wait", "faults/i", "peak MB", "note");
  out << line;
  out << std::string(177, '-') << "\n";
  for (const RunFigures& run : runs) {
    // Shows depth and decode threads together, such as 8/4, or "off" for a run without reading
    // ahead.
    const std::string prefetch =
        run.prefetch > 0 ? std::to_string(run.prefetch) + "/" + std::to_string(run.decodeThreads) : "off";
    const std::string engine = run.engine + (run.sharedPool ? "+global" : "") + (run.spinning ? "+spin" : "");
    std::snprintf(line, sizeof line,
                  "%-22s %-18s %7d %7d %5d %6d %8s %8d %9.1f %5.2f | %7.2f %7.2f %7.2f %7.2f %7.2f | %8.0f %9.1f  %s\n",
                  run.model.c_str(), engine.c_str(), run.streams, run.threads, run.batch, run.openCvThreads,
                  prefetch.c_str(), run.images, run.imagesPerSecond, run.efficiency, run.readMs, run.prepareMs,
                  run.inferenceMs, run.storeMs, run.waitMs,
                  run.minorFaultsPerImage, run.peakRssKb / 1024.0,
                  run.slowerThanOneThread ? "slower than 1 thread" : "");
    out << line;
  }
  out << "read, prepare, infer: ms per image on the thread that did it (prefetch: the workers); store: ms per image "
         "of the main thread outside extraction (store, progress lines); wait: ms per image the main thread waited "
         "for a prepared input; faults/i: minor page faults per image; prefetch: depth/decode threads; cvpool: "
         "OpenCV's process-wide threads; eff: images/s over (allowed processors x one stream of one thread); "
         "peak MB: resident peak from loading the streams to the end of the run\n";
  return out.str();
}

// Builds the document by hand: text goes through jsonString for quoting, numbers are streamed with
// the default six significant digits, and the memory figures are converted from kB to bytes.
std::string formatJson(const BenchOptions& options, const std::vector<RunFigures>& runs) {
  std::ostringstream out;
  out << "{\n  " << jsondoc::head("index-bench/1", "index-bench") << ", \"date\": " << text::jsonString(nowUtc())
      << ",\n  \"machine\": {\"host\": " << text::jsonString(hostName()) << ", \"cpus\": " << machine::machineCpus()
      << ", \"cpus_allowed\": " << allowedThreads() << ", \"opencv_version\": " << text::jsonString(CV_VERSION)
      << ", \"onnxruntime_version\": " << text::jsonString(features::OnnxRuntimeEngine::version())
      << "},\n  \"settings\": {\"gallery_images\": " << options.images
      << ", \"kilopixels_per_image\": " << options.kilopixels << "},\n  \"runs\": [";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const RunFigures& run = runs[i];
    // The comma is written before each run except the first, so none trails at the end and an
    // empty list still gives a valid array.
    out << (i == 0 ? "\n" : ",\n") << "    {\"model\": {\"path\": " << text::jsonString(run.model) << "}"
        << ", \"engine\": " << text::jsonString(run.engine) << ", \"threads\": " << run.threads
        << ", \"streams\": " << run.streams << ", \"batch\": " << run.batch
        << ", \"opencv_threads\": " << run.openCvThreads << ", \"spinning\": " << (run.spinning ? "true" : "false")
        << ", \"onnxruntime_pool\": " << (run.sharedPool ? "\"global\"" : "\"session\"")
        << ", \"efficiency\": " << run.efficiency
        << ", \"prefetch\": " << run.prefetch << ", \"decode_threads\": " << run.decodeThreads
        << ", \"images\": " << run.images << ", \"elapsed_s\": " << run.seconds
        << ", \"images_per_second\": " << run.imagesPerSecond << ", \"read_ms\": " << run.readMs
        << ", \"prepare_ms\": " << run.prepareMs << ", \"inference_ms\": " << run.inferenceMs
        << ", \"store_ms\": " << run.storeMs << ", \"wait_ms\": " << run.waitMs
        << ", \"minor_faults_per_image\": " << run.minorFaultsPerImage
        << ", \"peak_rss_bytes\": " << run.peakRssKb * 1024LL << ", \"max_rss_bytes\": " << run.maxRssKb * 1024LL
        << ", \"slower_than_threads\": " << (run.slowerThanOneThread ? "1" : "null") << "}";
  }
  out << "\n  ]\n}\n";
  return out.str();
}

// The values must follow the order of the header line. A run that is not marked slower leaves the
// last field empty, where the JSON has null.
std::string formatCsv(const std::vector<RunFigures>& runs) {
  std::ostringstream out;
  out << "model_path,engine,threads,streams,batch,opencv_threads,spinning,onnxruntime_pool,efficiency,prefetch,"
         "decode_threads,images,elapsed_s,images_per_second,read_ms,prepare_ms,inference_ms,store_ms,wait_ms,"
         "minor_faults_per_image,peak_rss_bytes,max_rss_bytes,slower_than_threads\n";
  // Nine significant digits, more than the six a stream writes by default.
  const auto number = [](double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return std::string(text);
  };
  for (const RunFigures& run : runs) {
    out << text::csvField(run.model) << "," << text::csvField(run.engine) << "," << run.threads << "," << run.streams
        << "," << run.batch << "," << run.openCvThreads << "," << (run.spinning ? "true" : "false") << ","
        << (run.sharedPool ? "global" : "session") << "," << number(run.efficiency) << "," << run.prefetch << ","
        << run.decodeThreads << "," << run.images << "," << number(run.seconds) << "," << number(run.imagesPerSecond)
        << "," << number(run.readMs) << "," << number(run.prepareMs) << "," << number(run.inferenceMs) << ","
        << number(run.storeMs) << "," << number(run.waitMs) << "," << number(run.minorFaultsPerImage) << ","
        << run.peakRssKb * 1024LL << "," << run.maxRssKb * 1024LL << "," << (run.slowerThanOneThread ? "1" : "")
        << "\n";
  }
  return out.str();
}

namespace {

// Every setting of the bench, in the order it runs: per model and engine,
// without streams each thread count with and without prefetch; with
// streams, one stream of one thread, then every streams x threads pair that
// fits the allowed processors, each batch, OpenCV pool, spinning and ONNX
// Runtime pool choice.
std::vector<RunSettings> sweep(const BenchOptions& options, const std::vector<int>& threadCounts,
                               const features::PrefetchSettings& prefetch) {
  std::vector<RunSettings> settings;
  for (const std::string& model : options.models) {
    for (features::Engine engine : options.engines) {
      if (options.streams.empty()) {
        for (int threads : threadCounts) {
          for (bool ahead : {false, true}) {
            // One model and one engine with thread counts 1, 2 and 8 give six runs here, each
            // count first without and then with reading ahead.
            settings.push_back({model, engine, threads, ahead ? prefetch : features::PrefetchSettings{}});
          }
        }
        continue;
      }
      // The base run goes first and is made whatever the lists hold, because the efficiency and
      // the comparisons look for it.
      settings.push_back({model, engine, 1, prefetch});
      for (int streams : options.streams) {
        for (int threads : threadCounts) {
          // With 4 allowed processors, 2 x 2 runs and 4 x 2 is left out. The pair 1 x 1 is skipped
          // because the base run has covered it.
          if (streams * threads > allowedThreads() || (streams == 1 && threads == 1)) continue;
          for (int batch : options.batches) {
            for (const std::string& pool : options.openCvPools) {
              // The OpenCV pool is varied only for the OpenCV engine; other engines run with the
              // first choice alone, which avoids repeating the same run. The spinning and shared
              // pool loops do likewise for ONNX Runtime.
              if (engine != features::Engine::OpenCv && pool != options.openCvPools.front()) continue;
              for (bool spinning : options.spinning) {
                if (engine != features::Engine::OnnxRuntime && spinning != options.spinning.front()) continue;
                for (bool shared : options.sharedPools) {
                  if (engine != features::Engine::OnnxRuntime && shared != options.sharedPools.front()) continue;
                  RunSettings run{model, engine, threads, prefetch, streams, batch, pool, spinning, shared};
                  settings.push_back(run);
                }
              }
            }
          }
        }
      }
    }
  }
  return settings;
}

}  // namespace

int runBench(const BenchOptions& options) {
  // Without a folder from the user, the gallery goes into a temporary one named after the process
  // id, so that benches running side by side do not share it.
  const bool temporaryGallery = options.galleryDir.empty();
  const std::string galleryDir =
      temporaryGallery ? (std::filesystem::temp_directory_path() / ("index-bench-" + std::to_string(getpid()))).string()
                       : options.galleryDir;
  std::vector<int> threadCounts = options.threads;
  if (threadCounts.empty()) threadCounts = {1, 2, allowedThreads()};
  features::PrefetchSettings prefetch;
  prefetch.threads = options.decodeThreads > 0 ? options.decodeThreads : features::defaultDecodeThreads();
  // Without a given depth, two prepared inputs per decode thread are allowed: 4 threads give a
  // depth of 8. depthGiven records which case applied.
  prefetch.depth = options.prefetch > 0 ? options.prefetch : 2 * prefetch.threads;
  prefetch.depthGiven = options.prefetch > 0;

  // The output files are checked before the long run, not after it.
  for (const std::string& file : {options.jsonPath, options.csvPath}) {
    if (file.empty()) continue;
    // The models, the gallery and the photos are passed along so that an output path can be
    // checked against the inputs.
    const std::string refusal = output::fileRefusal(file, {options.models, {galleryDir, options.photosDir}});
    if (!refusal.empty()) {
      std::cerr << msg::kBenchRunning << refusal << std::endl;
      return -1;
    }
  }
  if (const std::string twice = output::distinctRefusal({options.jsonPath, options.csvPath}); !twice.empty()) {
    std::cerr << msg::kBenchRunning << twice << std::endl;
    return -1;
  }
  // With "-", standard output carries the document alone.
  const output::ConsoleOnStandardError console(output::isStandardOutput(options.jsonPath) ||
                                               output::isStandardOutput(options.csvPath));
  // This stands before makeGallery so that a gallery left half made by an error or an interruption
  // is removed too.
  const RemovedAtEnd removeGallery(temporaryGallery ? galleryDir : std::string());
  if (!options.quiet) std::cerr << msg::kBenchMaking << options.images << msg::kBenchImagesIn << galleryDir << std::endl;
  const std::vector<std::string> gallery =
      makeGallery(galleryDir, options.images, options.kilopixels * 1000, options.photosDir, options.seed);
  if (options.galleryOnly) return 0;

  // Each run's database goes in a folder of this process's own, never in the
  // gallery folder, which several benches may share.
  std::string databaseDir = (std::filesystem::temp_directory_path() / "index-bench-db-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own buffer, and from here
  // on databaseDir holds the real name.
  if (mkdtemp(databaseDir.data()) == nullptr) throw std::runtime_error(msg::kBenchCannotWrite + databaseDir);
  const RemovedAtEnd removeDatabaseDir(databaseDir);

  std::vector<RunFigures> runs;
  for (const RunSettings& settings : sweep(options, threadCounts, prefetch)) {
    if (!options.quiet) {
      std::cerr << msg::kBenchRunning << settings.modelPath << ", " << features::engineName(settings.engine) << ", "
                << settings.streams << " x " << settings.threads << msg::kBenchThreadsPrefetch
                << (settings.prefetch.depth > 0 ? "on" : "off") << ", batch " << settings.batch << std::endl;
    }
    runs.push_back(measureRun(settings, gallery, databaseDir, options.input));
    // Checked between runs too, so an interruption ends the sweep here instead of starting the
    // next setting.
    interruption::stopIfRequested();
  }
  // Waits for the complete list, since each run is measured against others in it.
  markSlowerThanOneThread(runs);

  std::cout << "index-bench: " << gallery.size() << " images of about " << options.kilopixels
            << " kilopixels, OpenCV " << CV_VERSION << ", ONNX Runtime " << features::OnnxRuntimeEngine::version()
            << ", " << allowedThreads() << " cores; prefetch runs: depth " << prefetch.depth << ", " << prefetch.threads
            << " decode threads\n\n"
            << formatTable(runs) << "\n"
            << formatComparisons(runs) << "\n"
            << formatBest(runs) << std::flush;
  // The tables are already printed at this point, so a failed write loses only the files. A
  // failure with the JSON file also skips the CSV file.
  try {
    if (!options.jsonPath.empty()) output::writeFile(options.jsonPath, formatJson(options, runs));
    if (!options.csvPath.empty()) output::writeFile(options.csvPath, formatCsv(runs));
  } catch (const std::exception& e) {
    std::cerr << msg::kBenchRunning << e.what() << std::endl;
    return -1;
  }
  return 0;
}

}  // namespace indexbench
