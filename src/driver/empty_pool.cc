/*
 * Parses the allow-empty setting strictly and words the refusal and the warning about an empty
 * pool; nothing here reads the pool or decides.
 */
#include "driver/empty_pool.h"

Result<std::optional<bool>> parseAllowEmpty(std::string_view configured) {
  // Success without a value, so a caller can tell "not set" from an explicit no.
  if (configured.empty()) return std::nullopt;
  const std::string_view text = configured;
  if (text == "yes") return true;
  if (text == "no") return false;
  return fail("MKAPTREPO_ALLOW_EMPTY is not yes or no: " + std::string(text));
}

std::string emptyPoolRefusal(size_t listed, std::string_view poolRoot) {
  return "Refusing to replace an archive of " + std::to_string(listed) + (listed == 1 ? " package" : " packages") +
         " with an empty one: " + std::string(poolRoot) +
         "/ holds no packages (set AllowEmpty: yes in mkaptrepo.conf, or MKAPTREPO_ALLOW_EMPTY=yes, to allow it)";
}

std::string emptyPoolWarning(std::string_view poolRoot) {
  return std::string(poolRoot) + "/ holds no packages; the archive lists none";
}
