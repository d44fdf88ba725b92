// What `--update` does to a database, decided apart from doing it: the
// stored rows and the scanned files go in, the plan comes out (planUpdate, a
// pure function: no file system, no database). updateInputs gathers its
// inputs from the file system; updateDatabase (gallery_indexer.h) applies
// the plan and prints its counts. Plain values; safe on any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gallery/gallery.h"
#include "store/vec_manager.h"

namespace indexing {

// A stored row with its path in normalPathForm, and whether that path lies
// under a folder the scan could not list (isUnreached).
struct StoredPath {
  store::StoredFile row;
  std::string normalPath;
  bool unreached = false;
};

// A file the scan found: its path as scanned, in normalPathForm, and its
// facts now (nothing when they cannot be read or the file cannot be opened
// for reading).
struct ScannedFile {
  std::string path;
  std::string normalPath;
  std::optional<store::FileFacts> facts;
};

struct UpdateInputs {
  std::vector<StoredPath> stored;  // in id order
  std::vector<ScannedFile> scanned;  // in scan order
};

struct UpdatePlan {
  // Rows deleted first: the second and later rows of one path (vec0 does not
  // keep paths unique), in id order, then the rows whose file the scan did
  // not find, in order of their normal path.
  std::vector<store::StoredFile> toRemove;
  // The files to extract, in scan order: a new file under its scanned path,
  // a changed one under its stored spelling (its row and facts keep it).
  std::vector<std::string> toExtract;
  // The changed files' rows, by stored path: replaced under their own id.
  std::map<std::string, store::StoredFile> replaced;
  int unchanged = 0;  // stored files whose facts still match
  int unchecked = 0;  // rows under an unreached folder: kept as they are
};

// The plan that brings `inputs.stored` in step with `inputs.scanned`. Paths
// meet in their normal form, so the gallery named otherwise changes nothing;
// a file scanned twice counts once. A stored file is unchanged when it has
// facts recorded and they equal its facts now; without recorded facts, or
// when it cannot be read now, it is extracted again.
UpdatePlan planUpdate(const UpdateInputs& inputs);

// The plan's inputs: `stored` and the scanned gallery, with their normal
// forms, the rows under unreached folders and every scanned file's facts,
// read from the file system.
UpdateInputs updateInputs(const std::vector<store::StoredFile>& stored, const gallery::ScannedGallery& gallery);

}  // namespace indexing
