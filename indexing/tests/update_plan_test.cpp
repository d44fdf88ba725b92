// The update's plan from stored rows and scanned files alone: no file
// system, no database.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "indexing/update_plan.h"

namespace {

// Two sets of facts that differ in both values. The plan compares facts for equality alone, so
// which one is larger or later plays no part.
const store::FileFacts kOld{100, 1700000000000000000LL};
const store::FileFacts kNew{120, 1700000100000000000LL};

// The "/g/" prefix keeps the normal path distinct from the stored one, so a plan that returned the
// wrong form would fail the comparisons. The unreached flag is set by hand here, where
// updateInputs would work it out from the scan.
indexing::StoredPath stored(long long id, const std::string& path, std::optional<store::FileFacts> facts,
                            bool unreached = false) {
  return {store::StoredFile{id, path, facts}, "/g/" + path, unreached};
}

// Uses the same prefix as stored(), so a row and a file given the same path meet in the plan.
indexing::ScannedFile scanned(const std::string& path, std::optional<store::FileFacts> facts) {
  return {path, "/g/" + path, facts};
}

// Keeps the order of the rows, so comparing the ids also checks the order of deletion.
std::vector<long long> idsOf(const std::vector<store::StoredFile>& rows) {
  std::vector<long long> ids;
  for (const store::StoredFile& row : rows) ids.push_back(row.id);
  return ids;
}

std::map<std::string, long long> idsOf(const std::map<std::string, store::StoredFile>& rows) {
  std::map<std::string, long long> ids;
  for (const auto& [path, row] : rows) ids[path] = row.id;
  return ids;
}

TEST(UpdatePlan, EachKindOfRowAndFile) {
  // The cases fill these fields by position, so a new field or another order means changing every
  // row of the table. The inputs come as stored rows first, then scanned files.
  struct Case {
    const char* name;
    indexing::UpdateInputs inputs;
    std::vector<long long> removed;
    std::vector<std::string> extracted;
    std::map<std::string, long long> replaced;
    int unchanged;
    int unchecked;
  } cases[] = {
      {"added", {{}, {scanned("a.jpg", kOld)}}, {}, {"a.jpg"}, {}, 0, 0},
      {"unchanged", {{stored(1, "a.jpg", kOld)}, {scanned("a.jpg", kOld)}}, {}, {}, {}, 1, 0},
      {"changed", {{stored(1, "a.jpg", kOld)}, {scanned("a.jpg", kNew)}}, {}, {"a.jpg"}, {{"a.jpg", 1}}, 0, 0},
      {"removed", {{stored(1, "a.jpg", kOld), stored(2, "b.jpg", kOld)}, {scanned("b.jpg", kOld)}}, {1}, {}, {}, 1, 0},
      {"a row without file facts is extracted again",
       {{stored(1, "a.jpg", std::nullopt)}, {scanned("a.jpg", kOld)}}, {}, {"a.jpg"}, {{"a.jpg", 1}}, 0, 0},
      {"a file that cannot be read now is extracted again",
       {{stored(1, "a.jpg", kOld)}, {scanned("a.jpg", std::nullopt)}}, {}, {"a.jpg"}, {{"a.jpg", 1}}, 0, 0},
      {"a path stored twice keeps its first row",
       {{stored(1, "a.jpg", kOld), stored(2, "a.jpg", kOld)}, {scanned("a.jpg", kOld)}}, {2}, {}, {}, 1, 0},
      {"a path stored twice and changed: the first row is replaced, the second removed",
       {{stored(3, "a.jpg", kOld), stored(7, "a.jpg", kOld)}, {scanned("a.jpg", kNew)}}, {7}, {"a.jpg"}, {{"a.jpg", 3}},
       0, 0},
      {"a row under an unreached folder is kept", {{stored(1, "sub/a.jpg", kOld, true)}, {}}, {}, {}, {}, 0, 1},
      {"a file scanned twice counts once", {{}, {scanned("a.jpg", kOld), scanned("a.jpg", kOld)}}, {}, {"a.jpg"}, {},
       0, 0},
      {"every kind at once, extracted in scan order",
       {{stored(1, "gone.jpg", kOld), stored(2, "same.jpg", kOld), stored(3, "changed.jpg", kOld),
         stored(4, "same.jpg", kOld), stored(5, "bare.jpg", std::nullopt)},
        {scanned("new.jpg", kNew), scanned("changed.jpg", kNew), scanned("same.jpg", kOld), scanned("bare.jpg", kOld)}},
       {4, 1},
       {"new.jpg", "changed.jpg", "bare.jpg"},
       {{"changed.jpg", 3}, {"bare.jpg", 5}},
       1,
       0},
  };
  for (const Case& c : cases) {
    const indexing::UpdatePlan plan = indexing::planUpdate(c.inputs);
    // Order counts: in the last case row 4 repeats same.jpg and is dropped while the rows are
    // gathered, whereas row 1 is found missing after the scan is matched, which gives {4, 1} and
    // not id order.
    EXPECT_EQ(idsOf(plan.toRemove), c.removed) << c.name;
    EXPECT_EQ(plan.toExtract, c.extracted) << c.name;
    // The key matters as much as the id: it must equal the path in toExtract for the old row to be
    // found again.
    EXPECT_EQ(idsOf(plan.replaced), c.replaced) << c.name;
    EXPECT_EQ(plan.unchanged, c.unchanged) << c.name;
    EXPECT_EQ(plan.unchecked, c.unchecked) << c.name;
  }
}

// A changed file is extracted under the spelling its row keeps, so that its
// row and facts stay under one path.
TEST(UpdatePlan, ChangedFileKeepsItsStoredSpelling) {
  indexing::UpdateInputs inputs;
  // Row and file share the normal path "/g/a.jpg" but are spelled "./g/a.jpg" and "g//a.jpg", and
  // their facts differ, so the plan takes the changed branch, where a choice between the two
  // spellings is made.
  inputs.stored.push_back({store::StoredFile{4, "./g/a.jpg", kOld}, "/g/a.jpg", false});
  inputs.scanned.push_back({"g//a.jpg", "/g/a.jpg", kNew});
  const indexing::UpdatePlan plan = indexing::planUpdate(inputs);
  EXPECT_EQ(plan.toExtract, std::vector<std::string>{"./g/a.jpg"});
  EXPECT_EQ(idsOf(plan.replaced), (std::map<std::string, long long>{{"./g/a.jpg", 4}}));
}

}  // namespace
