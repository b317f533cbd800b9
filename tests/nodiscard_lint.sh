#!/bin/sh
# Every function declared in a header that returns a Result carries
# [[nodiscard]], so that a dropped failure does not build.
# Usage: nodiscard_lint.sh SOURCE_DIR
set -eu
unmarked=$(grep -rnE '^[[:space:]]*((static|inline|virtual)[[:space:]]+)*(Result<|std::expected<)' \
  --include='*.h' "$1/src" || true)
if [ -n "$unmarked" ]; then
  echo "Result-returning declarations without [[nodiscard]]:"
  echo "$unmarked"
  exit 1
fi
