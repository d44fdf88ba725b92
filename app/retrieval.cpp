/*
 * Carries one retrieval from its options to the exit code: it plans the streams, settles the
 * paths, locks the database, indexes the gallery or reuses what is stored, then ranks the stored
 * images against the query. runRetrieval owns the lock and the order of refusal, lock and
 * deletion, while retrieve owns the extractors and the store. Failures travel two ways: helpers
 * return false or -1, and exceptions end in runRetrieval as one line on standard error. A
 * VecManager call reports trouble through lastError, so that text is read before its result is
 * relied on.
 */
#include "app/retrieval.h"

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

#include "common/messages.h"
#include "common/text.h"
#include "features/extractor_streams.h"
#include "features/feature_extractor.h"
#include "features/input_prefetcher.h"
#include "gallery/gallery.h"
#include "indexing/database_guard.h"
#include "indexing/gallery_indexer.h"
#include "indexing/model_fingerprint.h"
#include "machine/machine_limits.h"
#include "report/env_report.h"
#include "store/database_file.h"
#include "store/vec_manager.h"

namespace {

// resolvePaths fills this by position, so the order of the fields here and of the values there
// must change together.
struct RetrievalPaths {
  std::string modelPath;
  std::string classesPath;
  std::string galleryDir;
  std::string searchImagePath;
  std::string databasePath;
};

// For an executable /work/demo/build/bin/tool, getProgramDir gives /work/demo/build/bin and the
// two parent steps give /work/demo.
std::string derivedMainDir() {
  const std::wstring wsProgramDir = getProgramDir();
  const std::filesystem::path mainDir(wsProgramDir);
  return mainDir.parent_path().parent_path().string();
}

// Outside Windows a backslash is an ordinary character in a file name, so it counts as a separator
// there only.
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
    // A separator right after another is dropped, unless the text so far is nothing but separators
    // and still shorter than leadingKept. So "//srv//x" becomes "/srv/x" where one leading
    // separator is kept, and stays "//srv/x" where two are.
    const bool repeated = isSeparator(c) && !tidy.empty() && isSeparator(tidy.back());
    const bool leading = std::all_of(tidy.begin(), tidy.end(), isSeparator);
    if (!repeated || (leading && tidy.size() < leadingKept)) tidy.push_back(c);
  }
  if (tidy.size() > 1 && isSeparator(tidy.back())) tidy.pop_back();
  return tidy;
}

// Throws std::runtime_error naming `dir` when it is not a directory.
void requireDirectory(const std::string& dir) {
  // The overload with an error code does not throw, so a path that is not there ends in the
  // message below instead of a filesystem_error.
  std::error_code ignored;
  const std::filesystem::file_status status = std::filesystem::status(dir, ignored);
  if (!std::filesystem::exists(status)) throw std::runtime_error(msg::kMainDirMissing + dir);
  if (!std::filesystem::is_directory(status)) throw std::runtime_error(msg::kMainDirNotDirectory + dir);
}

RetrievalPaths resolvePaths(const RetrievalOptions& options) {
  const std::string sMainDir = withoutExtraSeparators(options.mainDir.empty() ? derivedMainDir() : options.mainDir);
  // Only a directory given by the caller is checked here; the derived one is taken as it is, since
  // every path may have been given separately.
  if (!options.mainDir.empty()) requireDirectory(sMainDir);
  // The suffixes bring their own separator; the root already ends in one.
  const bool endsInSeparator = !sMainDir.empty() && isSeparator(sMainDir.back());
  // A given path is used unchanged and is not joined to the main directory. Otherwise "demo" gives
  // "demo/best.onnx", and for the root "/" the suffix is taken from its second character, giving
  // "/best.onnx" and not "//best.onnx".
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

// With a kept database: refuses a damaged file or one built by another
// model (unless asked to rebuild it), and warns about one without a model
// record. False after a line on standard error.
bool checkKeptDatabase(VecManager& vecManager, const RetrievalPaths& paths, const RetrievalOptions& options,
                       const StoreMetadata& currentModel) {
  // The returned text describes damage, while a failure to run the check shows up in lastError.
  // That one is tested first, because an empty text after a failed check says nothing about the
  // file.
  const std::string damage = vecManager.checkIntegrity();
  if (!vecManager.lastError().empty()) {
    std::cerr << msg::kStoreReadFailed << paths.databasePath << ": " << vecManager.lastError() << std::endl;
    return false;
  }
  if (!damage.empty()) {
    std::cerr << msg::kDatabaseDamaged << paths.databasePath << ": " << damage << std::endl;
    return false;
  }
  const bool hasTable = vecManager.tableExists();
  if (!vecManager.lastError().empty()) return false;
  // Without a table there is no model to compare with, and retrieve goes on to fill the store.
  if (!hasTable) return true;
  std::optional<StoreMetadata> recorded;
  if (!vecManager.readMetadata(recorded)) return false;
  // Without a record the models cannot be compared, so the run goes on. The warning is kept for a
  // table that has rows, as an empty one holds no vectors of an unknown model.
  if (!recorded) {
    const int rows = vecManager.getCount();
    if (!vecManager.lastError().empty()) return false;
    if (rows > 0) std::cerr << msg::kNoModelRecord << paths.databasePath << std::endl;
    return true;
  }
  if (sameModel(*recorded, currentModel)) return true;
  if (!options.rebuildIfModelChanged) {
    std::cerr << msg::kOtherModel << paths.databasePath << msg::kRecordedModel << modelText(*recorded)
              << msg::kCurrentModel << paths.modelPath << " " << modelText(currentModel) << msg::kOtherModelHint
              << std::endl;
    return false;
  }
  std::cout << msg::kModelChangedRebuilding << paths.databasePath << std::endl;
  // retrieve asks for the table and its row count only after this check, so it decides on what is
  // left after the drop and not on the old contents.
  if (!vecManager.dropTables()) {
    std::cerr << msg::kDbWriteFailed << paths.databasePath << ": " << vecManager.lastError() << std::endl;
    return false;
  }
  return true;
}

// The query's vector must be finite and as long as the stored ones. False
// after a line on standard error.
bool queryFitsDatabase(VecManager& vecManager, const RetrievalPaths& paths, const FeatureVector& queryFeatures) {
  // An empty vector would pass this test; retrieve turns that case away before calling. A NaN has
  // to stop here because it would carry over into the similarities computed from it.
  if (!std::all_of(queryFeatures.begin(), queryFeatures.end(), [](float v) { return std::isfinite(v); })) {
    std::cerr << msg::kQueryNonFinite << paths.searchImagePath << std::endl;
    return false;
  }
  // A length of zero or less gives nothing to compare with, so the query is then let through.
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

// This is the request as the caller made it. The numbers really used come from the StreamPlan made
// from it, so the two must not be swapped.
features::EngineOptions engineOptions(const RetrievalOptions& options) {
  return {options.engine, options.threads, options.streams, options.batch};
}

// Streams or a batch asked for: the engine line and the memory line are
// printed for OpenCV too. (The default run prints what it always printed.)
bool announcesStreams(const RetrievalOptions& options) { return options.streams > 0 || options.batch > 1; }

// The engine line, for ONNX Runtime or when streams were asked for.
void printEngine(const RetrievalOptions& options, const features::StreamPlan& plan) {
  const std::string line = features::engineLine(engineOptions(options), plan, announcesStreams(options));
  if (!line.empty()) std::cout << line << std::endl;
}

// Everything between the paths and the pause. Its objects are locals, so they
// go in the reverse order of their creation whichever way it returns, and the
// store's connection is closed before the extractor goes.
int retrieve(const RetrievalPaths& paths, const RetrievalOptions& options, const features::StreamPlan& plan) {
  // Takes the planned thread count, not options.threads, because each stream loads its own network
  // with this share.
  const features::EngineOptions perStream{options.engine, plan.threads};
  FeatureExtractor extractor(paths.modelPath, paths.classesPath, perStream);
  extractor.configureBackend();
  extractor.checkNetworkInput(paths.modelPath);
  extractor.checkBatch(paths.modelPath, plan.batch);
  // The indexing options below keep pointers to these elements, so the vector must not grow or be
  // moved from until indexing is over.
  std::vector<FeatureExtractor> moreStreams =
      features::loadMoreStreams(paths.modelPath, perStream, plan.streams, extractor);
  if (!features::engineLine(engineOptions(options), plan, announcesStreams(options)).empty()) {
    std::cout << features::residentLine(plan.streams) << std::endl;
  }

  std::cout << msg::kScanningGallery << std::endl;
  std::vector<std::string> galleryImages = findImageFiles(paths.galleryDir);
  std::cout << msg::kFoundPrefix << galleryImages.size() << msg::kFoundSuffix << std::endl;
  if (galleryImages.empty()) {
    std::cerr << msg::kGalleryEmpty << std::endl;
    return -1;
  }

  IndexingOptions indexing;
  indexing.commitEvery = options.commitEvery;
  // Set before the check of a kept database, which dereferences it to compare the current model
  // with the recorded one.
  indexing.model = describeModel(paths.modelPath);
  indexing.prefetch = prefetchSettings(options);
  for (FeatureExtractor& stream : moreStreams) indexing.moreStreams.push_back(&stream);
  indexing.batch = plan.batch;

  std::cout << msg::kInitDatabase << std::endl;
  VecManager vecManager(paths.databasePath);
  // Taken before the kept database is checked, so the start time handed to rebuildDatabase
  // includes that check.
  const auto start_time = std::chrono::steady_clock::now();
  // An update works on the rows already stored, so it counts as keeping the database even without
  // keepDatabase.
  const bool keeps = options.keepDatabase || options.update;
  if (keeps && !checkKeptDatabase(vecManager, paths, options, *indexing.model)) return -1;

  // Three ways follow: an update brings the store in line with the gallery, a populated table is
  // searched as it stands, and anything else is built from the gallery.
  const bool dbLoaded = vecManager.tableExists();
  if (!vecManager.lastError().empty()) return -1;
  // Prints the flag below as true or false, not 1 or 0; the setting stays on std::cout afterwards.
  std::cout << std::boolalpha;
  std::cout << msg::kDbLoadResult << dbLoaded << std::endl;
  const int recordCount = vecManager.getCount();
  if (!vecManager.lastError().empty()) return -1;
  std::cout << msg::kRecordCount << recordCount << std::endl;
  if (options.update) {
    const std::optional<UpdateCounts> counts = updateDatabase(extractor, vecManager, galleryImages, indexing);
    if (!counts) return -1;
    // Counted again because the update may have changed the number of rows, and a search needs at
    // least one.
    const int rows = vecManager.getCount();
    if (!vecManager.lastError().empty()) return -1;
    if (rows == 0) {
      std::cerr << msg::kNoFeatures << std::endl;
      return -1;
    }
    vecManager.optimize();
  } else if (dbLoaded && recordCount > 0) {
    // Nothing is indexed on this way, so changes in the gallery folder since the last indexing do
    // not show in the results.
    std::cout << msg::kDbExistsPrefix << recordCount << msg::kDbExistsSuffix << std::endl;
  } else if (!rebuildDatabase(extractor, vecManager, galleryImages, start_time, indexing)) {
    return -1;
  }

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
  // An empty result list alone does not tell a failed search from one without hits; lastError
  // does.
  if (!vecManager.lastError().empty()) return -1;
  printResults(paths.searchImagePath, searchResults);
  return 0;
}

}  // namespace

int runRetrieval(const RetrievalOptions& options) {
  int exitCode = -1;
  try {
    const features::StreamPlan plan = features::planStreams(engineOptions(options), machine::allowedCpus());
    // Before the report, so that its thread count is the one in force.
    if (plan.openCvThreads > 0) cv::setNumThreads(plan.openCvThreads);
    printBuildInfo();
    printCpuInfo();
    std::cout << (cv::ocl::haveOpenCL() ? msg::kOpenClAvailable : msg::kOpenClUnavailable) << std::endl;
    printEngine(options, plan);

    const RetrievalPaths paths = resolvePaths(options);
    // Comes before the lock and the deletion, so that a database path naming an input is refused
    // while that file is still untouched.
    std::string refusal = databasePathRefusal(
        paths.databasePath, {paths.modelPath, paths.classesPath, paths.searchImagePath}, paths.galleryDir);
    // Held until the store is closed: nothing is deleted or written while
    // another run has the database.
    std::unique_ptr<DatabaseLock> lock;
    if (refusal.empty()) lock = lockDatabase(paths.databasePath, refusal);
    // Deletion waits for the lock, and each step runs only while refusal is empty, so the first
    // reason found is the one printed.
    if (refusal.empty() && !options.keepDatabase && !options.update) {
      refusal = deleteDatabaseForRebuild(paths.databasePath);
    }
    if (!refusal.empty()) {
      std::cerr << refusal << std::endl;
      return -1;
    }
    printHeader(paths);
    exitCode = retrieve(paths, options, plan);
  } catch (const std::exception& e) {
    // The message may span several lines; folding keeps the report to one.
    std::cerr << msg::kRunFailed << text::foldLines(e.what()) << std::endl;
    return -1;
  }
  // Runs outside the try block, so the lock and the store are already gone and another run can use
  // the database during the wait. A failed run returns without waiting.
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
  // readlink adds no terminator and cuts a long path without an error, so a result that fills the
  // buffer may be incomplete. A path of 300 bytes fills the first 256, the buffer doubles to 512,
  // and the second read returns 300, which is accepted.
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

// "/opt/demo/bin/tool" gives "/opt/demo/bin", without a separator at the end; a path with no
// separator comes back whole.
std::wstring getProgramDir() {
  const std::wstring strPath = getExePath();
  const auto pos = strPath.find_last_of(L'/');
  return pos == std::wstring::npos ? strPath : strPath.substr(0, pos);
}

#endif
