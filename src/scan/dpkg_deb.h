// The dpkg-deb a run reads control archives with: looked up once, so that
// every package is read by the same program and the scan cache's control
// texts are tied to that very program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

// What the scan cache keeps of the program that gave its control texts:
// resolved path, size, modification time in ns.
struct ProgramIdentity {
  std::string path;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const ProgramIdentity&) const = default;
};

class DpkgDeb {
 public:
  // Looks dpkg-deb up on PATH (base/program_search.h: relative entries as
  // anchored at the start). Never fails: a program not found is a failure
  // of each package that needs it.
  [[nodiscard]] static DpkgDeb find();

  // The program to run, or why there is none (lookPath's failure).
  [[nodiscard]] Result<std::string> program() const {
    if (notFound_) return std::unexpected(*notFound_);
    return program_;
  }
  // Its identity, links resolved; nullopt when it was not found or cannot
  // be examined.
  const std::optional<ProgramIdentity>& identity() const { return identity_; }

 private:
  DpkgDeb(std::string program, std::optional<Error> notFound, std::optional<ProgramIdentity> identity)
      : program_(std::move(program)), notFound_(std::move(notFound)), identity_(std::move(identity)) {}

  std::string program_;
  std::optional<Error> notFound_;
  std::optional<ProgramIdentity> identity_;
};
