// The record of one scanned package file.
#pragma once

#include <string>

#include "base/checksums.h"
#include "scan/control_data.h"

// Size, MD5Sum, SHA1Sum and SHA256Sum: of the file's bytes, as digested.
struct DebInfo : Checksums {
  ControlFields ControlData;  // fields of the control member, in the package's order
  std::string Filename;       // path relative to the working directory

  // Checksums' comparison would ignore the fields above.
  bool operator==(const DebInfo&) const = delete;
};
