/*
 * Sorts database rows and gallery files into what to delete, extract or leave alone. updateInputs
 * does the file reading and path normalizing; planUpdate then works on those values. It indexes
 * the rows by normal path, matches the files against that index, and last deals with the rows no
 * file claimed.
 */
#include "indexing/update_plan.h"

#include <set>

#include "indexing/file_facts.h"

namespace indexing {

UpdatePlan planUpdate(const UpdateInputs& inputs) {
  UpdatePlan plan;
  // Points into inputs.stored, which must not change while the plan is made.
  std::map<std::string, const StoredPath*> storedByPath;
  for (const StoredPath& stored : inputs.stored) {
    // emplace keeps the entry already there, so with rows in id order the lowest id survives: of 3
    // and 7, 7 is removed.
    if (!storedByPath.emplace(stored.normalPath, &stored).second) plan.toRemove.push_back(stored.row);
  }
  std::set<std::string> inGallery;
  for (const ScannedFile& file : inputs.scanned) {
    if (!inGallery.insert(file.normalPath).second) continue;
    const auto found = storedByPath.find(file.normalPath);
    if (found == storedByPath.end()) {
      plan.toExtract.push_back(file.path);
      continue;
    }
    const store::StoredFile& row = found->second->row;
    if (row.facts && file.facts && *row.facts == *file.facts) {
      ++plan.unchanged;
    } else {
      plan.replaced[row.imagePath] = row;
      plan.toExtract.push_back(row.imagePath);
    }
  }
  for (const auto& [normal, stored] : storedByPath) {
    if (inGallery.count(normal) != 0) continue;
    // Under a folder the scan could not list, a file may well be there.
    if (stored->unreached) {
      ++plan.unchecked;
    } else {
      plan.toRemove.push_back(stored->row);
    }
  }
  return plan;
}

UpdateInputs updateInputs(const std::vector<store::StoredFile>& stored, const gallery::ScannedGallery& gallery) {
  UpdateInputs inputs;
  for (const store::StoredFile& row : stored) {
    inputs.stored.push_back(
        {row, gallery::normalPathForm(row.imagePath), gallery::isUnreached(row.imagePath, gallery.unreachedPaths)});
  }
  for (const std::string& path : gallery.imagePaths) {
    inputs.scanned.push_back({path, gallery::normalPathForm(path), readableFileFacts(path)});
  }
  return inputs;
}

}  // namespace indexing
