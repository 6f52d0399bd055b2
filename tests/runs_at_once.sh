#!/usr/bin/env bash
# Two runs of a tool at once. tools/stress: both complete, each with a log of its own, and each
# terminal shows its own run's lines only. tools/demo: while a run holds build/demo (here a
# stand-in that holds its lock as a run does), a second one, plain or live, refuses at once,
# saying which run holds what, and leaves the first run's details as they were.
#   runs_at_once.sh REPOSITORY
set -u
cd "$1" || exit 1
failed=0
problem() { echo "runs_at_once: $*"; failed=1; }
first=$(mktemp) second=$(mktemp)

# tools/stress: the second run starts once the first one holds stress.log.
tools/stress --seed 2 --passes 3000 --loads 30 >"$first" 2>&1 &
first_pid=$!
for _ in $(seq 600); do
  grep -q "^pid $first_pid," build/stress/stress.log.lock 2>/dev/null && break
  kill -0 $first_pid 2>/dev/null || break
  sleep 0.1
done
grep -q "^pid $first_pid," build/stress/stress.log.lock 2>/dev/null ||
  problem "the first tools/stress never held build/stress/stress.log"
tools/stress --seed 3 --passes 50 --loads 1 >"$second" 2>&1
second_rc=$?
wait $first_pid
first_rc=$?
[ $first_rc -eq 0 ] && [ $second_rc -eq 0 ] ||
  problem "tools/stress exits: $first_rc and $second_rc, expected 0 and 0"
grep -q "stress: seed 2," "$first" && ! grep -q "stress: seed 3" "$first" ||
  problem "the first run's terminal does not show its own lines only:" "$(cat "$first")"
grep -q "stress: seed 3," "$second" && ! grep -q "stress: seed 2" "$second" ||
  problem "the second run's terminal does not show its own lines only:" "$(cat "$second")"
grep -q "build/stress/stress.log is another run's (pid $first_pid, tools/stress --seed 2 " "$second" &&
  grep -q "this run's output goes to build/stress/stress-2.log" "$second" ||
  problem "the second run did not say whose log it left and where its own went:" "$(cat "$second")"
grep -q "stress: seed 2," build/stress/stress.log && ! grep -q "stress: seed 3" build/stress/stress.log ||
  problem "build/stress/stress.log is not the first run's alone"
grep -q "stress: seed 3," build/stress/stress-2.log && ! grep -q "stress: seed 2" build/stress/stress-2.log ||
  problem "build/stress/stress-2.log is not the second run's alone"

# tools/demo: a stand-in holds the lock, as a run does, for as long as it sleeps.
mkdir -p build/demo
holder="pid $$, tools/demo --passes 200, started (a stand-in of runs_at_once.sh)"
(exec 9>>build/demo/running; flock -w 60 9 && echo "$holder" >build/demo/running && exec sleep 60) &
stand_in=$!
for _ in $(seq 100); do
  [ "$(cat build/demo/running 2>/dev/null)" = "$holder" ] && break
  sleep 0.1
done
for line in "tools/demo --passes 5" "env DISPLAY=:93 tools/demo --live"; do
  start=$(date +%s%N)
  $line >"$second" 2>&1
  rc=$?
  ms=$((($(date +%s%N) - start) / 1000000))
  [ $rc -eq 1 ] &&
    grep -q "tools/demo: another demo is running ($holder): it holds build/demo and the wine prefix build/wineprefix-demo; wait until it ends" "$second" ||
    problem "$line while another demo runs: exit $rc, expected 1 and whose run holds what:" "$(cat "$second")"
  [ $ms -lt 3000 ] || problem "$line took $ms ms to refuse, expected at once"
done
[ "$(cat build/demo/running)" = "$holder" ] || problem "the refused demo wrote over the running one's details"
kill $stand_in
wait $stand_in 2>/dev/null
rm -f "$first" "$second"
[ $failed -eq 0 ] && echo "runs_at_once: both runs of tools/stress kept their own logs; a second tools/demo refused at once"
exit $failed
