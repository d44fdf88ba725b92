// Several gallery databases searched as one (--db given more than once: the
// shards of one gallery, say). The first database is the program's own;
// each further one is claimed under a shared lock, opened read-only and
// checked against the model as the first one is, with its own search. A
// query's hits are then the best k of every database's own best k, which
// are the best k of all their rows together: the hits of one database
// holding every row. Use from one thread at a time.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "common/feature_types.h"
#include "features/feature_extractor.h"
#include "indexing/gallery_database.h"
#include "search/gallery_search.h"
#include "store/vec_manager.h"

namespace indexing {

// A further database searched beside the first: its lock, its store and
// its search, released in the reverse order.
struct FurtherDatabase {
  std::unique_ptr<GalleryDatabase> database;
  std::unique_ptr<store::VecManager> store;
  std::unique_ptr<search::GallerySearch> search;
};

struct FurtherDatabasesRequest {
  std::vector<std::string> paths;       // the further databases, in the order given
  std::string firstPath;                // the program's own database, which none of them may be
  std::string modelPath;                // the feature network the databases must have been built with
  std::vector<std::string> inputFiles;  // besides the model: files no database may be
  // The program's lines for opening a database; its failures become the
  // exception's line.
  DatabaseLines lines;
  search::SearchSettings search;  // how each database is searched (its index file is only read)
};

// Opens the further databases of `request`, in order, each with its search
// (its index lines on `lines`). `extractor` is the loaded model. Throws
// std::runtime_error with the line of the first that cannot be used: one
// named twice (however its path is spelled), missing, empty, of another
// model or input, or one whose index cannot be had.
std::vector<FurtherDatabase> openFurtherDatabases(const FurtherDatabasesRequest& request,
                                                  features::FeatureExtractor& extractor, std::ostream& lines);

// The at most `topK` best of `lists` (each most similar first, equal
// similarities by path in byte order, as every search gives them), in that
// same order: the top k of all their rows together, since each of those is
// among the top k of its own list.
std::vector<SearchResult> mergedTopK(std::vector<std::vector<SearchResult>> lists, int topK);

}  // namespace indexing
