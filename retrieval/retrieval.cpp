#include "retrieval/retrieval.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <iostream>
#include <memory>
#include <opencv2/core/ocl.hpp>
#include <stdexcept>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "common/interruption.h"
#include "common/messages.h"
#include "common/text.h"
#include "features/feature_extractor.h"
#include "features/input_prefetcher.h"
#include "gallery/gallery.h"
#include "indexing/gallery_database.h"
#include "indexing/gallery_indexer.h"
#include "indexing/model_fingerprint.h"
#include "report/env_report.h"
#include "store/database_file.h"
#include "store/vec_manager.h"

namespace {

struct RetrievalPaths {
  std::string modelPath;
  std::string classesPath;
  std::string galleryDir;
  std::string searchImagePath;
  std::string databasePath;
};

std::string derivedMainDir() {
  const std::wstring wsProgramDir = getProgramDir();
  const std::filesystem::path mainDir(wsProgramDir);
  return mainDir.parent_path().parent_path().string();
}

bool isSeparator(char c) {
#ifdef _WIN32
  if (c == '\\') return true;
#endif
  return c == '/';
}

// `dir` as given, but each run of separators as one and no separator at the
// end ("demo//" is "demo"), except for the root itself ("/" stays "/").
std::string withoutExtraSeparators(const std::string& dir) {
#ifdef _WIN32
  const std::size_t leadingKept = 2;  // a UNC path, \\server\share
#else
  const std::size_t leadingKept = 1;
#endif
  std::string tidy;
  for (char c : dir) {
    const bool repeated = isSeparator(c) && !tidy.empty() && isSeparator(tidy.back());
    const bool leading = std::all_of(tidy.begin(), tidy.end(), isSeparator);
    if (!repeated || (leading && tidy.size() < leadingKept)) tidy.push_back(c);
  }
  if (tidy.size() > 1 && isSeparator(tidy.back())) tidy.pop_back();
  return tidy;
}

// Throws std::runtime_error naming `dir` when it is not a directory.
void requireDirectory(const std::string& dir) {
  std::error_code ignored;
  const std::filesystem::file_status status = std::filesystem::status(dir, ignored);
  if (!std::filesystem::exists(status)) throw std::runtime_error(msg::kMainDirMissing + dir);
  if (!std::filesystem::is_directory(status)) throw std::runtime_error(msg::kMainDirNotDirectory + dir);
}

RetrievalPaths resolvePaths(const RetrievalOptions& options) {
  const std::string sMainDir = withoutExtraSeparators(options.mainDir.empty() ? derivedMainDir() : options.mainDir);
  if (!options.mainDir.empty()) requireDirectory(sMainDir);
  // The suffixes bring their own separator; the root already ends in one.
  const bool endsInSeparator = !sMainDir.empty() && isSeparator(sMainDir.back());
  auto pick = [&](const std::string& given, const char* suffix) {
    return given.empty() ? sMainDir + (endsInSeparator ? suffix + 1 : suffix) : given;
  };
  return {pick(options.modelPath, "/best.onnx"), pick(options.classesPath, "/cls.names"),
          pick(options.galleryDir, "/images"), pick(options.queryPath, "/3.jpg"),
          pick(options.databasePath, "/image_features.db")};
}

void printHeader(const RetrievalPaths& paths) {
  std::cout << msg::kHeaderTitle << std::endl;
  std::cout << msg::kModelPath << paths.modelPath << std::endl;
  std::cout << msg::kGalleryPath << paths.galleryDir << std::endl;
  std::cout << msg::kQueryImage << paths.searchImagePath << std::endl;
  std::cout << msg::kDatabasePath << paths.databasePath << std::endl;
  std::cout << msg::kHeaderRule << std::endl;
  std::cout << msg::kInitExtractor << std::endl;
}

void printResults(const std::string& searchImagePath, const std::vector<SearchResult>& searchResults) {
  std::cout << msg::kResultsHeading << std::endl;
  std::cout << msg::kQueryImage << searchImagePath << std::endl;
  std::cout << msg::kMostSimilar << std::endl;
  for (std::size_t j = 0; j < searchResults.size(); ++j) {
    std::cout << j + 1 << ". " << searchResults[j].imagePath << msg::kSimilarityPrefix << searchResults[j].similarity
              << ")" << std::endl;
  }
  std::cout << msg::kRetrievalDone << std::endl;
}

// The retrieval run's lines at each step of opening the database.
DatabaseLines retrievalLines(const RetrievalPaths& paths) {
  DatabaseLines lines;
  lines.opening = msg::kInitDatabase;
  lines.loadResult = true;
  lines.galleryEmpty = msg::kGalleryEmpty;
  lines.noModelRecord = msg::kNoModelRecord;
  lines.reused = msg::kDbExistsPrefix;
  lines.readOnly = msg::kDatabaseReadOnly;
  lines.emptyDatabase = msg::kNoFeatures;
  // A query that is not there ends the run where it always did: at its
  // extraction, but now before the database is touched.
  lines.inputMissing = [](const std::string& path) {
    std::cout << msg::kExtractingQuery << path << std::endl;
    std::cerr << msg::kRunFailed << msg::kCouldNotLoadImage << path << std::endl;
  };
  lines.otherModel = [modelPath = paths.modelPath](const std::string& databasePath, const StoreMetadata& recorded,
                                                   const StoreMetadata& current, int) {
    return msg::kOtherModel + databasePath + msg::kRecordedModel + modelText(recorded) + msg::kCurrentModel +
           modelPath + " " + modelText(current) + msg::kOtherModelHint;
  };
  lines.otherPreprocessing = [](const std::string& databasePath, const StoreMetadata& recorded,
                                const StoreMetadata& current) {
    return msg::kOtherPreprocessing + databasePath + msg::kRecordedModel + preprocessingRecordText(recorded) +
           msg::kCurrentPreprocessing + preprocessingRecordText(current) + msg::kOtherModelHint;
  };
  return lines;
}

DatabaseRequest databaseRequest(const RetrievalPaths& paths, const RetrievalOptions& options) {
  DatabaseRequest request;
  request.databasePath = paths.databasePath;
  request.policy = options.update         ? DatabasePolicy::Update
                   : options.keepDatabase ? DatabasePolicy::Keep
                                          : DatabasePolicy::Rebuild;
  request.galleryDir = paths.galleryDir;
  request.modelPath = paths.modelPath;
  request.inputFiles = {paths.classesPath};
  request.requiredFiles = {paths.searchImagePath};
  request.rebuildIfModelChanged = options.rebuildIfModelChanged;
  return request;
}

// The query's vector must be finite and as long as the stored ones. False
// after a line on standard error.
bool queryFitsDatabase(VecManager& vecManager, const RetrievalPaths& paths, const FeatureVector& queryFeatures) {
  if (!std::all_of(queryFeatures.begin(), queryFeatures.end(), [](float v) { return std::isfinite(v); })) {
    std::cerr << msg::kQueryNonFinite << paths.searchImagePath << std::endl;
    return false;
  }
  const int storedLength = vecManager.storedDimension();
  if (storedLength > 0 && storedLength != static_cast<int>(queryFeatures.size())) {
    std::cerr << msg::kOtherVectorLength << msg::kVectorLengthDatabase << storedLength << msg::kVectorLengthModel
              << queryFeatures.size() << ": " << paths.databasePath << std::endl;
    return false;
  }
  return true;
}

// How far ahead and on how many threads the gallery is read, the defaults
// filled in.
features::PrefetchSettings prefetchSettings(const RetrievalOptions& options) {
  return features::prefetchSettingsFor(options.prefetch, options.decodeThreads);
}

// The engine line, for ONNX Runtime only: the default run prints what it
// always printed.
void printEngine(const RetrievalOptions& options) {
  const std::string line = features::engineLine({options.engine, options.threads});
  if (!line.empty()) std::cout << line << std::endl;
}

// Blocks `milliseconds`, cut short by Ctrl-C or SIGTERM.
void pause(int milliseconds) {
  constexpr int kSlice = 100;
  for (int left = milliseconds; left > 0 && !interruption::requested(); left -= kSlice) {
    sqlite3_sleep(std::min(left, kSlice));
  }
}

// Everything between the paths and the pause. Its objects are locals, so they
// go in the reverse order of their creation whichever way it returns, and the
// store's connection is closed before the extractor goes.
int retrieve(const RetrievalPaths& paths, const RetrievalOptions& options, GalleryDatabase& database) {
  FeatureExtractor extractor(paths.modelPath, paths.classesPath, {options.engine, options.threads}, options.input);
  extractor.configureBackend();
  extractor.checkNetworkInput(paths.modelPath);

  std::cout << msg::kScanningGallery << std::endl;
  const ScannedGallery gallery = scanGallery(paths.galleryDir);
  const std::vector<std::string>& galleryImages = gallery.imagePaths;
  std::cout << msg::kFoundPrefix << galleryImages.size() << msg::kFoundSuffix << std::endl;

  IndexingOptions indexing;
  indexing.commitEvery = options.commitEvery;
  indexing.prefetch = prefetchSettings(options);
  const bool opened = database.open(extractor, gallery, indexing);
  // A local, so that the store closes before the extractor goes.
  const std::unique_ptr<VecManager> store = database.takeStore();
  if (!opened) return -1;
  VecManager& vecManager = *store;

  std::cout << msg::kExtractingQuery << paths.searchImagePath << std::endl;
  FeatureVector queryFeatures = extractor.extractFeatures(paths.searchImagePath);
  if (queryFeatures.empty()) {
    std::cerr << msg::kNoQueryFeatures << std::endl;
    return -1;
  }
  if (!queryFitsDatabase(vecManager, paths, queryFeatures)) return -1;
  std::cout << msg::kQueryDone << queryFeatures.size() << std::endl;
  std::cout << msg::kSearching << std::endl;
  std::vector<SearchResult> searchResults = vecManager.searchSimilar(queryFeatures, options.topK);
  if (!vecManager.lastError().empty()) return -1;
  printResults(paths.searchImagePath, searchResults);
  return 0;
}

}  // namespace

int runRetrieval(const RetrievalOptions& options) {
  int exitCode = -1;
  try {
    // Before the report, so that its thread count is the one in force.
    if (options.threads > 0) cv::setNumThreads(options.threads);
    printBuildInfo();
    printCpuInfo();
    std::cout << (cv::ocl::haveOpenCL() ? msg::kOpenClAvailable : msg::kOpenClUnavailable) << std::endl;
    printEngine(options);

    const RetrievalPaths paths = resolvePaths(options);
    // Claimed before the header, so that a second run on the database stops
    // at once; held until the store is closed. Nothing is deleted or written
    // before the model has loaded and the gallery and query are there.
    std::unique_ptr<GalleryDatabase> database =
        GalleryDatabase::claim(databaseRequest(paths, options), retrievalLines(paths));
    if (!database) return -1;
    printHeader(paths);
    exitCode = retrieve(paths, options, *database);
  } catch (const std::exception& e) {
    std::cerr << msg::kRunFailed << text::foldLines(e.what()) << std::endl;
    return -1;
  }
  if (exitCode == 0 && options.pauseMilliseconds > 0) pause(options.pauseMilliseconds);
  return exitCode;
}

int runRetrieval() { return runRetrieval(RetrievalOptions{}); }

#ifdef _WIN32

std::wstring getExePath() {
  wchar_t exeFullPath[MAX_PATH];
  GetModuleFileNameW(nullptr, exeFullPath, MAX_PATH);
  std::wstring strPath(exeFullPath);
  return strPath;
}

std::wstring getProgramDir() {
  const std::wstring strPath = getExePath();
  const auto pos = strPath.find_last_of(L'\\');
  return pos == std::wstring::npos ? strPath : strPath.substr(0, pos);
}

#else

std::wstring getExePath() {
  // /proc/self/exe names the executable with symbolic links resolved; the
  // buffer grows until the whole path fits.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) throw std::runtime_error("cannot read /proc/self/exe");
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::filesystem::path(buffer).wstring();
}

std::wstring getProgramDir() {
  const std::wstring strPath = getExePath();
  const auto pos = strPath.find_last_of(L'/');
  return pos == std::wstring::npos ? strPath : strPath.substr(0, pos);
}

#endif
