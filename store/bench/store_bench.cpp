// Prints how insertion and k=5 search cost grow with the table: for each
// dimension and table size the table is first filled in bulk (one transaction,
// through the store's own insert path), then single insertions and searches
// are timed as the retrieval run makes them (one commit per insertion).
// Figures are averages over the timed operations at each size.
//
// Usage: store-bench [DIRECTORY]   (default: the system's temporary folder)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "store/vec_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

FeatureVector randomVector(std::mt19937& random, int dimension) {
  std::normal_distribution<float> normal;
  FeatureVector v(static_cast<std::size_t>(dimension));
  for (float& x : v) x = normal(random);
  return v;
}

double microsecondsSince(Clock::time_point start, int operations) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / operations;
}

// Fills the table up to `target` rows through a second connection in one
// transaction: the store commits every insertion on its own, which would make
// a 50k-row fill take minutes without telling anything new.
void fillTo(const std::string& dbPath, bool plainTable, int target, int dimension, std::mt19937& random,
            int& nextName) {
  sqlite3* db = nullptr;
  sqlite3_open(dbPath.c_str(), &db);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  sqlite3_load_extension(db, SQLITE_VEC_DEFAULT_PATH, "sqlite3_vec_init", nullptr);
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*), COALESCE(MAX(id), 0) FROM image_features;", -1, &count, nullptr);
  sqlite3_step(count);
  int rows = sqlite3_column_int(count, 0);
  int id = sqlite3_column_int(count, 1);
  sqlite3_finalize(count);

  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     plainTable ? "INSERT INTO image_features (id, image_path, feature_vector) VALUES (?, ?, ?);"
                                : "INSERT INTO image_features (id, image_path, feature_vector) VALUES (?, ?, vec_f32(?));",
                     -1, &insert, nullptr);
  for (; rows < target; ++rows) {
    std::string blob = VecManager::vectorToBlob(randomVector(random, dimension));
    std::string name = "img" + std::to_string(nextName++) + ".jpg";
    sqlite3_bind_int(insert, 1, ++id);
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void benchmarkMode(const std::filesystem::path& dir, int dimension, bool plainTable) {
  const std::string dbPath = (dir / ("bench-" + std::to_string(dimension) + ".db")).string();
  std::filesystem::remove(dbPath);
  std::streambuf* console = std::cout.rdbuf();
  std::ostringstream swallowed;
  std::cout.rdbuf(swallowed.rdbuf());  // the store's mode lines would drown the figures
  VecManager store(dbPath);
  store.createTable(plainTable ? VecManager::kMaxVecDimension + 1 : dimension);
  std::cout.rdbuf(console);

  std::mt19937 random(42);
  int nextName = 0;
  const int sizes[] = {1000, 10000, 50000};
  const int timedInsertions = 50;
  const int timedSearches = 20;
  for (int size : sizes) {
    fillTo(dbPath, plainTable, size, dimension, random, nextName);

    auto start = Clock::now();
    for (int i = 0; i < timedInsertions; ++i) {
      store.insertFeature(randomVector(random, dimension), "timed" + std::to_string(nextName++) + ".jpg");
    }
    double insertUs = microsecondsSince(start, timedInsertions);

    FeatureVector query = randomVector(random, dimension);
    std::cout.rdbuf(swallowed.rdbuf());
    start = Clock::now();
    for (int i = 0; i < timedSearches; ++i) store.searchSimilar(query, 5);
    double searchUs = microsecondsSince(start, timedSearches);
    std::cout.rdbuf(console);

    std::printf("%-10s dim %5d  rows %6d  insert %10.1f us/row  search(k=5) %10.1f us\n",
                plainTable ? "plain" : "vec0", dimension, size, insertUs, searchUs);
    std::fflush(stdout);
  }
  std::filesystem::remove(dbPath);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  for (int dimension : {45, 1024}) {
    benchmarkMode(dir, dimension, false);
    benchmarkMode(dir, dimension, true);
  }
  return 0;
}
