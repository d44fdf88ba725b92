#include "app/retrieval.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <opencv2/core/ocl.hpp>
#include <stdexcept>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "common/messages.h"
#include "features/feature_extractor.h"
#include "features/input_prefetcher.h"
#include "features/onnx_runtime_engine.h"
#include "gallery/gallery.h"
#include "indexing/gallery_indexer.h"
#include "report/env_report.h"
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

RetrievalPaths resolvePaths(const RetrievalOptions& options) {
  const std::string sMainDir = options.mainDir.empty() ? derivedMainDir() : options.mainDir;
  auto pick = [&](const std::string& given, const char* suffix) { return given.empty() ? sMainDir + suffix : given; };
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

// How far ahead and on how many threads the gallery is read, the defaults
// filled in.
features::PrefetchSettings prefetchSettings(const RetrievalOptions& options) {
  features::PrefetchSettings settings;
  settings.threads = options.decodeThreads > 0 ? options.decodeThreads : features::defaultDecodeThreads();
  settings.depth = options.prefetch >= 0 ? options.prefetch : 2 * settings.threads;
  return settings;
}

// The engine line, for ONNX Runtime only: the default run prints what it
// always printed.
void printEngine(const RetrievalOptions& options) {
  if (options.engine != features::Engine::OnnxRuntime) return;
  std::cout << msg::kEngineLinePrefix << features::engineName(options.engine) << " "
            << features::OnnxRuntimeEngine::version() << msg::kEngineThreads;
  if (options.threads > 0) {
    std::cout << options.threads;
  } else {
    std::cout << msg::kEngineThreadsDefault;
  }
  std::cout << std::endl;
}

// Everything between the paths and the pause. Its objects are locals, so they
// go in the reverse order of their creation whichever way it returns, and the
// store's connection is closed before the extractor goes.
int retrieve(const RetrievalPaths& paths, const RetrievalOptions& options) {
  FeatureExtractor extractor(paths.modelPath, paths.classesPath, {options.engine, options.threads});
  extractor.configureBackend();

  std::cout << msg::kScanningGallery << std::endl;
  std::vector<std::string> galleryImages = findImageFiles(paths.galleryDir);
  std::cout << msg::kFoundPrefix << galleryImages.size() << msg::kFoundSuffix << std::endl;
  if (galleryImages.empty()) {
    std::cerr << msg::kGalleryEmpty << std::endl;
    return -1;
  }

  IndexingOptions indexing;
  indexing.prefetch = prefetchSettings(options);

  std::cout << msg::kInitDatabase << std::endl;
  VecManager vecManager(paths.databasePath);
  const auto start_time = std::chrono::steady_clock::now();

  const bool dbLoaded = vecManager.tableExists();
  std::cout << std::boolalpha;
  std::cout << msg::kDbLoadResult << dbLoaded << std::endl;
  std::cout << msg::kRecordCount << vecManager.getCount() << std::endl;
  if (dbLoaded && vecManager.getCount() > 0) {
    std::cout << msg::kDbExistsPrefix << vecManager.getCount() << msg::kDbExistsSuffix << std::endl;
  } else if (!rebuildDatabase(extractor, vecManager, galleryImages, start_time, indexing)) {
    return -1;
  }

  std::cout << msg::kExtractingQuery << paths.searchImagePath << std::endl;
  FeatureVector queryFeatures = extractor.extractFeatures(paths.searchImagePath);
  if (queryFeatures.empty()) {
    std::cerr << msg::kNoQueryFeatures << std::endl;
    return -1;
  }
  std::cout << msg::kQueryDone << queryFeatures.size() << std::endl;
  std::cout << msg::kSearching << std::endl;
  std::vector<SearchResult> searchResults = vecManager.searchSimilar(queryFeatures, options.topK);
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
    if (!options.keepDatabase) std::filesystem::remove(paths.databasePath);
    printHeader(paths);
    exitCode = retrieve(paths, options);
  } catch (const std::exception& e) {
    std::cerr << msg::kRunFailed << e.what() << std::endl;
    return -1;
  }
  if (exitCode == 0 && options.pauseMilliseconds > 0) sqlite3_sleep(options.pauseMilliseconds);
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
