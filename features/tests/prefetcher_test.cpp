// InputPrefetcher on real photos with unreadable files in the middle: inputs
// come in list order, each the blob the extractor would make, each failure
// the exception the extractor would throw, whatever the depth and the number
// of workers, and when the consumer prepares some of them itself; and it can
// be dropped before all inputs were taken.
#include "features/input_prefetcher.h"

#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "features/extraction_steps.h"
#include "features/tests/test_support.h"
#include "testsupport/temp_dir.h"
#include "testsupport/thread_room.h"

using featuretest::photo;

namespace {

struct Gallery {
  testsupport::TempDir dir;
  std::vector<std::string> paths;
  std::vector<bool> readable;

  Gallery() {
    const char* photos[] = {"fruits.jpg", "baboon.jpg", "smarties.png", "messi5.jpg", "box.png", "graf1.png"};
    int n = 0;
    for (const char* name : photos) {
      paths.push_back(photo(name));
      readable.push_back(true);
      if (n++ % 2 == 0) {  // an unreadable file after every other photo
        const std::string bad = dir.file("bad" + std::to_string(n) + ".jpg");
        std::ofstream(bad) << "not an image";
        paths.push_back(bad);
        readable.push_back(false);
      }
    }
    paths.push_back(dir.file("missing.png"));
    readable.push_back(false);
  }
};

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace

// The blob the extractor would make of each photo of `paths` (empty for the
// unreadable ones).
std::vector<cv::Mat> expectedBlobs(const std::vector<std::string>& paths, const std::vector<bool>& readable) {
  std::vector<cv::Mat> expected;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    expected.push_back(readable[i] ? features::makeInputBlob(features::loadImage(paths[i]), 640, 640) : cv::Mat());
  }
  return expected;
}

// Input `i` is photo i's blob, or its failure.
void expectInput(const features::PreparedInput& input, std::size_t i, const std::vector<std::string>& paths,
                 const std::vector<bool>& readable, const std::vector<cv::Mat>& expected, const std::string& where) {
  ASSERT_EQ(input.index, i) << where;
  EXPECT_EQ(input.path, paths[i]) << where;
  if (!readable[i]) {
    ASSERT_TRUE(input.error) << where;
    EXPECT_EQ(errorText(input.error), "Could not load image: " + paths[i]) << where;
    return;
  }
  ASSERT_FALSE(input.error) << where << ": " << errorText(input.error);
  ASSERT_EQ(input.blob.total(), expected[i].total()) << where;
  EXPECT_EQ(0, std::memcmp(input.blob.ptr(), expected[i].ptr(), expected[i].total() * sizeof(float))) << where;
  EXPECT_GE(input.prepareTime, input.readTime) << where;
}

TEST(InputPrefetcher, GivesEveryInputInOrderWhateverTheDepthAndWorkers) {
  const Gallery gallery;
  const std::vector<cv::Mat> expected = expectedBlobs(gallery.paths, gallery.readable);
  const features::PrefetchSettings settings[] = {{1, 1}, {1, 4}, {2, 3}, {4, 2}, {50, 8}};
  for (const features::PrefetchSettings& s : settings) {
    features::InputPrefetcher prefetcher(gallery.paths, s);
    for (std::size_t i = 0; i < gallery.paths.size(); ++i) {
      expectInput(prefetcher.next(), i, gallery.paths, gallery.readable, expected,
                  "depth " + std::to_string(s.depth) + ", threads " + std::to_string(s.threads) + ", input " +
                      std::to_string(i));
    }
  }
}

// A consumer that helps while it would wait: the inputs it prepares itself
// and the ones the worker prepares come out in one order, each once. A large
// photo first keeps the one worker busy, so the consumer's first help has
// something to do.
TEST(InputPrefetcher, AConsumerThatHelpsGetsEveryInputInOrder) {
  const Gallery gallery;
  std::vector<std::string> paths{gallery.dir.file("large.jpg")};
  cv::Mat large(3000, 4000, CV_8UC3);
  cv::randu(large, 0, 256);
  ASSERT_TRUE(cv::imwrite(paths.front(), large));
  std::vector<bool> readable{true};
  paths.insert(paths.end(), gallery.paths.begin(), gallery.paths.end());
  readable.insert(readable.end(), gallery.readable.begin(), gallery.readable.end());
  const std::vector<cv::Mat> expected = expectedBlobs(paths, readable);

  for (const features::PrefetchSettings& s : {features::PrefetchSettings{2, 1}, features::PrefetchSettings{6, 2}}) {
    features::InputPrefetcher prefetcher(paths, s);
    features::InputBuffers buffers;
    const std::string settings = "depth " + std::to_string(s.depth) + ", threads " + std::to_string(s.threads);
    EXPECT_TRUE(prefetcher.helpPrepare(buffers)) << settings;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      prefetcher.helpPrepare(buffers);
      expectInput(prefetcher.take(), i, paths, readable, expected, settings + ", input " + std::to_string(i));
    }
    EXPECT_FALSE(prefetcher.helpPrepare(buffers)) << settings << ": nothing is left to prepare";
  }
}

TEST(InputPrefetcher, CanBeDroppedBeforeEveryInputWasTaken) {
  const Gallery gallery;
  for (int taken : {0, 1, 3}) {
    features::InputPrefetcher prefetcher(gallery.paths, {2, 3});
    for (int i = 0; i < taken; ++i) EXPECT_EQ(prefetcher.next().index, static_cast<std::size_t>(i));
  }  // each destructor must return: the workers stop waiting for free slots
}

// With room for fewer threads than it wants, the constructor throws the
// named failure; the workers it did start (busy reading photos) are stopped
// and joined first, so the test neither hangs nor ends in std::terminate.
// Afterwards a prefetcher with room for its threads works as ever.
// OpenCV runs its parallel loops on threads of its own (TBB's here), which
// it starts or adds when a loop wants them: inside the room, with the
// started workers still decoding, such a start would meet the limit too,
// depending on how far the workers got. While the room is limited OpenCV
// works on the calling thread alone, so that only the prefetcher's threads
// meet the limit.
TEST(InputPrefetcher, ThreadsThatCannotStartAreANamedFailureAndTheStartedOnesStop) {
  const Gallery gallery;
  struct OpenCvOnCallingThread {
    const int saved = cv::getNumThreads();
    OpenCvOnCallingThread() { cv::setNumThreads(1); }
    ~OpenCvOnCallingThread() { cv::setNumThreads(saved); }
  };
  for (int room : {0, 1, 2}) {
    try {
      const OpenCvOnCallingThread sequential;
      const testsupport::ThreadRoom limit(room);
      features::InputPrefetcher prefetcher(gallery.paths, {3, 3});
      ADD_FAILURE() << "room for " << room << " threads: all 3 started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EAGAIN) << room;
      EXPECT_EQ(std::string(e.what()), "could not start the read-ahead's decode threads (3 wanted, " +
                                           std::to_string(room) + " started): Resource temporarily unavailable");
    }
  }
  features::InputPrefetcher prefetcher(gallery.paths, {3, 3});
  for (std::size_t i = 0; i < gallery.paths.size(); ++i) EXPECT_EQ(prefetcher.next().index, i);
}

TEST(PrefetchSettings, OptionValuesWithTheirDefaultsFilledIn) {
  const int threads = features::defaultDecodeThreads();
  struct Case {
    int prefetch;
    int decodeThreads;
    int depth;
    int threads;
  } cases[] = {
      {0, 3, 0, 3},  // no read-ahead at all
      {0, 0, 0, threads},
      {1, 3, 1, 3},
      {8, 2, 8, 2},
      {-1, 3, 6, 3},  // not given: twice the threads
      {-1, 0, 2 * threads, threads},
  };
  for (const Case& c : cases) {
    const features::PrefetchSettings settings = features::prefetchSettingsFor(c.prefetch, c.decodeThreads);
    EXPECT_EQ(settings.depth, c.depth) << c.prefetch << ", " << c.decodeThreads;
    EXPECT_EQ(settings.threads, c.threads) << c.prefetch << ", " << c.decodeThreads;
  }
}
