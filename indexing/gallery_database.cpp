#include "indexing/gallery_database.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <opencv2/core.hpp>
#include <sqlite3.h>

#include "common/messages.h"
#include "common/text.h"
#include "common/worker_threads.h"
#include "features/input_prefetcher.h"
#include "gallery/gallery.h"
#include "indexing/database_guard.h"
#include "indexing/model_fingerprint.h"

namespace indexing {

namespace {

// The regular-file test comes first because opening a folder as a stream can succeed on some
// systems. The error code keeps a path that cannot be examined from throwing, so it just counts as
// unreadable.
bool readable(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  return static_cast<bool>(in);
}

// The length of the vectors the model gives, from a plain grey picture.
int modelVectorLength(features::FeatureExtractor& extractor) {
  constexpr int kSide = 640;
  const cv::Mat probe(kSide, kSide, CV_8UC3, cv::Scalar(128, 128, 128));
  features::ExtractionTimes ignored;
  return static_cast<int>(extractor.extractFeatures(probe, ignored).size());
}

}  // namespace

GalleryDatabase::GalleryDatabase(const DatabaseRequest& request, const DatabaseLines& lines)
    : request(request),
      lines(lines),
      resolved(store::resolvedDatabasePath(request.databasePath)),
      shard(request.shard) {}

// The store goes before the lock: no other run may open the file while this
// connection still has it.
GalleryDatabase::~GalleryDatabase() {
  pendingCheck.reset();
  vecManager.reset();
}

// Gives false whenever it returns, so a step can end with "return fail(...)". An empty line prints
// nothing, because the reason is already out, but it still throws when throwFailures is set, with
// storeFailed and the path as its text. The prefix goes on printed lines only, not on the
// exception.
bool GalleryDatabase::fail(const std::string& line) const {
  if (lines.throwFailures) {
    // An empty line: the store has said why on standard error already.
    throw std::runtime_error(line.empty() ? lines.storeFailed + request.databasePath : line);
  }
  if (!line.empty()) std::cerr << lines.failurePrefix << text::foldLines(line) << std::endl;
  return false;
}

std::unique_ptr<GalleryDatabase> GalleryDatabase::claim(const DatabaseRequest& request, const DatabaseLines& lines) {
  std::unique_ptr<GalleryDatabase> database(new GalleryDatabase(request, lines));
  std::vector<std::string> inputs = request.inputFiles;
  inputs.push_back(request.modelPath);
  inputs.insert(inputs.end(), request.requiredFiles.begin(), request.requiredFiles.end());
  bool inputsReadable = readable(request.modelPath);
  for (const std::string& path : request.requiredFiles) inputsReadable = inputsReadable && readable(path);

  std::string refusal = databasePathRefusal(request.databasePath, inputs, request.galleryDir);
  for (const std::string& folder : request.inputFolders) {
    if (refusal.empty() && !folder.empty()) refusal = databasePathRefusal(request.databasePath, {}, folder);
  }
  if (!refusal.empty()) {
    database->fail(refusal);
    return nullptr;
  }
  // Reading a missing file would create an empty database: refuse instead.
  const bool mustExist = request.policy == DatabasePolicy::ReadOnly || request.policy == DatabasePolicy::Record;
  if (mustExist && !std::filesystem::is_regular_file(request.databasePath)) {
    database->fail(lines.missingDatabase + request.databasePath);
    return nullptr;
  }
  if (inputsReadable && !database->takeLock()) return nullptr;
  return database;
}

std::unique_ptr<GalleryDatabase> GalleryDatabase::open(const DatabaseRequest& request, const DatabaseLines& lines,
                                                       features::FeatureExtractor& extractor,
                                                       const gallery::ScannedGallery& gallery,
                                                       IndexingOptions indexing) {
  std::unique_ptr<GalleryDatabase> database = claim(request, lines);
  if (!database || !database->open(extractor, gallery, std::move(indexing))) return nullptr;
  return database;
}

bool GalleryDatabase::takeLock() {
  claimed = true;
  const bool reader = request.policy == DatabasePolicy::ReadOnly || request.policy == DatabasePolicy::Keep;
  const bool mayWrite = request.policy == DatabasePolicy::ReadOnly
                            ? store::lockFileWritable(resolved)
                            : store::lockFileWritable(resolved) && store::databaseWritable(resolved);
  if (reader && !mayWrite) {
    readOnly = true;
    if (!lines.readOnly.empty()) std::cerr << lines.readOnly << request.databasePath << std::endl;
    return true;
  }
  // A reader (and Keep, until it must write) takes the lock shared, beside
  // other readers.
  const store::DatabaseLock::Mode mode =
      reader ? store::DatabaseLock::Mode::Shared : store::DatabaseLock::Mode::Exclusive;
  std::string refusal;
  lock = lockDatabase(request.databasePath, refusal, mode);
  return lock != nullptr || fail(refusal);
}

bool GalleryDatabase::lockFile() {
  // Keep reads a database that is there under the shared lock; one it is
  // to make it makes under the exclusive lock, as a rebuild does.
  const bool keepsExisting = request.policy == DatabasePolicy::Keep && std::filesystem::is_regular_file(resolved);
  const bool exclusive = !readOnly && request.policy != DatabasePolicy::ReadOnly && !keepsExisting;
  fileLock = std::make_unique<store::DatabaseLock>(
      resolved, exclusive ? store::DatabaseLock::Mode::Exclusive : store::DatabaseLock::Mode::Shared,
      store::DatabaseLock::On::DatabaseFile);
  return fileLock->held() || fail(msg::kDatabaseInUse + request.databasePath + " (" + resolved + ")");
}

bool GalleryDatabase::becomeWriter() {
  if (readsOnly()) return refuseWrite();
  // Nothing is written into a database before it is known sound.
  if (!confirmSound()) return false;
  if (request.policy != DatabasePolicy::Keep || writer) return true;
  if ((lock && !lock->makeExclusive()) || (fileLock && !fileLock->makeExclusive())) {
    return fail(msg::kDatabaseInUse + request.databasePath + " (" + resolved + ")");
  }
  writer = true;
  return true;
}

// The gallery's line, then one naming the folder as it was given.
bool GalleryDatabase::failGalleryEmpty() const {
  if (lines.throwFailures) return fail(lines.galleryEmpty + " (" + request.galleryDir + ")");
  fail(lines.galleryEmpty);
  std::cerr << lines.failurePrefix << msg::kGalleryFolderSearched << request.galleryDir << std::endl;
  return false;
}

// Writing is refused on a database opened read-only.
bool GalleryDatabase::refuseWrite() const {
  return fail(msg::kDbWriteFailed + request.databasePath + ": " + sqlite3_errstr(SQLITE_READONLY));
}

// `gallery`: the scan's result, or null when the gallery is not scanned yet
// (Keep, ReadOnly).
bool GalleryDatabase::checkInputs(const gallery::ScannedGallery* gallery) {
  const bool needsGallery = request.policy != DatabasePolicy::ReadOnly && !request.galleryDir.empty();
  if (needsGallery && gallery != nullptr && gallery->imagePaths.empty()) return failGalleryEmpty();
  for (const std::string& path : request.requiredFiles) {
    if (readable(path)) continue;
    if (!lines.inputMissing) return fail(msg::kInputFileMissing + path);
    lines.inputMissing(path);
    return false;
  }
  return true;
}

bool GalleryDatabase::openRecord() {
  if (request.policy != DatabasePolicy::Record) throw std::logic_error("openRecord needs the Record policy");
  if (!claimed && !takeLock()) return false;
  return lockFile() && openStore();
}

bool GalleryDatabase::open(features::FeatureExtractor& extractor, const gallery::ScannedGallery& gallery,
                           IndexingOptions indexing) {
  return open(
      extractor, [&gallery] { return gallery; }, std::move(indexing));
}

bool GalleryDatabase::open(features::FeatureExtractor& extractor, const GalleryScan& scan, IndexingOptions indexing) {
  if (request.policy != DatabasePolicy::ReadOnly) {
    std::string refusal;
    indexing.prefetch = fitReadAhead(indexing.prefetch, extractor.inputOptions(), refusal);
    if (!refusal.empty()) return fail(refusal);
    refusal = features::batchMemoryRefusal(indexing.batch, 1 + static_cast<int>(indexing.moreStreams.size()),
                                           extractor.inputOptions());
    if (!refusal.empty()) return fail(refusal);
  }
  std::optional<gallery::ScannedGallery> gallery;
  if (request.policy == DatabasePolicy::Rebuild || request.policy == DatabasePolicy::Update) gallery = scan();
  if (!checkInputs(gallery ? &*gallery : nullptr)) return false;
  if (!claimed && !takeLock()) return false;
  if (!lockFile()) return false;
  if (request.policy == DatabasePolicy::Rebuild) {
    if (!threadsCanStart(indexing) || !extensionLoads()) return false;
    const std::string refusal = deleteDatabaseForRebuild(request.databasePath);
    if (!refusal.empty()) return fail(refusal);
  }
  if (!indexing.model) indexing.model = describeModel(request.modelPath, extractor.inputOptions());
  if (indexing.model->galleryDir.empty()) indexing.model->galleryDir = request.galleryDir;
  if (request.shard) {
    indexing.model->shardIndex = request.shard->index;
    indexing.model->shardCount = request.shard->count;
    indexing.model->shardHash = kShardHashName;
  }
  if (!openStore()) return false;
  if (request.policy != DatabasePolicy::Rebuild && !checkKept(extractor, indexing)) return false;
  return fillRows(extractor, gallery ? &*gallery : nullptr, scan, indexing);
}

// Before the old rows go: the threads the indexing will start can start
// now, or nothing is changed.
bool GalleryDatabase::threadsCanStart(const IndexingOptions& indexing) const {
  try {
    threading::checkCanStart(indexingThreads(indexing));
  } catch (const std::system_error& e) {
    return fail(msg::kIndexingNotStartedKept + request.databasePath + ": " + e.what());
  }
  return true;
}

// Before the old rows go: the store's vector extension loads. When it does
// not, the store is opened on the database as it is, which fails the way it
// always did (its lines, its exception) and leaves the file untouched.
bool GalleryDatabase::extensionLoads() {
  if (store::VecManager::extensionLoadProblem().empty()) return true;
  if (!openStore()) return false;
  // It loaded after all: closed again, for the rebuild to go on.
  vecManager.reset();
  return true;
}

bool GalleryDatabase::openStore() {
  if (!lines.opening.empty()) std::cout << lines.opening << std::endl;
  if (lines.storeFailed.empty()) {
    vecManager = std::make_unique<store::VecManager>(request.databasePath, readsOnly());
  } else {
    try {
      vecManager = std::make_unique<store::VecManager>(request.databasePath, readsOnly());
    } catch (const std::exception& e) {
      return fail(lines.storeFailed + request.databasePath + ": " + e.what());
    }
  }
  start_time = std::chrono::steady_clock::now();
  return true;
}

// A kept database: sound, and made by this model (or, asked to, emptied for
// a rebuild). False after a line; a failed read has printed the store's own.
bool GalleryDatabase::checkKept(features::FeatureExtractor& extractor, const IndexingOptions& indexing) {
  const store::StoreMetadata& current = *indexing.model;
  store::VecManager& store = *vecManager;
  const std::string& path = request.databasePath;
  // The check reads the whole file; the record is read beside it.
  pendingCheck = std::make_unique<store::IntegrityCheck>(path, readsOnly());
  const bool besideStartUp = request.checkBesideStartUp && request.policy != DatabasePolicy::Update;
  if (!besideStartUp && !confirmSound()) return false;
  const bool hasTable = store.tableExists();
  if (!store.lastError().empty()) return fail("");
  if (!hasTable) return true;
  std::optional<store::StoreMetadata> recorded;
  if (!store.readMetadata(recorded)) return fail("");
  if (!recorded) {
    const int rows = store.getCount();
    if (!store.lastError().empty()) return fail("");
    if (rows > 0 && !lines.noModelRecord.empty()) std::cerr << lines.noModelRecord << path << std::endl;
    // Rows of an unknown slice: a shard's update would delete the others.
    return rows == 0 || checkShard(store::StoreMetadata{});
  }
  const bool modelMatches = sameModel(*recorded, current);
  if (modelMatches && samePreprocessing(*recorded, current)) return checkShard(*recorded);
  if (!request.rebuildIfModelChanged || request.policy == DatabasePolicy::ReadOnly) {
    if (!modelMatches) {
      return fail(lines.otherModel ? lines.otherModel(path, *recorded, current, modelVectorLength(extractor))
                                   : msg::kOtherModel + path);
    }
    return fail(lines.otherPreprocessing ? lines.otherPreprocessing(path, *recorded, current)
                                         : msg::kOtherPreprocessing + path + msg::kRecordedModel +
                                               preprocessingRecordText(*recorded) + msg::kCurrentPreprocessing +
                                               preprocessingRecordText(current));
  }
  if (!becomeWriter()) return false;
  if (!threadsCanStart(indexing)) return false;
  std::cout << (modelMatches ? msg::kPreprocessingChangedRebuilding : msg::kModelChangedRebuilding) << path
            << std::endl;
  if (!store.dropTables()) return fail(msg::kDbWriteFailed + path + ": " + store.lastError());
  return true;
}

bool GalleryDatabase::confirmSound() {
  if (!pendingCheck) return true;
  const store::IntegrityFinding finding = pendingCheck->finding();
  pendingCheck.reset();
  const std::string& path = request.databasePath;
  if (!finding.readError.empty()) return fail(msg::kStoreReadFailed + path + ": " + finding.readError);
  if (!finding.damage.empty()) return fail(msg::kDatabaseDamaged + path + ": " + finding.damage);
  return true;
}

// The shard a kept database records against the one asked for. Update
// without a shard asked keeps to the recorded one.
bool GalleryDatabase::checkShard(const store::StoreMetadata& recorded) {
  const std::string& path = request.databasePath;
  const bool recordsShard = recorded.shardCount > 0;
  // The hash matters only to a run that takes a slice of the gallery.
  const bool takesSlice = request.shard || request.policy == DatabasePolicy::Update;
  if (takesSlice && recordsShard && recorded.shardHash != kShardHashName) {
    return fail(msg::kShardOtherHash + recorded.shardHash + msg::kShardHashKnown + kShardHashName + ": " + path);
  }
  const std::string recordedText =
      recordsShard ? msg::kShardDatabaseOf + shardText({recorded.shardIndex, recorded.shardCount})
                   : std::string(msg::kShardDatabaseWhole);
  if (request.shard) {
    const bool same = recordsShard && recorded.shardIndex == request.shard->index &&
                      recorded.shardCount == request.shard->count;
    if (same) return true;
    return fail(msg::kShardOther + path + ": " + recordedText + msg::kShardAsked + shardText(*request.shard));
  }
  if (recordsShard && takesSlice) shard = GalleryShard{recorded.shardIndex, recorded.shardCount};
  return true;
}

// The files of `gallery` the rows are taken from: all of them, or the
// shard's slice.
gallery::ScannedGallery GalleryDatabase::slice(const gallery::ScannedGallery& gallery) const {
  if (!shard) return gallery;
  gallery::ScannedGallery kept = sliceOfGallery(gallery, request.galleryDir, *shard);
  if (lines.shardTaken) lines.shardTaken(*shard, kept.imagePaths.size(), gallery.imagePaths.size());
  return kept;
}

bool GalleryDatabase::fillRows(features::FeatureExtractor& extractor, const gallery::ScannedGallery* scanned,
                               const GalleryScan& scan, const IndexingOptions& indexing) {
  store::VecManager& store = *vecManager;
  const std::string& path = request.databasePath;
  if (request.policy == DatabasePolicy::ReadOnly) {
    const int count = store.tableExists() ? store.getCount() : 0;
    if (count <= 0) return fail(lines.emptyDatabase + path);
    if (!lines.reused.empty()) std::cout << lines.reused << count << msg::kDbExistsSuffix << std::endl;
    reused = true;
    return true;
  }

  const bool dbLoaded = store.tableExists();
  if (!store.lastError().empty()) return fail("");
  if (lines.loadResult) {
    std::cout << std::boolalpha;
    std::cout << msg::kDbLoadResult << dbLoaded << std::endl;
  }
  const int recordCount = store.getCount();
  if (!store.lastError().empty()) return fail("");
  if (lines.loadResult) std::cout << msg::kRecordCount << recordCount << std::endl;

  if (request.policy == DatabasePolicy::Update) {
    const gallery::ScannedGallery taken = slice(*scanned);
    if (shard && taken.imagePaths.empty()) return fail(msg::kShardEmpty + shardText(*shard) + ": " + request.galleryDir);
    if (!updateDatabase(extractor, store, taken, indexing)) return fail("");
    const int rows = store.getCount();
    if (!store.lastError().empty()) return fail("");
    if (rows == 0) return fail(msg::kNoFeatures);
    store.optimize();
    return true;
  }
  if (request.policy == DatabasePolicy::Keep && dbLoaded && recordCount > 0) {
    if (!lines.reused.empty()) std::cout << lines.reused << recordCount << msg::kDbExistsSuffix << std::endl;
    reused = true;
    return true;
  }
  if (request.galleryDir.empty()) return fail(lines.emptyDatabase + path);
  if (!becomeWriter()) return false;
  // Keep scans the gallery only now, when it must build from it.
  const gallery::ScannedGallery whole = scanned != nullptr ? *scanned : scan();
  if (scanned == nullptr && whole.imagePaths.empty()) return failGalleryEmpty();
  const gallery::ScannedGallery gallery = slice(whole);
  if (shard && gallery.imagePaths.empty()) return fail(msg::kShardEmpty + shardText(*shard) + ": " + request.galleryDir);
  if (lines.framedRebuild) return rebuildDatabase(extractor, store, gallery.imagePaths, start_time, indexing);
  indexGallery(extractor, store, gallery.imagePaths, indexing);
  if (!gallery.imagePaths.empty()) store.optimize();
  return true;
}

}  // namespace indexing
