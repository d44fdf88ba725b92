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
#include "testsupport/raw_database.h"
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

using testsupport::RawDatabase;

class StoreTest : public testing::Test {
 protected:
  std::string dbPath() const { return dir.file("features.db"); }

  // A store on dbPath() with its console output swallowed.
  std::unique_ptr<store::VecManager> openStore() {
    std::unique_ptr<store::VecManager> store;
    captureConsole([&] { store = std::make_unique<store::VecManager>(dbPath()); });
    return store;
  }

  // A store in plain-table mode: the database holds an ordinary image_features table.
  std::unique_ptr<store::VecManager> openPlainStore() {
    auto store = openStore();
    captureConsole([&] { store->createTable(store::VecManager::kMaxVecDimension + 1); });
    return store;
  }

  testsupport::TempDir dir;
};
