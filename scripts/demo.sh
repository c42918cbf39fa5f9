#!/usr/bin/env bash
# The vorn demo: installs the dependencies, builds vorn_cc, vorn_fc and the loopback test cluster,
# starts the cluster inside the sandbox (a pool of three replicas, a 4+2 erasure-coded pool and
# the merix file system "Merix" on the replicated pool) and shows both tools doing real work, one
# line per step. Exits non-zero as soon as a step fails,
# after printing that step's output.
#   scripts/demo.sh                    install, build (into build/), run
#   scripts/demo.sh --build-dir DIR    run with the programs already built in DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [[ -z ${VORN_DEMO_INSIDE:-} ]]; then
  build_dir=""
  while (($#)); do
    case "$1" in
      --build-dir)
        [[ $# -ge 2 ]] || { echo "demo.sh: --build-dir needs a directory" >&2; exit 2; }
        build_dir=$(cd "$2" && pwd)
        shift
        ;;
      *) echo "demo.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
  done
  if [[ -z $build_dir ]]; then
    "$root/scripts/install-deps.sh"
    build_dir=$("$root/scripts/build.sh" -- vorn_cc vorn_fc vorn_testcluster | tail -n 1)
  fi
  exec env VORN_DEMO_INSIDE=1 VORN_DEMO_BUILD="$build_dir" "$root/scripts/sandbox.sh" "$0"
fi

# ---- inside the sandbox: private /tmp, /etc/vorn and network ----
vorn_cc="$VORN_DEMO_BUILD/src/tools/store_tools/vorn_cc"
vorn_fc="$VORN_DEMO_BUILD/src/tools/store_tools/vorn_fc"
testcluster="$VORN_DEMO_BUILD/tests/cluster/vorn_testcluster"
work=$(mktemp -d /tmp/vorn-demo.XXXXXX)
cluster_pid=""
cleanup() {
  if [[ -n $cluster_pid ]]; then
    kill "$cluster_pid" 2>/dev/null || true
    wait "$cluster_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

step_no=0
# step "what" command...: runs the command with its output in a log; prints one line.
step() {
  local what=$1
  shift
  step_no=$((step_no + 1))
  local log="$work/step$step_no.log"
  if "$@" >"$log" 2>&1; then
    last_log=$log
    return 0
  fi
  echo "FAILED step $step_no: $what" >&2
  echo "---- $* ----" >&2
  tail -n 40 "$log" >&2
  exit 1
}
shown=0
ok() {
  shown=$((shown + 1))
  printf '[ok] %2d  %s\n' "$shown" "$1"
}
# The number after "key" in the last step's output.
number_after() { grep -o "$1[0-9]*" "$last_log" | head -n 1 | sed "s/^$1//"; }
expect_in_log() {
  if ! grep -q -- "$1" "$last_log"; then
    echo "FAILED step $step_no: no \"$1\" in its output" >&2
    tail -n 40 "$last_log" >&2
    exit 1
  fi
}
# expect_status N command...: runs the command and succeeds only when it exits with status N.
expect_status() {
  local wanted=$1
  shift
  local status=0
  "$@" || status=$?
  [[ $status -eq $wanted ]] || { echo "exit status $status, not $wanted"; return 1; }
}
# Runs a worker mode for a few seconds, then interrupts it as an operator would.
run_for() {
  local seconds=$1
  shift
  "$@" &
  local pid=$!
  sleep "$seconds"
  kill -INT "$pid"
  wait "$pid"
}
# run_until TEXT command...: runs a worker mode until its output holds TEXT (a minute at most),
# then interrupts it; its output follows on standard output.
run_until() {
  local text=$1
  shift
  local out="$work/run_until.out"
  "$@" >"$out" 2>&1 &
  local pid=$!
  for _ in $(seq 600); do
    grep -q -- "$text" "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -INT "$pid" 2>/dev/null || true
  local status=0
  wait "$pid" || status=$?
  cat "$out"
  return "$status"
}
# The best per-second line of the last step's worker run.
best_second() { grep '^iops: ' "$last_log" | sort -t ' ' -k 2 -n | tail -n 1; }

cat >"$work/demo.cluster" <<'EOF'
wwn vorn-demo
chunk_server_memory 1G
master 127.0.0.1:9210 leader
master 127.0.0.1:9211
server cs0 127.0.0.1:9300 data=198.18.0.2:9400
server cs1 127.0.0.1:9301 data=198.18.0.2:9401
server cs2 198.18.0.2:9302 data=198.18.0.2:9402
disk 1,2,3 cs0
disk 4,5,6 cs1
disk 7,8,9 cs2
pool 1 replicated 3 pgs=8 name=rep3 chunk_size=4M
pool 2 ec 4+2 unit=4K pgs=4 name=ec42 chunk_size=4M disks=1,4,7,2,5,8,3,6,9
fsmaster 127.0.0.1:9399
mds 1 127.0.0.1:9401
mds 2 127.0.0.1:9402
fs Merix id=2 data_pool=1
name_shard Merix mds=1
name_shard Merix/p mds=2
dir Merix/usr
dir Merix/usr/lib
file Merix/usr/lib/os-release chunks=4096s,1000
EOF

# start_cluster DESCRIPTION NAME: runs vorn_testcluster on the description (its vorn.conf on
# /etc/vorn, its output in $work/NAME.log, its logs in $work/NAME) and waits for its ready line.
start_cluster() {
  "$testcluster" --description="$1" --log_dir="$work/$2" >"$work/$2.log" 2>&1 &
  cluster_pid=$!
  for _ in $(seq 600); do
    grep -q ready "$work/$2.log" && break
    kill -0 "$cluster_pid" 2>/dev/null || { cat "$work/$2.log" >&2; exit 1; }
    sleep 0.1
  done
  grep -q ready "$work/$2.log" || { echo "the test cluster did not start" >&2; exit 1; }
}
stop_cluster() {
  kill "$cluster_pid"
  wait "$cluster_pid" || true
  cluster_pid=""
}

start_cluster "$work/demo.cluster" cluster
echo "loopback cluster up: 2 chunk masters, 3 chunk servers; pool 1 = 3 replicas, pool 2 = EC 4+2"
echo "  the chunk servers answer RPC and, on 198.18.0.2, the own protocol"
echo "  and file system Merix (id 2) on pool 1: 1 file-system master, 2 metadata servers"

step "allocate" "$vorn_cc" --type=alloc --pool_id=1 --chunk_num=2
ok "allocate: pool 1 gave chunks $(number_after 'chunk\[0\] = ') and $(number_after 'chunk\[1\] = ')"

step "append" "$vorn_cc" --type=write --pool_id=1 --length=65536
chunk=$(number_after 'chunk_id=')
expect_in_log "RetCode=0 chunk_length=65536"
ok "append: 64 KiB with their block meta to chunk $chunk"

step "read back" "$vorn_cc" --type=read --pool_id=1 --chunk_id="$chunk" --length=65536 \
  --outfile="$work/read.data"
head -c 65536 /dev/zero | tr '\0' d >"$work/expected.data"
step "compare" cmp "$work/read.data" "$work/expected.data"
ok "read back and compare: the 64 KiB read equal the 64 KiB written"

step "query" "$vorn_cc" --type=query --pool_id=1 --chunk_id="$chunk"
expect_in_log "RetCode=0 chunk_length=65536 is_sealed=0"
ok "query: chunk $chunk holds 65536 bytes, not sealed"

step "seal" "$vorn_cc" --type=seal --pool_id=1 --chunk_id="$chunk" --length=65536
step "query after seal" "$vorn_cc" --type=query --pool_id=1 --chunk_id="$chunk"
expect_in_log "is_sealed=1"
ok "seal: chunk $chunk sealed at 65536 bytes"

declare -a puts
head -c $((10 * 1024 * 1024 + 12345)) /dev/urandom >"$work/file.in"
for pool in 1 2; do
  step "put into pool $pool" "$vorn_cc" --type=put --pool_id="$pool" --infile="$work/file.in" \
    --length=1048576
  list=$(sed -n 's/^chunk_list: //p' "$last_log")
  step "get from pool $pool" "$vorn_cc" --type=get --pool_id="$pool" --chunklist="$list" \
    --outfile="$work/file.out$pool" --length=1048576
  step "compare pool $pool" cmp "$work/file.in" "$work/file.out$pool"
  ok "put and get: a 10 MiB file in chunks $list of pool $pool came back identical"
  puts[$pool]=$list
done

step "delete" "$vorn_cc" --type=delete --pool_id=1 --chunk_id="$chunk"
expect_in_log "RetCode=0"
step "batch delete" "$vorn_cc" --type=batch_delete --pool_id=2 --chunklist="${puts[2]}"
expect_in_log "failed cnt=0"
ok "delete: chunk $chunk, and the file's chunks of pool 2 in one batch"

# road_steps ROAD FLAG...: vorn_cc's worker modes over one road for chunk I/O, one line each:
# 1 MiB append benchmarks on both pools, 4 KiB reads, the write-and-verify test. The FLAGs go to
# every run and choose the road (--use_brpc: RPC; none: the own protocol over kernel TCP from
# 198.18.0.1 to the servers' data addresses).
road_steps() {
  local road=$1
  shift
  local pool
  for pool in 1 2; do
    step "$road: benchmark pool $pool" run_for 3 "$vorn_cc" --type=bench_write --pool_id="$pool" \
      --thread_num=2 --length=1048576 --chunk_num=16 "$@"
    expect_in_log "bench errors=0"
    ok "$road: benchmark, pool $pool, 1 MiB appends, best second: $(best_second)"
  done
  step "$road: reads" run_for 4 "$vorn_cc" --type=bench_read --pool_id=1 --thread_num=2 \
    --length=4096 --chunk_num=2 "$@"
  expect_in_log "end bench read, ret = 0"
  ok "$road: 4 KiB reads, pool 1, best second: $(best_second)"
  # Until its first verified read, not for a time: the servers keep 1 GiB each, and a timed run
  # on a fast road wrote past that, so that its reads of the oldest chunks found their bytes
  # dropped (12104) and failed the step.
  step "$road: long test" run_until "check meta success" "$vorn_cc" --type=long_test \
    --pool_id=2 --max_chunk_len=1048576 "$@"
  expect_in_log "check meta success"
  ok "$road: write-and-verify test, pool 2: $(grep -c 'check data success' "$last_log") reads checked, no mismatch"
}

# cross_road_steps ROAD FLAG...: for each pool, one chunk filled and sealed at 4 MiB by a
# benchmark worker on the road the FLAGs choose, then read back whole over RPC (vorn_cc's single
# commands always take RPC) and compared. The benchmark allocates the chunk itself; the chunk
# master hands out a pool's ids in order, so it is the one between two allocations, and the query
# proves it: sealed at 4 MiB.
cross_road_steps() {
  local road=$1
  shift
  local pool before chunk
  head -c $((4 * 1024 * 1024)) /dev/zero | tr '\0' d >"$work/cross.expected"
  for pool in 1 2; do
    step "$road then RPC: allocate before, pool $pool" "$vorn_cc" --type=alloc --pool_id="$pool" \
      --chunk_num=1
    before=$(number_after 'chunk\[0\] = ')
    step "$road then RPC: fill a chunk of pool $pool" run_until "bench errors=" "$vorn_cc" \
      --type=bench_write --pool_id="$pool" --thread_num=1 --length=1048576 --chunk_num=1 "$@"
    expect_in_log "bench errors=0"
    step "$road then RPC: allocate after, pool $pool" "$vorn_cc" --type=alloc --pool_id="$pool" \
      --chunk_num=1
    chunk=$(((before + $(number_after 'chunk\[0\] = ')) / 2))
    step "$road then RPC: query, pool $pool" "$vorn_cc" --type=query --pool_id="$pool" \
      --chunk_id="$chunk"
    expect_in_log "RetCode=0 chunk_length=4194304 is_sealed=1"
    step "$road then RPC: read, pool $pool" "$vorn_cc" --type=read --pool_id="$pool" \
      --chunk_id="$chunk" --length=4194304 --outfile="$work/cross.read$pool"
    step "$road then RPC: compare, pool $pool" cmp "$work/cross.read$pool" "$work/cross.expected"
    ok "$road, then RPC: chunk $chunk of pool $pool, 4 MiB appended over $road, read back over RPC identical"
  done
}

road_steps RPC --use_brpc
# ---- the own protocol: kernel TCP from 198.18.0.1 to the servers' data addresses ----
road_steps "own protocol"
# ---- what one road wrote, the other reads ----
cross_road_steps "own protocol"

# ---- vorn_fc: the merix file system ----
step "mount" "$vorn_fc" --type=MountFS
expect_in_log "MountFS success! fs_id = 2 pool_id = 2 fs_name = Merix"
ok "vorn_fc mount: file system Merix is id $(number_after 'fs_id = '), and unmounts"

step "mkdir" "$vorn_fc" --type=CreateDirectory --dir_path=/demo
expect_in_log "CreateDirectory success! fs_id = 2 dir_path = /demo"
ok "vorn_fc mkdir: /demo"

head -c $((5 * 1024 * 1024 + 321)) /dev/urandom >"$work/fc.in"
step "put" "$vorn_fc" --type=PutFile --file_path=/demo/data --infile="$work/fc.in"
step "list" "$vorn_fc" --type=ListDirectory --dir_path=/demo
expect_in_log "^data$"
ok "vorn_fc put and list: a 5 MiB file /demo/data, listed in /demo"

step "stat" "$vorn_fc" --type=GetFileStat --file_path=/demo/data
expect_in_log "FileStat: file_length = $((5 * 1024 * 1024 + 321)) "
ok "vorn_fc stat: /demo/data holds $(number_after 'file_length = ') bytes"

step "read at an offset" "$vorn_fc" --type=Pread --auth=read_only --file_path=/demo/data \
  --offset=1000000 --length=4096 --outfile="$work/fc.pread"
step "4096 bytes read" test "$(stat -c %s "$work/fc.pread")" -eq 4096
step "compare the read" cmp -n 4096 -i 0:1000000 "$work/fc.pread" "$work/fc.in"
ok "vorn_fc read at an offset: the 4096 bytes at 1000000 equal the put file's"

head -c 777 /dev/urandom >"$work/fc.tail"
step "append" "$vorn_fc" --type=Append --file_path=/demo/data --infile="$work/fc.tail" --length=777
expect_in_log "Append success! file_id = 1 actul_length=777"
cat "$work/fc.in" "$work/fc.tail" >"$work/fc.expected"
step "get" "$vorn_fc" --type=DumpFile --file_path=/demo/data --outfile="$work/fc.out"
step "compare the file" cmp "$work/fc.out" "$work/fc.expected"
ok "vorn_fc append and get: 777 bytes appended, the file came back identical"

step "dump a tree" "$vorn_fc" --type=DumpDir --dir_path=/ --outdir="$work/tree"
step "compare the tree" cmp "$work/tree/demo/data" "$work/fc.expected"
step "seeded file in the tree" test -s "$work/tree/usr/lib/os-release"
ok "vorn_fc dump a tree: / into $(find "$work/tree" -type f | wc -l) local files, /demo/data identical"

step "delete" "$vorn_fc" --type=DeleteFile --file_path=/demo/data
step "rmdir" "$vorn_fc" --type=DeleteDirectory --dir_path=/demo
step "gone" expect_status 6 "$vorn_fc" --type=IsExist --file_path=/demo
expect_in_log "IsExist not exist! fs_id = 2 file_path = /demo"
ok "vorn_fc delete: /demo/data and /demo are gone (IsExist exits with 6)"

# ---- the own protocol over RDMA: RC queue pairs on software RDMA devices ----
# The same cluster again, its data addresses carried by RDMA (transport=rc). Without an RDMA card
# both processes use the software provider on the fabric directory VORN_SOFTVERBS_DIR names; the
# cluster writes a device for 198.18.0.2 and one for the client's 198.18.0.1 into it.
stop_cluster
export VORN_SOFTVERBS_DIR="$work/fabric"
sed 's/data=\(198\.18\.0\.2:[0-9]*\)$/data=\1 transport=rc/' "$work/demo.cluster" >"$work/rdma.cluster"
start_cluster "$work/rdma.cluster" cluster-rdma
echo "loopback cluster up again, the own protocol now over RDMA (RC) on software devices"
road_steps "RDMA RC"
cross_road_steps "RDMA RC"

echo "demo finished: every step succeeded"
