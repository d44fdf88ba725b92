#include "machine/machine_limits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testsupport/temp_dir.h"

namespace {

TEST(CpuMaxQuota, ReadsTheQuotaInWholeCpusRoundedUp) {
  struct Case {
    const char* text;
    std::optional<int> cpus;
  };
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
  std::filesystem::create_directories(root.path() / "free/child");

  const std::string mount = root.path().string();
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
  EXPECT_GT(machine::residentBytes(), 0);
  ASSERT_TRUE(machine::availableMemoryBytes().has_value());
  EXPECT_GT(*machine::availableMemoryBytes(), 0);
}

}  // namespace
