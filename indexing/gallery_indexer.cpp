#include "indexing/gallery_indexer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <set>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/interruption.h"
#include "common/messages.h"
#include "common/text.h"
#include "features/extraction_steps.h"
#include "indexing/file_facts.h"
#include "indexing/inference_pool.h"
#include "indexing/update_plan.h"

namespace indexing {

namespace {

using Clock = std::chrono::steady_clock;

// "out of memory, indexing stopped at image 5: PATH (what failed)".
std::string outOfMemoryLine(std::size_t index, const std::string& path, const std::exception& error) {
  return msg::kOutOfMemory + std::to_string(index + 1) + ": " + path + " (" + text::foldLines(error.what()) + ")";
}

// The line goes out in one write: the decode threads' libraries (libpng)
// write to standard error meanwhile, and a line written piece by piece
// could be cut by their text.
void printFailure(std::size_t index, const std::string& path, const std::string& reason) {
  std::cerr << (msg::kProcessFailed + std::to_string(index + 1) + msg::kProcessFailedPath + path + reason + "\n")
            << std::flush;
}

// Prints the failure line of one image and hands the reason, without its
// parentheses, to the caller's onFailed.
void reportFailure(const IndexingOptions& options, std::size_t index, const std::string& path,
                   const std::string& reason) {
  printFailure(index, path, reason);
  if (!options.onFailed) return;
  std::string bare = reason;
  if (bare.rfind(" (", 0) == 0) bare.erase(0, 2);
  if (!bare.empty() && bare.back() == ')') bare.pop_back();
  options.onFailed(index, bare);
}

bool allFinite(const FeatureVector& features) {
  return std::all_of(features.begin(), features.end(), [](float value) { return std::isfinite(value); });
}

// The store side of indexing: the finite check, the table, batching, insert
// or replace with the file facts, the failure and progress lines, onStored.
// One per indexGallery call; it borrows the store and the result.
class BatchWriter {
 public:
  BatchWriter(store::VecManager& vecManager, const IndexingOptions& options, std::size_t total, IndexingResult& result)
      : store(vecManager), options(options), total(total), result(result) {}

  // Stores the vector of image `index`. False when the database can take no
  // more writes (result.databaseFailed is then set).
  bool storeImage(std::size_t index, const std::string& path, const std::optional<store::FileFacts>& facts,
                  const FeatureVector& features) {
    if (features.empty()) return true;
    if (!allFinite(features)) {
      fail(index, path, msg::kNonFiniteFeatures);
      ++result.failed;
      return true;
    }
    if (!store.inBatch() && !store.beginBatch()) return stop(index, path);
    batchStarted = batchRows == 0 ? Clock::now() : batchStarted;
    if (result.featureDim == 0 && !prepareTable(features)) return stop(index, path);
    if (columnMismatch(features)) {
      fail(index, path, std::string(msg::kWriteFailedBecause) + lengthMismatch(features) + ")");
      ++result.failed;
      ++result.unwritten;
      result.otherTableLength = tableDimension;
      return true;
    }

    const auto replaced = options.replaceIds.find(path);
    const bool written = replaced != options.replaceIds.end()
                             ? store.replaceFeature(replaced->second, features, path)
                             : store.insertFeature(features, path);
    if (!written) {
      if (store.lastErrorIsFatal()) return stop(index, path);
      fail(index, path, msg::kWriteFailedBecause + store.lastError() + ")");
      ++result.failed;
      ++result.unwritten;
      result.databaseError = store.lastError();
      return true;
    }
    const long long id = replaced != options.replaceIds.end() ? replaced->second : store.lastInsertedId();
    // The facts and the model record go in the row's transaction; a failure
    // here would leave them out of step, so it stops the indexing.
    if (facts && !store.recordFile(path, id, *facts)) return stop(index, path);
    if (!recordModel()) return stop(index, path);

    ++result.stored;
    ++batchRows;
    if (options.onRowWritten) options.onRowWritten(id, features);
    if (options.onStored) options.onStored(index, features);
    if (!options.quiet) std::cout << "[" << index + 1 << "/" << total << msg::kProcessed << path << std::endl;
    if (batchRows >= options.commitEvery || Clock::now() - batchStarted >= options.commitInterval) return commit();
    return true;
  }

  // Commits the open batch. False when the commit failed.
  bool commit() {
    if (!store.inBatch()) return true;
    const bool committed = store.commitBatch();
    if (!committed) {
      std::cerr << msg::kBatchLost << store.path() << ": " << store.lastError() << std::endl;
      result.stored -= batchRows;
      result.databaseFailed = true;
      result.databaseError = store.lastError();
    }
    batchRows = 0;
    return committed;
  }

  // Undoes the open batch (after a failure that stopped the indexing).
  void abandon() {
    store.rollbackBatch();
    result.stored -= batchRows;
    batchRows = 0;
  }

 private:
  void fail(std::size_t index, const std::string& path, const std::string& reason) {
    reportFailure(options, index, path, reason);
  }

  bool prepareTable(const FeatureVector& features) {
    // The table is made once, for the length the network really gives:
    // a vec0 column cannot change its dimension later.
    result.featureDim = static_cast<int>(features.size());
    if (options.createTable) {
      std::cout << msg::kFeatureDim << result.featureDim << std::endl;
      if (!store.createTable(result.featureDim) && store.lastErrorIsFatal()) return false;
    }
    tableDimension = store.vectorExtensionMode() ? store.storedDimension() : 0;
    return store.lastError().empty() || !store.lastErrorIsFatal();
  }

  // A vec0 column of another length refuses the vector anyway; it is told
  // here, once, without asking SQLite for every image.
  bool columnMismatch(const FeatureVector& features) const {
    return tableDimension > 0 && static_cast<int>(features.size()) != tableDimension;
  }

  std::string lengthMismatch(const FeatureVector& features) const {
    return std::string(msg::kOtherVectorLength) + msg::kVectorLengthDatabase + std::to_string(tableDimension) +
           msg::kVectorLengthModel + std::to_string(features.size());
  }

  bool recordModel() {
    if (!options.model || modelRecorded) return true;
    store::StoreMetadata metadata = *options.model;
    metadata.vectorLength = result.featureDim;
    metadata.tableForm = store.vectorExtensionMode() ? "vec0" : "plain";
    modelRecorded = store.writeMetadata(metadata);
    return modelRecorded;
  }

  bool stop(std::size_t index, const std::string& path) {
    fail(index, path, msg::kWriteFailedBecause + store.lastError() + ")");
    ++result.failed;
    ++result.unwritten;
    result.databaseFailed = true;
    result.databaseError = store.lastError();
    abandon();
    return false;
  }

  store::VecManager& store;
  const IndexingOptions& options;
  std::size_t total;
  IndexingResult& result;
  int tableDimension = 0;
  int batchRows = 0;
  Clock::time_point batchStarted;
  bool modelRecorded = false;
};

// Reports one image as done when it goes out of scope, whichever way the
// image's pass through the loop ends.
struct ProgressOnExit {
  const IndexingOptions& options;
  std::size_t done;
  ~ProgressOnExit() {
    if (options.onProgress) options.onProgress(done);
  }
};

// Image i's vector with the facts of its file, read just before the file.
struct ExtractedImage {
  std::optional<store::FileFacts> facts;
  FeatureVector features;
};

// More than one stream or a batch: the images go through the inference pool.
bool runsInferencePool(const IndexingOptions& options) { return !options.moreStreams.empty() || options.batch > 1; }

// Where the loop gets image i's vector from: the extractor reading the file
// itself, the prefetcher's prepared input for it, or, with more than one
// stream or a batch, the inference pool's reorder buffer. Every way the three
// timing lines are printed (unless quiet), and a file that could not be read
// throws the same exception, at the same point of the loop.
class GalleryVectors {
 public:
  GalleryVectors(features::FeatureExtractor& extractor, const std::vector<std::string>& galleryImages,
                 const IndexingOptions& options)
      : extractor(extractor), quiet(options.quiet), onExtracted(options.onExtracted) {
    if (galleryImages.empty()) return;
    std::string refusal;
    const features::PrefetchSettings prefetch = fitReadAhead(options.prefetch, extractor.inputOptions(), refusal);
    if (!refusal.empty()) throw std::runtime_error(refusal);
    refusal = features::batchMemoryRefusal(options.batch, 1 + static_cast<int>(options.moreStreams.size()),
                                           extractor.inputOptions());
    if (!refusal.empty()) throw std::runtime_error(refusal);
    if (prefetch.depth > 0) {
      // The facts are read on the prefetcher's thread, just before the file.
      facts.resize(galleryImages.size());
      prefetcher.emplace(galleryImages, prefetch, extractor.inputOptions(),
                         [this, &galleryImages](std::size_t index) {
                           facts[index] = readFileFacts(galleryImages[index]);
                         });
    }
    if (runsInferencePool(options)) {
      std::vector<features::FeatureExtractor*> streams{&extractor};
      streams.insert(streams.end(), options.moreStreams.begin(), options.moreStreams.end());
      pool.emplace(streams, galleryImages, prefetcher ? &*prefetcher : nullptr, options.batch);
    }
  }

  // Image i's vector; called with rising i. The inputs prepared for images
  // the loop skipped (called for no vector) are dropped.
  ExtractedImage extract(std::size_t i, const std::string& path) {
    const auto start_time = std::chrono::steady_clock::now();
    features::ExtractionTimes times;
    ExtractedImage image;
    if (pool) {
      PooledVector pooled = pool->take(i);
      if (prefetcher) pooled.facts = facts[i];
      if (pooled.error) std::rethrow_exception(pooled.error);
      image.facts = pooled.facts;
      image.features = std::move(pooled.features);
      times = pooled.times;
    } else if (prefetcher) {
      const features::PreparedInput* input = &prefetcher->next();
      while (input->index < i) input = &prefetcher->next();
      if (input->index != i) throw std::logic_error(msg::kPrefetchOutOfOrder);
      image.facts = facts[i];
      if (input->error) std::rethrow_exception(input->error);
      image.features = extractor.extractFromBlob(input->blob, times, input->prepareTime, input->readTime);
    } else {
      image.facts = readFileFacts(path);
      image.features = extractor.extractFeatures(path, times);
    }
    if (!quiet) features::printExtractionTimes(times);
    if (onExtracted) onExtracted(i, times, std::chrono::steady_clock::now() - start_time);
    return image;
  }

 private:
  features::FeatureExtractor& extractor;
  bool quiet;
  const IndexingOptions::ExtractedCallback& onExtracted;
  std::vector<std::optional<store::FileFacts>> facts;  // image i's, written by the prefetcher before it reads the file
  std::optional<features::InputPrefetcher> prefetcher;
  std::optional<InferencePool> pool;  // after the prefetcher: stopped before it
};

}  // namespace

features::PrefetchSettings fitReadAhead(const features::PrefetchSettings& asked, const features::InputOptions& input,
                                        std::string& refusal) {
  refusal.clear();
  if (asked.depth <= 0) return asked;
  const features::PrefetchFit fit = features::fitPrefetchToMemory(asked, input);
  refusal = fit.refusal;
  if (!fit.lowered.empty()) std::cerr << fit.lowered << std::endl;
  return fit.settings;
}

std::vector<threading::ThreadGroup> indexingThreads(const IndexingOptions& options) {
  std::vector<threading::ThreadGroup> groups;
  if (options.prefetch.depth > 0) {
    groups.push_back({static_cast<std::size_t>(features::decodeThreadCount(options.prefetch)), msg::kReadAheadThreads});
  }
  if (runsInferencePool(options)) groups.push_back({1 + options.moreStreams.size(), msg::kInferenceWorkers});
  return groups;
}

void useStreams(IndexingOptions& options, features::RunNetwork& network) {
  options.moreStreams = network.moreStreams();
  options.batch = network.plan().batch;
}

IndexingResult indexGallery(features::FeatureExtractor& extractor, store::VecManager& vecManager,
                            const std::vector<std::string>& galleryImages, const IndexingOptions& options) {
  IndexingResult result;
  BatchWriter writer(vecManager, options, galleryImages.size(), result);
  std::optional<GalleryVectors> vectors;
  try {
    vectors.emplace(extractor, galleryImages, options);
  } catch (const std::system_error& e) {
    // Its threads could not all start: not one image was read.
    throw std::runtime_error(msg::kIndexingNotStarted + vecManager.path() + ": " + e.what());
  }
  for (std::size_t i = 0; i < galleryImages.size(); ++i) {
    // Ctrl-C: the rows stored so far are committed below, the rest not read.
    if (interruption::requested()) {
      result.interrupted = true;
      break;
    }
    const ProgressOnExit progress{options, i + 1};
    // Memory running out is the run's failure, not the image's: it ends the
    // run with the rows before it committed, or, when it struck while a row
    // was written, with the open batch undone.
    bool extracted = false;
    try {
      // The facts are read before the image, so a file that changes while
      // it is read is seen as changed by the next update.
      const ExtractedImage image = vectors->extract(i, galleryImages[i]);
      extracted = true;
      if (!writer.storeImage(i, galleryImages[i], image.facts, image.features)) return result;
    } catch (const std::exception& e) {
      if (features::isOutOfMemory(e)) {
        if (extracted) {
          writer.abandon();
        } else {
          writer.commit();
        }
        throw std::runtime_error(outOfMemoryLine(i, galleryImages[i], e));
      }
      reportFailure(options, i, galleryImages[i], std::string(" (") + text::foldLines(e.what()) + ")");
      ++result.failed;
    }
  }
  writer.commit();
  return result;
}

namespace {

void printDatabaseFailure(const store::VecManager& vecManager, const std::string& error) {
  std::cerr << msg::kDbWriteFailed << vecManager.path() << ": " << error << std::endl;
}

}  // namespace

bool rebuildDatabase(features::FeatureExtractor& extractor, store::VecManager& vecManager,
                     const std::vector<std::string>& galleryImages, std::chrono::steady_clock::time_point start_time,
                     const IndexingOptions& options) {
  std::cout << msg::kRebuilding << std::endl;
  std::cout << msg::kExtractingGallery << std::endl;
  const IndexingResult result = indexGallery(extractor, vecManager, galleryImages, options);
  if (result.interrupted) return false;

  const auto end_time = std::chrono::steady_clock::now();
  const auto duration = std::chrono::duration_cast<std::chrono::seconds>(end_time - start_time);
  std::cout << msg::kExtractionDone << duration.count() << msg::kSeconds << std::endl;
  std::cout << msg::kSuccessCount << result.stored << std::endl;
  if (result.databaseFailed) {
    printDatabaseFailure(vecManager, result.databaseError);
    return false;
  }
  const int recordCount = vecManager.getCount();
  if (!vecManager.lastError().empty()) return false;
  std::cout << msg::kDbRecordCount << recordCount << std::endl;
  if (result.stored == 0) {
    // Blaming the images would be wrong when the database refused them.
    if (result.otherTableLength > 0) {
      std::cerr << msg::kOtherVectorLength << msg::kVectorLengthDatabase << result.otherTableLength
                << msg::kVectorLengthModel << result.featureDim << ": " << vecManager.path() << std::endl;
    } else if (result.unwritten > 0) {
      printDatabaseFailure(vecManager, result.databaseError);
    } else {
      std::cerr << msg::kNoFeatures << std::endl;
    }
    return false;
  }
  vecManager.optimize();
  std::cout << msg::kDbSaved << std::endl;
  return true;
}

namespace {

// Deletes the rows of `rows` in one transaction. False, after the
// database's line, when it refused.
bool removeRows(store::VecManager& vecManager, const std::vector<store::StoredFile>& rows,
                const std::function<void(long long id)>& onRowRemoved) {
  if (rows.empty()) return true;
  bool removed = vecManager.beginBatch();
  for (const store::StoredFile& file : rows) {
    if (!removed) break;
    removed = vecManager.removeRow(file.id, file.imagePath);
    if (removed && onRowRemoved) onRowRemoved(file.id);
  }
  if (!removed || !vecManager.commitBatch()) {
    vecManager.rollbackBatch();
    printDatabaseFailure(vecManager, vecManager.lastError());
    return false;
  }
  return true;
}

void printUpdateCounts(const UpdateCounts& counts) {
  std::cout << msg::kUpdateCounts << counts.added << msg::kUpdateUpdated << counts.updated << msg::kUpdateRemoved
            << counts.removed << msg::kUpdateUnchanged << counts.unchanged << msg::kUpdateFailed << counts.failed;
  if (counts.unchecked > 0) std::cout << msg::kUpdateUnchecked << counts.unchecked;
  std::cout << std::endl;
}

// Carries out `plan`: the rows to remove go first, then the files to extract
// are indexed (a changed file's row replaced under its id), then the rows of
// changed files that failed go too, since their old vectors no longer show
// them. Nothing when the database refused or the indexing was interrupted.
std::optional<UpdateCounts> applyUpdate(features::FeatureExtractor& extractor, store::VecManager& vecManager,
                                        UpdatePlan plan, IndexingOptions options) {
  UpdateCounts counts;
  counts.unchanged = plan.unchanged;
  counts.unchecked = plan.unchecked;
  if (!removeRows(vecManager, plan.toRemove, options.onRowRemoved)) return std::nullopt;
  counts.removed = static_cast<int>(plan.toRemove.size());

  for (const auto& [path, row] : plan.replaced) options.replaceIds[path] = row.id;
  options.createTable = !vecManager.tableExists();
  if (!vecManager.lastError().empty()) return std::nullopt;
  int replaced = 0;
  const auto callerOnStored = options.onStored;
  options.onStored = [&](std::size_t index, const FeatureVector& features) {
    if (plan.replaced.erase(plan.toExtract[index]) != 0) ++replaced;
    if (callerOnStored) callerOnStored(index, features);
  };
  const IndexingResult result = indexGallery(extractor, vecManager, plan.toExtract, options);
  if (result.databaseFailed) {
    printDatabaseFailure(vecManager, result.databaseError);
    return std::nullopt;
  }
  // The rows of the files not reached stay as they were.
  if (result.interrupted) return std::nullopt;
  std::vector<store::StoredFile> stale;
  for (const auto& [path, row] : plan.replaced) stale.push_back(row);
  if (!removeRows(vecManager, stale, options.onRowRemoved)) return std::nullopt;

  counts.updated = replaced;
  counts.added = result.stored - replaced;
  counts.failed = static_cast<int>(plan.toExtract.size()) - result.stored;
  return counts;
}

}  // namespace

std::optional<UpdateCounts> updateDatabase(features::FeatureExtractor& extractor, store::VecManager& vecManager,
                                           const gallery::ScannedGallery& gallery, IndexingOptions options) {
  std::cout << msg::kUpdating << std::endl;
  if (options.beforeUpdate) options.beforeUpdate(vecManager);
  const std::optional<std::vector<store::StoredFile>> stored = vecManager.readStoredFiles();
  if (!stored) return std::nullopt;
  UpdatePlan plan = planUpdate(updateInputs(*stored, gallery));
  const std::optional<UpdateCounts> counts = applyUpdate(extractor, vecManager, std::move(plan), std::move(options));
  if (counts) printUpdateCounts(*counts);
  return counts;
}

}  // namespace indexing
