#!/bin/sh
# Every function declared in a header that returns a Result carries
# [[nodiscard]], so that a dropped failure does not build; and a result is
# dropped on purpose one way only, static_cast<void>(...), so that every
# such place is found by one search.
# Usage: nodiscard_lint.sh SOURCE_DIR
set -eu
unmarked=$(grep -rnE '^[[:space:]]*((static|inline|virtual)[[:space:]]+)*(Result<|std::expected<)' \
  --include='*.h' "$1/src" || true)
if [ -n "$unmarked" ]; then
  echo "Result-returning declarations without [[nodiscard]]:"
  echo "$unmarked"
  exit 1
fi
# "(void)" after a name or keyword is a parameter list, not a cast.
otherIdioms=$(grep -rnE '(^|[^[:alnum:]_[:space:]]|return)[[:space:]]*\(void\)[[:space:]]*[[:alnum:]_:(*]|std::ignore[[:space:]]*=' \
  --include='*.h' --include='*.cc' "$1/src" "$1/tests" "$1/fuzz" || true)
if [ -n "$otherIdioms" ]; then
  echo "Results dropped otherwise than with static_cast<void>(...):"
  echo "$otherIdioms"
  exit 1
fi
