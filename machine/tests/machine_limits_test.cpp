/*
 * Checks the processor and memory limits in two ways. Quota parsing and the climb through the
 * cgroups run on fixed texts and a temporary directory tree, so their results are exact. The
 * affinity, resident size and memory figures come from the running process, so those tests check
 * bounds and order between the values. The last test changes the process's own address-space limit
 * for a moment and has to restore it.
 */
#include "machine/machine_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testsupport/temp_dir.h"

namespace {

// VmSize of /proc/self/status, in bytes.
long long virtualSize() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long long kb = 0;
  // Reads word by word, so the number is the word right after the key.
  while (in >> key) {
    if (key == "VmSize:" && in >> kb) return kb * 1024;
  }
  return 0;
}

TEST(CpuMaxQuota, ReadsTheQuotaInWholeCpusRoundedUp) {
  struct Case {
    const char* text;
    std::optional<int> cpus;
  };
  // Covers rounding up (half a CPU and even 1 microsecond give 1), a trailing newline as in the
  // real file, and the texts that set no quota: "max", empty, not a number, a zero period and a
  // negative quota.
  const Case cases[] = {
      {"200000 100000", 2}, {"150000 100000", 2}, {"50000 100000", 1}, {"100000 100000\n", 1},
      {"1 100000", 1},      {"max 100000", std::nullopt}, {"", std::nullopt}, {"abc 100000", std::nullopt},
      {"100000 0", std::nullopt}, {"-1 100000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(machine::cpuMaxQuota(c.text), c.cpus) << "'" << c.text << "'";
}

// A cgroup tree laid out as files: the lowest quota on the way from the
// process's cgroup up to the root counts.
TEST(CgroupCpuQuota, TakesTheLowestQuotaFromTheCgroupUpToTheRoot) {
  testsupport::TempDir root;
  auto write = [&](const std::string& dir, const std::string& text) {
    std::filesystem::create_directories(root.path() / dir);
    std::ofstream(root.path() / dir / "cpu.max") << text << "\n";
  };
  write("", "max 100000");
  write("jobs", "300000 100000");
  write("jobs/ci", "max 100000");
  write("jobs/ci/run", "550000 100000");
  // These two directories get no cpu.max, so the climb from them finds only the root's "max".
  std::filesystem::create_directories(root.path() / "free/child");

  const std::string mount = root.path().string();
  // On the way up: 550000 gives 6, "max" nothing, 300000 gives 3, and the root "max" nothing. The
  // lowest is 3, although the process's own cgroup allows more.
  EXPECT_EQ(machine::cgroupCpuQuota(mount, "/jobs/ci/run"), 3);
  EXPECT_EQ(machine::cgroupCpuQuota(mount, "/jobs/ci"), 3);
  EXPECT_EQ(machine::cgroupCpuQuota(mount, "/jobs"), 3);
  EXPECT_EQ(machine::cgroupCpuQuota(mount, "/free/child"), std::nullopt);
  EXPECT_EQ(machine::cgroupCpuQuota(mount, "/"), std::nullopt);
  EXPECT_EQ(machine::cgroupCpuQuota(mount, "/missing/cgroup"), std::nullopt);
  EXPECT_EQ(machine::cgroupCpuQuota("", "/jobs"), std::nullopt);
}

TEST(AllowedCpus, IsWithinTheAffinityMaskAndTheMachine) {
  const int allowed = machine::allowedCpus();
  EXPECT_GE(allowed, 1);
  EXPECT_LE(allowed, machine::affinityCpus());
  EXPECT_LE(machine::affinityCpus(), machine::machineCpus());
}

TEST(Memory, ResidentSizeAndAvailableMemoryAreRead) {
  // A size that cannot be read comes back as 0, so a value above 0 shows that the field was found.
  EXPECT_GT(machine::residentBytes(), 0);
  ASSERT_TRUE(machine::availableMemoryBytes().has_value());
  EXPECT_GT(*machine::availableMemoryBytes(), 0);
}

// A soft address-space limit set for the test and put back after it: what is
// left is the limit less the process's size, and it bounds the usable memory.
TEST(Memory, AddressSpaceLeftFollowsTheLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  if (saved.rlim_cur == RLIM_INFINITY) {
    EXPECT_FALSE(machine::addressSpaceLeftBytes().has_value());
  }
  // Taken before the limit is lowered, as the figure to compare with at the end.
  const std::optional<long long> unlimited = machine::usableMemoryBytes();
  ASSERT_TRUE(unlimited.has_value());

  constexpr long long kHeadroom = 512LL << 20;
  const long long size = virtualSize();
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(size + kHeadroom);
  // A soft limit may not exceed the hard one, so setrlimit would fail; the test is skipped
  // instead.
  if (saved.rlim_max != RLIM_INFINITY && lowered.rlim_cur > saved.rlim_max) {
    GTEST_SKIP() << "hard limit too low";
  }
  ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
  const std::optional<long long> left = machine::addressSpaceLeftBytes();
  const std::optional<long long> usable = machine::usableMemoryBytes();
  // Put back before the values are checked, because a failing ASSERT leaves the test at once and
  // would keep the lowered limit for the tests after it.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);

  ASSERT_TRUE(left.has_value());
  // The process may have grown a little between the two readings.
  EXPECT_LE(*left, kHeadroom);
  // Growth of the process between the readings eats into the 512 MiB, so up to 64 MiB less is
  // accepted.
  EXPECT_GT(*left, kHeadroom - (64LL << 20));
  ASSERT_TRUE(usable.has_value());
  EXPECT_LE(*usable, *left);
  // Available memory changes with the rest of the system, hence the same 64 MiB of slack.
  EXPECT_LE(*usable, *unlimited + (64LL << 20));
}

}  // namespace
