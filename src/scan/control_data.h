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
  // Stores `value` under `name`. A name seen before, in any letter case,
  // keeps its first position and spelling and takes the new value.
  void set(std::string name, std::string value);

  // The value stored under `name`, compared in any ASCII letter case as
  // clients and the package installer compare field names, or nullptr.
  const std::string* find(std::string_view name) const;

  const std::vector<ControlField>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<ControlField> fields_;
  std::unordered_map<std::string, size_t> positions_;  // by lower-case name
};
