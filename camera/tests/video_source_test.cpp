// Reading --source, and opening it through a scripted capture factory that
// knows which cameras and names open: the default camera falls back to
// camera 1 with the camera check's own lines; other sources are named when
// they do not open.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "common/messages.h"
#include "camera/video_source.h"
#include "testsupport/temp_dir.h"

namespace {

// The kind depends on the text alone, except that a name which is neither a number nor a pattern
// is also looked up on disk. That is why the temporary folder supplies one path that exists and
// one that does not.
TEST(VideoSource, ClassifiesWhatIsGiven) {
  testsupport::TempDir dir;
  const std::string video = dir.file("clip.avi");
  // One byte is enough, because classification asks whether a regular file is there and does not
  // read it. The unnamed stream closes at the end of this statement.
  std::ofstream(video) << "x";
  struct Case {
    std::string source;
    camera::SourceKind kind;
    int cameraIndex;
  };
  // The frames pattern is a File though no such file was made, because '%' is looked for before
  // the disk. "12a" fails the digit check and ends as a Stream with index 0.
  const std::vector<Case> cases = {
      {"", camera::SourceKind::DefaultCamera, 0},
      {"0", camera::SourceKind::Camera, 0},
      {"3", camera::SourceKind::Camera, 3},
      {video, camera::SourceKind::File, 0},
      {"frames/%04d.jpg", camera::SourceKind::File, 0},
      {dir.file("missing.avi"), camera::SourceKind::Stream, 0},
      {"rtsp://camera.local/stream", camera::SourceKind::Stream, 0},
      {"videotestsrc ! videoconvert ! appsink", camera::SourceKind::Stream, 0},
      {"12a", camera::SourceKind::Stream, 0},
  };
  for (const Case& c : cases) {
    const camera::VideoSource videoSource = camera::classifySource(c.source);
    EXPECT_EQ(videoSource.kind, c.kind) << "'" << c.source << "'";
    EXPECT_EQ(videoSource.cameraIndex, c.cameraIndex) << "'" << c.source << "'";
    EXPECT_EQ(videoSource.text, c.source);
  }
}

// Opens when its camera index or name is among those that work. Not
// copyable, as a real capture owns its device.
class ScriptedCapture {
 public:
  // Makes the first attempt at once, so it is already in `tried` when sourceIsOpen gets the
  // capture. Both containers are held by reference and must outlive it.
  ScriptedCapture(const std::set<std::string>& working, std::vector<std::string>& tried, const std::string& first)
      : working_(working), tried_(tried) {
    open(first);
  }
  // With copying deleted and no move declared, openSource compiles only if it hands the factory's
  // result straight through.
  ScriptedCapture(const ScriptedCapture&) = delete;
  ScriptedCapture& operator=(const ScriptedCapture&) = delete;

  bool isOpened() const { return opened_; }
  bool open(int index, int) { return open("camera " + std::to_string(index)); }

 private:
  // Failed attempts are logged too, and a failed reopening leaves the capture closed.
  bool open(const std::string& what) {
    tried_.push_back(what);
    opened_ = working_.count(what) == 1;
    return opened_;
  }
  const std::set<std::string>& working_;
  std::vector<std::string>& tried_;
  bool opened_ = false;
};

TEST(VideoSource, OpensWithTheCameraChecksFallbackAndNamesWhatFailed) {
  struct Case {
    const char* name;
    std::string source;
    std::set<std::string> working;
    bool opens;
    std::vector<std::string> tried;
    std::string out, err;
  };
  // Expected on `out` when camera 0 fails, whether or not camera 1 then opens.
  const std::string fallbackLine = std::string(msg::kCamera0Failed) + "\n";
  // In "camera 2 asked for", camera 0 would work but must not be tried: an explicit index has no
  // fallback.
  const std::vector<Case> cases = {
      {"camera 0 opens", "", {"camera 0", "camera 1"}, true, {"camera 0"}, "", ""},
      {"camera 1 only", "", {"camera 1"}, true, {"camera 0", "camera 1"}, fallbackLine, ""},
      {"no camera", "", {}, false, {"camera 0", "camera 1"}, fallbackLine, std::string(msg::kAllCamerasFailed) + "\n"},
      {"camera 2 asked for",
       "2",
       {"camera 0"},
       false,
       {"camera 2"},
       "",
       "camera-search" + std::string(msg::kCannotOpenSource) + "2\n"},
      {"a stream", "rtsp://x/y", {"rtsp://x/y"}, true, {"rtsp://x/y"}, "", ""},
      {"a stream that does not open",
       "rtsp://x/z",
       {},
       false,
       {"rtsp://x/z"},
       "",
       "camera-search" + std::string(msg::kCannotOpenSource) + "rtsp://x/z\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> tried;
    // Generic because openSource passes an int for a camera and a string otherwise, and both calls
    // must return the same type.
    auto openCapture = [&](const auto& where, int backend) {
      EXPECT_EQ(backend, 0);
      std::ostringstream name;
      // Index 2 becomes "camera 2", matching the names in the table; a text source is looked up
      // unchanged.
      if constexpr (std::is_same_v<std::decay_t<decltype(where)>, int>) name << "camera ";
      name << where;
      return ScriptedCapture(c.working, tried, name.str());
    };
    const camera::VideoSource videoSource = camera::classifySource(c.source);
    std::ostringstream out, err;

    ScriptedCapture cap = camera::openSource(openCapture, videoSource);
    const bool opened = camera::sourceIsOpen(cap, videoSource, "camera-search", out, err);

    EXPECT_EQ(opened, c.opens);
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
