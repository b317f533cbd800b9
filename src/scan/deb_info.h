// The record of one scanned package file.
#pragma once

#include <cstdint>
#include <string>

#include "scan/control_data.h"

struct DebInfo {
  ::ControlData ControlData;  // fields of the control member, in the package's order
  std::string Filename;       // path relative to the working directory
  int64_t Size = 0;           // bytes of the file, as digested
  std::string MD5Sum;
  std::string SHA1Sum;
  std::string SHA256Sum;
};
