#include "imagelib/codecs/jpeg/reduced/idle_cpu.h"

#include <gtest/gtest.h>

namespace pixnib {
namespace {

// A CPU is idle only while the runnable threads, the caller's own among them, are fewer than the
// CPUs the process may use; a cgroup quota bounds those, a part CPU counting whole.
TEST(IdleCpu, HoldsRunnableThreadsAgainstUsableCpus) {
  struct Case {
    int runnable;
    int affinity_cpus;
    std::optional<double> quota;
    bool idle;
  };
  const Case cases[] = {
      {1, 2, std::nullopt, true},  {2, 2, std::nullopt, false}, {1, 1, std::nullopt, false},
      {7, 8, std::nullopt, true},  {8, 8, std::nullopt, false}, {1, 8, 1.0, false},
      {1, 8, 1.5, true},           {2, 8, 1.5, false},          {3, 2, 4.0, false},
      {0, 2, std::nullopt, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CpuIdleFor(c.runnable, c.affinity_cpus, c.quota), c.idle)
        << c.runnable << " runnable, " << c.affinity_cpus << " CPUs";
  }
}

TEST(IdleCpu, ReadsTheKernelsTexts) {
  EXPECT_EQ(RunnableFromLoadavg("0.50 0.40 0.30 3/250 1234\n"), 3);
  EXPECT_EQ(RunnableFromLoadavg("4.24 1.71 0.73 17/158 11290"), 17);
  EXPECT_EQ(RunnableFromLoadavg("0.50 0.40 0.30"), std::nullopt);
  EXPECT_EQ(RunnableFromLoadavg("0.50 0.40 0.30 x/250 1"), std::nullopt);
  EXPECT_EQ(RunnableFromLoadavg(""), std::nullopt);

  EXPECT_EQ(QuotaCpusFromCpuMax("150000 100000\n"), 1.5);
  EXPECT_EQ(QuotaCpusFromCpuMax("max 100000\n"), std::nullopt);
  EXPECT_EQ(QuotaCpusFromCpuMax("0 100000"), std::nullopt);
  EXPECT_EQ(QuotaCpusFromCpuMax(""), std::nullopt);

  EXPECT_EQ(UnifiedCgroupPath("0::/user.slice/session-1.scope\n"), "/user.slice/session-1.scope");
  EXPECT_EQ(UnifiedCgroupPath("4:memory:/a\n1:cpu:/\n0::/\n"), "/");
  EXPECT_EQ(UnifiedCgroupPath("4:memory:/a\n"), "");
}

}  // namespace
}  // namespace pixnib
