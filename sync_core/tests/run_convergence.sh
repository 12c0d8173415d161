#!/usr/bin/env bash
# The long randomised run of the sync core: seeds FIRST..LAST, strictly checked, in JOBS shards side by side.
#   sync_core/tests/run_convergence.sh FIRST LAST [JOBS] [--rejoin]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$ROOT/build/${PELMAR_PRESET:-default}"
FIRST=${1:?first seed}
LAST=${2:?last seed}
JOBS=${3:-3}
REJOIN=""
[ "${4:-}" = "--rejoin" ] && REJOIN=1
OUT="$BUILD/convergence"
mkdir -p "$OUT"
rm -f "$OUT"/shard-*.txt
COUNT=$((LAST - FIRST + 1))
PER=$(((COUNT + JOBS - 1) / JOBS))
for ((k = 0; k < JOBS; k++)); do
  from=$((FIRST + k * PER))
  to=$((from + PER - 1))
  [ "$to" -gt "$LAST" ] && to=$LAST
  [ "$from" -gt "$LAST" ] && break
  env PELMAR_BIN_DIR="$BUILD/bin" PELMAR_CONVERGENCE_STRICT=1 PELMAR_CONVERGENCE_SEEDS="$from-$to" \
    ${REJOIN:+PELMAR_CONVERGENCE_REJOIN=1} \
    "$BUILD/tests/sync_core_convergence_test" --gtest_filter='*/0' >"$OUT/shard-$from-$to.txt" 2>&1 &
done
wait || true
passed=0
safe=0
runs=0
for f in "$OUT"/shard-*.txt; do
  line=$(grep '^pass ' "$f" | tail -1)
  [ -z "$line" ] && { echo "no result in $f"; continue; }
  p=$(echo "$line" | sed -E 's/^pass ([0-9]+)\/([0-9]+).*/\1/')
  r=$(echo "$line" | sed -E 's/^pass ([0-9]+)\/([0-9]+).*/\2/')
  s=$(echo "$line" | sed -E 's/.*no rule broken ([0-9]+)\/.*/\1/')
  passed=$((passed + p)); runs=$((runs + r)); safe=$((safe + s))
done
echo "seeds $FIRST-$LAST${REJOIN:+ (re-join)}: pass $passed/$runs, nothing lost and no rule broken $safe/$runs"
grep -h '^  [a-z_]* [0-9]* *first seeds' "$OUT"/shard-*.txt | awk '{n[$1]+=$2} END {for (k in n) print "  " k, n[k]}' | sort
