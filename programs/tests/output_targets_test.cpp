// Where the programs' documents may go: each program that writes one is run
// for real on a small real gallery with its output aimed at a table of
// targets (a gallery image, a link, the index beside the database, the
// database or a query by another spelling, device nodes, a FIFO, a full
// device, a folder that cannot take a file). Each case checks the exit
// code, the line naming the file, and that the user's files are byte for
// byte what they were. Beside it: standard output as "-" and as a full
// device, for every program that writes a document there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/json_reader.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using Args = std::vector<std::string>;

namespace {

const std::string kClassifier = std::string(MODELS_DIR) + "/classifier45.onnx";
const std::string kPhotos = OPENCV_SAMPLE_DATA_DIR;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A small real gallery with two labels, a model, class names, a query
// outside the gallery, a user's file and a folder for the databases.
struct Fixture {
  testsupport::TempDir dir;
  std::string root = fs::canonical(dir.path()).string();
  std::string tag;  // in the names of the gallery folder and the query
  std::string gallery = root + "/gallery" + tag;
  std::string model = root + "/model.onnx";
  std::string classes = root + "/cls.names";
  std::string query = root + "/query" + tag + ".jpg";
  std::string userFile = root + "/user.txt";
  std::string database = root + "/db/shop.db";
  std::string frames = root + "/frames";

  explicit Fixture(std::string nameTag = "") : tag(std::move(nameTag)) {
    const char* photos[][2] = {{"l0/a.jpg", "apple.jpg"}, {"l0/b.jpg", "orange.jpg"},
                               {"l1/c.jpg", "baboon.jpg"}, {"l1/d.jpg", "fruits.jpg"}};
    for (const auto& photo : photos) {
      fs::create_directories(fs::path(gallery + "/" + photo[0]).parent_path());
      fs::copy_file(kPhotos + "/" + photo[1], gallery + "/" + photo[0]);
    }
    fs::copy_file(kClassifier, model);
    std::ofstream(classes) << "box\nfruit\n";
    fs::copy_file(kPhotos + "/apple.jpg", query);
    std::ofstream(userFile) << "the user's own notes\n";
    fs::create_directories(root + "/db");
    fs::create_directories(frames);
    fs::copy_file(kPhotos + "/apple.jpg", frames + "/0001.jpg");
    fs::copy_file(kPhotos + "/baboon.jpg", frames + "/0002.jpg");
  }

  // Every regular file below the root and its bytes; the database folder
  // left out when `withDatabase` is false.
  std::map<std::string, std::string> files(bool withDatabase) const {
    std::map<std::string, std::string> all;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (fs::is_symlink(entry.symlink_status()) || !entry.is_regular_file()) continue;
      const std::string path = entry.path().string();
      if (!withDatabase && path.rfind(root + "/db/", 0) == 0) continue;
      all[path] = testsupport::readWholeFile(path);
    }
    return all;
  }
};

struct Program {
  const char* name;
  // The command line writing its document to `output`.
  std::function<Args(const Fixture&, const std::string& output)> command;
  // Makes what the command needs beyond the fixture (a database).
  std::function<void(const Fixture&)> prepare;
  bool readsDatabase;
  bool readsQuery;
};

Args imageRetrieval(const Fixture& f, const std::string& output) {
  return {IMAGE_RETRIEVAL_PROGRAM, "--model", f.model, "--classes", f.classes, "--gallery", f.gallery, "--query",
          f.query, "--db", f.database, "--no-pause", "--top-k", "2", "--quiet", "--json", output};
}

void makeDatabase(const Fixture& f) {
  const ProcessResult made = testsupport::runProcess(imageRetrieval(f, f.root + "/db/first.json"));
  ASSERT_EQ(made.exitCode, 0) << made.err;
}

const Program kPrograms[] = {
    {"image-retrieval", imageRetrieval, makeDatabase, true, true},
    {"retrieval-eval",
     [](const Fixture& f, const std::string& output) {
       return Args{RETRIEVAL_EVAL_PROGRAM, "--model", f.model, "--gallery", f.gallery, "--db", f.database,
                   "--baselines", "none", "--quiet", "--json", output};
     },
     makeDatabase, true, false},
    {"camera-search",
     [](const Fixture& f, const std::string& output) {
       return Args{CAMERA_SEARCH_PROGRAM, "--model", f.model, "--db", f.database, "--source", f.frames + "/%04d.jpg",
                   "--no-window", "--top-k", "2", "--json", output};
     },
     makeDatabase, true, false},
    {"model-bench",
     [](const Fixture& f, const std::string& output) {
       return Args{MODEL_BENCH_PROGRAM, "--model", f.model, "--image", f.query, "--engines", "opencv",
                   "--backends", "cpu", "--threads", "1", "--warmup", "0", "--runs", "1", "--quiet", "--json", output};
     },
     [](const Fixture&) {}, false, true},
};

const Program& program(const std::string& name) {
  for (const Program& p : kPrograms) {
    if (name == p.name) return p;
  }
  throw std::runtime_error("no program " + name);
}

// A block device of this machine, if it has one: never an output.
std::optional<std::string> someBlockDevice() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/dev", error)) {
    if (fs::is_block_file(entry.symlink_status())) return entry.path().string();
  }
  return std::nullopt;
}

// Reads a FIFO to its end on a thread of its own while a program writes it.
class FifoReader {
 public:
  explicit FifoReader(std::string fifoPath) : path(std::move(fifoPath)) {
    thread = std::thread([this] { bytes = testsupport::readWholeFile(path); });
  }
  // The bytes read; a program that never opened the FIFO is stood in for,
  // so that the reader sees its end.
  std::string finish() {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    thread.join();
    return bytes;
  }
  ~FifoReader() {
    if (thread.joinable()) finish();
  }

 private:
  std::string path;
  std::string bytes;
  std::thread thread;
};

struct Target {
  const char* name;
  // The output path, made ready in the fixture; nothing when the case does
  // not apply to the program (its reason in `skip`).
  std::function<std::optional<std::string>(const Fixture&, const Program&, std::string& skip)> make;
  // 0: the document was written; else refused or failed with -1 and a line
  // holding `line(path)`.
  bool written;
  std::function<std::string(const std::string& path)> line;
};

const Target kTargets[] = {
    {"a gallery image",
     [](const Fixture& f, const Program& p, std::string&) -> std::optional<std::string> {
       // model-bench reads no gallery: its image stands for one.
       return std::string(p.readsDatabase ? f.gallery + "/l0/a.jpg" : f.query);
     },
     false, [](const std::string& path) { return path; }},
    {"a symbolic link to the user's file",
     [](const Fixture& f, const Program&, std::string&) -> std::optional<std::string> {
       const std::string link = f.root + "/results.json";
       fs::create_symlink(f.userFile, link);
       return link;
     },
     false, [](const std::string& path) { return "an output at a symbolic link is not written through: " + path; }},
    {"the index beside the database",
     [](const Fixture& f, const Program& p, std::string& skip) -> std::optional<std::string> {
       if (!p.readsDatabase) {
         skip = "reads no database";
         return std::nullopt;
       }
       std::ofstream(f.database + ".hnsw") << "an index";
       return f.database + ".hnsw";
     },
     false, [](const std::string& path) { return "an output may not be one of the inputs: " + path; }},
    {"the graph index's file being saved",
     [](const Fixture& f, const Program& p, std::string& skip) -> std::optional<std::string> {
       if (!p.readsDatabase) {
         skip = "reads no database";
         return std::nullopt;
       }
       return f.database + ".hnsw.saving-4242";
     },
     false, [](const std::string& path) { return "an output may not be one of the inputs: " + path; }},
    {"the compressed index's file being saved",
     [](const Fixture& f, const Program& p, std::string& skip) -> std::optional<std::string> {
       if (!p.readsDatabase) {
         skip = "reads no database";
         return std::nullopt;
       }
       return f.database + ".ivfpq.saving-4242";
     },
     false, [](const std::string& path) { return "an output may not be one of the inputs: " + path; }},
    {"the database by another spelling",
     [](const Fixture& f, const Program& p, std::string& skip) -> std::optional<std::string> {
       if (!p.readsDatabase) {
         skip = "reads no database";
         return std::nullopt;
       }
       return f.root + "/db/./shop.db";
     },
     false, [](const std::string& path) { return "an output may not be one of the inputs: " + path; }},
    {"the database's journal by another spelling",
     [](const Fixture& f, const Program& p, std::string& skip) -> std::optional<std::string> {
       if (!p.readsDatabase) {
         skip = "reads no database";
         return std::nullopt;
       }
       return f.root + "//db/shop.db-journal";
     },
     false, [](const std::string& path) { return "an output may not be one of the inputs: " + path; }},
    {"the query by another spelling",
     [](const Fixture& f, const Program& p, std::string& skip) -> std::optional<std::string> {
       if (!p.readsQuery) {
         skip = "reads no single query";
         return std::nullopt;
       }
       return f.root + "/./db/../query.jpg";
     },
     false, [](const std::string& path) { return "an output may not be one of the inputs: " + path; }},
    {"a block device",
     [](const Fixture&, const Program&, std::string& skip) -> std::optional<std::string> {
       const std::optional<std::string> device = someBlockDevice();
       if (!device) skip = "this machine shows no block device in /dev";
       return device;
     },
     false, [](const std::string& path) { return "an output may not be a block device or a socket: " + path; }},
    {"the device node /dev/null", [](const Fixture&, const Program&, std::string&) -> std::optional<std::string> {
       return std::string("/dev/null");
     },
     true, nullptr},
    {"a FIFO",
     [](const Fixture& f, const Program&, std::string&) -> std::optional<std::string> {
       const std::string fifo = f.root + "/results.fifo";
       if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + fifo);
       return fifo;
     },
     true, nullptr},
    {"a full device, /dev/full",
     [](const Fixture&, const Program&, std::string&) -> std::optional<std::string> { return std::string("/dev/full"); },
     false, [](const std::string& path) { return "cannot write " + path + ": No space left on device"; }},
    {"a folder that cannot take a file (a path under a regular file)",
     [](const Fixture& f, const Program&, std::string&) -> std::optional<std::string> {
       return f.userFile + "/results.json";
     },
     false, [](const std::string& path) { return "cannot write " + path + ": Not a directory"; }},
};

// The paths whose bytes differ between two snapshots (or are in one only).
std::vector<std::string> changedFiles(const std::map<std::string, std::string>& before,
                                      const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [path, bytes] : before) {
    const auto found = after.find(path);
    if (found == after.end() || found->second != bytes) changed.push_back(path);
  }
  for (const auto& [path, bytes] : after) {
    if (before.count(path) == 0) changed.push_back(path);
  }
  return changed;
}

// The first bytes a program's JSON document starts with.
void expectDocument(const std::string& bytes, const std::string& what) {
  ASSERT_FALSE(bytes.empty()) << what << ": the FIFO's reader got nothing";
  EXPECT_EQ(bytes[0], '{') << what << ": " << bytes.substr(0, 200);
}

void runTargets(const Program& p) {
  for (const Target& target : kTargets) {
    SCOPED_TRACE(std::string(p.name) + ", " + target.name);
    Fixture f;
    p.prepare(f);
    std::string skip;
    const std::optional<std::string> output = target.make(f, p, skip);
    if (!output) {
      std::cout << "[ SKIPPED  ] " << p.name << ", " << target.name << ": " << skip << std::endl;
      continue;
    }
    const bool deviceBefore = fs::is_character_file(*output) || fs::is_block_file(*output);
    // A run that did its work (the document written, or refused by the
    // device only at the end) may have rebuilt its database.
    const bool worked = target.written || *output == "/dev/full";
    const std::map<std::string, std::string> before = f.files(!worked);

    std::optional<FifoReader> reader;
    if (fs::is_fifo(*output)) reader.emplace(*output);
    const ProcessResult result = testsupport::runProcess(p.command(f, *output));
    const std::string fromFifo = reader ? reader->finish() : std::string();

    if (target.written) {
      EXPECT_EQ(result.exitCode, 0) << result.err;
      if (reader) {
        expectDocument(fromFifo, "the FIFO");
        EXPECT_TRUE(fs::is_fifo(*output)) << "the FIFO was replaced";
      }
    } else {
      EXPECT_EQ(result.exitCode, 255) << result.err;
      EXPECT_TRUE(contains(result.err, target.line(*output))) << "expected \"" << target.line(*output) << "\" in\n"
                                                              << result.err;
    }
    // A device node stays one; a link stays a link; the user's files, and
    // the database when nothing was written, are byte for byte as they were.
    if (deviceBefore) EXPECT_TRUE(fs::is_character_file(*output) || fs::is_block_file(*output)) << *output;
    if (std::string(target.name).find("symbolic") != std::string::npos) EXPECT_TRUE(fs::is_symlink(*output));
    EXPECT_EQ(changedFiles(before, f.files(!worked)), std::vector<std::string>{});
  }
}

// A kept database's images are inputs whatever gallery a run is given: an
// output is refused inside the gallery the database records, and on a
// stored image by any spelling or a hard link, the gallery_dir key gone
// (a database older than it) or not. Each refused before any work, every
// file byte for byte as it was.
TEST(OutputTargets, AKeptDatabasesImagesAreInputsWhateverGalleryIsGiven) {
  using Command = std::function<Args(const Fixture&, const std::string& gallery, const std::string& output)>;
  const std::pair<const char*, Command> programs[] = {
      {"image-retrieval",
       [](const Fixture& f, const std::string& gallery, const std::string& output) {
         return Args{IMAGE_RETRIEVAL_PROGRAM, "--model", f.model, "--classes", f.classes, "--gallery", gallery,
                     "--query", f.query, "--db", f.database, "--keep-db", "--no-pause", "--top-k", "2", "--quiet",
                     "--json", output};
       }},
      {"retrieval-eval",
       [](const Fixture& f, const std::string& gallery, const std::string& output) {
         return Args{RETRIEVAL_EVAL_PROGRAM, "--model", f.model, "--gallery", gallery, "--db", f.database,
                     "--keep-db", "--baselines", "none", "--quiet", "--csv", output};
       }},
      {"camera-search",
       [](const Fixture& f, const std::string&, const std::string& output) {
         return Args{CAMERA_SEARCH_PROGRAM, "--model", f.model, "--db", f.database, "--source",
                     f.frames + "/%04d.jpg", "--no-window", "--top-k", "2", "--json", output};
       }},
  };
  struct Case {
    const char* name;
    bool withoutGalleryKey;
    std::function<std::string(const Fixture&)> output;
    std::function<std::string(const Fixture&, const std::string& output)> line;
  } cases[] = {
      {"a stored image", false, [](const Fixture& f) { return f.gallery + "/l0/a.jpg"; },
       [](const Fixture& f, const std::string& output) {
         return "an output may not lie inside the input folder " + f.gallery + ": " + output;
       }},
      {"a hard link to a stored image", false,
       [](const Fixture& f) {
         fs::create_hard_link(f.gallery + "/l0/b.jpg", f.root + "/results.json");
         return f.root + "/results.json";
       },
       [](const Fixture&, const std::string& output) { return "an output may not be one of the inputs: " + output; }},
      // camera-search takes the folder holding every stored image for the gallery.
      {"a stored image by another spelling, the record naming no gallery", true,
       [](const Fixture& f) { return f.gallery + "/l1/../l1/./c.jpg"; },
       [](const Fixture&, const std::string& output) { return "an output may not be one of the inputs: " + output; }},
  };
  const auto expectedLine = [](const char* program, const Case& c, const Fixture& f, const std::string& output) {
    if (std::string(program) == "camera-search" && c.withoutGalleryKey) {
      return "an output may not lie inside the input folder " + f.gallery + ": " + output;
    }
    return c.line(f, output);
  };
  for (const auto& [name, command] : programs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ", " + c.name);
      Fixture f;
      makeDatabase(f);
      if (c.withoutGalleryKey) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(f.database.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "DELETE FROM database_info WHERE key='gallery_dir';", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
      }
      const std::string other = f.root + "/other";
      fs::create_directories(other);
      fs::copy_file(kPhotos + "/apple.jpg", other + "/x.jpg");
      const std::string output = c.output(f);
      const std::map<std::string, std::string> before = f.files(true);

      const ProcessResult result = testsupport::runProcess(command(f, other, output));

      EXPECT_EQ(result.exitCode, 255) << result.err;
      const std::string line = expectedLine(name, c, f, output);
      EXPECT_TRUE(contains(result.err, line)) << "expected \"" << line << "\" in\n" << result.err;
      EXPECT_EQ(changedFiles(before, f.files(true)), std::vector<std::string>{});
    }
  }
}

TEST(OutputTargets, ImageRetrievalWritesOnlyWhereItMay) { runTargets(program("image-retrieval")); }
TEST(OutputTargets, RetrievalEvalWritesOnlyWhereItMay) { runTargets(program("retrieval-eval")); }
TEST(OutputTargets, CameraSearchWritesOnlyWhereItMay) { runTargets(program("camera-search")); }
TEST(OutputTargets, ModelBenchWritesOnlyWhereItMay) { runTargets(program("model-bench")); }

// `--json -`: standard output holds the document and nothing else (camera-
// search: one object per line); `/dev/full` as standard output is a failed
// run naming standard output.
TEST(OutputTargets, StandardOutputCarriesTheDocumentAloneAndAFullOneFails) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    Fixture f;
    p.prepare(f);
    const ProcessResult piped = testsupport::runProcess(p.command(f, "-"));
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    if (std::string(p.name) == "camera-search") {
      const std::vector<std::string> lines = testsupport::splitLines(piped.out);
      ASSERT_GE(lines.size(), 3u) << piped.out;
      for (const std::string& line : lines) EXPECT_NO_THROW(jsontest::parse(line)) << line;
    } else {
      EXPECT_NO_THROW(jsontest::parse(piped.out)) << piped.out.substr(0, 400);
    }

    // The console's lines (and with "-" the document) into a full device.
    for (const std::string& output : {std::string("-"), f.root + "/db/results.json"}) {
      Args command = {"/bin/sh", "-c", "exec \"$@\" > /dev/full", "sh"};
      const Args program = p.command(f, output);
      command.insert(command.end(), program.begin(), program.end());
      const ProcessResult full = testsupport::runProcess(command);
      EXPECT_EQ(full.exitCode, 255) << output << "\n" << full.err;
      EXPECT_TRUE(contains(full.err, "cannot write standard output")) << output << "\n" << full.err;
    }
  }
}

// True when `bytes` is well-formed UTF-8 (RFC 3629).
bool isUtf8(const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > bytes.size()) return false;
    unsigned long code = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next >> 6) != 0x2) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

void collectStrings(const jsontest::Value& value, std::vector<std::string>& strings) {
  if (value.kind == jsontest::Value::Kind::String) strings.push_back(value.text);
  for (const jsontest::Value& item : value.items) collectStrings(item, strings);
  for (const auto& [key, member] : value.members) collectStrings(member, strings);
}

// A gallery folder and a query whose names are Latin-1 bytes, not UTF-8:
// every program's document is UTF-8, parses, and gives the very bytes back.
TEST(OutputTargets, ANameThatIsNotUtf8ReadsBackFromEveryDocument) {
  const std::string latin1 = "-caf\xe9";
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    Fixture f(latin1);
    p.prepare(f);
    const std::string named = std::string(p.readsDatabase ? f.gallery : f.query);
    const ProcessResult result = testsupport::runProcess(p.command(f, "-"));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(isUtf8(result.out)) << "the document is not UTF-8";
    std::vector<std::string> strings;
    for (const std::string& document :
         std::string(p.name) == "camera-search" ? testsupport::splitLines(result.out) : std::vector<std::string>{result.out}) {
      try {
        collectStrings(jsontest::parse(document), strings);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << ": " << document.substr(0, 300);
      }
    }
    const bool recovered = std::any_of(strings.begin(), strings.end(), [&](const std::string& text) {
      return text.find(named) != std::string::npos;
    });
    EXPECT_TRUE(recovered) << "no string holds " << named;
  }
}

// Every program whose figures form a table also writes it as CSV: on
// standard output with "-" and nothing else there, every row as long as the
// header; the tables of the evaluation and the benches name every column as
// a key of the JSON document of the same run (image-retrieval's and
// model-bench's have columns of their own: the query, a row's kind).
TEST(OutputTargets, EveryTableAlsoComesAsCsvNamedAsTheJson) {
  Fixture f;
  const struct {
    const char* name;
    Args command;
    bool columnsAreJsonKeys;
  } cases[] = {
      {"image-retrieval", imageRetrieval(f, f.root + "/db/r.json"), false},
      {"retrieval-eval",
       {RETRIEVAL_EVAL_PROGRAM, "--model", f.model, "--gallery", f.gallery, "--quiet", "--json", f.root + "/db/r.json"},
       true},
      {"model-bench",
       {MODEL_BENCH_PROGRAM, "--model", f.model, "--image", f.query, "--engines", "opencv", "--backends", "cpu",
        "--threads", "1", "--warmup", "0", "--runs", "1", "--quiet", "--json", f.root + "/db/r.json"},
       false},
      {"index-bench",
       {INDEX_BENCH_PROGRAM, "--model", f.model, "--images", "4", "--kilopixels", "20", "--threads", "1", "--engines",
        "opencv", "--quiet", "--json", f.root + "/db/r.json"},
       true},
      {"search-bench",
       {SEARCH_BENCH_PROGRAM, "--vectors", "200", "--dimension", "8", "--query-count", "10", "--ef", "10",
        "--no-store", "--quiet", "--work-dir", f.root + "/db/work", "--json", f.root + "/db/r.json"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args command = c.command;
    command.insert(command.end(), {"--csv", "-"});
    const ProcessResult result = testsupport::runProcess(command);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::vector<std::string>> rows = jsontest::parseCsv(result.out);
    ASSERT_GE(rows.size(), 2u) << result.out;
    for (const std::vector<std::string>& row : rows) EXPECT_EQ(row.size(), rows[0].size()) << row[0];
    const std::string json = testsupport::readWholeFile(f.root + "/db/r.json");
    EXPECT_NO_THROW(jsontest::parse(json));
    for (const std::string& column : c.columnsAreJsonKeys ? rows[0] : std::vector<std::string>{}) {
      const std::string key = column == "model_path" ? "\"path\"" : "\"" + column + "\"";
      EXPECT_TRUE(contains(json, key)) << "the CSV column " << column << " is no key of the JSON document";
    }
  }
}

}  // namespace
