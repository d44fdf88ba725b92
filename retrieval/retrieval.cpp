#include "retrieval/retrieval.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <opencv2/core/ocl.hpp>
#include <stdexcept>
#include <vector>

#include "common/interruption.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "common/path_identity.h"
#include "common/text.h"
#include "features/extraction_steps.h"
#include "features/feature_extractor.h"
#include "features/input_prefetcher.h"
#include "features/run_network.h"
#include "gallery/gallery.h"
#include "indexing/database_guard.h"
#include "indexing/gallery_database.h"
#include "indexing/gallery_indexer.h"
#include "indexing/model_fingerprint.h"
#include "indexing/progress.h"
#include "machine/machine_limits.h"
#include "machine/os.h"
#include "machine/program_files.h"
#include "report/env_report.h"
#include "retrieval/query_vectors.h"
#include "store/database_file.h"
#include "store/recorded_model.h"
#include "store/vec_manager.h"

namespace retrieval {

namespace {

struct RetrievalPaths {
  std::string modelPath;
  std::string classesPath;
  std::string galleryDir;
  std::string searchImagePath;
  std::string databasePath;
};

// The main directory of a run without --main-dir: the demo folder beside an
// installed program (PREFIX/share/image-retrieval/demo) or in the build folder
// of a built one (BUILD/demo, laid out by scripts/prepare-demo.sh); for a
// program anywhere else, two levels above its own folder.
std::string derivedMainDir() {
  const std::wstring wsProgramDir = getProgramDir();
  const machine::ProgramFiles files = machine::programFilesIn(std::filesystem::path(wsProgramDir));
  if (files.layout != machine::ProgramLayout::Elsewhere) return (files.dataDir / "demo").string();
  const std::filesystem::path mainDir(wsProgramDir);
  return mainDir.parent_path().parent_path().string();
}

bool isSeparator(char c) { return machine::isPathSeparator(c); }

// `dir` as given, but each run of separators as one and no separator at the
// end ("demo//" is "demo"), except for the root itself ("/" stays "/").
std::string withoutExtraSeparators(const std::string& dir) {
  const std::size_t leadingKept = machine::leadingSeparatorsKept();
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

// True when `path` names something that reads as a file: a regular file, a
// device or a pipe, but not a folder or nothing.
bool readableFile(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  return std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

RetrievalPaths resolvePaths(const RetrievalOptions& options) {
  const std::string sMainDir = withoutExtraSeparators(options.mainDir.empty() ? derivedMainDir() : options.mainDir);
  // The suffixes bring their own separator; the root already ends in one.
  const bool endsInSeparator = !sMainDir.empty() && isSeparator(sMainDir.back());
  auto pick = [&](const std::string& given, const char* suffix) {
    return given.empty() ? sMainDir + (endsInSeparator ? suffix + 1 : suffix) : given;
  };
  return {pick(options.modelPath, "/best.onnx"), pick(options.classesPath, "/cls.names"),
          pick(options.galleryDir, "/images"), pick(options.queryPath, "/3.jpg"),
          pick(options.databasePath, "/image_features.db")};
}

// The query images of --queries: each file as given, each folder's images
// in path order. Throws std::runtime_error naming a path that is not there
// or a folder without images.
std::vector<std::string> queryImages(const std::vector<std::string>& given) {
  std::vector<std::string> images;
  for (const std::string& path : given) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (std::filesystem::is_directory(status)) {
      std::vector<std::string> found = gallery::scanGallery(path).imagePaths;
      if (found.empty()) throw std::runtime_error(msg::kQueryFolderEmpty + path);
      std::sort(found.begin(), found.end());
      images.insert(images.end(), found.begin(), found.end());
    } else if (std::filesystem::exists(status)) {
      images.push_back(path);
    } else {
      throw std::runtime_error(msg::kQueryPathMissing + path);
    }
  }
  return images;
}

// The query folders of --queries: the database must not lie in one.
std::vector<std::string> queryFolders(const std::vector<std::string>& given) {
  std::vector<std::string> folders;
  std::error_code error;
  for (const std::string& path : given) {
    if (std::filesystem::is_directory(path, error)) folders.push_back(path);
  }
  return folders;
}

// Throws std::runtime_error when an output (--json, --csv) may not be
// written (output::fileRefusal): the database or a file beside it, the
// model, the class names, a query, anything in the gallery or a query
// folder, a link, or a folder that cannot take a new file.
void checkOutputFiles(const RetrievalOptions& options, const RetrievalPaths& paths,
                      const std::vector<std::string>& queries) {
  output::Inputs inputs;
  inputs.files = {paths.modelPath, paths.classesPath};
  inputs.files.insert(inputs.files.end(), queries.begin(), queries.end());
  inputs.folders = queryFolders(options.queryPaths);
  inputs.folders.push_back(paths.galleryDir);
  inputs.databases = {paths.databasePath};
  // A kept database's images are inputs too, wherever they lie: the gallery
  // it records, and each stored image.
  const bool kept = options.keepDatabase || options.update;
  std::vector<std::string> keptDatabases;
  if (kept) {
    keptDatabases = {paths.databasePath};
    keptDatabases.insert(keptDatabases.end(), options.moreDatabases.begin(), options.moreDatabases.end());
    for (const std::string& database : keptDatabases) {
      if (const auto record = store::peekModelRecord(database)) inputs.folders.push_back(record->galleryDir);
    }
  }
  inputs.databases.insert(inputs.databases.end(), options.moreDatabases.begin(), options.moreDatabases.end());
  for (const std::string& file : {options.jsonFile, options.csvFile}) {
    if (file.empty()) continue;
    const std::string refusal = output::fileRefusal(file, inputs);
    if (!refusal.empty()) throw std::runtime_error(refusal);
  }
  const std::string twice = output::distinctRefusal({options.jsonFile, options.csvFile});
  if (!twice.empty()) throw std::runtime_error(twice);
  if (kept) {
    const std::string stored = indexing::storedImageRefusal({options.jsonFile, options.csvFile}, keptDatabases);
    if (!stored.empty()) throw std::runtime_error(stored);
  }
}

bool writesToStandardOutput(const RetrievalOptions& options) {
  return output::isStandardOutput(options.jsonFile) || output::isStandardOutput(options.csvFile);
}

void printHeader(const RetrievalPaths& paths, const RetrievalOptions& options, std::size_t queryCount) {
  std::cout << msg::kHeaderTitle << std::endl;
  std::cout << msg::kModelPath << paths.modelPath << std::endl;
  std::cout << msg::kGalleryPath << paths.galleryDir << std::endl;
  if (options.indexOnly) {
    // No query is read.
  } else if (options.queryPaths.empty()) {
    std::cout << msg::kQueryImage << paths.searchImagePath << std::endl;
  } else {
    std::cout << msg::kQueryImage << queryCount << msg::kQueriesHeader << std::endl;
  }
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
}

// The retrieval run's lines at each step of opening the database; a shard's
// slice sets `report`'s total.
indexing::DatabaseLines retrievalLines(const RetrievalPaths& paths, indexing::IndexingReport& report) {
  indexing::DatabaseLines lines;
  lines.shardTaken = [&report](const indexing::GalleryShard& shard, std::size_t kept, std::size_t whole) {
    std::cout << msg::kShardTaken << indexing::shardText(shard) << ": " << kept << msg::kShardTakenOf << whole
              << msg::kShardTakenEnd << std::endl;
    report.setTotal(kept);
  };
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
  lines.otherModel = [modelPath = paths.modelPath](const std::string& databasePath,
                                                   const store::StoreMetadata& recorded,
                                                   const store::StoreMetadata& current, int) {
    return msg::kOtherModel + databasePath + msg::kRecordedModel + indexing::modelText(recorded) + msg::kCurrentModel +
           modelPath + " " + indexing::modelText(current) + msg::kOtherModelHint;
  };
  lines.otherPreprocessing = [](const std::string& databasePath, const store::StoreMetadata& recorded,
                                const store::StoreMetadata& current) {
    const std::string matching = indexing::optionsMatching(recorded, current);
    return msg::kOtherPreprocessing + databasePath + msg::kRecordedModel + indexing::preprocessingRecordText(recorded) +
           msg::kCurrentPreprocessing + indexing::preprocessingRecordText(current) +
           (matching.empty() ? std::string(msg::kOtherModelHint)
                             : msg::kMatchingOptions + matching + msg::kMatchingOptionsEnd);
  };
  return lines;
}

indexing::DatabaseRequest databaseRequest(const RetrievalPaths& paths, const RetrievalOptions& options,
                                          const std::vector<std::string>& queries) {
  indexing::DatabaseRequest request;
  request.databasePath = paths.databasePath;
  request.policy = options.update         ? indexing::DatabasePolicy::Update
                   : options.keepDatabase ? indexing::DatabasePolicy::Keep
                                          : indexing::DatabasePolicy::Rebuild;
  request.galleryDir = paths.galleryDir;
  request.modelPath = paths.modelPath;
  request.inputFiles = {paths.classesPath};
  request.requiredFiles = queries;
  request.inputFolders = queryFolders(options.queryPaths);
  request.rebuildIfModelChanged = options.rebuildIfModelChanged;
  request.shard = options.shard;
  // A kept database's damage check reads the file while the index loads;
  // the run waits for it before the first query.
  request.checkBesideStartUp = true;
  return request;
}

// Why the query's vector cannot be searched: empty when it is finite and as
// long as the stored ones.
std::string queryRefusal(store::VecManager& vecManager, const std::string& databasePath, const std::string& queryPath,
                         const FeatureVector& queryFeatures) {
  if (!std::all_of(queryFeatures.begin(), queryFeatures.end(), [](float v) { return std::isfinite(v); })) {
    return msg::kQueryNonFinite + queryPath;
  }
  const int storedLength = vecManager.storedDimension();
  if (storedLength > 0 && storedLength != static_cast<int>(queryFeatures.size())) {
    return msg::kOtherVectorLength + std::string(msg::kVectorLengthDatabase) + std::to_string(storedLength) +
           msg::kVectorLengthModel + std::to_string(queryFeatures.size()) + ": " + databasePath;
  }
  return {};
}

// The one search of the run: the `topK` stored images most similar to
// `queryFeatures`, most similar first. Empty, with the store's lastError()
// set, when the store could not be read.
std::vector<SearchResult> searchStore(search::GallerySearch& gallerySearch, const FeatureVector& queryFeatures,
                                      int topK) {
  std::cout << gallerySearch.modeLine() << std::endl;
  return gallerySearch.search(queryFeatures, topK);
}

// A further database searched beside the first (--db given again): its
// lock, its store and its search, released in the reverse order.
struct OtherDatabase {
  std::unique_ptr<indexing::GalleryDatabase> database;
  std::unique_ptr<store::VecManager> store;
  std::unique_ptr<search::GallerySearch> search;
};

// The at most `topK` best of `lists` (each most similar first, equal
// similarities by path in byte order, as every search gives them), in that
// same order: the top k of all their rows together, since each of those is
// among the top k of its own list.
std::vector<SearchResult> mergedTopK(std::vector<std::vector<SearchResult>> lists, int topK) {
  std::vector<SearchResult> merged;
  for (std::vector<SearchResult>& list : lists) merged.insert(merged.end(), list.begin(), list.end());
  std::stable_sort(merged.begin(), merged.end(), [](const SearchResult& a, const SearchResult& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.imagePath < b.imagePath;
  });
  if (merged.size() > static_cast<std::size_t>(topK)) merged.resize(static_cast<std::size_t>(topK));
  return merged;
}

// The vector of the query `path`: the next of `made` when the run's queries
// are made ahead, else extracted here. Throws as the extractor does for an
// image that cannot be read.
FeatureVector queryVector(features::FeatureExtractor& extractor, QueryVectors* made, const std::string& path,
                          features::ExtractionTimes& times) {
  if (made == nullptr) return extractor.extractFeatures(path, times);
  QueryVector next = made->take();
  if (next.path != path) throw std::logic_error(msg::kPrefetchOutOfOrder);
  times = next.times;
  if (next.error) std::rethrow_exception(next.error);
  return std::move(next.features);
}

// One query, with its console lines: extraction (and its timing lines), the
// search and the result block. A failure that is the query's own (no
// vector, a vector the store cannot take) is in `outcome.error`; an image
// that cannot be read throws, as the extractor does. False when the store
// could not be read.
bool searchOne(features::FeatureExtractor& extractor, QueryVectors* made,
               store::VecManager& vecManager, search::GallerySearch& gallerySearch, const std::string& databasePath,
               std::vector<OtherDatabase>& others, int topK, QueryOutcome& outcome) {
  std::cout << msg::kExtractingQuery << outcome.path << std::endl;
  const FeatureVector queryFeatures = queryVector(extractor, made, outcome.path, outcome.times);
  features::printExtractionTimes(outcome.times);
  if (queryFeatures.empty()) {
    outcome.error = msg::kNoQueryFeatures;
    return true;
  }
  outcome.error = queryRefusal(vecManager, databasePath, outcome.path, queryFeatures);
  for (OtherDatabase& other : others) {
    if (outcome.error.empty()) outcome.error = queryRefusal(*other.store, other.database->path(), outcome.path, queryFeatures);
  }
  if (!outcome.error.empty()) return true;
  outcome.vectorLength = static_cast<int>(queryFeatures.size());
  std::cout << msg::kQueryDone << queryFeatures.size() << std::endl;
  std::cout << msg::kSearching << std::endl;
  outcome.hits = searchStore(gallerySearch, queryFeatures, topK);
  if (!vecManager.lastError().empty()) return false;
  if (!others.empty()) {
    std::vector<std::vector<SearchResult>> lists = {std::move(outcome.hits)};
    for (OtherDatabase& other : others) {
      lists.push_back(searchStore(*other.search, queryFeatures, topK));
      if (!other.store->lastError().empty()) return false;
    }
    outcome.hits = mergedTopK(std::move(lists), topK);
  }
  printResults(outcome.path, outcome.hits);
  return true;
}

// Writes the documents asked for (--json, --csv). False after a line on
// standard error naming the file.
bool writeResults(const RetrievalOptions& options, const RetrievalPaths& paths,
                  const std::vector<QueryOutcome>& outcomes) {
  const SearchContext context{PROJECT_VERSION, paths.modelPath, paths.databasePath,
                              features::engineName(options.engine), options.topK};
  try {
    if (!options.jsonFile.empty()) {
      std::ostringstream document;
      writeSearchJson(document, context, outcomes);
      output::writeFile(options.jsonFile, document.str());
    }
    if (!options.csvFile.empty()) {
      std::ostringstream document;
      writeSearchCsv(document, outcomes);
      output::writeFile(options.csvFile, document.str());
    }
  } catch (const std::exception& e) {
    std::cerr << msg::kRunFailed << e.what() << std::endl;
    return false;
  }
  return true;
}

// How far ahead and on how many threads the gallery is read, the defaults
// filled in.
features::PrefetchSettings prefetchSettings(const RetrievalOptions& options) {
  return features::prefetchSettingsFor(options.prefetch, options.decodeThreads);
}

features::EngineOptions engineOptions(const RetrievalOptions& options) {
  return {options.engine, options.threads, options.streams, options.batch};
}

// "100", "1.5": the pause in seconds as a person reads it.
std::string secondsText(int milliseconds) {
  std::string text = std::to_string(milliseconds / 1000);
  if (milliseconds % 1000 != 0) {
    std::string fraction = std::to_string(1000 + milliseconds % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

// Blocks `milliseconds`, cut short by Ctrl-C or SIGTERM.
void pause(int milliseconds) {
  constexpr int kSlice = 100;
  for (int left = milliseconds; left > 0 && !interruption::requested(); left -= kSlice) {
    sqlite3_sleep(std::min(left, kSlice));
  }
}

// The end of a run that only indexes: the index file built or brought in
// step when one is asked for (`updated`: the one an update carried along),
// then "indexed, no search: DB holds N rows[ of shard K/N]". 0, or -1 after
// a line when the store cannot be read.
int finishIndexOnly(store::VecManager& vecManager, const RetrievalOptions& options, const std::string& databasePath,
                    search::InStepIndex updated) {
  const search::IndexChoice choice = options.search.index;
  if (choice != search::IndexChoice::None && choice != search::IndexChoice::Memory) {
    search::GallerySearch::open(vecManager, options.search, true, std::cout, std::move(updated));
  }
  std::optional<store::StoreMetadata> record;
  const int rows = vecManager.getCount();
  if (!vecManager.lastError().empty() || !vecManager.readMetadata(record)) return -1;
  std::cout << msg::kIndexOnlyDone << databasePath << msg::kIndexOnlyRows << rows << msg::kIndexOnlyRowsEnd;
  if (record && record->shardCount > 0) {
    std::cout << msg::kIndexOnlyShard << indexing::shardText({record->shardIndex, record->shardCount});
  }
  std::cout << std::endl;
  return 0;
}

// The databases of --db given again, each claimed (its lock taken), opened
// read-only and checked against the model as the first one is, with its
// search. Throws std::runtime_error with the line of the first that cannot
// be used.
std::vector<OtherDatabase> openOtherDatabases(const RetrievalPaths& paths, const RetrievalOptions& options,
                                              features::FeatureExtractor& extractor, indexing::IndexingReport& report) {
  std::vector<OtherDatabase> others;
  std::vector<std::string> opened = {store::resolvedDatabasePath(paths.databasePath)};
  for (const std::string& path : options.moreDatabases) {
    const std::string resolved = store::resolvedDatabasePath(path);
    if (std::find(opened.begin(), opened.end(), resolved) != opened.end()) {
      throw std::runtime_error(msg::kDatabaseNamedTwice + path);
    }
    opened.push_back(resolved);
    indexing::DatabaseRequest request;
    request.databasePath = path;
    request.policy = indexing::DatabasePolicy::ReadOnly;
    request.modelPath = paths.modelPath;
    request.inputFiles = {paths.classesPath};
    indexing::DatabaseLines lines = retrievalLines(paths, report);
    lines.throwFailures = true;
    lines.loadResult = false;
    lines.missingDatabase = msg::kMoreDatabaseMissing;
    lines.emptyDatabase = std::string(msg::kNoFeatures) + ": ";
    OtherDatabase other;
    other.database = indexing::GalleryDatabase::claim(request, lines);
    if (!other.database || !other.database->open(extractor, [] { return gallery::ScannedGallery{}; })) {
      throw std::runtime_error(msg::kMoreDatabaseUnusable + path);
    }
    other.store = other.database->takeStore();
    other.search = search::GallerySearch::open(*other.store, options.search, false, std::cout);
    others.push_back(std::move(other));
  }
  return others;
}

// Everything between the paths and the pause. Its objects are locals, so they
// go in the reverse order of their creation whichever way it returns, and the
// store's connection is closed before the extractor goes.
int retrieve(const RetrievalPaths& paths, const RetrievalOptions& options, features::RunNetwork& network,
             const std::vector<std::string>& queries, indexing::GalleryDatabase& database,
             indexing::IndexingReport& report) {
  // A model that is not there is named with the option that names it, not
  // in the words of OpenCV's importer.
  if (!std::filesystem::is_regular_file(paths.modelPath)) {
    throw std::runtime_error(msg::kModelFileMissing + paths.modelPath +
                             (options.modelPath.empty() ? msg::kModelFileMissingHint : ""));
  }
  features::FeatureExtractor& extractor = network.load();
  // The plain run, and a run of the default blob, print what they always printed.
  if (options.optionsGiven && !features::isDefaultInput(extractor.inputOptions())) {
    std::cout << network.inputLine() << std::endl;
  }
  const std::string residentLine = network.loadStreams();
  if (!residentLine.empty()) std::cout << residentLine << std::endl;

  // --quiet: no per-image lines; a progress line on standard error when
  // that is a terminal, and one summary line after the indexing.
  const indexing::GalleryDatabase::GalleryScan scan = [&paths, &report] {
    std::cout << msg::kScanningGallery << std::endl;
    gallery::ScannedGallery gallery = gallery::scanGallery(paths.galleryDir);
    std::cout << msg::kFoundPrefix << gallery.imagePaths.size() << msg::kFoundSuffix << std::endl;
    report.setTotal(gallery.imagePaths.size());
    return gallery;
  };
  indexing::IndexingOptions indexing;
  indexing.commitEvery = options.commitEvery;
  indexing.prefetch = prefetchSettings(options);
  if (options.quiet) {
    indexing.quiet = true;
    report.attach(indexing);
  }
  indexing::useStreams(indexing, network);
  // An update carries the index file along, row by row.
  search::IndexUpdate indexUpdate(options.search, std::cout);
  if (options.update) {
    indexing.beforeUpdate = [&indexUpdate](store::VecManager& store) { indexUpdate.begin(store); };
    indexing.onRowWritten = [&indexUpdate](long long id, const FeatureVector& features) {
      indexUpdate.stored(id, features);
    };
    indexing.onRowRemoved = [&indexUpdate](long long id) { indexUpdate.removed(id); };
  }
  const bool opened = database.open(extractor, scan, indexing);
  if (options.quiet && report.images() > 0) std::cout << report.summaryLine() << std::endl;
  // A local, so that the store closes before the extractor goes.
  const std::unique_ptr<store::VecManager> store = database.takeStore();
  if (!opened) return -1;
  store::VecManager& vecManager = *store;
  search::InStepIndex updatedIndex;
  if (options.update) updatedIndex = indexUpdate.finish(vecManager);
  if (options.indexOnly) {
    if (!database.confirmSound()) return -1;
    return finishIndexOnly(vecManager, options, paths.databasePath, std::move(updatedIndex));
  }
  // Several queries are extracted while the index loads, unless further
  // databases still need the network to be opened.
  std::unique_ptr<QueryVectors> made;
  if (options.moreDatabases.empty()) made = QueryVectors::start(queries, extractor);
  const std::unique_ptr<search::GallerySearch> gallerySearch =
      search::GallerySearch::open(vecManager, options.search, true, std::cout, std::move(updatedIndex));
  std::vector<OtherDatabase> others = openOtherDatabases(paths, options, extractor, report);
  if (!made) made = QueryVectors::start(queries, extractor);
  if (!database.confirmSound()) return -1;

  // One query (no --queries) ends the run at its first failure, as it always
  // did; of several, each failure is reported and the next query follows.
  const bool several = !options.queryPaths.empty();
  std::vector<QueryOutcome> outcomes;
  for (const std::string& path : queries) {
    QueryOutcome outcome;
    outcome.path = path;
    try {
      if (!searchOne(extractor, made.get(), vecManager, *gallerySearch, paths.databasePath, others, options.topK,
                     outcome)) {
        return -1;
      }
    } catch (const std::exception& e) {
      // Memory running out ends the run, whichever query it hit.
      if (!several || features::isOutOfMemory(e)) throw;
      outcome.error = text::foldLines(e.what());
    }
    if (!outcome.error.empty()) {
      std::cerr << (several ? msg::kQueryFailed + path + ": " : std::string()) << outcome.error << std::endl;
      if (!several) return -1;
    }
    outcomes.push_back(std::move(outcome));
  }
  std::cout << msg::kRetrievalDone << std::endl;
  if (!writeResults(options, paths, outcomes)) return -1;
  const bool allFound = std::all_of(outcomes.begin(), outcomes.end(), [](const QueryOutcome& o) { return o.error.empty(); });
  return allFound ? 0 : -1;
}

}  // namespace

int runRetrieval(const RetrievalOptions& options) {
  int exitCode = -1;
  const output::ConsoleOnStandardError console(writesToStandardOutput(options));
  try {
    const RetrievalPaths paths = resolvePaths(options);
    // Before the report, so that its thread count is the one in force.
    features::RunNetwork network({paths.modelPath, paths.classesPath, engineOptions(options), options.input, {}});
    if (!options.quiet) {
      report::printBuildInfo();
      report::printCpuInfo();
    }
    std::cout << (cv::ocl::haveOpenCL() ? msg::kOpenClAvailable : msg::kOpenClUnavailable) << std::endl;
    if (!network.engineLine().empty()) std::cout << network.engineLine() << std::endl;
    if (!options.mainDir.empty()) requireDirectory(withoutExtraSeparators(options.mainDir));

    // A class-names file that was named must be there (any file that reads,
    // /dev/null or a pipe included); the default one may be missing.
    if (!options.classesPath.empty() && !readableFile(paths.classesPath)) {
      throw std::runtime_error(msg::kClassesMissing + paths.classesPath);
    }
    const std::vector<std::string> queries =
        options.indexOnly            ? std::vector<std::string>{}
        : options.queryPaths.empty() ? std::vector<std::string>{paths.searchImagePath}
                                     : queryImages(options.queryPaths);
    checkOutputFiles(options, paths, queries);
    // Claimed before the header, so that a second run on the database stops
    // at once; held until the store is closed. Nothing is deleted or written
    // before the model has loaded and the gallery and query are there.
    indexing::IndexingReport report;
    std::unique_ptr<indexing::GalleryDatabase> database =
        indexing::GalleryDatabase::claim(databaseRequest(paths, options, queries), retrievalLines(paths, report));
    if (!database) return -1;
    // A kept database feeds the network as it was made, unless told otherwise.
    if (options.keepDatabase || options.update) {
      if (const auto recorded = indexing::recordedInputFor(paths.databasePath, paths.modelPath))
        network.useRecordedInput(*recorded);
    }
    printHeader(paths, options, queries.size());
    exitCode = retrieve(paths, options, network, queries, *database, report);
  } catch (const std::exception& e) {
    std::cerr << msg::kRunFailed << text::foldLines(e.what()) << std::endl;
    return -1;
  }
  // The pause keeps a console window that was opened for the run readable;
  // with standard input from a file, a pipe or nothing, no one is there to
  // read it. Its line goes to standard error, so standard output stays what
  // it always was.
  if (exitCode == 0 && !options.indexOnly && options.pauseMilliseconds > 0 && machine::isTerminal(stdin)) {
    std::cerr << msg::kPausePrefix << secondsText(options.pauseMilliseconds) << msg::kPauseSuffix << std::endl;
    pause(options.pauseMilliseconds);
  }
  return exitCode;
}

int runRetrieval() { return runRetrieval(RetrievalOptions{}); }

std::wstring getExePath() { return machine::executablePath().wstring(); }

std::wstring getProgramDir() { return machine::executablePath().parent_path().wstring(); }

}  // namespace retrieval
