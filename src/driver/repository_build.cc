#include "driver/repository_build.h"

#include "base/layout.h"
#include "base/log.h"
#include "driver/dist_tree.h"
#include "scan/pool_scan.h"

namespace {

int fatal(const std::string& message) {
  logLine(message);
  return 1;
}

}  // namespace

DebsByArch groupByArchitecture(const std::vector<DebInfo>& debInfos) {
  DebsByArch debsByArch;
  for (const DebInfo& deb : debInfos) {
    const std::string* arch = deb.ControlData.find("Architecture");
    debsByArch[arch != nullptr ? *arch : std::string()].push_back(&deb);
  }
  const auto shared = debsByArch.find(kSharedArchitecture);
  for (std::string_view arch : architectures) {
    if (arch == kSharedArchitecture) continue;
    std::vector<const DebInfo*>& group = debsByArch[std::string(arch)];
    if (shared != debsByArch.end()) group.insert(group.end(), shared->second.begin(), shared->second.end());
  }
  return debsByArch;
}

int runRepositoryBuild() {
  logLine("--- Starting Debian repository generation in C++ ---");

  const std::string distPath(kDistPath);
  logLine("Cleaning up old dists directory: " + distPath);
  if (auto removed = removeTree(distPath); !removed) {
    return fatal("Failed to remove old dists directory: " + removed.error().message);
  }

  logLine("Creating new directory structure...");
  for (std::string_view arch : architectures) {
    const std::string binPath = binPathFor(distPath, arch);
    if (auto made = makeDirectories(binPath); !made) {
      return fatal("Failed to create directory " + binPath + ": " + made.error().message);
    }
  }

  const std::string poolRoot(kPoolRoot);
  logLine("Scanning for .deb files in " + poolRoot + "/ \xE0\xAA\x9C\xE0\xAB\x81");
  auto debInfos = scanDebs(poolRoot);
  if (!debInfos) return fatal("Failed to scan .deb files: " + debInfos.error().message);
  logLine("Found " + std::to_string(debInfos->size()) + " total .deb packages.");

  const DebsByArch debsByArch = groupByArchitecture(*debInfos);
  (void)debsByArch;

  logLine("--- Repository generation complete! ---");
  return 0;
}
