#!/bin/sh
# Runs every configuration reported in the results table; output goes to results/.
# usage: ./runall.sh [JOBS]
cd "$(dirname "$0")"
mkdir -p results
OLD=F1,F2,F5,F6,F7,F8,F9,F10
PREV=F1,F2,F5,F6,F7,F8,F9,F10,F11,F12,F13,F14,F15,F16
FINAL=$PREV,F18
BEFORE22=$FINAL,F19,F20,F21
BEFORE24=$BEFORE22,F22,F23
BEFORE25=$BEFORE24,F24
PORTED=$BEFORE25,F25,F26,F27,F28
BEFORE29=$PORTED,F30,F31,F32
BEFORE35=$BEFORE29,F29,F33,F34
BEFORE36=$BEFORE35,F35
BEFORE38=$BEFORE36,F36
BEFORE42=$BEFORE38,F38,F39,F40,F41
# The library's rule F37 in place of the model's F32 (equal figures with F42 and F43).
SETTLED=$(echo $BEFORE42,F42,F43 | sed 's/,F32//'),F37,F45
# At most JOBS configurations at once (first argument, default 8).
JOBS=${1:-8}
n=0
# F50 (remap by the folder's place here) is settled too; the rows of the table before it ran without it.
SETTLED=$SETTLED,F50
run() {
    out=$1; shift
    nice python3 sim.py "$@" > "results/$out.txt" 2>&1 &
    n=$((n + 1))
    if [ "$n" -ge "$JOBS" ]; then wait; n=0; fi
}
run d2_design_guard     --devices 2 --seeds 3000
run d2_design           --devices 2 --seeds 3000 --no-guard
run d2_old_rec          --devices 2 --seeds 3000 --no-guard --fix $OLD
run d3_old_rec          --devices 3 --seeds 3000 --no-guard --fix $OLD
run d3_old_rec_guard    --devices 3 --seeds 3000 --fix $OLD
run d2_final            --devices 2 --seeds 3000 --no-guard --fix $FINAL
run d2_final_guard      --devices 2 --seeds 3000 --fix $FINAL
run d3_final            --devices 3 --seeds 3000 --no-guard --fix $FINAL
wait
run d3_final_guard      --devices 3 --seeds 3000 --fix $FINAL
run d2_final_short      --devices 2 --seeds 3000 --fix $FINAL --steps 15
run d3_final_short      --devices 3 --seeds 3000 --fix $FINAL --steps 15
run d3_final_rejoin     --devices 3 --seeds 2000 --fix $FINAL --rejoin
run d3_old_rec_rejoin   --devices 3 --seeds 2000 --no-guard --fix $OLD --rejoin
run d2_final_F3         --devices 2 --seeds 3000 --no-guard --fix $FINAL,F3
run d2_final_F4         --devices 2 --seeds 3000 --no-guard --fix $FINAL,F4
run d3_final_rejoin_F17 --devices 3 --seeds 2000 --fix $FINAL,F17 --rejoin
wait
run d2_prev             --devices 2 --seeds 3000 --fix $PREV
run d3_prev             --devices 3 --seeds 3000 --fix $PREV
run d2_prev_short       --devices 2 --seeds 3000 --fix $PREV --steps 15
run d3_prev_short       --devices 3 --seeds 3000 --fix $PREV --steps 15
run d3_prev_rejoin      --devices 3 --seeds 2000 --fix $PREV --rejoin
run d2_final_F18a       --devices 2 --seeds 3000 --fix $PREV,F18a
run d3_final_F18a       --devices 3 --seeds 3000 --fix $PREV,F18a
wait
run d2_before22          --devices 2 --seeds 3000 --fix $BEFORE22
run d3_before22         --devices 3 --seeds 3000 --fix $BEFORE22
run d2_before22_short   --devices 2 --seeds 3000 --fix $BEFORE22 --steps 15
run d3_before22_rejoin  --devices 3 --seeds 2000 --fix $BEFORE22 --rejoin
wait
run d2_settled          --devices 2 --seeds 3000 --fix $SETTLED
run d2_settled_noguard  --devices 2 --seeds 3000 --fix $SETTLED --no-guard
run d3_settled          --devices 3 --seeds 3000 --fix $SETTLED
run d2_settled_short    --devices 2 --seeds 3000 --fix $SETTLED --steps 15
run d3_settled_rejoin   --devices 3 --seeds 2000 --fix $SETTLED --rejoin
wait
run d2_settled_later    --devices 2 --seeds 3000 --start 3001 --fix $SETTLED
run d2_before24         --devices 2 --seeds 3000 --fix $BEFORE24
run d2_before24_later   --devices 2 --seeds 3000 --start 3001 --fix $BEFORE24
run d3_before24         --devices 3 --seeds 3000 --fix $BEFORE24
run d3_before24_rejoin  --devices 3 --seeds 2000 --fix $BEFORE24 --rejoin
wait
run d2_before25          --devices 2 --seeds 3000 --fix $BEFORE25
run d3_before25          --devices 3 --seeds 3000 --fix $BEFORE25
run d3_before25_rejoin   --devices 3 --seeds 2000 --fix $BEFORE25 --rejoin
run d2_before25_later    --devices 2 --seeds 3000 --start 3001 --fix $BEFORE25
run d2_ported            --devices 2 --seeds 3000 --fix $PORTED
run d3_ported            --devices 3 --seeds 3000 --fix $PORTED
wait
run d3_settled_short     --devices 3 --seeds 3000 --fix $SETTLED --steps 15
run d2_before29_F29      --devices 2 --seeds 3000 --fix $BEFORE29,F29
run d2_before29_F29_later --devices 2 --seeds 3000 --start 3001 --fix $BEFORE29,F29
run d2_before29          --devices 2 --seeds 3000 --fix $BEFORE29
run d3_before29          --devices 3 --seeds 3000 --fix $BEFORE29
run d3_before29_rejoin   --devices 3 --seeds 2000 --fix $BEFORE29 --rejoin
run d3_before29_F33_rejoin --devices 3 --seeds 2000 --fix $BEFORE29,F33 --rejoin
run d2_settled_latest    --devices 2 --seeds 3000 --start 6001 --fix $SETTLED
run d3_settled_F32_not_F37 --devices 3 --seeds 3000 --fix $(echo $SETTLED | sed 's/,F37//'),F32
run d2_settled_F32_not_F37 --devices 2 --seeds 3000 --fix $(echo $SETTLED | sed 's/,F37//'),F32
run d3_before42_F37_not_F32 --devices 3 --seeds 3000 --fix $(echo $BEFORE42 | sed 's/,F32//'),F37
run d2_before35_latest   --devices 2 --seeds 3000 --start 6001 --fix $BEFORE35
run d2_before35_later    --devices 2 --seeds 3000 --start 3001 --fix $BEFORE35
run d2_before38_later    --devices 2 --seeds 3000 --start 3001 --fix $BEFORE38
run d3_before38_rejoin   --devices 3 --seeds 2000 --fix $BEFORE38 --rejoin
run d2_before42_later    --devices 2 --seeds 3000 --start 3001 --fix $BEFORE42
run d3_before42          --devices 3 --seeds 3000 --fix $BEFORE42
run d3_before42_F42_rejoin --devices 3 --seeds 2000 --fix $BEFORE42,F42 --rejoin
run d2_settled_newest    --devices 2 --seeds 3000 --start 9001 --fix $SETTLED
run d2_settled_F51_later --devices 2 --seeds 3000 --start 3001 --fix $SETTLED,F51
run d2_settled_F51_latest --devices 2 --seeds 3000 --start 6001 --fix $SETTLED,F51
run d3_settled_F51       --devices 3 --seeds 3000 --fix $SETTLED,F51
run d3_settled_F51_rejoin --devices 3 --seeds 2000 --fix $SETTLED,F51 --rejoin
run d2_settled_F44_later --devices 2 --seeds 3000 --start 3001 --fix $SETTLED,F44
run d3_settled_F44_rejoin --devices 3 --seeds 2000 --fix $SETTLED,F44 --rejoin
run d3_settled_F56_rejoin --devices 3 --seeds 2000 --fix $SETTLED,F56 --rejoin
wait
for f in results/*.txt; do printf '%-28s %s\n' "$(basename "$f" .txt)" "$(head -1 "$f" | sed 's/.*: pass //')"; done
