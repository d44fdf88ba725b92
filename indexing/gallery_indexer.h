// The one road from gallery image files to rows of the vector store: every
// program that indexes a gallery (the retrieval run, the evaluation, live
// search, the benches) goes through these functions. They borrow the
// extractor and the store; the caller owns both. Run on the calling thread.
//
// Writes go in transactions of at most `commitEvery` images or
// `commitInterval`, whichever comes first: a run that is killed loses at
// most its open batch. Every stored row gets its file facts (size,
// modification time) in the same transaction, so a later update can tell
// which files changed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/feature_types.h"
#include "common/worker_threads.h"
#include "features/feature_extractor.h"
#include "features/input_prefetcher.h"
#include "features/run_network.h"
#include "gallery/gallery.h"
#include "store/vec_manager.h"

namespace indexing {

struct IndexingOptions {
  // Called after each image's vector was stored, with the image's position
  // in the list and its vector. May be empty.
  std::function<void(std::size_t index, const FeatureVector& features)> onStored;
  // Told of every row written (added, or replaced under its id) and every
  // row deleted, inside the transaction that does it: for what must follow
  // the table (the search index). May be empty.
  std::function<void(long long id, const FeatureVector& features)> onRowWritten;
  std::function<void(long long id)> onRowRemoved;
  // updateDatabase only: called once with the store as it is, before the
  // update changes anything. May be empty.
  std::function<void(store::VecManager& store)> beforeUpdate;
  // Images per transaction (1: every row committed on its own).
  int commitEvery = 64;
  // A transaction open this long is committed after its next row.
  std::chrono::milliseconds commitInterval{1000};
  // The model record (model_fingerprint.h describeModel), written with the
  // first stored row together with its vector length and table form.
  // Nothing: no record is written.
  std::optional<store::StoreMetadata> model;
  // Paths whose stored row is replaced under the id given here instead of
  // being added under a new id.
  std::map<std::string, long long> replaceIds;
  // False: the table exists and keeps its form; no table request is made
  // and no "特征维度" line printed.
  bool createTable = true;
  // True: no per-image lines on standard output (neither the extractor's
  // timing lines nor "[i/n] 已处理"); failures still go to standard error.
  bool quiet = false;
  // Called after each image, stored or failed, with the number done so far.
  // May be empty; must not throw.
  std::function<void(std::size_t done)> onProgress;
  // Called for each failed image with its position in the list and the
  // reason (the exception's text, or the store's refusal). May be empty.
  std::function<void(std::size_t index, const std::string& reason)> onFailed;
  // Reading and preparing images ahead of the network, on worker threads.
  // Depth 0 (the default): each image is read, prepared and run in turn on
  // the calling thread. Either way the lines, their order and the rows
  // stored are the same; only the timing figures differ.
  features::PrefetchSettings prefetch;
  // Further instances of the extractor's network (useStreams below),
  // borrowed: with any, the images are run on
  // all of them side by side, one thread each, and their vectors are stored
  // in list order. The lines, ids and rows are those of one instance; only
  // the timing figures differ.
  std::vector<features::FeatureExtractor*> moreStreams;
  // Images per forward pass on each instance (above 1 needs a network whose
  // batch dimension is dynamic: FeatureExtractor::checkBatch).
  int batch = 1;
  // Called after each image's vector was extracted (before it is stored),
  // with the image's position, its extraction times (as printed, plus the
  // reading part) and how long the calling thread spent getting the vector,
  // waiting for the prefetcher included. For bench programs; may be empty.
  using ExtractedCallback = std::function<void(std::size_t index, const features::ExtractionTimes& times,
                                               std::chrono::steady_clock::duration obtained)>;
  ExtractedCallback onExtracted;
};

// Sets `options` to index on every stream of `network` (after its
// loadStreams) with the plan's batch; the streams stay `network`'s.
void useStreams(IndexingOptions& options, features::RunNetwork& network);

struct IndexingResult {
  int stored = 0;       // images whose row was written and committed
  int failed = 0;       // images reported on standard error and skipped
  int featureDim = 0;   // length of the first vector (0 when none came)
  int unwritten = 0;    // images whose row the database refused (counted in failed)
  // The vector length of a vec0 table that refused vectors of another
  // length (0: none was refused so).
  int otherTableLength = 0;
  // A write the database could not take (locked, full, damaged): indexing
  // stopped there. databaseError holds SQLite's text of the last refused
  // write, whether it stopped the indexing or not.
  bool databaseFailed = false;
  std::string databaseError;
  // SIGINT or SIGTERM arrived (interruption::requested()): the loop stopped
  // before the next image, after committing what it had stored.
  bool interrupted = false;
};

// The read-ahead `asked` fitted to the memory this process can use now
// (features::fitPrefetchToMemory at the extractor's input size): a default
// depth that does not fit is lowered, with its line on standard error; a
// given depth that does not fit comes back as asked with `refusal` set to
// the line naming both figures.
features::PrefetchSettings fitReadAhead(const features::PrefetchSettings& asked, const features::InputOptions& input,
                                        std::string& refusal);

// The threads indexGallery starts for `options` on a gallery that is not
// empty, in the order it starts them: the read-ahead's decode threads (with
// a read-ahead), then the inference streams' workers (with more streams or a
// batch). For threading::checkCanStart before a rebuild empties the table;
// `options.prefetch` as fitReadAhead left it.
std::vector<threading::ThreadGroup> indexingThreads(const IndexingOptions& options);

// Extracts and stores every image of `galleryImages`, in order. The table is
// created for the length of the first vector. Prints, per image, the
// extractor's timing lines and "[i/n] 已处理: path"; a failed image gets
// "处理失败 [i]: path (reason)" on standard error and the run goes on (a
// vector holding a NaN or an infinity is such a failure and is not stored).
// A write the database cannot take stops the loop (result.databaseFailed).
// Ctrl-C or SIGTERM under interruption::watch() stops it before the next
// image, the open batch committed (result.interrupted). Memory running out
// while an image is read, prepared or run (features::isOutOfMemory) ends
// the indexing: the rows stored before it are committed (the open batch is
// undone instead when it struck while a row was being written) and
// std::runtime_error "out of memory, indexing stopped at image N: PATH
// (reason)" is thrown. So does the refusal of a given read-ahead depth
// that does not fit in memory (fitReadAhead), or of a batch that does not
// (features::batchMemoryRefusal), before any image is read,
// and "indexing not started, no image stored: DB: could not start ..."
// when the system cannot start the threads of the read-ahead or of the
// streams (common/worker_threads.h): those started are stopped first.
// The store stays on the calling thread, in list order, whether or not
// `options.prefetch` prepares the inputs ahead on other threads and
// `options.moreStreams` run the network on several; with neither, inference
// runs on the calling thread too.
IndexingResult indexGallery(features::FeatureExtractor& extractor, store::VecManager& vecManager,
                            const std::vector<std::string>& galleryImages, const IndexingOptions& options = {});

// Rebuilds the table from the gallery with indexGallery, framed by the
// retrieval run's lines (rebuilding, the extraction time since `start_time`
// in whole seconds, the counts). False, after "没有成功提取任何图片特征！"
// on standard error, when no image gave a vector, after
// "数据库的向量长度与模型不同: 数据库 N, 模型 M: <db>" when a kept table of
// another vector length refused every one, or after
// "数据库无法写入，索引中止: <db>: <reason>" when the database refused
// writes: any write it cannot take at all, or the row of every image.
// False at once, with no more lines, when the indexing was interrupted.
bool rebuildDatabase(features::FeatureExtractor& extractor, store::VecManager& vecManager,
                     const std::vector<std::string>& galleryImages, std::chrono::steady_clock::time_point start_time,
                     const IndexingOptions& options = {});

struct UpdateCounts {
  int added = 0;
  int updated = 0;
  int removed = 0;
  int unchanged = 0;
  int failed = 0;
  int unchecked = 0;  // stored rows under a folder the scan could not list: kept
};

// Brings the table in step with the scanned gallery: a file not stored is
// extracted and added; a stored file whose size or modification time differs
// from its facts (or has none recorded), or that can no longer be opened, is
// extracted again and its row replaced under the same id; when that fails the
// row is deleted (counted as failed). A stored row whose file the scan did
// not find is deleted, unless it lies under one of the scan's unreached
// paths: then it is kept and counted as unchecked. The rest is left alone.
// Paths are compared in normalPathForm. Prints "增量更新数据库...", the
// indexing lines of the extracted images, then
// "更新结果: 新增 A, 更新 U, 删除 R, 未变 K, 失败 F" (followed by
// ", 未能检查 N" when N rows were unchecked). Nothing, after
// "数据库无法写入，索引中止: ..." on standard error, when the database
// refused a read or a write; nothing, without a line, when the indexing was
// interrupted (the rows not reached are left as they were).
std::optional<UpdateCounts> updateDatabase(features::FeatureExtractor& extractor, store::VecManager& vecManager,
                                           const gallery::ScannedGallery& gallery, IndexingOptions options = {});

}  // namespace indexing
