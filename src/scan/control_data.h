// The control fields of one package, in the order in which they first appear.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct ControlField {
  std::string name;
  std::string value;
};

class ControlFields {
 public:
  // Stores `value` under `name`. A name seen before keeps its first position
  // and takes the new value, so the last occurrence wins.
  void set(std::string name, std::string value);

  // Appends a line feed and `line` to the value of the field set last.
  // Does nothing when no field has been set.
  void appendToLatest(std::string_view line);

  // The value stored under `name` (exact, case-sensitive), or nullptr.
  const std::string* find(const std::string& name) const;

  const std::vector<ControlField>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<ControlField> fields_;
  std::unordered_map<std::string, size_t> positions_;
  size_t latest_ = 0;
};
