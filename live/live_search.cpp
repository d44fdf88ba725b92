#include "live/live_search.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "camera/camera_check.h"
#include "camera/video_source.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "common/text.h"
#include "features/engine_options.h"
#include "features/extractor_streams.h"
#include "features/feature_extractor.h"
#include "features/input_prefetcher.h"
#include "gallery/gallery.h"
#include "gallery/labels.h"
#include "indexing/database_guard.h"
#include "indexing/gallery_database.h"
#include "indexing/gallery_indexer.h"
#include "indexing/model_fingerprint.h"
#include "indexing/progress.h"
#include "live/frame_reader.h"
#include "live/live_loop.h"
#include "live/live_report.h"
#include "live/live_view.h"
#include "live/query_engine.h"
#include "live/query_worker.h"
#include "machine/machine_limits.h"
#include "store/vec_manager.h"

namespace live {

namespace {

constexpr int kExitFailure = -1;
constexpr int kProbeSide = 640;

// While it lives, what the shared code writes to standard output goes to
// standard error, so that standard output carries only the JSON lines.
class StdoutToStderr {
 public:
  StdoutToStderr() : saved_(std::cout.rdbuf(std::cerr.rdbuf())) {}
  ~StdoutToStderr() { std::cout.rdbuf(saved_); }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;
  std::streambuf* original() const { return saved_; }

 private:
  std::streambuf* saved_;
};

// Loads a network on the run's engine and checks that it takes the input;
// nothing when it cannot be loaded or does not fit, after `prefix`, the path
// and the reason on standard error.
std::optional<features::FeatureExtractor> loadNetwork(const std::string& path, const std::string& classesPath,
                                                      const char* prefix, const LiveSearchOptions& options,
                                                      const features::InputOptions& input) {
  try {
    features::FeatureExtractor network(path, classesPath, {options.engine, options.threads}, input);
    network.checkNetworkInput();
    return network;
  } catch (const std::exception& e) {
    std::cerr << prefix << path << ": " << text::foldLines(e.what()) << std::endl;
    return std::nullopt;
  }
}

// The database the run reads or builds: --db, else the one named after the gallery.
std::string databasePathOf(const LiveSearchOptions& options) {
  return options.databasePath.empty() ? defaultDatabaseFor(options.galleryDir) : options.databasePath;
}

// camera-search's lines at each step of opening its database.
indexing::DatabaseLines liveLines(const LiveSearchOptions& options) {
  indexing::DatabaseLines lines;
  lines.opening = msg::kInitDatabase;
  lines.galleryEmpty = msg::kGalleryEmpty;
  lines.missingDatabase = msg::kLiveDatabaseMissing;
  lines.emptyDatabase = msg::kLiveDatabaseEmpty;
  lines.reused = msg::kDbExistsPrefix;
  lines.readOnly = msg::kLiveDatabaseReadOnly;
  lines.otherPreprocessing = [](const std::string& databasePath, const store::StoreMetadata& recorded,
                                const store::StoreMetadata& current) {
    const std::string matching = indexing::optionsMatching(recorded, current);
    return msg::kLiveDimensionDatabase + databasePath + msg::kLiveOtherPreprocessing + msg::kEvalRecordedModel +
           indexing::preprocessingRecordText(recorded) + msg::kEvalThisPreprocessing +
           indexing::preprocessingRecordText(current) +
           (matching.empty() ? std::string()
                             : msg::kMatchingOptionsEnglish + matching + msg::kMatchingOptionsEnglishEnd);
  };
  lines.otherModel = [modelPath = options.modelPath](const std::string& databasePath,
                                                     const store::StoreMetadata& recorded,
                                                     const store::StoreMetadata& current, int modelLength) {
    if (recorded.vectorLength != modelLength) {
      return msg::kLiveDimensionDatabase + databasePath + msg::kLiveDimensionHolds +
             std::to_string(recorded.vectorLength) + msg::kLiveDimensionModel + modelPath + msg::kLiveDimensionGives +
             std::to_string(modelLength) + msg::kLiveDimensionEnd;
    }
    return msg::kLiveDimensionDatabase + databasePath + msg::kLiveOtherModel + indexing::modelText(recorded) +
           msg::kLiveThisModel + modelPath + " " + indexing::modelText(current);
  };
  return lines;
}

// The database for the run: built afresh from the gallery, as the retrieval
// run does (an old table may hold another model's vectors), or read as it is
// under a shared lock, so that no run rebuilds or updates it meanwhile. Null
// after a failure line.
std::unique_ptr<indexing::GalleryDatabase> openDatabase(const LiveSearchOptions& options,
                                                        features::RunNetwork& network) {
  features::FeatureExtractor& extractor = network.extractor();
  indexing::DatabaseRequest request;
  request.databasePath = databasePathOf(options);
  request.policy = options.galleryDir.empty() ? indexing::DatabasePolicy::ReadOnly : indexing::DatabasePolicy::Rebuild;
  request.galleryDir = options.galleryDir;
  request.modelPath = options.modelPath;
  request.inputFiles = {options.detectorPath, options.classesPath};
  std::cout << msg::kDatabasePath << request.databasePath << std::endl;
  gallery::ScannedGallery gallery;
  if (!options.galleryDir.empty()) {
    std::cout << msg::kGalleryPath << options.galleryDir << std::endl;
    std::cout << msg::kScanningGallery << std::endl;
    gallery = gallery::scanGallery(options.galleryDir);
    std::cout << msg::kFoundPrefix << gallery.imagePaths.size() << msg::kFoundSuffix << std::endl;
  }
  indexing::IndexingOptions indexing;
  indexing.prefetch = features::prefetchSettingsFor(options.prefetch, options.decodeThreads);
  // Only a gallery to index needs more instances of the network than the
  // one the queries run on.
  if (!gallery.imagePaths.empty()) {
    network.loadStreams();
    indexing::useStreams(indexing, network);
  }
  indexing::IndexingReport report;
  if (options.quiet) {
    indexing.quiet = true;
    report.setTotal(gallery.imagePaths.size());
    report.attach(indexing);
  }
  std::unique_ptr<indexing::GalleryDatabase> database =
      indexing::GalleryDatabase::open(request, liveLines(options), extractor, gallery, indexing);
  if (options.quiet && report.images() > 0) std::cout << report.summaryLine() << std::endl;
  return database;
}

// True when the store's vectors have the length the model gives; otherwise
// says so on standard error (a search would only come back empty).
bool vectorLengthsAgree(const LiveSearchOptions& options, features::FeatureExtractor& extractor,
                        store::VecManager& store) {
  features::ExtractionTimes ignored;
  const cv::Mat probe(kProbeSide, kProbeSide, CV_8UC3, cv::Scalar(128, 128, 128));
  const std::size_t modelLength = extractor.extractFeatures(probe, ignored).size();
  const int storedLength = store.storedDimension();
  if (storedLength > 0 && static_cast<std::size_t>(storedLength) == modelLength) return true;
  const std::string databasePath = databasePathOf(options);
  std::cerr << msg::kLiveDimensionDatabase << databasePath << msg::kLiveDimensionHolds << storedLength
            << msg::kLiveDimensionModel << options.modelPath << msg::kLiveDimensionGives << modelLength
            << msg::kLiveDimensionEnd << std::endl;
  return false;
}

// The time between two frames of a file at its own rate; zero when the file
// does not say.
std::chrono::steady_clock::duration fileFrameInterval(FrameReader& frames) {
  const double fps = frames.framesPerSecond();
  if (!(fps > 0.5 && fps < 1000)) return {};
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps));
}

// What the database records about itself; nothing when it has no record or
// it cannot be read (a read failure is named by the store).
std::optional<store::StoreMetadata> recordOf(store::VecManager& store) {
  std::optional<store::StoreMetadata> record;
  if (!store.readMetadata(record)) return std::nullopt;
  return record;
}

// The folder the stored paths were scanned from: the gallery given, the one
// the database records, or else the deepest folder holding every stored path.
std::string galleryFolderOf(const LiveSearchOptions& options, const std::optional<store::StoreMetadata>& record,
                            store::VecManager& store) {
  if (!options.galleryDir.empty()) return options.galleryDir;
  if (record && !record->galleryDir.empty()) return record->galleryDir;
  std::vector<std::string> paths;
  if (auto files = store.readStoredFiles()) {
    for (const store::StoredFile& file : *files) paths.push_back(file.imagePath);
  }
  return gallery::commonFolder(paths);
}

// The same-product threshold of the run and the line that says where it
// came from: --threshold, else the database's evaluation record when it was
// found with this model file, else none.
SameProductThreshold chooseThreshold(const LiveSearchOptions& options,
                                     const std::optional<store::StoreMetadata>& record) {
  char value[32];
  if (options.threshold) {
    std::snprintf(value, sizeof value, "%.4f", *options.threshold);
    std::cout << msg::kLiveThreshold << value << msg::kLiveThresholdGiven << std::endl;
    return options.threshold;
  }
  if (!record || !record->sameProductThreshold) {
    std::cout << msg::kLiveThreshold << msg::kLiveThresholdNone << std::endl;
    return std::nullopt;
  }
  // A record that is no similarity (damaged, or written by hand) is ignored.
  const float recorded = *record->sameProductThreshold;
  if (!std::isfinite(recorded) || recorded < -1 || recorded > 1) {
    std::cout << msg::kLiveThreshold << msg::kLiveThresholdUnusable << std::endl;
    return std::nullopt;
  }
  std::snprintf(value, sizeof value, "%.4f", recorded);
  store::StoreMetadata evaluated;
  evaluated.modelSha256 = record->thresholdModelSha256;
  evaluated.modelSize = record->thresholdModelSize;
  if (!indexing::sameModel(evaluated, indexing::describeModel(options.modelPath))) {
    std::cout << msg::kLiveThreshold << msg::kLiveThresholdOtherModel << value << msg::kLiveThresholdOtherModelEnd
              << std::endl;
    return std::nullopt;
  }
  std::cout << msg::kLiveThreshold << value << msg::kLiveThresholdRecorded << std::endl;
  return record->sameProductThreshold;
}

// The frame size the source reports, or 640 x 480 when it does not say.
cv::Size reportedFrameSize(FrameReader& frames) {
  const cv::Size size = frames.reportedSize();
  return size.width > 0 && size.height > 0 ? size : cv::Size(640, 480);
}

bool isImageSequence(const camera::VideoSource& videoSource) {
  return videoSource.kind == camera::SourceKind::File && videoSource.text.find('%') != std::string::npos &&
         !std::filesystem::is_regular_file(videoSource.text);
}

// The frames of the source: an image sequence file by file, anything else
// through OpenCV's capture (the default camera with the camera check's
// lines). Nothing after the lines that say what did not open.
std::optional<FrameReader> openFrames(const camera::VideoSource& videoSource) {
  if (isImageSequence(videoSource)) {
    FrameReader reader = FrameReader::sequence(videoSource.text);
    if (reader.hasFrames()) return reader;
    std::cerr << msg::kLiveProgram << msg::kCannotOpenSource << videoSource.text << std::endl;
    return std::nullopt;
  }
  auto openCapture = [](const auto& where, int backend) { return cv::VideoCapture(where, backend); };
  cv::VideoCapture cap = camera::openSource(openCapture, videoSource);
  if (!camera::sourceIsOpen(cap, videoSource, msg::kLiveProgram, std::cout, std::cerr)) return std::nullopt;
  return FrameReader(std::move(cap));
}

// Why --json may not be written ("" when it may, or is not given): an
// input, the database or a file beside it, a link, inside the gallery
// folder (given, or the one the database's images lie in).
std::string jsonRefusal(const LiveSearchOptions& options, const std::string& galleryDir) {
  if (options.jsonPath.empty()) return {};
  const output::Inputs inputs{{options.modelPath, options.detectorPath, options.classesPath},
                              {galleryDir},
                              {databasePathOf(options)}};
  return output::fileRefusal(options.jsonPath, inputs);
}

int runWithSource(const LiveSearchOptions& options, const camera::VideoSource& videoSource, std::ostream& results,
                  features::RunNetwork& network) {
  // A database only searched feeds the network as it was made, unless told otherwise.
  if (options.galleryDir.empty()) {
    if (const auto recorded = indexing::recordedInputFor(databasePathOf(options), options.modelPath)) {
      network.useRecordedInput(*recorded);
    }
  }
  try {
    network.load();
  } catch (const std::exception& e) {
    std::cerr << msg::kLiveCannotLoadModel << options.modelPath << ": " << text::foldLines(e.what()) << std::endl;
    return kExitFailure;
  }
  features::FeatureExtractor* extractor = &network.extractor();
  if (!network.engineLine().empty()) std::cout << network.engineLine() << std::endl;
  std::cout << network.inputLine() << std::endl;
  std::optional<features::FeatureExtractor> detector;
  if (!options.detectorPath.empty()) {
    detector = loadNetwork(options.detectorPath, options.classesPath, msg::kLiveCannotLoadDetector, options,
                           features::InputOptions{});
    if (!detector) return kExitFailure;
    std::error_code error;
    const std::filesystem::file_status classes = std::filesystem::status(options.classesPath, error);
    if (!std::filesystem::exists(classes) || std::filesystem::is_directory(classes)) {
      std::cerr << msg::kLiveClassesMissing << options.classesPath << std::endl;
      return kExitFailure;
    }
  }

  // Held until the worker, which takes the store, has closed it.
  const std::unique_ptr<indexing::GalleryDatabase> database = openDatabase(options, network);
  if (!database || !vectorLengthsAgree(options, *extractor, *database->store())) return kExitFailure;

  // The source opens last: a bad model or database is named before a camera is tried.
  std::optional<FrameReader> frames = openFrames(videoSource);
  if (!frames) return videoSource.kind == camera::SourceKind::DefaultCamera ? camera::kExitNoCamera : kExitFailure;
  std::cout << msg::kLiveSource << (videoSource.kind == camera::SourceKind::DefaultCamera ? "camera" : videoSource.text)
            << std::endl;
  std::unique_ptr<store::VecManager> store = database->takeStore();

  const std::optional<store::StoreMetadata> record = recordOf(*store);
  QuerySettings querySettings;
  querySettings.topK = options.topK;
  querySettings.galleryDir = galleryFolderOf(options, record, *store);
  // Checked again now that the gallery of a kept database is known; the
  // JSON lines go where --json says, else the text blocks go to `results`.
  std::string refusal = jsonRefusal(options, querySettings.galleryDir);
  if (refusal.empty() && options.galleryDir.empty()) {
    refusal = indexing::storedImageRefusal({options.jsonPath}, {databasePathOf(options)});
  }
  if (!refusal.empty()) {
    std::cerr << msg::kLiveProgram << ": " << refusal << std::endl;
    return kExitFailure;
  }
  std::optional<output::Writer> jsonLines;
  if (!options.jsonPath.empty()) jsonLines.emplace(options.jsonPath);
  output::Writer* const json = jsonLines ? &*jsonLines : nullptr;
  querySettings.detection = options.detection;
  // Thumbnails as large as the window's cells for this source's frames.
  querySettings.thumbnailSide = options.noWindow ? 0 : viewLayout(reportedFrameSize(*frames), options.topK).side;

  const bool withDetector = detector.has_value();
  LoopSettings settings;
  settings.threshold = chooseThreshold(options, record);
  settings.holdAtEnd = !options.noWindow;
  settings.every = options.every;
  settings.maxFrames = options.maxFrames;
  settings.withDetector = withDetector;
  settings.saveDirectory = options.saveDirectory;
  settings.waitForEachQuery = videoSource.kind == camera::SourceKind::File;
  if (!options.noWindow && videoSource.kind == camera::SourceKind::File) settings.frameInterval = fileFrameInterval(*frames);

  // From here on only the worker's thread touches the extractor, the detector and the store.
  // The way of searching, made here while this thread still owns the store;
  // its lines go where the shared code's lines go.
  std::unique_ptr<search::GallerySearch> gallerySearch =
      search::GallerySearch::open(*store, options.search, true, std::cout);
  QueryWorker worker(QueryEngine(std::move(*extractor), std::move(store), std::move(gallerySearch), std::move(detector),
                                 querySettings));
  if (json != nullptr) {
    json->write(startJsonLine({options.modelPath,
                              databasePathOf(options),
                              videoSource.kind == camera::SourceKind::DefaultCamera ? "camera" : videoSource.text,
                              features::engineName(options.engine), options.topK}) + "\n");
  }
  LoopOutcome outcome;
  if (options.noWindow) {
    outcome = runHeadlessLoop(*frames, worker, settings, [&](const QueryResult& result) {
      if (json != nullptr) {
        json->write(queryJsonLine(result, withDetector, settings.threshold) + "\n");
      } else {
        printQueryBlock(results, result, withDetector, settings.threshold);
      }
    });
  } else {
    camera::CameraOpenCvDisplay display;
    outcome = runWindowLoop(*frames, display, worker, settings,
                            [](const Note& note) { (note.failed ? std::cerr : std::cout) << note.line << std::endl; });
  }

  if (json != nullptr) {
    json->write(summaryJsonLine(outcome.stats, withDetector) + "\n");
    json->commit();
  } else {
    printSummary(results, outcome.stats, withDetector);
  }
  if (!outcome.failure.empty()) {
    std::cerr << msg::kLiveQueryFailed << outcome.failure << std::endl;
    return kExitFailure;
  }
  if (!frames->failure().empty()) {
    std::cerr << msg::kLiveSourceStopped << frames->failure() << std::endl;
    return kExitFailure;
  }
  return 0;
}

}  // namespace

std::string defaultDatabaseFor(const std::string& galleryDir) {
  std::filesystem::path gallery(galleryDir);
  if (!gallery.has_filename()) gallery = gallery.parent_path();  // "photos/" names the folder "photos"
  if (gallery.empty() || gallery.filename() == "." || gallery.filename() == "..") {
    gallery = std::filesystem::absolute(gallery).lexically_normal();
    if (!gallery.has_filename()) gallery = gallery.parent_path();
  }
  return gallery.string() + ".db";
}

int runLiveSearch(const LiveSearchOptions& options) {
  // With --json -, standard output carries the JSON lines alone; with a
  // file, the console shows the text blocks as without it.
  const bool jsonOnStandardOutput = output::isStandardOutput(options.jsonPath);
  std::optional<StdoutToStderr> redirect;
  if (jsonOnStandardOutput) redirect.emplace();
  std::ostream results(jsonOnStandardOutput ? redirect->original() : std::cout.rdbuf());

  features::RunNetwork network(
      {options.modelPath, "", {options.engine, options.threads, options.streams, options.batch}, options.input, {}});
  if (!options.noWindow && !camera::haveDisplay()) {
    std::cerr << msg::kLiveNoDisplay << std::endl;
    return kExitFailure;
  }
  // Saved sheets go into no input folder and over no input.
  const std::string saveRefusal = output::folderRefusal(
      options.saveDirectory,
      {{options.modelPath, options.detectorPath, options.classesPath, options.databasePath}, {options.galleryDir}},
      true);
  if (!options.noWindow && !saveRefusal.empty()) {
    std::cerr << msg::kLiveSaveFailed << saveRefusal << std::endl;
    return kExitFailure;
  }
  const camera::VideoSource videoSource = camera::classifySource(options.source);
  if (isImageSequence(videoSource) && !isSequencePattern(videoSource.text)) {
    std::cerr << msg::kLiveBadPattern << videoSource.text << std::endl;
    return kExitFailure;
  }
  if (!jsonRefusal(options, options.galleryDir).empty()) {
    std::cerr << msg::kLiveProgram << ": " << jsonRefusal(options, options.galleryDir) << std::endl;
    return kExitFailure;
  }
  return runWithSource(options, videoSource, results, network);
}

}  // namespace live
