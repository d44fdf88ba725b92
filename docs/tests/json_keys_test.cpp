// Every JSON document a program writes against its table in docs/json.md:
// each program runs on a small real fixture (opencv-doc photos, the
// generated networks), its document is read back, and the key paths it
// holds ("queries[].hits[].rank") are compared with the table's, both ways:
// a key written but not in the table fails, and so does a key in the table
// that no run wrote, unless the table says it is written "only" in some
// runs. The type of every value is checked against the table's Type column,
// every document must open with schema, program and version, and the names
// all documents share (units, model, hits) are checked wherever they occur.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/json_reader.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using jsontest::Value;

namespace {

// One documented field: the kinds its values may have and whether some
// runs leave it out.
struct FieldDoc {
  std::set<std::string> kinds;  // "string", "number", "boolean", "object", "array", "null"
  bool conditional = false;
};

// Table name ("image-retrieval-search/1", or "camera-search-lines/1 query"
// for one kind of line of a JSON-lines stream) -> key path -> its field.
using Tables = std::map<std::string, std::map<std::string, FieldDoc>>;

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> cellsOf(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '|') {
      cells.push_back(trimmed(cell));
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return cells;
}

// The tables of docs/json.md: a "## NAME/N" heading starts a document's
// table; under it, a "### ... "type": "T"" heading starts the table of the
// lines of type T. Rows: | `key.path` | type (words joined by "or") | meaning |;
// a meaning that starts with "only" marks a field some runs leave out.
Tables readTables(const std::string& page) {
  static const std::regex documentHeading(R"(^## ([a-z-]+/[0-9]+)\s*$)");
  static const std::regex lineHeading(R"re(^### .*"type": "([a-z]+)")re");
  static const std::regex keyCell(R"(^`([^`]+)`$)");
  static const std::regex kindWord(R"(string|number|boolean|object|array|null)");
  Tables tables;
  std::string schema;
  std::string table;
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch match;
    if (std::regex_match(line, match, documentHeading)) {
      schema = table = match[1];
    } else if (line.rfind("## ", 0) == 0 || line.rfind("# ", 0) == 0) {
      schema = table = "";
    } else if (!schema.empty() && std::regex_search(line, match, lineHeading)) {
      table = schema + " " + match[1].str();
    } else if (!table.empty() && line.rfind("|", 0) == 0) {
      const std::vector<std::string> cells = cellsOf(line);
      if (cells.size() < 3 || !std::regex_match(cells[0], match, keyCell)) continue;
      FieldDoc field;
      for (auto it = std::sregex_iterator(cells[1].begin(), cells[1].end(), kindWord); it != std::sregex_iterator();
           ++it) {
        field.kinds.insert(it->str());
      }
      field.conditional = cells[2].rfind("only", 0) == 0 || cells[2].rfind("Only", 0) == 0;
      tables[table][match[1]] = field;
    }
  }
  return tables;
}

const char* kindOf(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "?";
}

// Key path -> the kinds of value seen at it.
using KeyPaths = std::map<std::string, std::set<std::string>>;

// The paths of `value`'s members: "a", "a.b", "a[].b" for the members of
// the objects in an array; the items of an array of scalars add none.
void collectPaths(const Value& value, const std::string& prefix, KeyPaths& paths) {
  if (value.kind == Value::Kind::Object) {
    for (const auto& [key, member] : value.members) {
      const std::string path = prefix.empty() ? key : prefix + "." + key;
      paths[path].insert(kindOf(member));
      collectPaths(member, path, paths);
    }
  } else if (value.kind == Value::Kind::Array) {
    for (const Value& item : value.items) collectPaths(item, prefix + "[]", paths);
  }
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The names every document shares (docs/json.md, first section): a field
// with a unit in its name is a number (or null), `model` is an object with
// its `path`, every hit has `rank` (1, 2, ... in order), `path` and
// `similarity`, and a vector's length is `vector_length`.
void expectSharedNames(const Value& value, const std::string& where) {
  if (value.kind == Value::Kind::Array) {
    for (const Value& item : value.items) expectSharedNames(item, where + "[]");
    return;
  }
  if (value.kind != Value::Kind::Object) return;
  for (const auto& [key, member] : value.members) {
    const std::string path = where.empty() ? key : where + "." + key;
    if (endsWith(key, "_ms") || endsWith(key, "_s") || endsWith(key, "_bytes")) {
      EXPECT_TRUE(member.kind == Value::Kind::Number || member.isNull()) << path << " has a unit but is a " << kindOf(member);
    }
    if (key == "model") {
      EXPECT_TRUE(member.has("path") && member["path"].kind == Value::Kind::String) << path << " is not {\"path\": ...}";
    }
    if (key == "hits" && member.kind == Value::Kind::Array) {
      for (std::size_t i = 0; i < member.items.size(); ++i) {
        const Value& hit = member.items[i];
        EXPECT_TRUE(hit.has("rank") && hit["rank"].number == static_cast<double>(i + 1)) << path << "[" << i << "] rank";
        EXPECT_TRUE(hit.has("path") && hit.has("similarity")) << path << "[" << i << "] without path or similarity";
      }
    }
    EXPECT_NE(key, "dimension") << path << ": a vector's length is vector_length";
    expectSharedNames(member, path);
  }
}

// What one program run should have written, and where.
struct ProgramRun {
  std::string name;                // shown with every failure
  std::string program;             // the "program" the document names
  std::vector<std::string> args;   // the command line, the executable first
  std::string file;                // the document's file; empty: standard output
  bool lines = false;              // one JSON object per line (a stream with "type" members)
  int exitCode = 0;                // 255: the run reports a failure (-1) and still writes its document
  std::map<std::string, std::string> env = {};  // besides the test's own environment
};

class JsonDocuments : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture = new testsupport::TempDir();
    const std::string photos = OPENCV_SAMPLE_DATA_DIR;
    const std::string gallery = fixture->file("gallery");
    for (const auto& [label, names] : std::map<std::string, std::vector<std::string>>{
             {"fruit", {"fruits.jpg", "orange.jpg"}}, {"face", {"baboon.jpg", "messi5.jpg"}}}) {
      fs::create_directories(gallery + "/" + label);
      for (const std::string& name : names) fs::copy_file(photos + "/" + name, gallery + "/" + label + "/" + name);
    }
    // Three frames of an image sequence: gallery photos, so each frame finds one.
    fs::create_directories(fixture->file("frames"));
    int frame = 0;
    for (const char* name : {"fruits.jpg", "baboon.jpg", "orange.jpg"}) {
      char file[32];
      std::snprintf(file, sizeof file, "/%04d.jpg", frame++);
      fs::copy_file(photos + "/" + name, fixture->file("frames") + file);
    }
    std::ofstream(fixture->file("one.names")) << "object\n";
    // The evaluation's gallery: two labels of two photos, a label of one
    // (its query is left out) and a file that is no image (skipped).
    const std::string labelled = fixture->file("labelled");
    fs::copy(gallery, labelled, fs::copy_options::recursive);
    fs::create_directories(labelled + "/lonely");
    fs::copy_file(photos + "/apple.jpg", labelled + "/lonely/apple.jpg");
    std::ofstream(labelled + "/fruit/broken.jpg") << "not an image";
  }
  static void TearDownTestSuite() {
    delete fixture;
    fixture = nullptr;
  }

  static std::string file(const std::string& name) { return fixture->file(name); }

  static std::vector<ProgramRun> runs() {
    const std::string models = MODELS_DIR;
    const std::string classifier = models + "/classifier45.onnx";
    const std::string descriptor = models + "/demo_descriptor.onnx";
    const std::string photos = OPENCV_SAMPLE_DATA_DIR;
    const std::string gallery = file("gallery");
    return {
        {"image-retrieval, two queries, one unreadable",
         "image-retrieval",
         {IMAGE_RETRIEVAL_PROGRAM, "--model", classifier, "--gallery", gallery, "--db", file("search.db"),
          "--no-pause", "--top-k", "3", "--queries", photos + "/apple.jpg", file("one.names"), "--json", "-"},
         "",
         false,
         255},
        {"retrieval-eval, leave one out with both baselines",
         "retrieval-eval",
         {RETRIEVAL_EVAL_PROGRAM, "--model", classifier, "--gallery", file("labelled"), "--top-k", "3", "--json",
          file("eval.json"), "--quiet"},
         file("eval.json")},
        {"camera-search on an image sequence, with a threshold",
         "camera-search",
         {CAMERA_SEARCH_PROGRAM, "--model", descriptor, "--gallery", gallery, "--db", file("live.db"), "--source",
          file("frames") + "/%04d.jpg", "--no-window", "--json", "-", "--top-k", "3", "--threshold", "0.5"},
         "",
         true},
        {"camera-search with a detector",
         "camera-search",
         {CAMERA_SEARCH_PROGRAM, "--model", descriptor, "--db", file("live.db"), "--source",
          file("frames") + "/%04d.jpg", "--no-window", "--json", "-", "--frames", "1", "--detector",
          models + "/detector.onnx", "--classes", file("one.names"), "--score-threshold", "0.2"},
         "",
         true},
        // Both engines, layer times, the agreement set, and an OpenCL row on
        // PoCL's CPU device (the machine's device facts).
        {"model-bench with layers, two engines and OpenCL",
         "model-bench",
         {MODEL_BENCH_PROGRAM, "--model", classifier, "--threads", "1", "--runs", "1", "--warmup", "0", "--layers",
          "--engines", "opencv,onnxruntime", "--backends", "cpu,opencl", "--agreement-set", gallery, "--json",
          file("model.json"), "--quiet"},
         file("model.json"),
         false,
         0,
         {{"OPENCV_OPENCL_DEVICE", ":CPU:"}, {"OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES", "1"}}},
        {"model-bench timed by seconds",
         "model-bench",
         {MODEL_BENCH_PROGRAM, "--model", classifier, "--threads", "1", "--seconds", "0.1", "--warmup", "0",
          "--json", file("model-seconds.json"), "--quiet"},
         file("model-seconds.json")},
        {"index-bench, one network on both engines",
         "index-bench",
         {INDEX_BENCH_PROGRAM, "--images", "3", "--kilopixels", "40", "--threads", "1,2", "--model", classifier,
          "--gallery", file("index-gallery"), "--json", file("index.json"), "--quiet"},
         file("index.json")},
        {"search-bench on a small gallery",
         "search-bench",
         {SEARCH_BENCH_PROGRAM, "--vectors", "100", "--dimension", "8", "--query-count", "5", "--ef", "10", "--json",
          file("search.json"), "--quiet"},
         file("search.json")},
    };
  }

  static testsupport::TempDir* fixture;
};

testsupport::TempDir* JsonDocuments::fixture = nullptr;

TEST_F(JsonDocuments, EveryKeyWrittenIsDocumentedAndEveryDocumentedKeyIsWrittenWithTheSharedNames) {
  const Tables tables = readTables(testsupport::readWholeFile(std::string(DOCS_DIR) + "/json.md"));
  ASSERT_FALSE(tables.empty()) << "no tables in docs/json.md";
  static const std::regex opening(
      R"re(^\{\s*"schema":\s*"([^"]+)",\s*"program":\s*"([^"]+)",\s*"version":\s*"([^"]+)")re");

  std::map<std::string, KeyPaths> written;  // table -> the paths every run wrote into it
  for (const ProgramRun& run : runs()) {
    SCOPED_TRACE(run.name);
    const testsupport::ProcessResult result = testsupport::runProcess(run.args, run.env);
    ASSERT_EQ(result.exitCode, run.exitCode) << result.err;
    const std::string text = run.file.empty() ? result.out : testsupport::readWholeFile(run.file);
    ASSERT_FALSE(text.empty()) << "nothing written\n" << result.err;

    std::string schema;
    const std::vector<std::string> pieces =
        run.lines ? testsupport::splitLines(text) : std::vector<std::string>{text};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].empty()) continue;
      Value document;
      try {
        document = jsontest::parse(pieces[i]);
      } catch (const std::exception& error) {
        FAIL() << error.what() << "\n" << pieces[i];
      }
      if (i == 0) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(pieces[i], match, opening))
            << "the document does not open with schema, program and version:\n" << pieces[i].substr(0, 300);
        schema = match[1];
        EXPECT_EQ(match[2].str(), run.program);
        EXPECT_EQ(match[3].str(), PROJECT_VERSION);
      }
      std::string table = schema;
      if (run.lines) {
        ASSERT_TRUE(document.has("type") && document["type"].kind == Value::Kind::String)
            << "a line without a type: " << pieces[i];
        table += " " + document["type"].text;
      }
      ASSERT_EQ(tables.count(table), 1u) << "docs/json.md has no table for " << table;
      {
        SCOPED_TRACE(table);
        expectSharedNames(document, "");
      }
      KeyPaths paths;
      collectPaths(document, "", paths);
      const std::map<std::string, FieldDoc>& documented = tables.at(table);
      for (const auto& [path, kinds] : paths) {
        const auto field = documented.find(path);
        if (field == documented.end()) {
          ADD_FAILURE() << table << ": `" << path << "` is written but not in docs/json.md";
          continue;
        }
        for (const std::string& kind : kinds) {
          EXPECT_EQ(field->second.kinds.count(kind), 1u)
              << table << ": `" << path << "` holds a " << kind << ", which its table's Type does not name";
        }
      }
      written[table].insert(paths.begin(), paths.end());
    }
  }

  for (const auto& [table, fields] : tables) {
    if (written.count(table) == 0) {
      ADD_FAILURE() << "docs/json.md describes " << table << ", which no program run here wrote";
      continue;
    }
    for (const auto& [path, field] : fields) {
      if (!field.conditional && written[table].count(path) == 0) {
        ADD_FAILURE() << table << ": `" << path << "` is in docs/json.md but no run wrote it "
                      << "(a field some runs leave out says so: its meaning starts with \"only\")";
      }
    }
  }
}

}  // namespace
