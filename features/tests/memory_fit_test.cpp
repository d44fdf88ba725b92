// How much memory the read-ahead and the further inference streams may take:
// the read-ahead's estimate against half of the usable memory (a default
// depth lowered, a given one refused with both figures), the streams'
// refusal, and which errors count as memory running out.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "features/extraction_steps.h"
#include "features/extractor_streams.h"
#include "features/input_prefetcher.h"

namespace {

// Binary megabyte (1,048,576 bytes), the unit in which the expected messages count their MB.
constexpr long long kMB = 1LL << 20;

// One read-ahead slot at 640x640: a float blob and a decoded picture.
constexpr long long kSlot640 = 640LL * 640 * (12 + 3);

// Sets the size alone and leaves the other options at their defaults, since the estimates here
// vary only with width and height.
features::InputOptions inputOfSize(int width, int height) {
  features::InputOptions input;
  input.width = width;
  input.height = height;
  return input;
}

}  // namespace

// A depth of N is charged as N + 1 slots, because the input being consumed keeps its slot while N
// more wait. Depth 0 is the exception: with no read-ahead the estimate is 0, not one slot.
TEST(PrefetchMemory, CountsTheSlotInUseAndEachSlotAhead) {
  const features::InputOptions square = inputOfSize(640, 640);
  EXPECT_EQ(features::prefetchMemoryBytes(0, square), 0);
  EXPECT_EQ(features::prefetchMemoryBytes(1, square), 2 * kSlot640);
  // 1025 slots are 6,297,600,000 bytes, more than 32 bits hold, so this also needs the product to
  // be computed in 64 bits.
  EXPECT_EQ(features::prefetchMemoryBytes(1024, square), 1025 * kSlot640);
  EXPECT_EQ(features::prefetchMemoryBytes(3, inputOfSize(224, 160)), 4LL * 224 * 160 * 15);
}

// The budget is half of the usable memory, and a depth fits when its estimate is no larger than
// that. A default depth that does not fit drops to the largest one that does, possibly 0, while a
// given depth stays as it is and comes back with a refusal. At most one of the two messages is
// filled.
TEST(PrefetchFit, KeepsLowersOrRefusesTheDepth) {
  struct Case {
    const char* what;
    int depth;
    bool given;
    features::InputOptions input;
    // Empty when the memory is not known, in which case no limit applies. Cases write it as 2 *
    // slots * size because it is halved before the comparison.
    std::optional<long long> usable;
    int fittedDepth;
    std::string refusal;
    std::string lowered;
  };
  const features::InputOptions square = inputOfSize(640, 640);
  // In the messages the need is rounded up to whole MB and the budget down, so a miss by one byte
  // never shows two equal figures. Depth 4 needs 5 slots, 30,720,000 bytes or 29.3 MB, shown as
  // 30. A usable size one byte under twice that halves to 30,719,999, shown as 29, and depth 3
  // with its 4 slots still fits.
  const Case cases[] = {
      {"memory not known: as asked", 1024, true, square, std::nullopt, 1024, "", ""},
      {"default that fits exactly", 4, false, square, 2 * 5 * kSlot640, 4, "", ""},
      {"default one byte short: one less", 4, false, square, 2 * 5 * kSlot640 - 1, 3, "",
       "read-ahead lowered to 3 images to fit in memory: 4 need about 30 MB, 29 MB available"},
      {"default lowered further", 8, false, square, 2 * 3 * kSlot640, 2, "",
       "read-ahead lowered to 2 images to fit in memory: 8 need about 53 MB, 17 MB available"},
      {"default where depth 1 does not fit: none", 4, false, square, 2 * 2 * kSlot640 - 2, 0, "",
       "read-ahead lowered to 0 images to fit in memory: 4 need about 30 MB, 11 MB available"},
      {"given that fits", 4, true, square, 2 * 5 * kSlot640, 4, "", ""},
      {"given that does not fit: refused, kept as asked", 1024, true, square, 2048 * kMB, 1024,
       "not enough memory for --prefetch 1024: the read-ahead needs about 6006 MB, 1024 MB available "
       "(half of the memory this process can still take)",
       ""},
      {"given one byte short", 4, true, square, 2 * 5 * kSlot640 - 2, 4,
       "not enough memory for --prefetch 4: the read-ahead needs about 30 MB, 29 MB available "
       "(half of the memory this process can still take)",
       ""},
      {"no read-ahead fits in nothing", 0, true, square, 0, 0, "", ""},
      {"a smaller input fits where 640x640 would not", 8, true, inputOfSize(224, 224), 2 * 9 * 224 * 224 * 15, 8,
       "", ""},
  };
  for (const Case& c : cases) {
    features::PrefetchSettings asked;
    asked.depth = c.depth;
    asked.threads = 2;
    asked.depthGiven = c.given;
    const features::PrefetchFit fit = features::fitPrefetchToMemory(asked, c.input, c.usable);
    EXPECT_EQ(fit.settings.depth, c.fittedDepth) << c.what;
    // Only the depth may be changed by the fitting; the thread count and the given flag must come
    // through untouched.
    EXPECT_EQ(fit.settings.threads, 2) << c.what;
    EXPECT_EQ(fit.settings.depthGiven, c.given) << c.what;
    EXPECT_EQ(fit.refusal, c.refusal) << c.what;
    EXPECT_EQ(fit.lowered, c.lowered) << c.what;
    // The estimate belongs to the depth asked for, not the lowered one, so it matches the need
    // quoted in the message.
    EXPECT_EQ(fit.estimateBytes, features::prefetchMemoryBytes(c.depth, c.input)) << c.what;
    // A budget of -1 stands for memory that is not known, which keeps it distinct from a real
    // budget of 0.
    EXPECT_EQ(fit.budgetBytes, c.usable ? *c.usable / 2 : -1) << c.what;
  }
}

// Every stream holds its batch twice as blobs (prepared, joined) and once
// as decoded pictures of the input's size; a batch of 1 needs nothing more.
TEST(BatchFit, RefusesABatchBeyondHalfTheUsableMemory) {
  const features::InputOptions square = inputOfSize(640, 640);
  // 27 bytes per pixel: two float blobs at 12 each and the decoded picture at 3, or 11,059,200
  // bytes per image.
  constexpr long long kImage640 = 640LL * 640 * (12 + 12 + 3);
  // With a batch of 1 the estimate is 0 whatever the number of streams, which is why the case with
  // 14 streams and no usable memory is not refused.
  EXPECT_EQ(features::batchMemoryBytes(1, 8, square), 0);
  EXPECT_EQ(features::batchMemoryBytes(8, 1, square), 8 * kImage640);
  EXPECT_EQ(features::batchMemoryBytes(8, 3, square), 24 * kImage640);
  EXPECT_EQ(features::batchMemoryBytes(4, 2, inputOfSize(224, 160)), 8LL * 224 * 160 * 27);
  struct Case {
    const char* what;
    int batch, streams;
    std::optional<long long> usable;
    // Expected message, empty when the batch fits. For batch 8 on 2 streams the need is 16 images,
    // 176,947,200 bytes or 168.75 MB. With two bytes less usable the half is one byte short, and
    // the texts read 169 needed and 168 available.
    std::string refusal;
  } cases[] = {
      {"memory not known", 1024, 1, std::nullopt, ""},
      {"a batch of 1 needs nothing", 1, 14, 0, ""},
      {"fits exactly", 8, 2, 2 * 16 * kImage640, ""},
      {"one byte short", 8, 2, 2 * 16 * kImage640 - 2,
       "not enough memory for --batch 8: the batches need about 169 MB, 168 MB available "
       "(half of the memory this process can still take)"},
      {"1024 at 640x640", 1024, 1, 2048 * kMB,
       "not enough memory for --batch 1024: the batches need about 10800 MB, 1024 MB available "
       "(half of the memory this process can still take)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(features::batchMemoryRefusal(c.batch, c.streams, square, c.usable), c.refusal) << c.what;
  }
}

// --prefetch N is a given depth; leaving it out gives the default, which may
// be lowered.
TEST(PrefetchFit, OnlyTheOptionsValueCountsAsGiven) {
  // Zero is a given value too, so it must not be mistaken for the option being left out, which is
  // passed as -1.
  EXPECT_TRUE(features::prefetchSettingsFor(0, 2).depthGiven);
  EXPECT_TRUE(features::prefetchSettingsFor(64, 2).depthGiven);
  const features::PrefetchSettings defaults = features::prefetchSettingsFor(-1, 2);
  EXPECT_FALSE(defaults.depthGiven);
  // The default depth is twice the decode threads, here 2 * 2.
  EXPECT_EQ(defaults.depth, 4);
}

TEST(StreamMemory, RefusesStreamsThatNeedMoreThanIsAvailable) {
  struct Case {
    const char* what;
    int streams;
    // Streams still to be loaded, and the only ones charged: 8 streams with 6 more at 300 MB need
    // 1800 MB. The total count serves the message. The available memory is compared whole here,
    // not halved as for the read-ahead and the batches.
    int more;
    long long perStream;
    long long available;
    std::string refusal;
  };
  const Case cases[] = {
      {"fits with room", 4, 2, 300 * kMB, 1200 * kMB, ""},
      {"fits exactly", 5, 4, 300 * kMB, 1200 * kMB, ""},
      {"nothing more to load", 2, 0, 300 * kMB, 0, ""},
      {"six more of 300 MB in 1200", 8, 6, 300 * kMB, 1200 * kMB,
       "not enough memory for 8 inference streams: 6 more need about 1800 MB (300 MB each), 1200 MB available"},
      {"one byte short", 3, 1, 1024 * kMB, 1024 * kMB - 1,
       "not enough memory for 3 inference streams: 1 more need about 1024 MB (1024 MB each), 1023 MB available"},
      {"sizes rounded up to whole MB", 3, 1, 10 * kMB + 1, 10 * kMB,
       "not enough memory for 3 inference streams: 1 more need about 11 MB (11 MB each), 10 MB available"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(features::memoryRefusal(c.streams, c.more, c.perStream, c.available), c.refusal) << c.what;
  }
}

// The exception's type or code settles the direct cases. Once an engine has wrapped the failure in
// a std::runtime_error only the text is left, so the wrapped cases must be recognised by their
// wording.
TEST(OutOfMemory, TellsMemoryRunningOutFromOtherFailures) {
  const cv::Exception noMemory(cv::Error::StsNoMem, "Failed to allocate 3072000000 bytes", "OutOfMemoryError",
                               "alloc.cpp", 73);
  const cv::Exception badArgument(cv::Error::StsBadArg, "bad size", "resize", "resize.cpp", 1);
  EXPECT_TRUE(features::isOutOfMemory(std::bad_alloc()));
  EXPECT_TRUE(features::isOutOfMemory(noMemory));
  EXPECT_FALSE(features::isOutOfMemory(badArgument));
  // The engines wrap what they catch in their own message.
  EXPECT_TRUE(features::isOutOfMemory(std::runtime_error(std::string("net.onnx: ") + noMemory.what())));
  EXPECT_TRUE(features::isOutOfMemory(
      std::runtime_error("ONNX Runtime run failed: net.onnx: Failed to allocate memory for requested buffer")));
  EXPECT_TRUE(features::isOutOfMemory(std::runtime_error("ONNX Runtime run failed: net.onnx: std::bad_alloc")));
  // The counterpart of the wrapped allocation failure: an OpenCV message inside a wrapper is not
  // enough by itself, its content must speak of memory.
  EXPECT_FALSE(features::isOutOfMemory(std::runtime_error(std::string("net.onnx: ") + badArgument.what())));
  EXPECT_FALSE(features::isOutOfMemory(std::runtime_error("Could not load image: a.jpg")));
  // std::system_error derives from std::runtime_error, so this makes sure that an ordinary system
  // failure is not taken for memory running out.
  EXPECT_FALSE(features::isOutOfMemory(std::system_error(std::make_error_code(std::errc::no_such_file_or_directory))));
}

// A stream count the run chose itself is lowered to what fits instead of
// refused; the two instances already loaded always stay.
TEST(StreamMemory, AChosenCountIsLoweredToTheStreamsThatFit) {
  struct Case {
    const char* what;
    int streams;
    long long perStream;
    long long available;
    int fit;
  };
  // The result is 2 plus the whole number of further streams that fit, capped at the count asked
  // for. With one byte under 1500 MB and 300 MB each, 4 more fit, giving 6. A stream size of 0
  // cannot be divided by and means that all fit.
  const Case cases[] = {
      {"all fit", 12, 300 * kMB, 3000 * kMB, 12},
      {"ten more asked, four fit", 12, 300 * kMB, 1200 * kMB, 6},
      {"one byte short of the fifth", 12, 300 * kMB, 1500 * kMB - 1, 6},
      {"none more fit", 12, 300 * kMB, 100 * kMB, 2},
      {"nothing available", 12, 300 * kMB, 0, 2},
      {"two streams need nothing more", 2, 300 * kMB, 0, 2},
      {"a stream that took no memory", 12, 0, 0, 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(features::streamsThatFit(c.streams, c.perStream, c.available), c.fit) << c.what;
  }
}

// The further instances load side by side, as many at once as there are
// processors and as the memory they leave spare covers once more (an
// instance takes about as much again while it loads).
TEST(StreamMemory, InstancesLoadedAtOnceAreBoundedByProcessorsAndSpareMemory) {
  struct Case {
    const char* what;
    int count, cpus;
    long long perStream, available;
    int atOnce;
  };
  // Spare memory is what remains after all the instances are paid for: 1500 MB less 12 * 100 MB
  // leaves 300 MB, enough for 3 loading at once. The result is the smallest of that, the
  // processors and the count, but at least 1, so that loading proceeds even with negative spare
  // memory or 0 processors. An available size of -1 means not known and lifts the memory bound
  // only.
  const Case cases[] = {
      {"plenty of memory: one per processor", 12, 15, 50 * kMB, 20000 * kMB, 12},
      {"fewer processors than instances", 12, 4, 50 * kMB, 20000 * kMB, 4},
      {"spare memory for three loading at once", 12, 15, 100 * kMB, 1500 * kMB, 3},
      {"one byte short of the fourth", 12, 15, 100 * kMB, 1600 * kMB - 1, 3},
      {"just enough for the instances: one at a time", 12, 15, 100 * kMB, 1200 * kMB, 1},
      {"less than the instances need: one at a time", 12, 15, 100 * kMB, 500 * kMB, 1},
      {"memory not known", 12, 15, 100 * kMB, -1, 12},
      {"an instance that took no memory", 12, 15, 0, 0, 12},
      {"one instance", 1, 15, 100 * kMB, 20000 * kMB, 1},
      {"no processor reported", 5, 0, 100 * kMB, 20000 * kMB, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(features::instancesLoadedAtOnce(c.count, c.cpus, c.perStream, c.available), c.atOnce) << c.what;
  }
}
