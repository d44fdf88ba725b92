// The damage check of a kept database (SQLite's PRAGMA quick_check: every
// page of every b-tree, the free list, no page lost or used twice) run on a
// connection and a thread of its own, so that it reads the file while the
// caller loads an index or a network, and is waited for before anything
// found in the database is shown. The check reads the whole file, so its
// time grows with the gallery; beside the start-up's other work it costs
// none as long as it is not the longest.
//
// IntegrityCheck owns its thread and its connection; not copyable,
// not movable. One thread uses it.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <thread>

namespace store {

// What a check found: both empty when the file is sound.
struct IntegrityFinding {
  std::string damage;    // what quick_check reports, its lines joined by "; "
  std::string readError; // SQLite's text when the check could not run
};

// Runs PRAGMA quick_check on `db`: what it reports, or SQLite's error.
IntegrityFinding quickCheck(sqlite3* db);

class IntegrityCheck {
 public:
  // Starts checking the database file at `path` on a thread of its own;
  // when that thread cannot be started, the check runs here before the
  // constructor returns. The check only reads, but a connection that may
  // write (not `readOnly`) first rolls back a journal a killed writer left,
  // as the store's own connection would.
  IntegrityCheck(const std::string& path, bool readOnly);
  // Stops a check still running (sqlite3_interrupt) and waits for its thread.
  ~IntegrityCheck();
  IntegrityCheck(const IntegrityCheck&) = delete;
  IntegrityCheck& operator=(const IntegrityCheck&) = delete;

  // Waits for the check to end and gives what it found.
  const IntegrityFinding& finding();

 private:
  void run();

  std::string path_;
  bool readOnly_;
  std::mutex connection_;  // guards db_ between the check and an interrupt
  sqlite3* db_ = nullptr;
  bool stopped_ = false;
  IntegrityFinding finding_;
  std::thread thread_;
};

}  // namespace store
