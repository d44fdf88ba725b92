// The store's small SQLite helpers, shared by the files that implement
// VecManager: prepared statements that finalize themselves and the reads of
// one value. Internal to store/.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

namespace store {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Prepares `sql`; the result is null when the preparation failed.
inline Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return Statement(stmt);
}

// Runs a query whose first row's first column is an integer; `fallback` when
// the query fails or gives no row.
inline int queryInt(sqlite3* db, const char* sql, int fallback) {
  Statement stmt = prepare(db, sql);
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return fallback;
  return sqlite3_column_int(stmt.get(), 0);
}

// The text of `column` in the current row; "" for NULL.
inline std::string columnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

}  // namespace store
