// A real package client for the end-to-end tests, isolated from the
// machine's own configuration.
#pragma once

#include <string>

#include "support/test_support.h"

namespace testing_support {

struct Command {
  int exitStatus;
  std::string output;  // standard output and standard error together
};

inline Command capture(const std::string& command) {
  TempDir scratch;
  int status = shell(command + " > " + shellQuote(scratch / "out") + " 2>&1", false);
  return {status, readFile(scratch / "out")};
}

// One package client with a state of its own: its own lists, cache, dpkg
// status and sources, for one architecture. `extraConfig` is added to its
// apt.conf as it stands; `distribution` follows the source in its sources
// line ("sid main": the suite and component).
class AptClient {
 public:
  AptClient(const TempDir& root, const std::string& name, const std::string& arch, const std::string& source,
            const std::string& keyPath, const std::string& extraConfig = "",
            const std::string& distribution = "sid main")
      : base_(root / name) {
    for (const char* dir : {"etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/sources.list.d",
                            "etc/apt/trusted.gpg.d", "lists/partial", "cache/archives/partial", "log"}) {
      shell("mkdir -p " + shellQuote(base_ + "/" + dir));
    }
    writeFile(base_ + "/status", "");
    writeFile(base_ + "/etc/apt/sources.list", "deb [signed-by=" + keyPath + "] " + source + " " + distribution + "\n");
    writeFile(base_ + "/apt.conf",
              "Dir \"" + base_ + "/\";\n"
              "Dir::Etc \"" + base_ + "/etc/apt/\";\n"
              "Dir::State::Lists \"" + base_ + "/lists/\";\n"
              "Dir::State::status \"" + base_ + "/status\";\n"
              "Dir::Cache \"" + base_ + "/cache/\";\n"
              "Dir::Log \"" + base_ + "/log/\";\n"
              "APT::Architecture \"" + arch + "\";\n"
              "APT::Architectures { \"" + arch + "\"; };\n"
              // The throwaway tree is private to root; no sandbox user can read it.
              "APT::Sandbox::User \"root\";\n"
              "Acquire::Languages \"none\";\n"
              "Acquire::http::Proxy \"DIRECT\";\n" + extraConfig);
  }

  // The client's own configuration directory: preferences.d, sources.list.d.
  std::string etc() const { return base_ + "/etc/apt"; }

  Command run(const std::string& arguments) const {
    return capture("cd " + shellQuote(base_) + " && env -u http_proxy -u HTTP_PROXY APT_CONFIG=" +
                   shellQuote(base_ + "/apt.conf") + " " + arguments);
  }

  // An update that knows nothing of earlier ones, so that it fetches every
  // index anew.
  Command updateFromEmptyLists() const {
    shell("rm -rf " + shellQuote(base_ + "/lists") + " && mkdir -p " + shellQuote(base_ + "/lists/partial"), false);
    return run("apt-get update");
  }

 private:
  std::string base_;
};

}  // namespace testing_support
