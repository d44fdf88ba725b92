/*
 * Opens each further database through GalleryDatabase with the read-only policy, then gives it a
 * search of its own. After the queries have run, the hit lists of the databases are joined into
 * one ranking.
 */
#include "indexing/further_databases.h"

#include <algorithm>
#include <stdexcept>

#include "common/messages.h"
#include "store/database_file.h"

namespace indexing {

std::vector<FurtherDatabase> openFurtherDatabases(const FurtherDatabasesRequest& request,
                                                  features::FeatureExtractor& extractor, std::ostream& lines) {
  std::vector<FurtherDatabase> further;
  // Starts with the program's own database, so a path resolving to it is refused like a repeat.
  std::vector<std::string> opened = {store::resolvedDatabasePath(request.firstPath)};
  for (const std::string& path : request.paths) {
    const std::string resolved = store::resolvedDatabasePath(path);
    if (std::find(opened.begin(), opened.end(), resolved) != opened.end()) {
      throw std::runtime_error(msg::kDatabaseNamedTwice + path);
    }
    opened.push_back(resolved);
    DatabaseRequest claim;
    claim.databasePath = path;
    claim.policy = DatabasePolicy::ReadOnly;
    claim.modelPath = request.modelPath;
    claim.inputFiles = request.inputFiles;
    DatabaseLines databaseLines = request.lines;
    databaseLines.throwFailures = true;
    FurtherDatabase database;
    database.database = GalleryDatabase::claim(claim, databaseLines);
    // The read-only policy never calls the scan, so an empty gallery will do.
    if (!database.database || !database.database->open(extractor, [] { return gallery::ScannedGallery{}; })) {
      throw std::runtime_error(msg::kMoreDatabaseUnusable + path);
    }
    // The GalleryDatabase stays in the struct after giving up its store, because it still holds
    // the locks.
    database.store = database.database->takeStore();
    database.search = search::GallerySearch::open(*database.store, request.search, false, lines);
    further.push_back(std::move(database));
  }
  return further;
}

std::vector<SearchResult> mergedTopK(std::vector<std::vector<SearchResult>> lists, int topK) {
  std::vector<SearchResult> merged;
  for (std::vector<SearchResult>& list : lists) {
    merged.insert(merged.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  // Equal similarity and path keep the order of the lists: the earlier database's hit comes first.
  std::stable_sort(merged.begin(), merged.end(), [](const SearchResult& a, const SearchResult& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.imagePath < b.imagePath;
  });
  // With topK 2, lists of 0.9, 0.5 and 0.7 give 0.9, 0.7; fewer hits are all kept.
  if (merged.size() > static_cast<std::size_t>(topK)) merged.resize(static_cast<std::size_t>(topK));
  return merged;
}

}  // namespace indexing
