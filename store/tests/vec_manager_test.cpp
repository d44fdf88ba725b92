// Opening, table creation, insertion, ids and counts, on real database files
// with the real sqlite-vec extension.
#include <cstdlib>
#include <filesystem>

#include "store_test_support.h"

namespace {

// A createTable call prints one of these two lines, after the notice of a fallback if there is
// one, so the output alone shows which form of table the store settled on.
const std::string kVecModeLine = "使用sqlite-vec扩展进行向量存储和搜索\n";
const std::string kPlainModeLine = "使用传统表结构扩展进行向量存储和搜索\n";

// Built from iterators, not from a C string, so that zero bytes stay part of the result: {0x00,
// 0x00, 0x80, 0x3F} gives four bytes, not none.
std::string bytes(std::initializer_list<unsigned char> values) {
  return std::string(values.begin(), values.end());
}

TEST_F(StoreTest, OpeningCreatesTheFileAndReportsTheExtension) {
  std::unique_ptr<store::VecManager> store;
  Console console = captureConsole([&] { store = std::make_unique<store::VecManager>(dbPath()); });
  EXPECT_EQ(console.out, "sqlite-vec 扩展初始化成功!\n");
  EXPECT_EQ(console.err, "");
  EXPECT_TRUE(std::filesystem::exists(dbPath()));
  EXPECT_TRUE(store->vectorExtensionMode());
  EXPECT_FALSE(store->tableExists());
  EXPECT_EQ(store->getCount(), 0);
  EXPECT_TRUE(store->isEmpty());
  // With no image_features table writeRow cannot prepare its INSERT. asChange then undoes the
  // savepoint, including the token table it has just created, and the call returns false without
  // throwing.
  EXPECT_FALSE(store->insertFeature({1, 2, 3}, "a.jpg"));
}

// SQLite creates a missing file but not a missing directory. The constructor throws before it
// comes to the extension, so neither stream gets a line.
TEST_F(StoreTest, OpeningInAMissingDirectoryThrows) {
  Console console = captureConsole([&] {
    // Caught inside the captured action: an exception leaving it would skip the calls that end the
    // capture.
    try {
      store::VecManager store(dir.file("missing/features.db"));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Can't open database: unable to open database file");
    }
  });
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(console.err, "");
}

TEST_F(StoreTest, AnExtensionFileThatIsNotThereIsReportedUnderItsOwnName) {
  const std::string missing = dir.file("no-such-vec0.so");
  std::filesystem::create_directory(dir.file("a-folder"));
  struct Case {
    std::string given;
    std::string problem;  // the loader would have named given + ".so"
  } cases[] = {
      {missing, "no such file: " + missing},
      {dir.file("a-folder"), "not a regular file: " + dir.file("a-folder")},
  };
  for (const Case& c : cases) {
    // The variable is read again at each load, so it is set for this one constructor and unset
    // right after; left in place it would steer the loads of later tests in the same process.
    setenv("SQLITE_VEC_PATH", c.given.c_str(), 1);
    std::string what;
    Console console = captureConsole([&] {
      try {
        store::VecManager store(dbPath());
      } catch (const std::runtime_error& e) {
        what = e.what();
      }
    });
    unsetenv("SQLITE_VEC_PATH");
    const std::string text = c.problem + " (named by SQLITE_VEC_PATH)";
    // The same text comes out twice, on standard error and in the exception. The file check fails
    // before SQLite is asked to load anything, so the connection records no error and the
    // constructor takes the loader's message.
    EXPECT_EQ(console.err, "初始化 sqlite-vec 扩展失败: " + text + "\n") << c.given;
    EXPECT_EQ(console.out, "") << c.given;
    EXPECT_EQ(what, "Can't 初始化 sqlite-vec: " + text) << c.given;
  }
}

TEST_F(StoreTest, AnExtensionNamedWithoutASlashIsTakenFromTheWorkingDirectory) {
  // The library is copied next to the database, and that directory then becomes the working
  // directory, so the bare name has to resolve to ./vec0.so.
  std::filesystem::copy_file(SQLITE_VEC_DEFAULT_PATH, dir.file("vec0.so"));
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  setenv("SQLITE_VEC_PATH", "vec0.so", 1);
  std::unique_ptr<store::VecManager> store;
  Console console = captureConsole([&] { store = std::make_unique<store::VecManager>(dbPath()); });
  unsetenv("SQLITE_VEC_PATH");
  // The working directory and the variable belong to the whole process; both are put back before
  // the checks, so that later tests start from the old state.
  std::filesystem::current_path(before);
  EXPECT_EQ(console.out, "sqlite-vec 扩展初始化成功!\n");
  EXPECT_EQ(console.err, "");
  EXPECT_TRUE(store->vectorExtensionMode());
}

TEST(VecManagerBlob, ByteFormIsLittleEndianFloatsWithoutHeader) {
  // 1.0f is 0x3F800000 and -2.0f is 0xC0000000; with the lowest byte first they read 00 00 80 3F
  // and 00 00 00 C0.
  EXPECT_EQ(store::VecManager::vectorToBlob({1.0f}), bytes({0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(store::VecManager::vectorToBlob({1.0f, -2.0f}), bytes({0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
  EXPECT_EQ(store::VecManager::vectorToBlob({}), "");

  // Lengths 0 to 3 hold no whole float: length / 4 is 0, so the vector is empty.
  for (std::size_t length = 0; length < 4; ++length) {
    EXPECT_TRUE(store::VecManager::blobToVector(std::string(length, '\x01')).empty()) << length << " bytes";
  }
  // Two floats and one stray byte: 9 / 4 gives 2 floats and the ninth byte is dropped.
  std::string nine = store::VecManager::vectorToBlob({1.0f, 0.5f}) + "\x7F";
  EXPECT_EQ(store::VecManager::blobToVector(nine), (FeatureVector{1.0f, 0.5f}));
}

TEST_F(StoreTest, VecTableKeepsItsFirstDimension) {
  auto store = openStore();
  bool created = false;
  Console first = captureConsole([&] { created = store->createTable(3); });
  EXPECT_TRUE(created);
  EXPECT_EQ(first.out, kVecModeLine);
  EXPECT_TRUE(store->tableExists());

  // CREATE ... IF NOT EXISTS succeeds without touching the table that is there, so this returns
  // true although the column stays FLOAT[3]. The two inserts below show which length counts.
  Console second = captureConsole([&] { created = store->createTable(4); });
  EXPECT_TRUE(created);
  EXPECT_EQ(second.out, kVecModeLine);
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(store->insertFeature({1, 2, 3}, "three.jpg"));
  EXPECT_FALSE(store->insertFeature({1, 2, 3, 4}, "four.jpg"));
  EXPECT_EQ(store->getCount(), 1);
}

// createTable hands the dimension to the SQL text unchecked; the refusal comes from the
// extension's constructor, whose own words follow the store's prefix.
TEST_F(StoreTest, VecTableRefusesDimensionsBelowOne) {
  struct Case {
    int dimension;
  } cases[] = {{0}, {-3}};
  for (const Case& c : cases) {
    auto store = openStore();
    // Starts as true, so that the false checked below can only come from the call.
    bool created = true;
    Console console = captureConsole([&] { created = store->createTable(c.dimension); });
    EXPECT_FALSE(created) << c.dimension;
    EXPECT_EQ(console.out, kVecModeLine) << c.dimension;
    EXPECT_EQ(console.err, "Failed to create vec0 table: vec0 constructor error: could not parse vector column "
                           "'feature_vector FLOAT[" + std::to_string(c.dimension) + "]'\n")
        << c.dimension;
    EXPECT_FALSE(store->tableExists());
  }
}

TEST_F(StoreTest, VecModeIdsFollowTheLargestStoredId) {
  auto store = openStore();
  captureConsole([&] { store->createTable(2); });
  EXPECT_TRUE(store->insertFeature({1, 0}, "a.jpg"));
  // A refused row uses up no id: its transaction is undone and the next id is again the largest
  // stored one plus 1, so b.jpg gets 2.
  EXPECT_FALSE(store->insertFeature({1, 0, 0}, "wrong-length.jpg"));
  EXPECT_TRUE(store->insertFeature({0, 1}, "b.jpg"));
  // The extension does not enforce UNIQUE: the same path gets a second row.
  EXPECT_TRUE(store->insertFeature({1, 1}, "a.jpg"));
  EXPECT_EQ(store->getCount(), 3);

  RawDatabase raw(dbPath());
  auto rows = raw.rows("SELECT id, image_path, vec_to_json(feature_vector) FROM image_features ORDER BY id;");
  std::vector<std::vector<std::string>> expected = {
      {"1", "a.jpg", "[1.000000,0.000000]"},
      {"2", "b.jpg", "[0.000000,1.000000]"},
      {"3", "a.jpg", "[1.000000,1.000000]"},
  };
  EXPECT_EQ(rows, expected);
}

TEST_F(StoreTest, PlainModeReplacingAPathNeverReplacesAnotherPath) {
  auto store = openPlainStore();
  ASSERT_FALSE(store->vectorExtensionMode());
  // The first "a" gets id 1 and "b" gets 2. The second "a" gets 2 + 1 = 3, and the UNIQUE path
  // makes OR REPLACE drop row 1. "c" then gets 3 + 1 = 4. Counting rows instead would give "c" the
  // id 2 + 1 = 3 and overwrite the new "a".
  for (const char* path : {"a", "b", "a", "c"}) {
    EXPECT_TRUE(store->insertFeature({1, 2}, path)) << path;
  }
  EXPECT_EQ(store->getCount(), 3);

  RawDatabase raw(dbPath());
  auto rows = raw.rows("SELECT id, image_path FROM image_features ORDER BY id;");
  std::vector<std::vector<std::string>> expected = {{"2", "b"}, {"3", "a"}, {"4", "c"}};
  EXPECT_EQ(rows, expected);
}

TEST_F(StoreTest, TooLongVectorsSwitchToThePlainTable) {
  auto store = openStore();
  bool created = false;
  Console console = captureConsole([&] { created = store->createTable(2142000); });
  EXPECT_TRUE(created);
  // The notice comes first and the mode line after it, since createTable changes the mode before
  // it reports which form it creates.
  EXPECT_EQ(console.out, "特征维度 2142000 超出 sqlite-vec 上限 8192，改用传统表结构\n" + kPlainModeLine);
  EXPECT_FALSE(store->vectorExtensionMode());

  // 2142000 floats make a single BLOB of 8,568,000 bytes, which an ordinary SQLite column takes
  // under the default size limit.
  FeatureVector longVector(2142000, 0.25f);
  EXPECT_TRUE(store->insertFeature(longVector, "detector.jpg"));
  EXPECT_EQ(store->getCount(), 1);
  std::vector<SearchResult> hits;
  // The mode set by createTable holds for later calls too: the search announces the traditional
  // method without being told about the table.
  Console search = captureConsole([&] { hits = store->searchSimilar(longVector, 5); });
  EXPECT_EQ(search.out, "使用传统方法进行向量搜索\n");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].imagePath, "detector.jpg");
  // The vector is compared with itself, so the similarity is 1 apart from the rounding of a sum
  // over two million terms.
  EXPECT_NEAR(hits[0].similarity, 1.0f, 1e-5);

  RawDatabase raw(dbPath());
  auto rows = raw.rows("SELECT sql FROM sqlite_master WHERE name='image_features';");
  ASSERT_EQ(rows.size(), 1u);
  // rfind with position 0 matches at the start only, which tells this table from one made with
  // CREATE VIRTUAL TABLE. SQLite leaves IF NOT EXISTS out of the text it stores.
  EXPECT_EQ(rows[0][0].rfind("CREATE TABLE image_features", 0), 0u) << rows[0][0];
}

// The limit itself is allowed: createTable falls back for a dimension greater than
// kMaxVecDimension, so 8192 stays and 8193 does not. The insert shows that the extension takes a
// vector of that length.
TEST_F(StoreTest, TheLargestVecDimensionStaysInTheExtension) {
  auto store = openStore();
  Console console = captureConsole([&] { store->createTable(store::VecManager::kMaxVecDimension); });
  EXPECT_EQ(console.out, kVecModeLine);
  EXPECT_TRUE(store->vectorExtensionMode());
  EXPECT_TRUE(store->insertFeature(FeatureVector(store::VecManager::kMaxVecDimension, 1.0f), "big.jpg"));
}

TEST_F(StoreTest, ALongDimensionDoesNotAbandonAnExistingVecTable) {
  auto store = openStore();
  captureConsole([&] { store->createTable(2); });
  // 9000 is above the limit, but holdsVecTable() keeps the mode as it is and no notice is printed.
  // Without that check the store would send plain-table statements to a vec0 table.
  Console console = captureConsole([&] { store->createTable(9000); });
  EXPECT_EQ(console.out, kVecModeLine);
  EXPECT_TRUE(store->vectorExtensionMode());
  EXPECT_TRUE(store->insertFeature({1, 2}, "a.jpg"));
}

TEST_F(StoreTest, ADatabaseWithAPlainTableIsWorkedInPlainMode) {
  {
    // This connection has a scope of its own and is gone before the store opens the file.
    RawDatabase raw(dbPath());
    raw.exec("CREATE TABLE image_features (id INTEGER PRIMARY KEY AUTOINCREMENT, "
             "image_path TEXT UNIQUE NOT NULL, feature_vector BLOB NOT NULL);");
    // The BLOB is {1.0, 0.0} in the stored byte form. Id 7 leaves a gap on purpose: the next id
    // has to be 7 + 1 = 8, where the row count plus 1 would give 2.
    raw.exec("INSERT INTO image_features VALUES (7, 'old.jpg', X'0000803F00000000');");
  }
  auto store = openStore();
  EXPECT_FALSE(store->vectorExtensionMode());
  EXPECT_TRUE(store->tableExists());
  EXPECT_EQ(store->getCount(), 1);

  Console console = captureConsole([&] { EXPECT_TRUE(store->createTable(2)); });
  // The constructor has already found the plain table, so there is no fallback to announce, and IF
  // NOT EXISTS leaves the old row in place.
  EXPECT_EQ(console.out, kPlainModeLine);
  EXPECT_TRUE(store->insertFeature({0, 1}, "new.jpg"));
  EXPECT_EQ(store->getCount(), 2);

  std::vector<SearchResult> hits;
  captureConsole([&] { hits = store->searchSimilar({1, 0}, 5); });
  ASSERT_EQ(hits.size(), 2u);
  // Best match first: the query equals old.jpg's {1, 0} and is orthogonal to new.jpg's {0, 1}.
  EXPECT_EQ(hits[0].imagePath, "old.jpg");
  EXPECT_FLOAT_EQ(hits[0].similarity, 1.0f);
  EXPECT_EQ(hits[1].imagePath, "new.jpg");
  EXPECT_FLOAT_EQ(hits[1].similarity, 0.0f);

  RawDatabase raw(dbPath());
  EXPECT_EQ(raw.rows("SELECT id FROM image_features WHERE image_path='new.jpg';")[0][0], "8");
}

TEST_F(StoreTest, ASecondConnectionReadsWhatTheStoreWrote) {
  {
    auto store = openStore();
    captureConsole([&] { store->createTable(3); });
    ASSERT_TRUE(store->insertFeature({1.0f, -0.5f, 2.0f}, "gallery/x.jpg"));
    ASSERT_TRUE(store->insertFeature({0.0f, 0.25f, 0.0f}, "gallery/y.png"));
    store->optimize();
  }
  RawDatabase raw(dbPath());
  auto rows = raw.rows("SELECT id, image_path, feature_vector FROM image_features ORDER BY id;");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(rows[0][1], "gallery/x.jpg");
  // The extension returns the vector column as the same bare floats that vectorToBlob writes, so
  // blobToVector decodes it without a conversion in SQL.
  EXPECT_EQ(store::VecManager::blobToVector(rows[0][2]), (FeatureVector{1.0f, -0.5f, 2.0f}));
  EXPECT_EQ(rows[1][1], "gallery/y.png");
  EXPECT_EQ(store::VecManager::blobToVector(rows[1][2]), (FeatureVector{0.0f, 0.25f, 0.0f}));

  // A reopened store finds the table, in the extension's form, with its rows.
  auto reopened = openStore();
  EXPECT_TRUE(reopened->vectorExtensionMode());
  EXPECT_TRUE(reopened->tableExists());
  EXPECT_EQ(reopened->getCount(), 2);
}

// Every change renews the state token in its own transaction (once per
// batch), and a change that fails leaves the token as it was: two copies of
// one database, each changed once in the same way, hold different tokens
// though their rows and change counters agree.
TEST_F(StoreTest, EveryChangeRenewsTheStateTokenInItsOwnTransaction) {
  auto store = openStore();
  captureConsole([&] { store->createTable(3); });
  // createTable does not go through asChange, so no token exists before the first row is written.
  EXPECT_EQ(store->stateToken(), "");
  std::vector<std::string> seen;
  // A token is 16 random bytes in hex, hence 32 characters. It is compared with all earlier ones,
  // not just the last, so a return to an old value would show.
  const auto renewed = [&](const char* what) {
    const std::string token = store->stateToken();
    EXPECT_EQ(token.size(), 32u) << what;
    for (const std::string& earlier : seen) EXPECT_NE(token, earlier) << what;
    seen.push_back(token);
  };
  ASSERT_TRUE(store->insertFeature({1, 0, 0}, "a.jpg"));
  renewed("a row inserted");
  ASSERT_TRUE(store->replaceFeature(1, {0, 1, 0}, "a.jpg"));
  renewed("a row replaced");
  ASSERT_TRUE(store->recordFile("a.jpg", 1, {10, 20}));
  renewed("file facts");
  store::StoreMetadata record;
  record.modelSha256 = std::string(64, 'c');
  record.vectorLength = 3;
  record.tableForm = "vec0";
  ASSERT_TRUE(store->writeMetadata(record));
  renewed("the model record");

  ASSERT_TRUE(store->beginBatch());
  ASSERT_TRUE(store->insertFeature({0, 0, 1}, "b.jpg"));
  // The first change of a batch renews the token and sets stateTokenRenewed, which spares the
  // later ones. The token is not added to `seen` here, because it has to pass as new once the
  // batch is committed.
  const std::string inBatch = store->stateToken();
  ASSERT_TRUE(store->insertFeature({1, 1, 0}, "c.jpg"));
  EXPECT_EQ(store->stateToken(), inBatch) << "renewed once per batch";
  ASSERT_TRUE(store->commitBatch());
  renewed("a batch");
  // a.jpg holds id 1, and b.jpg and c.jpg took 2 and 3 in the batch. Removing row 3 leaves the two
  // rows counted further down.
  ASSERT_TRUE(store->removeRow(3, "c.jpg"));
  renewed("a row removed");

  // A vector of another length: the row is refused by the table, its
  // transaction undone, the token kept.
  const std::string before = store->stateToken();
  EXPECT_FALSE(store->insertFeature({1, 1}, "d.jpg"));
  EXPECT_EQ(store->stateToken(), before);
  EXPECT_EQ(store->getCount(), 2);

  // The store is closed first, so that it does not have the file open while it is copied byte for
  // byte.
  store.reset();
  const std::string copy = dir.file("copy.db");
  std::filesystem::copy_file(dbPath(), copy);
  std::string tokens[2];
  std::uint32_t counters[2] = {};
  int n = 0;
  for (const std::string& file : {dbPath(), copy}) {
    std::unique_ptr<store::VecManager> one;
    captureConsole([&] { one = std::make_unique<store::VecManager>(file); });
    ASSERT_TRUE(one->replaceFeature(1, {0.5f, 0.5f, 0}, "a.jpg"));
    tokens[n] = one->stateToken();
    counters[n++] = one->fileChangeCounter().value_or(0);
  }
  // The counter in the file header goes up with each write transaction, whatever was written. Both
  // files start from the same value and get one change, so it cannot tell them apart; the random
  // token can.
  EXPECT_EQ(counters[0], counters[1]);
  EXPECT_NE(tokens[0], tokens[1]);
}

}  // namespace

// SQLite reads a file: URI as a file name only when URIs are switched on,
// which must happen while the library is shut down; the store then opens
// the database read-only ("?mode=ro"), as a file root could still write.
class ReadOnlyStoreTest : public StoreTest {
 protected:
  ReadOnlyStoreTest() { configureUris(1); }
  // The stores local to a test body are gone by now, as they must be: sqlite3_shutdown needs every
  // connection closed. Switching URIs off again makes "file:" names plain file names for later
  // tests.
  ~ReadOnlyStoreTest() override { configureUris(0); }

  static void configureUris(int on) {
    // sqlite3_config is refused while the library is initialized, so the setting has to go between
    // these two calls.
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_URI, on);
    sqlite3_initialize();
  }
};

TEST_F(ReadOnlyStoreTest, APlainTableThatCannotBeCreatedGivesFalseAndTheSqlErrorLine) {
  openStore();  // creates the (empty) database file
  std::unique_ptr<store::VecManager> store;
  // The constructor asks for read and write access, but mode=ro in the URI is the stricter of the
  // two and wins, so opening succeeds and the first write fails.
  captureConsole([&] { store = std::make_unique<store::VecManager>("file:" + dbPath() + "?mode=ro"); });
  ASSERT_TRUE(store);

  bool created = true;
  // 8193 leads to the plain form. The notice and the mode line go out before the CREATE runs, so
  // they appear even though it then fails on the other stream.
  Console console = captureConsole([&] { created = store->createTable(store::VecManager::kMaxVecDimension + 1); });
  EXPECT_FALSE(created);
  EXPECT_EQ(console.out, "特征维度 8193 超出 sqlite-vec 上限 8192，改用传统表结构\n" + kPlainModeLine);
  EXPECT_EQ(console.err, "SQL error: attempt to write a readonly database\n");
  EXPECT_FALSE(store->tableExists());
}
