// The merge of shard databases (each indexed from one slice of the same
// gallery, image-retrieval --shard K/N) into one database of the whole
// gallery, as gallery-merge runs it. The merge reads the shards only and
// never changes them; it owns the database it writes until it has renamed
// it into place. Runs on the calling thread.
#pragma once

#include <string>
#include <vector>

#include "search/gallery_search.h"

namespace merging {

struct MergeOptions {
  std::string outputPath;               // the merged database
  std::vector<std::string> shardPaths;  // the shard databases, in the order their rows are copied
  // The index file to build for the merged database, once, after its rows
  // are in place: hnsw builds DB.hnsw, ivfpq the compressed DB.ivfpq (at
  // least search::IvfPqIndex::kMinimumRows rows), auto either as
  // search::GallerySearch chooses from search::kAutoIndexRows rows on, none
  // and memory build nothing.
  search::SearchSettings search;
};

// Merges options.shardPaths into options.outputPath and returns the rows
// written. Before anything is written every shard is checked: it exists,
// holds a model record and rows, and has the first shard's model,
// preprocessing, vector length and gallery folder; no image path is in two
// shards, and no shard is given twice; an index that the rows cannot have
// (ivfpq from too few rows) is refused as well. Each shard is read in one
// pass over its chunks of rows and every row is written in one
// transaction, with statements prepared once. The rows go to a temporary file
// beside the output (OUT.merging) that is renamed to OUT only once it is
// complete, so a merge that is stopped, killed included, leaves no part of a
// database under OUT (an older OUT stays as it was) and the shards as they
// were. The merged database records the whole gallery (no shard), with the
// shards' model record. Throws std::runtime_error with one line naming the
// file at fault; interrupted (interruption::requested()), it removes the
// temporary file and returns -1.
long long mergeShards(const MergeOptions& options);

}  // namespace merging
