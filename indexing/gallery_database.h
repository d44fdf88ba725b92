// GalleryDatabase: a gallery's vector database opened for one run, the one
// way a program gets at its store. It owns the lock on the database and the
// store (VecManager) for as long as it lives; not copyable; use from one
// thread. The programs give it their own lines (DatabaseLines) and it prints
// them at its steps; every failure is one line on standard error (or, when
// the program asks, an exception carrying it), after which it stops and
// gives false or null.
//
// The steps, in order (claim does 1-3, open does 4-8; the one-call open
// does them all):
//   1. inputs: every given input file exists and can be read (the model,
//      the class names, the query ...). A missing file stops nothing here:
//      no lock is taken, so the program's own load fails next with its own
//      message and no DB.lock is made for it.
//   2. path refusal: the database is none of the inputs, no image and no
//      existing file inside the gallery or the other input folders, and it
//      holds an SQLite database or nothing (database_guard.h).
//   3. the lock: DB.lock beside the database, exclusive to write, shared for
//      ReadOnly; another run holding it stops this one here. The database is
//      resolved first (symbolic links followed), so every spelling of one
//      file, a link to it included, meets the same lock. A reader (ReadOnly,
//      Keep) that cannot make DB.lock or write the database (a folder or
//      file it may not write) goes on read-only, after lines.readOnly: the
//      file is opened with SQLITE_OPEN_READONLY and nothing is ever written.
//   4. inputs again, now that the program has loaded the model and checked
//      that it takes the bench's input: the read-ahead fits in memory
//      (fitReadAhead: a given --prefetch that does not is refused, a default
//      one lowered; not for ReadOnly), the gallery holds images (Rebuild
//      and Update; Keep only once it must build), and the required inputs
//      exist (the query).
//   5. the file lock, then the delete: the database file itself is locked
//      (flock; exclusive to write, shared to read), so a deleted DB.lock
//      lets no second writer in. Rebuild then checks that the indexing's
//      threads can start (indexingThreads; "indexing not started, the
//      database left as it was: DB: could not start ..." when they cannot,
//      checked the same way before a kept table of another model is dropped
//      at step 7) and that the store's vector extension loads (when it does
//      not, the store fails at step 6 on the file as it is), then empties the
//      resolved file and
//      deletes its journal files, unless another connection holds them: a
//      link stays a link and its target is rebuilt.
//   6. the store: VecManager on the database; for ReadOnly the file must
//      exist and hold rows.
//   7. the model record: a kept database (Keep, Update, ReadOnly) is checked
//      for damage (store/integrity_check.h, on a thread of its own; waited
//      for here, or, when the request says so, by confirmSound() before
//      the caller shows a hit and by any write before it writes) and
//      against the model's record; a database of another
//      model, or of the same model fed another way (the extractor's input
//      contract), is refused (Keep and Update may rebuild it instead when asked);
//      one without a record is judged by its vector length. A database that
//      is built gets the record with its first row.
//      A database indexed as one shard of a gallery (--shard) records its
//      shard; Keep and Update refuse a database of another shard, of another
//      shard count, or of the whole gallery when a shard is asked for, with
//      both named; without one asked, Update keeps to the recorded shard.
//   8. the rows, by policy (a shard takes only its slice of the gallery):
//      Rebuild   builds the table from the gallery;
//      Keep      uses a populated table as it is, and builds an empty one;
//      Update    brings the table in step with the gallery (new, changed and
//                removed files);
//      ReadOnly  uses the table as it is and never writes; the gallery is not
//                needed (a program that only searches).
//   Record, for a write of the model record alone into an existing database
//   (the evaluation's same-product threshold): steps 1-3 as for any write
//   (the database must exist), then openRecord() takes the file lock and
//   opens the store; no model is loaded and no row changes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/feature_extractor.h"
#include "gallery/gallery.h"
#include "indexing/gallery_indexer.h"
#include "indexing/gallery_shard.h"
#include "store/database_file.h"
#include "store/integrity_check.h"
#include "store/vec_manager.h"

namespace indexing {

enum class DatabasePolicy { Rebuild, Keep, Update, ReadOnly, Record };

struct DatabaseRequest {
  std::string databasePath;
  DatabasePolicy policy = DatabasePolicy::Rebuild;
  std::string galleryDir;                  // empty: no gallery (Keep or ReadOnly)
  std::string modelPath;                   // the feature network's file
  std::vector<std::string> inputFiles;     // besides the model: files the database must not be
  std::vector<std::string> requiredFiles;  // inputs that must exist before anything is deleted (the query)
  std::vector<std::string> inputFolders;   // besides the gallery: folders the database must not lie in
  bool rebuildIfModelChanged = false;      // Keep and Update: rebuild a database of another model
  // Index only this shard of the gallery (gallery_shard.h) and record it;
  // nothing: the whole gallery, or for Update the shard the database records.
  std::optional<GalleryShard> shard;
  // Keep and ReadOnly: the damage check of step 7 goes on beside the
  // caller's next steps (loading an index) instead of before them; the
  // caller must call confirmSound() before it shows anything read from the
  // database. Update and any write wait for it first.
  bool checkBesideStartUp = false;
};

// What the program prints at each step. Empty texts and functions print
// nothing. Every failure line starts with failurePrefix.
struct DatabaseLines {
  std::string failurePrefix;
  // True: a failure throws std::runtime_error with its line (without the
  // prefix) instead of printing it, for a caller that keeps its output apart.
  bool throwFailures = false;
  std::string opening;        // step 6, before the store opens (standard output)
  bool loadResult = false;    // step 6: "数据库加载结果：" and "数据集数量：" after it opens
  std::string galleryEmpty;   // step 4: the gallery holds no image
  std::string missingDatabase;  // step 6, ReadOnly: followed by the path
  std::string emptyDatabase;    // step 8, nothing to build from: no rows; followed by the path
  std::string noModelRecord;    // step 7: a warning, followed by the path
  std::string reused;           // step 8: "数据库已存在 " style prefix; the count and kDbExistsSuffix follow
  std::string readOnly;         // step 3: going on read-only (standard error), followed by the path
  // Step 1 and 4: a required input is missing; prints its own lines.
  std::function<void(const std::string& path)> inputMissing;
  // Step 7: the refusal of a database whose record names another model, or
  // whose vectors have another length (recorded.vectorLength is then the
  // stored length, modelLength what the model gives).
  std::function<std::string(const std::string& databasePath, const store::StoreMetadata& recorded,
                            const store::StoreMetadata& current, int modelLength)>
      otherModel;
  // Step 7: the refusal of a database whose record names this model but
  // another network input or preprocessing (preprocessingRecordText of both).
  // Empty: "数据库由另一种预处理建立: DB: 数据库记录 ...; 当前预处理 ...".
  std::function<std::string(const std::string& databasePath, const store::StoreMetadata& recorded,
                            const store::StoreMetadata& current)>
      otherPreprocessing;
  // Step 8: a shard took its slice of the gallery: `kept` of the `whole`
  // scanned files. May be empty.
  std::function<void(const GalleryShard& shard, std::size_t kept, std::size_t whole)> shardTaken;
  // Step 6: when not empty, a store that cannot be opened is a failure line
  // "<failurePrefix><storeFailed><path>: <reason>"; else its exception goes on.
  std::string storeFailed;
  // Step 8: the retrieval run's rebuild lines (rebuilding, times, counts)
  // around the indexing; false: the indexing loop alone, as the options say.
  bool framedRebuild = true;
};

class GalleryDatabase {
 public:
  // Steps 1-3. Null after a failure line.
  static std::unique_ptr<GalleryDatabase> claim(const DatabaseRequest& request, const DatabaseLines& lines);

  // Steps 4-8 on a claimed database. `extractor` is the loaded model, its
  // input checked (it is borrowed, and used for the rows); `gallery` the
  // gallery scan's result (unused by ReadOnly); `indexing` the indexing loop's options
  // (the model record is filled in here). False after a failure line.
  bool open(features::FeatureExtractor& extractor, const gallery::ScannedGallery& gallery,
            IndexingOptions indexing = {});

  // As open() above, with the gallery scanned by `scan` only when it is
  // needed: at step 4 for Rebuild and Update, and for Keep only when the
  // table must be built (a populated table is used without a scan, so a
  // database can be searched with its gallery gone). ReadOnly never calls it.
  using GalleryScan = std::function<gallery::ScannedGallery()>;
  bool open(features::FeatureExtractor& extractor, const GalleryScan& scan, IndexingOptions indexing = {});

  // Record only: steps 5 and 6 on a claimed database (the file lock, the
  // store). False after a failure line.
  bool openRecord();

  // claim and open in one call. Null after a failure line.
  static std::unique_ptr<GalleryDatabase> open(const DatabaseRequest& request, const DatabaseLines& lines,
                                               features::FeatureExtractor& extractor,
                                               const gallery::ScannedGallery& gallery, IndexingOptions indexing = {});

  ~GalleryDatabase();
  GalleryDatabase(const GalleryDatabase&) = delete;
  GalleryDatabase& operator=(const GalleryDatabase&) = delete;

  // The open store; null before open() and after takeStore().
  store::VecManager* store() { return vecManager.get(); }
  // Hands the store to the caller, who must close it before this object
  // goes (the lock outlives the connection).
  std::unique_ptr<store::VecManager> takeStore() { return std::move(vecManager); }
  // True when step 8 kept the rows that were there (Keep on a populated
  // table, ReadOnly).
  bool reusedRows() const { return reused; }
  const std::string& path() const { return request.databasePath; }
  // True when the database was opened for reading only (ReadOnly, or a
  // database the user may not write): nothing may be written to it.
  bool readsOnly() const { return readOnly || request.policy == DatabasePolicy::ReadOnly; }
  // Keep holds the database's locks shared while it only reads, beside
  // other readers; before its first write (a table built, a table of
  // another model dropped, the rows of changed images) this takes them
  // exclusively. False after a failure line: the database is read-only, or
  // another run holds it.
  bool becomeWriter();

  // Waits for the damage check of step 7 when it still runs (the request's
  // checkBesideStartUp). False after the failure line: the database is
  // damaged ("数据库已损坏: DB: ...") or could not be checked.
  bool confirmSound();

 private:
  GalleryDatabase(const DatabaseRequest& request, const DatabaseLines& lines);
  bool fail(const std::string& line) const;
  bool takeLock();
  bool lockFile();
  bool refuseWrite() const;
  bool failGalleryEmpty() const;
  bool checkInputs(const gallery::ScannedGallery* gallery);
  bool openStore();
  bool checkKept(features::FeatureExtractor& extractor, const IndexingOptions& indexing);
  bool threadsCanStart(const IndexingOptions& indexing) const;
  bool extensionLoads();
  bool checkShard(const store::StoreMetadata& recorded);
  gallery::ScannedGallery slice(const gallery::ScannedGallery& gallery) const;
  bool fillRows(features::FeatureExtractor& extractor, const gallery::ScannedGallery* scanned, const GalleryScan& scan,
                const IndexingOptions& indexing);

  DatabaseRequest request;
  DatabaseLines lines;
  std::string resolved;  // the database's one spelling (resolvedDatabasePath)
  bool claimed = false;  // step 3 done
  bool readOnly = false;
  bool writer = false;  // Keep: the locks made exclusive
  std::unique_ptr<store::DatabaseLock> lock;
  std::unique_ptr<store::DatabaseLock> fileLock;  // on the database file itself
  std::unique_ptr<store::VecManager> vecManager;
  std::unique_ptr<store::IntegrityCheck> pendingCheck;  // step 7's, until confirmSound()
  std::chrono::steady_clock::time_point start_time;
  bool reused = false;
  std::optional<GalleryShard> shard;  // the slice the rows are taken from (request's or recorded)
};

}  // namespace indexing
