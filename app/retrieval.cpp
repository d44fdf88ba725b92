#include "app/retrieval.h"

#include <sqlite3.h>

#include <algorithm>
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
#include "common/text.h"
#include "features/feature_extractor.h"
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

// Everything between the paths and the pause. Its objects are locals, so they
// go in the reverse order of their creation whichever way it returns, and the
// store's connection is closed before the extractor goes.
int retrieve(const RetrievalPaths& paths, const RetrievalOptions& options) {
  FeatureExtractor extractor(paths.modelPath, paths.classesPath);
  extractor.configureBackend();
  extractor.checkNetworkInput(paths.modelPath);

  std::cout << msg::kScanningGallery << std::endl;
  std::vector<std::string> galleryImages = findImageFiles(paths.galleryDir);
  std::cout << msg::kFoundPrefix << galleryImages.size() << msg::kFoundSuffix << std::endl;
  if (galleryImages.empty()) {
    std::cerr << msg::kGalleryEmpty << std::endl;
    return -1;
  }

  std::cout << msg::kInitDatabase << std::endl;
  VecManager vecManager(paths.databasePath);
  const auto start_time = std::chrono::steady_clock::now();

  const bool dbLoaded = vecManager.tableExists();
  std::cout << std::boolalpha;
  std::cout << msg::kDbLoadResult << dbLoaded << std::endl;
  std::cout << msg::kRecordCount << vecManager.getCount() << std::endl;
  if (dbLoaded && vecManager.getCount() > 0) {
    std::cout << msg::kDbExistsPrefix << vecManager.getCount() << msg::kDbExistsSuffix << std::endl;
  } else if (!rebuildDatabase(extractor, vecManager, galleryImages, start_time)) {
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
    printBuildInfo();
    printCpuInfo();
    std::cout << (cv::ocl::haveOpenCL() ? msg::kOpenClAvailable : msg::kOpenClUnavailable) << std::endl;

    const RetrievalPaths paths = resolvePaths(options);
    if (!options.keepDatabase) std::filesystem::remove(paths.databasePath);
    printHeader(paths);
    exitCode = retrieve(paths, options);
  } catch (const std::exception& e) {
    std::cerr << msg::kRunFailed << text::foldLines(e.what()) << std::endl;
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
