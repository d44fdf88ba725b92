// The project's own scripts and build files, run for real: the install script
// against a temporary build folder whose deps folder holds a doctored
// tarball, CMake on a copy of the sources with one of the project's files
// missing, and CTest's listing of this build's tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The npm tarballs the install script fetches, as it names them in its deps
// folder, with the sha256 it pins for each.
struct Tarball {
  const char* file;
  const char* unpackedFolder;
  const char* pinnedSha256;
};
const Tarball kBetterSqlite3 = {"better-sqlite3-12.11.1.tgz", "better-sqlite3",
                                "ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835"};
const Tarball kSqliteVec = {"sqlite-vec-linux-x64-0.1.7-alpha.2.tgz", "sqlite-vec",
                            "f97c720f5b3d7f388bd7f28112a5ac2d49bfe12041223d176e026b2ed8310c34"};
const Tarball kNsfwjs = {"nsfwjs-4.4.0.tgz", "nsfwjs-mobilenet_v2",
                         "585cd178f3b994337c4d10a87b080d342fc52f8b9bf0085c4d1f345a3a1c5382"};
const Tarball kTfjs = {"tensorflow-tfjs-4.22.0.tgz", "tfjs",
                       "56505c191e24116787477b3bb5bb1cc0cf1c2bdce8112b9c402a8a2d31cf2f00"};

std::string sha256Of(const fs::path& file) {
  return testsupport::runProcess({"/usr/bin/sha256sum", file.string()}).out.substr(0, 64);
}

// Every regular file below `dir`, relative to it, sorted.
std::vector<std::string> filesBelow(const fs::path& dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), dir).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A copy of the genuine tarball with one byte more at the end: gzip and tar
// would still unpack it, so only the hash tells it apart.
void writeDoctored(const Tarball& tarball, const fs::path& deps) {
  fs::copy_file(fs::path(DEPS_CACHE_DIR) / tarball.file, deps / tarball.file);
  std::ofstream(deps / tarball.file, std::ios::binary | std::ios::app) << '\0';
}

}  // namespace

TEST(InstallScript, RefusesATarballWhoseHashDiffersFromItsPin) {
  struct Case {
    const Tarball& doctored;
    std::vector<const Tarball*> genuine;  // put beside it, unpacked by the script before it
  } cases[] = {
      {kBetterSqlite3, {}},
      {kSqliteVec, {&kBetterSqlite3}},
      // ONNX Runtime is lent from this build's cache (the script only reads it).
      {kNsfwjs, {&kBetterSqlite3, &kSqliteVec}},
      {kTfjs, {&kBetterSqlite3, &kSqliteVec, &kNsfwjs}},
  };
  for (const Case& c : cases) {
    testsupport::TempDir build;
    const fs::path deps = build.path() / "deps";
    fs::create_directories(deps);
    fs::create_directory_symlink(fs::path(DEPS_CACHE_DIR) / "onnxruntime", deps / "onnxruntime");
    for (const Tarball* genuine : c.genuine) fs::copy_file(fs::path(DEPS_CACHE_DIR) / genuine->file, deps / genuine->file);
    writeDoctored(c.doctored, deps);

    const testsupport::ProcessResult result =
        testsupport::runProcess({"/bin/bash", INSTALL_DEPS_SCRIPT, build.path().string()});

    EXPECT_NE(result.exitCode, 0) << c.doctored.file << "\n" << result.out;
    const std::string tarball = (deps / c.doctored.file).string();
    EXPECT_NE(result.err.find("install-deps: " + tarball + " has sha256 "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("expected " + std::string(c.doctored.pinnedSha256)), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(deps / c.doctored.unpackedFolder)) << c.doctored.file << " was unpacked";
    for (const Tarball* genuine : c.genuine) {
      EXPECT_TRUE(fs::exists(deps / genuine->unpackedFolder / ".unpacked")) << genuine->file;
    }
    // Nothing is written out for the converter from a package that was
    // refused, nor before both the network's and the reference's passed.
    EXPECT_FALSE(fs::exists(deps / "nsfwjs-mobilenet_v2" / "layers")) << c.doctored.file;
  }
}

// The real networks' files as the install keeps them: only the MobileNetV2
// and InceptionV3 files of the nsfwjs package (and its licence) and the one
// bundle of TensorFlow.js, each with the size and hash of the file in the
// package (stat and sha256sum of the files unpacked by hand from the pinned
// tarballs), the weights written out as the bytes of the base64 modules
// (2,619,461 and the six InceptionV3 shards' 22,360,869); and the networks
// the build converted from them.
TEST(InstallScript, KeepsOnlyThePinnedFilesOfTheRealNetwork) {
  const fs::path deps = DEPS_CACHE_DIR;
  const fs::path network = deps / "nsfwjs-mobilenet_v2";
  const fs::path inception = deps / "nsfwjs-inception_v3";
  EXPECT_EQ(filesBelow(network),
            (std::vector<std::string>{".unpacked", "LICENSE", "dist/models/mobilenet_v2/group1-shard1of1.min.js",
                                      "dist/models/mobilenet_v2/model.min.js", "layers/model.json",
                                      "layers/weights.bin"}));
  std::vector<std::string> inceptionFiles = {".unpacked", "LICENSE"};
  for (int shard = 1; shard <= 6; ++shard) {
    inceptionFiles.push_back("dist/models/inception_v3/group1-shard" + std::to_string(shard) + "of6.min.js");
  }
  inceptionFiles.insert(inceptionFiles.end(),
                        {"dist/models/inception_v3/model.min.js", "layers/model.json", "layers/weights.bin"});
  EXPECT_EQ(filesBelow(inception), inceptionFiles);
  EXPECT_EQ(filesBelow(deps / "tfjs"), (std::vector<std::string>{".unpacked", "dist/tf.min.js"}));
  struct Pin {
    fs::path file;
    std::uintmax_t size;
    const char* sha256;
  } pins[] = {
      {network / "dist/models/mobilenet_v2/model.min.js", 106679,
       "c32f104fd562b08cdff5ed69dfe1209643afa47e792fb12751d2949aa61a397a"},
      {network / "dist/models/mobilenet_v2/group1-shard1of1.min.js", 3493394,
       "ef2e0a63f7d2c4960b37b024b669313f65d3c45cd59e9042636c55b39de53517"},
      {network / "LICENSE", 1075, "2f7fe40b4f0d97020f0a0dc2214d637471f6204e565eb83e9fd414f0e5287d94"},
      {inception / "dist/models/inception_v3/model.min.js", 177909,
       "8c2b793b9d277840fc757725bf3b135c96d5a54ec020e2b4ab569fc3df6b3848"},
      {inception / "dist/models/inception_v3/group1-shard1of6.min.js", 5593186,
       "e9316ac20ff634f990e483062050afe9a4826885c3a212d676ce2cfda93a4884"},
      {inception / "dist/models/inception_v3/group1-shard2of6.min.js", 5593186,
       "467b33d62b4c470edf8acd3da554e331f2d49f3f93ddd718f944f595c516cd82"},
      {inception / "dist/models/inception_v3/group1-shard3of6.min.js", 5593186,
       "075300e057ca7e9fd2e282afbc3a6596a0404288c94bf781e9b20658cbeee664"},
      {inception / "dist/models/inception_v3/group1-shard4of6.min.js", 5593186,
       "b51ee46e062e752e81c28761a56369432671bfb3d59f4f062f5bd4dd58ff5303"},
      {inception / "dist/models/inception_v3/group1-shard5of6.min.js", 5593186,
       "d4149969b3c61e0d4dde1d4f555f5b00f4fc87f6bab1a4cd4967b24f62725de6"},
      {inception / "dist/models/inception_v3/group1-shard6of6.min.js", 1853246,
       "b684762a7d7c39b80183d260bdab6f072321349300f9f2ff144a085a382acfc4"},
      {inception / "LICENSE", 1075, "2f7fe40b4f0d97020f0a0dc2214d637471f6204e565eb83e9fd414f0e5287d94"},
      {deps / "tfjs/dist/tf.min.js", 1469843, "300dfae273d20b4046f46a06d735688f03675a807561e9bcb5f664eb2f3d2831"},
  };
  for (const Pin& pin : pins) {
    EXPECT_EQ(fs::file_size(pin.file), pin.size) << pin.file;
    EXPECT_EQ(sha256Of(pin.file), pin.sha256) << pin.file;
  }
  EXPECT_EQ(fs::file_size(network / "layers/weights.bin"), 2619461u);
  EXPECT_EQ(fs::file_size(inception / "layers/weights.bin"), 22360869u);
  for (const char* converted : {"mobilenet_v2.onnx", "mobilenet_v2_head.onnx", "inception_v3.onnx",
                                "inception_v3_head.onnx"}) {
    EXPECT_GT(fs::file_size(fs::path(BUILD_DIR) / "models" / converted), 1000000u) << converted;
  }
}

// A kept file that no longer has its pinned size (a shard cut short or grown
// after it was unpacked) stops the install, naming the file and both sizes,
// before the converter's files are written out from it.
TEST(InstallScript, RefusesAKeptShardWhoseSizeDiffersFromItsPin) {
  testsupport::TempDir build;
  const fs::path deps = build.path() / "deps";
  fs::create_directories(deps);
  fs::create_directory_symlink(fs::path(DEPS_CACHE_DIR) / "onnxruntime", deps / "onnxruntime");
  for (const Tarball* genuine : {&kBetterSqlite3, &kSqliteVec, &kNsfwjs, &kTfjs}) {
    fs::copy_file(fs::path(DEPS_CACHE_DIR) / genuine->file, deps / genuine->file);
  }
  fs::copy(fs::path(DEPS_CACHE_DIR) / "nsfwjs-inception_v3", deps / "nsfwjs-inception_v3",
           fs::copy_options::recursive);
  fs::remove_all(deps / "nsfwjs-inception_v3" / "layers");
  const fs::path shard = deps / "nsfwjs-inception_v3/dist/models/inception_v3/group1-shard6of6.min.js";
  std::ofstream(shard, std::ios::binary | std::ios::app) << ' ';

  const testsupport::ProcessResult result =
      testsupport::runProcess({"/bin/bash", INSTALL_DEPS_SCRIPT, build.path().string()});

  EXPECT_NE(result.exitCode, 0) << result.out;
  EXPECT_NE(result.err.find("install-deps: " + shard.string() + " has 1853247 bytes, expected 1853246"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(deps / "nsfwjs-inception_v3" / "layers"));
}

// Every file of the project that the build includes is required: with one of
// them missing, configuring fails and names it, instead of silently dropping
// a program or its tests.
TEST(BuildFiles, AMissingProjectFileIsAConfigureError) {
  testsupport::TempDir work;
  const fs::path sources = work.path() / "src";
  fs::create_directories(sources);
  for (const auto& entry : fs::directory_iterator(PROJECT_SOURCE_DIR)) {
    const std::string name = entry.path().filename().string();
    const bool isBuildFolder = fs::exists(entry.path() / "CMakeCache.txt");
    if (name == ".git" || name == "demo" || isBuildFolder) continue;
    fs::copy(entry.path(), sources / name, fs::copy_options::recursive);
  }
  auto configure = [&](const std::string& buildName) {
    return testsupport::runProcess({CMAKE_PROGRAM, "-S", sources.string(), "-B", (work.path() / buildName).string(),
                                    std::string("-DDEPS_CACHE_DIR=") + DEPS_CACHE_DIR});
  };
  const testsupport::ProcessResult whole = configure("whole");
  ASSERT_EQ(whole.exitCode, 0) << "the copied sources do not configure:\n" << whole.err;

  const char* const required[] = {
      "camera/CMakeLists.txt",
      "retrieval/CMakeLists.txt",
      "retrieval/tests/CMakeLists.txt",
      "programs/CMakeLists.txt",
      "benchmarks/model_bench/CMakeLists.txt",
      "models/test_networks/CMakeLists.txt",
      "models/demo/CMakeLists.txt",
  };
  int n = 0;
  for (const char* file : required) {
    const fs::path path = sources / file;
    const fs::path aside = work.path() / "aside";
    fs::rename(path, aside);
    const testsupport::ProcessResult result = configure("without" + std::to_string(n++));
    fs::rename(aside, path);

    EXPECT_NE(result.exitCode, 0) << "configured without " << file;
    const std::string named = path.parent_path().string();
    EXPECT_NE(result.err.find(named), std::string::npos) << file << " is not named:\n" << result.err;
  }
}

namespace {

// Runs `script` (Python) on this build's test listing (ctest
// --show-only=json-v1) as its standard input.
testsupport::ProcessResult checkTestListing(const char* script) {
  testsupport::TempDir work;
  const std::string listing = work.file("tests.json");
  const testsupport::ProcessResult list =
      testsupport::runProcess({"/bin/sh", "-c", std::string("\"$0\" --test-dir \"$1\" --show-only=json-v1 > \"$2\""),
                               CTEST_PROGRAM, BUILD_DIR, listing});
  if (list.exitCode != 0) return list;
  return testsupport::runProcess({"/bin/sh", "-c", "\"$0\" -c \"$1\" < \"$2\"", GENERATOR_PYTHON, script, listing});
}

}  // namespace

// A test that hangs must fail at its timeout instead of holding the suite.
TEST(BuildFiles, EveryTestOfThisBuildHasATimeout) {
  const char* const script =
      "import json, sys\n"
      "tests = json.load(sys.stdin)['tests']\n"
      "missing = [t['name'] for t in tests if not any(p['name'] == 'TIMEOUT' for p in t.get('properties', []))]\n"
      "print('\\n'.join(missing))\n"
      "sys.exit(1 if missing or not tests else 0)\n";
  const testsupport::ProcessResult check = checkTestListing(script);
  EXPECT_EQ(check.exitCode, 0) << "tests without a TIMEOUT:\n" << check.out << check.err;
}

// `cmake --install` writes this build's install_manifest.txt: the tests
// that install the build hold one resource lock, so that ctest -j never runs
// two of them at once.
TEST(BuildFiles, TheTestsThatInstallThisBuildTakeTurns) {
  const char* const script =
      "import json, sys\n"
      "tests = [t for t in json.load(sys.stdin)['tests'] if t['name'].startswith('Installed.')]\n"
      "def locks(t):\n"
      "  return set(v for p in t.get('properties', []) if p['name'] == 'RESOURCE_LOCK' for v in p['value'])\n"
      "shared = set.intersection(*[locks(t) for t in tests]) if tests else set()\n"
      "print([t['name'] for t in tests], sorted(shared))\n"
      "sys.exit(0 if tests and shared else 1)\n";
  const testsupport::ProcessResult check = checkTestListing(script);
  EXPECT_EQ(check.exitCode, 0) << "the Installed tests share no RESOURCE_LOCK:\n" << check.out << check.err;
}

namespace {

// The packages of the install list (apt_packages in install-deps.sh), as
// the script names them.
std::vector<std::string> aptPackages() {
  std::ifstream in(INSTALL_DEPS_SCRIPT);
  std::string line;
  bool inList = false;
  std::vector<std::string> packages;
  while (std::getline(in, line)) {
    if (!inList) {
      inList = line.rfind("apt_packages=(", 0) == 0;
      continue;
    }
    if (line.rfind(")", 0) == 0) break;
    std::istringstream words(line);
    for (std::string word; words >> word;) packages.push_back(word);
  }
  return packages;
}

}  // namespace

// A fresh machine gets every package the tests run: without one of them
// its tests would skip or fail there only, never on a machine that has it.
TEST(InstallScript, TheInstallListHoldsWhatTheTestsRun) {
  const std::vector<std::string> packages = aptPackages();
  struct Need {
    const char* package;
    const char* forWhat;
  };
  const Need needs[] = {
      {"xvfb", "the X servers of the window tests"},
      {"xauth", "the X servers' authority files"},
      {"xdotool", "finding the windows and sending them keys"},
      {"opencv-doc", "the real photos of the galleries"},
      {"pocl-opencl-icd", "the real OpenCL device"},
      {"python3-onnx", "the generated networks"},
      {"strace", "the test that the index reaches the disk before its name"},
      {"clang-15", "the fuzz build"},
      {"libclang-common-15-dev", "the fuzzer and sanitizer runtimes"},
      {"slurm-wlm", "the one-node cluster"},
  };
  for (const Need& need : needs) {
    EXPECT_NE(std::find(packages.begin(), packages.end(), need.package), packages.end())
        << need.package << " (" << need.forWhat << ") is not in the install list";
  }
}
