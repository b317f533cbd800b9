#!/usr/bin/env bash
# The floor of an upload into object storage: every file of the repository's
# pool/ and dists/ sent with signed PUTs by curl, PARALLEL connections at a
# time (the files dealt out in turn), as a generic copy would; no listing, no
# digest, no order. Runs in the repository directory, with AWS_ACCESS_KEY_ID
# and AWS_SECRET_ACCESS_KEY set.
# Usage: s3-put-floor.sh URL PARALLEL   (URL: http://HOST:PORT/BUCKET/PREFIX)
set -euo pipefail
url=$1 parallel=$2
lists=$(mktemp -d)
trap 'rm -rf "$lists"' EXIT
find pool dists -type f ! -name '.*' | awk -v dir="$lists" -v parallel="$parallel" '{ print > (dir "/" (NR % parallel)) }'
pids=()
for list in "$lists"/*; do
  (
    arguments=()
    while IFS= read -r file; do arguments+=(-T "$file" "$url/$file"); done < "$list"
    exec curl -sS -f -m 600 --aws-sigv4 aws:amz:us-east-1:s3 --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY" \
      -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "${arguments[@]}" > /dev/null
  ) &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
