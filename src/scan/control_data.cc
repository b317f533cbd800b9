/*
 * Keeps fields in a vector for their order and finds them through a map from lower-cased name to
 * vector index.
 */
#include "scan/control_data.h"

namespace {

std::string lowerCase(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace

void ControlFields::set(std::string name, std::string value) {
  // The size before the push is the index a new field will get; for a known name it is ignored.
  auto [position, inserted] = positions_.try_emplace(lowerCase(name), fields_.size());
  if (inserted) {
    fields_.push_back({std::move(name), std::move(value)});
  } else {
    fields_[position->second].value = std::move(value);
  }
}

const std::string* ControlFields::find(std::string_view name) const {
  auto position = positions_.find(lowerCase(name));
  return position == positions_.end() ? nullptr : &fields_[position->second].value;
}
