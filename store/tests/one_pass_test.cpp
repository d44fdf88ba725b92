// The rows read in one pass from vec0's own chunks are the rows vec0 gives
// one by one: across several chunks, with rows deleted (their slots left
// empty) and replaced (the row moved to a new slot), with paths short
// enough to sit in a slot and longer ones kept apart; and the same from a
// database another connection wrote.
#include <algorithm>
#include <map>

#include "store_test_support.h"

namespace {

std::map<long long, store::StoredRow> byId(
    const std::function<bool(const std::function<void(store::StoredRow&&)>&)>& read) {
  std::map<long long, store::StoredRow> rows;
  EXPECT_TRUE(read([&rows](store::StoredRow&& row) {
    EXPECT_EQ(rows.count(row.id), 0u) << "row " << row.id << " twice";
    rows[row.id] = std::move(row);
  }));
  return rows;
}

void expectSameRows(const std::map<long long, store::StoredRow>& read,
                    const std::map<long long, store::StoredRow>& expected) {
  ASSERT_EQ(read.size(), expected.size());
  for (const auto& [id, row] : expected) {
    const auto found = read.find(id);
    ASSERT_NE(found, read.end()) << "row " << id;
    EXPECT_EQ(found->second.imagePath, row.imagePath) << "row " << id;
    EXPECT_EQ(found->second.features, row.features) << "row " << id;
  }
}

TEST_F(StoreTest, OnePassReadGivesTheRowsVecGivesOneByOne) {
  auto store = openStore();
  captureConsole([&] { ASSERT_TRUE(store->createTable(3)); });
  ASSERT_TRUE(store->beginBatch());
  // 2,500 rows: three chunks of vec0's 1,024 slots. Paths of 1 to 40 bytes.
  for (int row = 0; row < 2500; ++row) {
    const std::string path = row % 3 == 0 ? std::to_string(row) : "gallery/" + std::string(row % 29, 'x') +
                                                                        std::to_string(row) + ".jpg";
    ASSERT_TRUE(store->insertFeature({static_cast<float>(row), 0.5f, -static_cast<float>(row % 7)}, path));
  }
  for (long long id : {1LL, 2LL, 500LL, 1024LL, 1025LL, 2500LL}) {
    ASSERT_TRUE(store->removeRow(id, ""));
  }
  for (long long id : {3LL, 700LL, 2000LL}) {
    ASSERT_TRUE(store->replaceFeature(id, {9.0f, 9.0f, static_cast<float>(id)}, "replaced/row-number-" + std::to_string(id) + ".png"));
  }
  ASSERT_TRUE(store->commitBatch());

  const auto oneByOne = byId([&](const auto& visit) { return store->forEachRow(visit); });
  EXPECT_EQ(oneByOne.size(), 2494u);
  EXPECT_EQ(oneByOne.at(700).imagePath, "replaced/row-number-700.png");
  expectSameRows(byId([&](const auto& visit) { return store->forEachRowInOnePass(visit); }), oneByOne);

  // A fresh connection reads the file as written, stepping through the
  // long paths' rows (and a few beside them, read in the same range) and a
  // row per chunk, not a lookup per row.
  store.reset();
  store = openStore();
  const std::uint64_t before = store->rowsRead();
  const auto onePass = byId([&](const auto& visit) { return store->forEachRowInOnePass(visit); });
  expectSameRows(onePass, oneByOne);
  const std::uint64_t longPaths = static_cast<std::uint64_t>(
      std::count_if(oneByOne.begin(), oneByOne.end(), [](const auto& row) { return row.second.imagePath.size() > 12; }));
  EXPECT_LE(store->rowsRead() - before, longPaths + 200);
}

TEST_F(StoreTest, OnePassReadOfAnEmptyOrMissingTable) {
  auto store = openStore();
  const auto none = byId([&](const auto& visit) { return store->forEachRowInOnePass(visit); });
  EXPECT_TRUE(none.empty());
  captureConsole([&] { ASSERT_TRUE(store->createTable(4)); });
  EXPECT_TRUE(byId([&](const auto& visit) { return store->forEachRowInOnePass(visit); }).empty());
}

TEST_F(StoreTest, PlainTableOnePassReadIsItsScan) {
  auto store = openPlainStore();
  ASSERT_TRUE(store->insertFeature({1, 2}, "a.jpg"));
  ASSERT_TRUE(store->insertFeature({3, 4}, "b/long/path/of/a/photo.jpg"));
  expectSameRows(byId([&](const auto& visit) { return store->forEachRowInOnePass(visit); }),
                 byId([&](const auto& visit) { return store->forEachRow(visit); }));
}

TEST_F(StoreTest, CountingReadsNoRowOfAVecTable) {
  auto store = openStore();
  captureConsole([&] { ASSERT_TRUE(store->createTable(2)); });
  ASSERT_TRUE(store->beginBatch());
  for (int row = 0; row < 3000; ++row) ASSERT_TRUE(store->insertFeature({1.0f, static_cast<float>(row)}, "p" + std::to_string(row)));
  ASSERT_TRUE(store->commitBatch());
  const std::uint64_t before = store->rowsRead();
  EXPECT_EQ(store->getCount(), 3000);
  const std::optional<store::RowSummary> summary = store->rowSummary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->count, 3000);
  EXPECT_EQ(summary->largestId, 3000);
  EXPECT_LE(store->rowsRead() - before, 10u);
}

}  // namespace
