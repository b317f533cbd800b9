#include "scan/control_data.h"

void ControlFields::set(std::string name, std::string value) {
  auto [position, inserted] = positions_.try_emplace(name, fields_.size());
  if (inserted) {
    fields_.push_back({std::move(name), std::move(value)});
  } else {
    fields_[position->second].value = std::move(value);
  }
  latest_ = position->second;
}

void ControlFields::appendToLatest(std::string_view line) {
  if (fields_.empty()) return;
  std::string& value = fields_[latest_].value;
  value += '\n';
  value += line;
}

const std::string* ControlFields::find(const std::string& name) const {
  auto position = positions_.find(name);
  return position == positions_.end() ? nullptr : &fields_[position->second].value;
}
