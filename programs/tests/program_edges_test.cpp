// Every program's edge, run as a real process: --help and --version print on
// standard output and give 0; an unknown option, and each option with a bad
// value, give -1 (255 in the shell) with one line naming the option, then the
// usage, on standard error, and nothing on standard output.
//
// To cover another program, add a row to kPrograms and its options' bad
// values to kBadValues.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "testsupport/run_process.h"

namespace {

// One row describes one executable. The first three members have no defaults worth relying on, so
// a row spells them out, while the last can be left off because it has a default of false. The
// tests below walk the whole table, so a new row is at once held to the --help, --version and
// unknown-option checks.
struct Program {
  // This does three jobs: it is the key that rows of the other tables use, the word expected after
  // "Usage: " on the help page and in a refusal, and the first word of the --version output.
  // Changing it here means changing it in the rows that name it as well.
  const char* name;
  // Used only as the first element of the command line; messages and comparisons use the name
  // instead. The programs must therefore print their short name, not the path they were started
  // by.
  const char* path;
  // Arguments the program requires, given with the unknown option so that
  // the run is refused for that option alone.
  std::vector<std::string> required;
  // True when the last of `required` takes any number of values: a stray
  // value after it is one of them, not refused.
  bool trailingValues = false;
};

// The values under `required` are placeholders: nothing here creates m.onnx or in.jpg, and the
// unknown option has to be reported ahead of any complaint about them. For retrieval-eval the
// unknown-option test runs "--model m.onnx --gallery g --bogus". A name should appear once, since
// a lookup by name stops at the first match. The paths are macros that must expand to string
// literals.
const Program kPrograms[] = {
    {"image-retrieval", IMAGE_RETRIEVAL_PROGRAM, {}},
    {"camera-check", CAMERA_CHECK_PROGRAM, {}},
    {"env-report", ENV_REPORT_PROGRAM, {}},
    {"demo-query-maker", DEMO_QUERY_MAKER_PROGRAM, {"in.jpg", "out.jpg"}},
    {"camera-search", CAMERA_SEARCH_PROGRAM, {"--model", "m.onnx"}},
    {"camera-search-bench", CAMERA_SEARCH_BENCH_PROGRAM, {}},
    {"model-bench", MODEL_BENCH_PROGRAM, {"--model", "m.onnx"}},
    {"retrieval-eval", RETRIEVAL_EVAL_PROGRAM, {"--model", "m.onnx", "--gallery", "g"}},
    {"eval-bench", EVAL_BENCH_PROGRAM, {}},
    {"demo-view-maker", DEMO_VIEW_MAKER_PROGRAM, {"in.jpg", "views"}},
    {"store-bench", STORE_BENCH_PROGRAM, {}},
    {"search-bench", SEARCH_BENCH_PROGRAM, {}},
    {"index-bench", INDEX_BENCH_PROGRAM, {}},
    {"gallery-merge", GALLERY_MERGE_PROGRAM, {"out.db", "shard.db"}, true},
};

// One refused command line and the first line of standard error it gives.
struct BadValue {
  // Has to equal the name of a row in kPrograms, character for character; otherwise the lookup
  // throws and the test ends with that exception.
  const char* program;
  // The complete argument list after the program's path. Nothing from Program::required is added,
  // so a row must itself carry whatever the program needs to get as far as the fault under test,
  // as in "--model m --top-k 0". An empty list tests the program started with no arguments at all.
  std::vector<std::string> args;
  // Compared with the whole first line, not searched for in it, so one changed word, quote or
  // bound in a program's message has to be changed here too.
  const char* firstLine;
};

// Ranges are probed just outside their ends: --top-k is refused at 0 and at 4097 for a range of 1
// to 4096. The --mean and --std rows do the same for 32-bit floats. 1e39 is above the largest
// float, about 3.4e38. 2e-38 passes --std's own minimum of 1.2e-38, yet 255 / 2e-38 is about
// 1.3e40, so it is refused for the quotient instead. Likewise -3e38 / 0.5 is -6e38, out of range
// although both numbers are fine alone.
const BadValue kBadValues[] = {
    {"image-retrieval", {"--main-dir", ""}, "--main-dir must not be empty"},
    {"image-retrieval", {"--main-dir"}, "--main-dir needs a value"},
    {"retrieval-eval", {"--model", "m", "--gallery"}, "--gallery needs a value"},
    {"image-retrieval", {"--model", ""}, "--model must not be empty"},
    {"image-retrieval", {"--classes", ""}, "--classes must not be empty"},
    {"image-retrieval", {"--gallery", ""}, "--gallery must not be empty"},
    {"image-retrieval", {"--query", ""}, "--query must not be empty"},
    {"image-retrieval", {"--db", ""}, "--db must not be empty"},
    {"image-retrieval", {"--top-k", ""}, "--top-k must be an integer"},
    {"image-retrieval", {"--top-k", "abc"}, "--top-k must be an integer"},
    {"image-retrieval", {"--top-k", "2.5"}, "--top-k must be an integer"},
    {"image-retrieval", {"--top-k", "0"}, "--top-k must be between 1 and 4096"},
    {"image-retrieval", {"--top-k", "4097"}, "--top-k must be between 1 and 4096"},
    {"image-retrieval", {"--top-k", "1", "--top-k", "2"}, "--top-k may be given only once"},
    {"image-retrieval", {"--pause", ""}, "--pause must be a number"},
    {"image-retrieval", {"--pause", "soon"}, "--pause must be a number"},
    {"image-retrieval", {"--pause", "-1"}, "--pause must be between 0 and 2147483"},
    {"image-retrieval", {"--pause", "3000000"}, "--pause must be between 0 and 2147483"},
    {"image-retrieval", {"--no-pause", "--pause", "0.5"}, "--no-pause excludes --pause"},
    {"image-retrieval", {"--keep-db=maybe"}, "Could not convert: --keep-db = maybe"},
    {"image-retrieval", {"stray"}, "The following argument was not expected: stray"},
    {"image-retrieval", {"--bogus", "stray"}, "The following arguments were not expected: --bogus stray"},
    {"image-retrieval", {"--top-k", "0", "stray"}, "The following argument was not expected: stray"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "h"}, "The following argument was not expected: h"},
    {"image-retrieval", {"--engine", "cuda"}, "--engine must be opencv or onnxruntime"},
    {"image-retrieval", {"--threads", "0"}, "--threads must be between 1 and 1024"},
    {"image-retrieval", {"--prefetch", "-1"}, "--prefetch must be between 0 and 1024"},
    {"image-retrieval", {"--decode-threads", "0"}, "--decode-threads must be between 1 and 1024"},
    {"image-retrieval", {"--input-size", "0x0"}, "--input-size must be WIDTHxHEIGHT, each 1 to 8192"},
    {"image-retrieval", {"--input-size", "224"}, "--input-size must be WIDTHxHEIGHT, each 1 to 8192"},
    {"image-retrieval", {"--input-size", "224x8193"}, "--input-size must be WIDTHxHEIGHT, each 1 to 8192"},
    {"image-retrieval", {"--mean", "1,2"}, "--mean must be three numbers R,G,B"},
    {"image-retrieval", {"--mean", "1,2,x"}, "--mean must be three numbers R,G,B"},
    {"image-retrieval", {"--std", "1,0,1"}, "--std must be three numbers R,G,B, each above 0"},
    {"image-retrieval", {"--resize", "bogus"}, "--resize must be stretch, letterbox or center-crop"},
    {"image-retrieval", {"--mean", "1e39,0,0"}, "--mean must be three numbers R,G,B, each within +-3.4e38 (a 32-bit float)"},
    {"image-retrieval", {"--std", "1e-45,1,1"},
     "--std must be three numbers R,G,B, each from 1.2e-38 to 3.4e38 (a 32-bit float)"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--std", "1,1,1e39"},
     "--std must be three numbers R,G,B, each from 1.2e-38 to 3.4e38 (a 32-bit float)"},
    {"image-retrieval", {"--std", "2e-38,1,1"},
     "--mean/--std give (255 - 0) / 2e-38 for red, beyond a float's range"},
    {"camera-search", {"--model", "m", "--mean", "3e38,0,0", "--std", "0.5,1,1"},
     "--mean/--std give (0 - 3e+38) / 0.5 for red, beyond a float's range"},
    {"image-retrieval", {"--decode", "half"}, "--decode must be full or reduced"},
    {"index-bench", {"--decode", ""}, "--decode must be full or reduced"},
    {"image-retrieval", {"--commit-every", "0"}, "--commit-every must be 1 or more"},
    {"image-retrieval", {"--index", "bogus"}, "--index must be auto, none, memory, hnsw or ivfpq"},
    {"image-retrieval", {"--ef", "0"}, "--ef must be between 1 and 4096"},
    {"image-retrieval", {"--ef", "x"}, "--ef must be an integer"},
    {"image-retrieval", {"--index-m", "1"}, "--index-m must be between 2 and 100"},
    {"image-retrieval", {"--commit-every", "x"}, "--commit-every must be an integer"},
    {"index-bench", {"--images", "0"}, "--images must be between 1 and 1000000"},
    {"index-bench", {"--kilopixels", "x"}, "--kilopixels must be an integer"},
    {"index-bench", {"--engines", "cuda"}, "--engines item 'cuda' must be opencv or onnxruntime"},
    {"index-bench", {"--threads", "0"}, "--threads item '0' must be between 1 and 1024, or all"},
    {"index-bench", {"--threads", "1,every"}, "--threads item 'every' must be an integer, or all"},
    {"index-bench", {"--gallery", ""}, "--gallery must not be empty"},
    {"index-bench", {"--photos", ""}, "--photos must not be empty"},
    {"index-bench", {"--prefetch", "0"}, "--prefetch must be between 1 and 1024"},
    {"index-bench", {"--model", ""}, "--model must not be empty"},
    {"camera-check", {"0"}, "The following argument was not expected: 0"},
    {"camera-check", {"--source", ""}, "--source must not be empty"},
    {"camera-check", {"--frames", "0"}, "--frames must be 1 or more"},
    {"camera-check", {"--frames", "many"}, "--frames must be an integer"},
    {"env-report", {"opencl"}, "The following argument was not expected: opencl"},
    {"demo-query-maker", {}, "INPUT is required"},
    {"demo-query-maker", {"in.jpg"}, "OUTPUT is required"},
    {"demo-query-maker", {"", "out.jpg"}, "INPUT must not be empty"},
    {"demo-query-maker", {"in.jpg", ""}, "OUTPUT must not be empty"},
    {"demo-query-maker", {"in.jpg", "out.jpg", "more.jpg"}, "The following argument was not expected: more.jpg"},
    {"camera-search", {}, "--model is required"},
    {"camera-search", {"--model", ""}, "--model must not be empty"},
    {"camera-search", {"--model", "m.onnx"}, "--db or --gallery is required"},
    {"camera-search", {"--model", "m", "--db", ""}, "--db must not be empty"},
    {"camera-search", {"--model", "m", "--gallery", ""}, "--gallery must not be empty"},
    {"camera-search", {"--model", "m", "--source", ""}, "--source must not be empty"},
    {"camera-search", {"--model", "m", "--save-dir", ""}, "--save-dir must not be empty"},
    {"camera-search", {"--model", "m", "--top-k", "abc"}, "--top-k must be an integer"},
    {"camera-search", {"--model", "m", "--top-k", "0"}, "--top-k must be between 1 and 50"},
    {"camera-search", {"--model", "m", "--index", "bogus"}, "--index must be auto, none, memory, hnsw or ivfpq"},
    {"camera-search", {"--model", "m", "--ef", "0"}, "--ef must be between 1 and 4096"},
    {"camera-search", {"--model", "m", "--top-k", "51"}, "--top-k must be between 1 and 50"},
    {"camera-search", {"--model", "m", "--every", "0"}, "--every must be 1 or more"},
    {"camera-search", {"--model", "m", "--frames", "-1"}, "--frames must be 1 or more"},
    {"camera-search", {"--model", "m", "--detector", "d.onnx"}, "--detector requires --classes"},
    {"camera-search", {"--model", "m", "--json", "-"}, "--json requires --no-window"},
    {"camera-search", {"--model", "m", "--threshold", "high"}, "--threshold must be a number"},
    {"camera-search", {"--model", "m", "--detector", "d", "--classes", "c", "--score-threshold", "1.5"},
     "--score-threshold must be between 0 and 1"},
    {"camera-search", {"--model", "m", "--detector", "d", "--classes", "c", "--nms-threshold", "-0.1"},
     "--nms-threshold must be between 0 and 1"},
    {"camera-search", {"--model", "m", "--score-threshold", "0.3"}, "--score-threshold requires --detector"},
    {"camera-search", {"--model", "m", "--engine", "cuda"}, "--engine must be opencv or onnxruntime"},
    {"camera-search", {"--model", "m", "--threads", "0"}, "--threads must be between 1 and 1024"},
    {"camera-search", {"--model", "m", "--threads", "1025"}, "--threads must be between 1 and 1024"},
    {"camera-search", {"--model", "m", "--prefetch", "-1"}, "--prefetch must be between 0 and 1024"},
    {"camera-search", {"--model", "m", "--input-size", "0x0"}, "--input-size must be WIDTHxHEIGHT, each 1 to 8192"},
    {"camera-search", {"--model", "m", "--std", "1,2"}, "--std must be three numbers R,G,B, each above 0"},
    {"camera-search", {"--model", "m", "--decode-threads", "0"}, "--decode-threads must be between 1 and 1024"},
    {"camera-search-bench", {"--seconds", "0"}, "--seconds must be more than 0"},
    {"camera-search-bench", {"--seconds", "x"}, "--seconds must be a number"},
    {"camera-search-bench", {"--work-dir", ""}, "--work-dir must not be empty"},
    {"model-bench", {}, "--model is required"},
    {"model-bench", {"--model", ""}, "--model must not be empty"},
    {"model-bench", {"--model", "m", "--image", ""}, "--image must not be empty"},
    {"model-bench", {"--model", "m", "--json", ""}, "--json must not be empty"},
    {"model-bench", {"--model", "m", "--runs", "0"}, "--runs must be between 1 and 1000000"},
    {"model-bench", {"--model", "m", "--runs", "many"}, "--runs must be an integer"},
    {"model-bench", {"--model", "m", "--warmup", "-1"}, "--warmup must be between 0 and 1000000"},
    {"model-bench", {"--model", "m", "--seconds", "0"}, "--seconds must be more than 0"},
    {"model-bench", {"--model", "m", "--runs", "3", "--seconds", "1"}, "--runs excludes --seconds"},
    {"model-bench", {"--model", "m", "--threads", "0"}, "--threads item '0' must be between 1 and 1024, or all"},
    {"model-bench", {"--model", "m", "--photos", ""}, "--photos must not be empty"},
    {"model-bench", {"--model", "m", "--agreement-set", ""}, "--agreement-set must not be empty"},
    {"model-bench", {"--model", "m", "--seconds", "soon"}, "--seconds must be a number"},
    {"model-bench", {"--model", "m", "--engines", "cuda"},
     "--engines has an engine this program does not have: cuda (known: opencv, onnxruntime)"},
    {"retrieval-eval", {"--gallery", "g"}, "--model is required"},
    {"retrieval-eval", {"--model", "m"}, "--gallery is required"},
    {"retrieval-eval", {"--model", "", "--gallery", "g"}, "--model must not be empty"},
    {"retrieval-eval", {"--model", "m", "--gallery", ""}, "--gallery must not be empty"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--queries", ""}, "--queries must not be empty"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--db", ""}, "--db must not be empty"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--json", ""}, "--json must not be empty"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--report", ""}, "--report must not be empty"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--top-k", "0"}, "--top-k must be between 1 and 4096"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--top-k", "ten"}, "--top-k must be an integer"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--threads", "-1"}, "--threads must be between 1 and 1024"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--threads", "0"}, "--threads must be between 1 and 1024"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--engine", "cuda"},
     "--engine must be opencv or onnxruntime"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--prefetch", "-1"}, "--prefetch must be between 0 and 1024"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--decode-threads", "0"},
     "--decode-threads must be between 1 and 1024"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--input-size", "0x0"},
     "--input-size must be WIDTHxHEIGHT, each 1 to 8192"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--mean", "1,2"}, "--mean must be three numbers R,G,B"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--resize", "bogus"},
     "--resize must be stretch, letterbox or center-crop"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--keep-db"}, "--keep-db requires --db"},
    {"retrieval-eval", {"--model", "m", "--gallery", "g", "--baselines", "sift"},
     "--baselines names an unknown baseline \"sift\" (choose from hsv-hist, tiny-image, none)"},
    {"store-bench", {"--images", "0"}, "--images must be between 1 and 1000000"},
    {"image-retrieval", {"--shard", "3/3"}, "--shard must be K/N, two whole numbers with 0 <= K < N <= 1000000"},
    {"image-retrieval", {"--shard", "1"}, "--shard must be K/N, two whole numbers with 0 <= K < N <= 1000000"},
    {"image-retrieval", {"--shard", "-1/2"}, "--shard must be K/N, two whole numbers with 0 <= K < N <= 1000000"},
    {"image-retrieval", {"--index-only", "--query", "q.jpg"}, "--query excludes --index-only"},
    {"image-retrieval", {"--db", "a.db", "--db", "b.db"}, "--db may be given more than once only to search with --keep-db"},
    {"image-retrieval", {"--keep-db", "--update", "--db", "a.db", "--db", "b.db"},
     "--db may be given more than once only to search with --keep-db"},
    {"image-retrieval", {"--index-only", "--queries", "q"}, "--queries excludes --index-only"},
    {"gallery-merge", {}, "OUT is required"},
    {"gallery-merge", {"out.db"}, "SHARD is required"},
    {"gallery-merge", {"", "shard.db"}, "OUT must not be empty"},
    {"gallery-merge", {"out.db", ""}, "SHARD must not be empty"},
    {"gallery-merge", {"--index", "flat", "out.db", "shard.db"}, "--index must be auto, none, memory or hnsw"},
    {"gallery-merge", {"--threads", "0", "out.db", "shard.db"}, "--threads must be between 1 and 1024"},
    {"gallery-merge", {"--ef", "8", "out.db", "shard.db"}, "The following argument was not expected: --ef"},
    {"search-bench", {"--vectors", "10"}, "--vectors must be between 100 and 10000000"},
    {"search-bench", {"--dimension", "128,0"}, "--dimension must be between 1 and 8192"},
    {"search-bench", {"--ef", "0"}, "--ef must be between 1 and 100000"},
    {"search-bench", {"--index-m", "1"}, "--index-m must be between 2 and 256"},
    {"search-bench", {"--query-count", "x"}, "--query-count must be an integer"},
    {"search-bench", {"--work-dir", ""}, "--work-dir must not be empty"},
    {"store-bench", {"--section", "all", "/tmp"}, "The following argument was not expected: /tmp"},
    {"store-bench", {"--work-dir", ""}, "--work-dir must not be empty"},
    {"camera-search-bench", {"--work-dir", ""}, "--work-dir must not be empty"},
    {"store-bench", {"--model", "/nonexistent.onnx"}, "--model must be an existing file: /nonexistent.onnx"},
    {"demo-view-maker", {}, "INPUT is required"},
    {"demo-view-maker", {"in.jpg"}, "FOLDER is required"},
    {"demo-view-maker", {"", "views"}, "INPUT must not be empty"},
    {"demo-view-maker", {"--random", "0", "in.jpg", "views"}, "--random must be between 1 and 99"},
    {"demo-view-maker", {"--seed", "-1", "in.jpg", "views"}, "--seed must be 0 or more"},
    {"demo-view-maker", {"--products", "0", "in.jpg", "views"}, "--products must be between 1 and 99"},
    {"demo-view-maker", {"--products", "2", "--random", "2", "in.jpg", "views"}, "--random excludes --products"},
    {"eval-bench", {"--vectors", "0"}, "--vectors must be between 1 and 100000"},
    {"eval-bench", {"--dimension", "x"}, "--dimension must be an integer"},
    {"eval-bench", {"--model", ""}, "--model must not be empty"},
    {"model-bench", {"--model", "m", "--input-size", "0x0"}, "--input-size must be WIDTHxHEIGHT, each 1 to 8192"},
    {"model-bench", {"--model", "m", "--resize", "bogus"}, "--resize must be stretch, letterbox or center-crop"},
    {"model-bench", {"--model", "m", "--backends", "cuda"},
     "--backends has an unknown backend: cuda (known: cpu, opencl, opencl-fp16)"},
};

// Starts the program with exactly these arguments; `required` is left to the caller. It builds its
// command line in a local vector and only reads the program row, which lets expectAllRefused call
// it from several threads at once.
testsupport::ProcessResult run(const Program& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program.path};
  // Each argument stays an element of its own, so an empty value such as the one in {"--db", ""}
  // is still a separate, empty argument and does not vanish as it would in a joined string.
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::runProcess(argv);
}

// Gives the command line in a form fit for a failure message. The quotes make empty arguments and
// embedded spaces visible: {"--db", ""} for image-retrieval reads image-retrieval '--db' ''.
std::string shown(const Program& program, const std::vector<std::string>& args) {
  std::string text = program.name;
  for (const std::string& arg : args) text += " '" + arg + "'";
  return text;
}

// Returns a reference into the constant table, so the result stays valid for the whole run and can
// be kept or used from another thread.
const Program& programNamed(const std::string& name) {
  for (const Program& program : kPrograms) {
    // One side is a std::string, so this compares the characters and not the two pointers.
    if (name == program.name) return program;
  }
  // Reached when a table row misspells a program's name. Throwing stops the test with that name in
  // the message, where returning some default row would test the wrong program.
  throw std::invalid_argument("no program " + name + " in kPrograms");
}

// A refused command line: exit -1, `firstLine` first on standard error, then
// the usage, and nothing on standard output.
void expectRefusedWith(const testsupport::ProcessResult& result, const Program& program,
                       const std::vector<std::string>& args, const std::string& firstLine) {
  // Built once and attached to each check below, because many rows pass through this one function
  // and the source position of a failure would not tell which row it was.
  const std::string what = shown(program, args);
  // The checks are EXPECT where possible, so that one failing run reports its exit code, its
  // message and its output together. The 255 is how an exit value of -1 reads once only its low
  // eight bits are kept.
  EXPECT_EQ(result.exitCode, 255) << what << "\n" << result.err;
  const std::vector<std::string> lines = testsupport::splitLines(result.err);
  // Guards lines[0] below, which would read past the end of an empty vector. ASSERT returns from
  // this function only, so the caller goes on to its next row.
  ASSERT_FALSE(lines.empty()) << what;
  // The refusal has to be the very first line: a warning or a log line printed ahead of it fails
  // here.
  EXPECT_EQ(lines[0], firstLine) << what;
  // Searched for in the whole of standard error, since the usage comes after the refusal line and
  // its distance from the top is not fixed.
  EXPECT_NE(result.err.find("Usage: " + std::string(program.name)), std::string::npos) << what << "\n" << result.err;
  // Keeps a refused run from putting anything into a pipe or a file that takes the program's
  // standard output.
  EXPECT_EQ(result.out, "") << what;
}

// Runs the program and judges it in one step, for callers that go one command at a time. The
// judging is a separate function so that expectAllRefused can collect results from many processes
// first and check them afterwards.
void expectRefused(const Program& program, const std::vector<std::string>& args, const std::string& firstLine) {
  expectRefusedWith(run(program, args), program, args, firstLine);
}

// expectRefused for every row of `rows` (each with .program, .args and
// .firstLine), eight programs running at a time.
template <typename Row, std::size_t N>
void expectAllRefused(const Row (&rows)[N]) {
  // Limits how many threads and child processes exist at once; without it the longest table would
  // start a process for every row together. N and Row are deduced from the array, so a table can
  // grow without a count to keep up to date, and BadValue and Typo both fit because they share
  // member names.
  constexpr std::size_t kAtOnce = 8;
  // Works in batches: the next eight start only after the whole current batch has been checked.
  for (std::size_t first = 0; first < N; first += kAtOnce) {
    // Made anew for each batch. If a check throws, destroying these futures waits for the tasks
    // still running, because futures from std::async block in their destructor.
    std::vector<std::future<testsupport::ProcessResult>> running;
    // The min cuts the last batch short. With 20 rows the batches start at 0, 8 and 16, and the
    // last one ends at 20 instead of 24, so it runs four programs.
    for (std::size_t i = first; i < std::min(N, first + kAtOnce); ++i) {
      // The launch policy matters: with the default one the library may put off each run until
      // get(), and the rows would then go one after another. The capture binds the row itself, not
      // `i`, which changes while the thread is working; the tables are static, so the reference
      // outlives it. An unknown program name throws inside the task, and the exception is kept in
      // the future.
      running.push_back(std::async(std::launch::async, [&row = rows[i]] { return run(programNamed(row.program), row.args); }));
    }
    // Checks run on the test's own thread and in table order, so failures are listed in the order
    // of the rows whichever process finishes first.
    for (std::size_t i = first; i < std::min(N, first + kAtOnce); ++i) {
      // `running` counts from the start of the batch: for first = 8 and i = 10 the result is
      // running[2]. get() waits for that process, rethrows an exception from its task, and may be
      // called once per future.
      expectRefusedWith(running[i - first].get(), programNamed(rows[i].program), rows[i].args, rows[i].firstLine);
    }
  }
}

// Counts the characters of a UTF-8 line, where size() would count its bytes and judge a line with
// an accented letter or a dash too long.
std::size_t columns(const std::string& line) {
  std::size_t count = 0;
  // In UTF-8 every byte after the first of a character has the form 10xxxxxx, which the mask turns
  // into 0x80; those are not counted. The two bytes 0xC3 0xA9 of an accented e give 0xC0 and 0x80,
  // so together they add one.
  for (unsigned char c : line) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

}  // namespace

TEST(ProgramEdges, HelpPrintsTheUsageAndGivesZero) {
  for (const Program& program : kPrograms) {
    // `required` is left out on purpose: --help has to work for someone who does not yet know what
    // the program needs, so camera-search must answer it without --model.
    const testsupport::ProcessResult result = run(program, {"--help"});
    EXPECT_EQ(result.exitCode, 0) << program.name << "\n" << result.err;
    EXPECT_NE(result.out.find("Usage: " + std::string(program.name)), std::string::npos) << result.out;
    // The help page has to mention the other option that every program shares.
    EXPECT_NE(result.out.find("--version"), std::string::npos) << program.name << " --help lists no --version";
    // Help that was asked for is a normal result, so none of it may go to standard error, where
    // the usage goes after a refusal.
    EXPECT_EQ(result.err, "") << program.name;
  }
}

// What a reader of every --help page can count on: examples that start with
// the program's name, lines of at most 80 columns, defaults as a person
// types them (never a path inside this build or source tree), none of
// CLI11's own notes ("Excludes:", "Needs:") or its type tags ("TEXT:INT"),
// and every option of the program in a group of its own kind: under the
// last heading, "Options:", only --help and --version.
TEST(ProgramEdges, HelpPagesHaveExamplesGroupsAndShortLines) {
  for (const Program& program : kPrograms) {
    // The exit code is not looked at here, as the test above covers it. A run that prints nothing
    // still fails, because the count of examples then stays at 0.
    const testsupport::ProcessResult result = run(program, {"--help"});
    const std::vector<std::string> lines = testsupport::splitLines(result.out);
    // These three carry the state of a single pass over the page. They are declared inside the
    // program loop, so each page starts afresh.
    std::size_t examples = 0;
    bool inExamples = false;
    bool inUngrouped = false;
    for (const std::string& line : lines) {
      // Never set back to false: everything from this heading to the end of the page counts as
      // ungrouped, which also catches a further group printed after it.
      if (line == "Options:") inUngrouped = true;
      // rfind with position 0 can match only at the start of the line, so this is a "starts with"
      // test. Two spaces and a dash mark an option's own line; wrapped description text is not
      // taken for one unless it begins the same way.
      if (inUngrouped && line.rfind("  -", 0) == 0) {
        // The space after each name is part of the match, so a longer option such as
        // --version-full would not pass as --version.
        EXPECT_TRUE(line.rfind("  -h, --help ", 0) == 0 || line.rfind("  --version ", 0) == 0)
            << program.name << " leaves an option out of the groups: " << line;
      }
      // Checked before the Examples heading is handled, so every line of the page is measured.
      EXPECT_LE(columns(line), 80u) << program.name << ": " << line;
      if (line == "Examples:") {
        inExamples = true;
        // Skips the rest of the loop for the heading itself; otherwise it would be counted as an
        // example and fail for not holding the program's name.
        continue;
      }
      // A blank line closes the block. This has to come before the count below, or that blank line
      // would be counted as one more example.
      if (inExamples && line.empty()) inExamples = false;
      if (inExamples) {
        // Each line of the block counts as one example and must hold the program's name, so an
        // example has to fit on a single line: one wrapped onto a second line would be counted
        // twice.
        ++examples;
        EXPECT_NE(line.find(program.name), std::string::npos) << program.name << " example: " << line;
      }
      // The two directories are string literals joined to "/" by the compiler. With the slash they
      // match only as a folder with something below it, not as the beginning of a longer name. The
      // tags end in a colon so that a plain TEXT or INT beside an option is still allowed; the
      // search is case-sensitive.
      for (const char* noise : {"Excludes:", "Needs:", "TEXT:", "INT:", "REQUIRED", PROJECT_BINARY_DIR "/",
                                PROJECT_SOURCE_DIR "/"}) {
        EXPECT_EQ(line.find(noise), std::string::npos) << program.name << ": " << line;
      }
    }
    // Fails as well when the heading is missing or worded differently, since no line is then
    // counted; the whole page is printed to show which it was.
    EXPECT_GE(examples, 1u) << program.name << "\n" << result.out;
    EXPECT_LE(examples, 3u) << program.name << "\n" << result.out;
  }
}

// The options of image-retrieval's page, each under its group in the order
// the groups are printed.
TEST(ProgramEdges, HelpGroupsTheOptions) {
  const testsupport::ProcessResult result = run(programNamed("image-retrieval"), {"--help"});
  // One option stands for each group, with the two spaces of its indent and, where it takes a
  // value, the value's name. The order of the pairs is itself under test, so a new group goes in
  // at the place where the page prints it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Inputs:", "  --model FILE"}, {"Outputs:", "  --db FILE"},       {"Engine:", "  --engine NAME"},
      {"Indexing:", "  --keep-db"},  {"Display:", "  --no-pause"},      {"Options:", "  -h, --help"}};
  // Where the next heading is looked for. It only moves forward, and that is what turns a search
  // for each heading into a check of their order.
  std::size_t from = 0;
  for (const auto& [heading, option] : expected) {
    // The newlines on both sides make the heading match as a whole line, not as a word within a
    // description.
    const std::size_t at = result.out.find("\n" + heading + "\n", from);
    // Has to be ASSERT: with `at` at npos, the substr below would throw out_of_range instead of
    // reporting the heading.
    ASSERT_NE(at, std::string::npos) << heading << " missing or out of order\n" << result.out;
    // A group runs up to the next blank line. For the last group there may be none; `next` is then
    // npos, and npos - at is a length so large that substr simply stops at the end of the text.
    const std::size_t next = result.out.find("\n\n", at + 1);
    // The leading newline ties the option to the start of a line inside this group, so a mention
    // of it in another option's description does not count.
    EXPECT_NE(result.out.substr(at, next - at).find("\n" + option), std::string::npos)
        << option << " not under " << heading << "\n" << result.out;
    // Leaves this heading behind. If "Outputs:" were printed above "Inputs:", the search for it
    // would start below "Inputs:" and find nothing.
    from = at + 1;
  }
}

TEST(ProgramEdges, VersionPrintsTheNameAndVersionAndGivesZero) {
  for (const Program& program : kPrograms) {
    // Asked for without the required arguments, as with --help.
    const testsupport::ProcessResult result = run(program, {"--version"});
    EXPECT_EQ(result.exitCode, 0) << program.name << "\n" << result.err;
    // An exact comparison, so scripts can rely on one line made of the name, a space and the
    // version. The name is wrapped in std::string because two plain literals or pointers cannot be
    // joined with +.
    EXPECT_EQ(result.out, std::string(program.name) + " " + PROJECT_VERSION + "\n");
    EXPECT_EQ(result.err, "") << program.name;
  }
}

TEST(ProgramEdges, AnUnknownOptionIsNamedAndGivesMinusOne) {
  for (const Program& program : kPrograms) {
    // A copy, since the table is constant and the list grows below. Starting from the required
    // arguments leaves the unknown option as the only thing wrong with the command line.
    std::vector<std::string> args = program.required;
    // Added at the end, after the required options have their values, so that it cannot be taken
    // as the value of one of them.
    args.push_back("--bogus");
    expectRefused(program, args, "The following argument was not expected: --bogus");
    // A value after it is taken by no option either, and is named too.
    if (program.trailingValues) continue;
    // Appended to the same list, giving for example "--model m.onnx --bogus stray". The message
    // changes from "argument was" to "arguments were" because it now names two. For
    // demo-query-maker both positional places are already filled, so the extra word is left over
    // there too.
    args.push_back("stray");
    expectRefused(program, args, "The following arguments were not expected: --bogus stray");
  }
}

namespace {

// A mistyped option of every program, given without the options the program
// requires: the unknown option is named first, with the known one nearest
// to it when there is one.
struct Typo {
  // The members have the same names and types as those of BadValue, which is all that
  // expectAllRefused asks of a row.
  const char* program;
  std::vector<std::string> args;
  const char* firstLine;
};

// The message lists what was left over in the order given, each suggestion right after its option.
// Arguments that were understood are not listed: with "--modle m.onnx --db x.db" only the first
// two appear. The value after a mistyped option is left over as well, since no known option takes
// it. --verbose and -x have no near match and get no suggestion.
const Typo kTypos[] = {
    {"image-retrieval", {"--modle", "m.onnx"},
     "The following arguments were not expected: --modle (did you mean --model?) m.onnx"},
    {"image-retrieval", {"--top-j", "3"},
     "The following arguments were not expected: --top-j (did you mean --top-k?) 3"},
    {"image-retrieval", {"--keep"}, "The following argument was not expected: --keep (did you mean --keep-db?)"},
    {"image-retrieval", {"--nopause"}, "The following argument was not expected: --nopause (did you mean --no-pause?)"},
    {"image-retrieval", {"--verbose"}, "The following argument was not expected: --verbose"},
    {"image-retrieval", {"-x"}, "The following argument was not expected: -x"},
    {"image-retrieval", {"--modle", "--gallry", "g"},
     "The following arguments were not expected: --modle (did you mean --model?) --gallry (did you mean --gallery?) "
     "g"},
    {"camera-check", {"--verison"}, "The following argument was not expected: --verison (did you mean --version?)"},
    {"env-report", {"--hlep"}, "The following argument was not expected: --hlep (did you mean --help?)"},
    {"demo-query-maker", {"--versoin"}, "The following argument was not expected: --versoin (did you mean --version?)"},
    {"demo-view-maker", {"--versoin"}, "The following argument was not expected: --versoin (did you mean --version?)"},
    {"camera-search", {"--modle", "m.onnx", "--db", "x.db"},
     "The following arguments were not expected: --modle (did you mean --model?) m.onnx"},
    {"camera-search", {"--model", "m.onnx", "--sorce", "0"},
     "The following arguments were not expected: --sorce (did you mean --source?) 0"},
    {"camera-search-bench", {"--second", "3"},
     "The following arguments were not expected: --second (did you mean --seconds?) 3"},
    {"model-bench", {"--modle", "m.onnx"},
     "The following arguments were not expected: --modle (did you mean --model?) m.onnx"},
    {"model-bench", {"--model", "m", "--engine", "opencv"},
     "The following arguments were not expected: --engine (did you mean --engines?) opencv"},
    {"retrieval-eval", {"--modle", "m.onnx", "--gallery", "g"},
     "The following arguments were not expected: --modle (did you mean --model?) m.onnx"},
    {"retrieval-eval", {"--model", "m", "--galery", "g"},
     "The following arguments were not expected: --galery (did you mean --gallery?) g"},
    {"eval-bench", {"--dimensions", "8"},
     "The following arguments were not expected: --dimensions (did you mean --dimension?) 8"},
    {"store-bench", {"--sections", "all"},
     "The following arguments were not expected: --sections (did you mean --section?) all"},
    {"index-bench", {"--image", "10"},
     "The following arguments were not expected: --image (did you mean --images?) 10"},

    // Options renamed so that one name means one thing in every program:
    // the former name is refused like any unknown one, with the present
    // name suggested, however far apart the two are.
    {"index-bench", {"--gallery-dir", "g"},
     "The following arguments were not expected: --gallery-dir (did you mean --gallery?) g"},
    {"index-bench", {"--photos-dir", "p"},
     "The following arguments were not expected: --photos-dir (did you mean --photos?) p"},
    {"camera-search-bench", {"--photos-dir", "p"},
     "The following arguments were not expected: --photos-dir (did you mean --photos?) p"},
    {"model-bench", {"--model", "m", "--images", "d"},
     "The following arguments were not expected: --images (did you mean --photos?) d"},
    {"model-bench", {"--images", "d"},
     "The following arguments were not expected: --images (did you mean --photos?) d"},
    {"model-bench", {"--model", "m", "--gallery", "d"},
     "The following arguments were not expected: --gallery (did you mean --agreement-set?) d"},
    {"search-bench", {"--dims", "8"},
     "The following arguments were not expected: --dims (did you mean --dimension?) 8"},
    {"search-bench", {"--queries", "5"},
     "The following arguments were not expected: --queries (did you mean --query-count?) 5"},
    {"store-bench", {"--update-files", "50"},
     "The following arguments were not expected: --update-files (did you mean --images?) 50"},
    {"search-bench", {"--sizes", "100"},
     "The following arguments were not expected: --sizes (did you mean --vectors?) 100"},
    {"eval-bench", {"--count", "50"}, "The following arguments were not expected: --count (did you mean --vectors?) 50"},
    {"image-retrieval", {"--pause-ms", "5"},
     "The following arguments were not expected: --pause-ms (did you mean --pause?) 5"},
    {"image-retrieval", {"--output", "json"},
     "The following arguments were not expected: --output (did you mean --json or --csv?) json"},
    {"image-retrieval", {"--output-file", "r.csv"},
     "The following arguments were not expected: --output-file (did you mean --json FILE or --csv FILE?) r.csv"},
    {"camera-search", {"--model", "m", "--no-window", "--json-lines"},
     "The following argument was not expected: --json-lines (did you mean --json -?)"},
};

}  // namespace

// Several rows leave out a required option because its name is the one mistyped. They hold the
// programs to reporting "--modle (did you mean --model?)" ahead of "--model is required", which
// would hide the real mistake.
TEST(ProgramEdges, AMistypedOptionIsNamedFirstWithTheNearestKnownOne) {
  expectAllRefused(kTypos);
}

// Some rows are wrong in two ways and so fix which fault is reported. "--top-k 0 stray" must name
// the stray argument, not the range, and camera-search with "--model m --top-k 0" must name
// --top-k although neither --db nor --gallery is given. Reordering a program's checks can
// therefore fail this test even when each message is unchanged.
TEST(ProgramEdges, ABadValueIsNamedAndGivesMinusOne) {
  expectAllRefused(kBadValues);
}
