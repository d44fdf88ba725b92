// Fixtures shared by the store's tests: a database file in a fresh temporary
// directory, console capture, and a second, independent connection with the
// extension loaded for reading what the store wrote.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "store/vec_manager.h"
#include "testsupport/temp_dir.h"

struct Console {
  std::string out;
  std::string err;
};

// Runs `action` and returns what it wrote to standard output and error.
inline Console captureConsole(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  action();
  Console console;
  console.out = testing::internal::GetCapturedStdout();
  console.err = testing::internal::GetCapturedStderr();
  return console;
}

// A plain SQLite connection of its own, with sqlite-vec loaded.
class RawDatabase {
 public:
  explicit RawDatabase(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    char* error = nullptr;
    if (sqlite3_load_extension(db_, SQLITE_VEC_DEFAULT_PATH, "sqlite3_vec_init", &error) != SQLITE_OK) {
      std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("cannot load sqlite-vec: " + text);
    }
  }
  ~RawDatabase() { sqlite3_close(db_); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + text);
    }
  }

  // Every row of `sql`, each column as text (blobs as their raw bytes).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::vector<std::vector<std::string>> result;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const void* bytes = sqlite3_column_blob(stmt, c);
        row.emplace_back(static_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
      }
      result.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return result;
  }

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public testing::Test {
 protected:
  std::string dbPath() const { return dir.file("features.db"); }

  // A store on dbPath() with its console output swallowed.
  std::unique_ptr<VecManager> openStore() {
    std::unique_ptr<VecManager> store;
    captureConsole([&] { store = std::make_unique<VecManager>(dbPath()); });
    return store;
  }

  // A store in plain-table mode: the database holds an ordinary image_features table.
  std::unique_ptr<VecManager> openPlainStore() {
    auto store = openStore();
    captureConsole([&] { store->createTable(VecManager::kMaxVecDimension + 1); });
    return store;
  }

  testsupport::TempDir dir;
};
