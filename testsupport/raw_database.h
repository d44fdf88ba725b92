// A plain SQLite connection of its own with sqlite-vec loaded, apart from the
// store: for tests that read or shape what the store wrote, and for benches
// that fill a table faster than the store's one commit per row. The
// extension is the one at SQLITE_VEC_DEFAULT_PATH, which the user of this
// header defines. Owns its connection; not copyable; one thread.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class RawDatabase {
 public:
  // Opens (or makes) the database at `path`. Throws std::runtime_error with
  // SQLite's text when it cannot be opened or the extension not loaded.
  explicit RawDatabase(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
      const std::string text = sqlite3_errmsg(db_);
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + path + ": " + text);
    }
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    char* error = nullptr;
    if (sqlite3_load_extension(db_, SQLITE_VEC_DEFAULT_PATH, "sqlite3_vec_init", &error) != SQLITE_OK) {
      const std::string text = error != nullptr ? error : "?";
      sqlite3_free(error);
      sqlite3_close(db_);
      throw std::runtime_error("cannot load sqlite-vec: " + text);
    }
  }
  ~RawDatabase() { sqlite3_close(db_); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  // Runs `sql` (one or more statements). Throws std::runtime_error naming
  // the statement, with SQLite's text.
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + text);
    }
  }

  // Every row of `sql`, each column as text (numbers as SQLite prints them,
  // blobs as their raw bytes, NULL as an empty string).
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

  // The first column of the first row of `sql`; throws std::out_of_range
  // when it gives no row.
  std::string value(const std::string& sql) { return rows(sql).at(0).at(0); }

  // The connection, for statements of the caller's own; still owned here.
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace testsupport
