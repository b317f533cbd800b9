/*
 * Checks that a group lists the packages of its own architecture first, then those for "all", each
 * part in input order. Groups hold pointers to packages, so the first test keeps its packages in a
 * named vector while it reads them.
 */
#include "driver/repository_build.h"

#include <gtest/gtest.h>

namespace {

DebInfo package(const std::string& name, const char* arch) {
  DebInfo deb;
  deb.ControlData.set("Package", name);
  if (arch != nullptr) deb.ControlData.set("Architecture", arch);
  return deb;
}

// A missing group gives the same empty list as an empty one.
std::vector<std::string> namesIn(const DebsByArch& groups, const std::string& arch) {
  std::vector<std::string> names;
  auto group = groups.find(arch);
  if (group == groups.end()) return names;
  for (const DebInfo* deb : group->second) names.push_back(*deb->ControlData.find("Package"));
  return names;
}

}  // namespace

TEST(GroupByArchitecture, AllFollowsEachArchitecturesOwn) {
  const std::vector<DebInfo> debs = {
      package("alpha", "amd64"), package("beta", "all"),  package("gamma", "arm64"),
      package("delta", "amd64"), package("epsilon", "all"), package("zeta", "i386"),
      package("eta", nullptr),
  };
  const DebsByArch groups = groupByArchitecture(debs);
  using Names = std::vector<std::string>;
  EXPECT_EQ(namesIn(groups, "amd64"), (Names{"alpha", "delta", "beta", "epsilon"}));
  EXPECT_EQ(namesIn(groups, "riscv64"), (Names{"beta", "epsilon"}));
  EXPECT_EQ(namesIn(groups, "arm64"), (Names{"gamma", "beta", "epsilon"}));
  EXPECT_EQ(namesIn(groups, "all"), (Names{"beta", "epsilon"}));
  // No "all" packages here: i386 gets a group only through zeta.
  EXPECT_EQ(namesIn(groups, "i386"), (Names{"zeta"}));
  EXPECT_EQ(namesIn(groups, ""), (Names{"eta"}));
}

TEST(GroupByArchitecture, NoPackagesGivesEmptyGroups) {
  const DebsByArch groups = groupByArchitecture({});
  // at() throws for a missing key, so the three groups must exist even without packages.
  for (const char* arch : {"amd64", "riscv64", "arm64"}) EXPECT_TRUE(groups.at(arch).empty());
  EXPECT_FALSE(groups.contains("all"));
}
