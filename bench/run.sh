#!/usr/bin/env bash
# Times respaldo against the usual SFTP clients (OpenSSH sftp, lftp, rclone)
# uploading the same data to a throwaway OpenSSH server on 127.0.0.1, and
# prints the median wall time and the peak memory of each. Run by hand, as
# root, on Debian 12; it installs what it needs, and stops and cleans up by
# itself. Never part of CI.
#
# usage: bench/run.sh [--quick] [--rounds N] [--tools "LIST"] [--w5-files N]
#                     [--w7-files N] [W1 W2 W3 W4 W5 W6 W6L W7]
#
#   W1   2,000 files of 1-16 KiB in 40 folders two levels deep (5 x 8), loopback
#   W2   one 1 GiB file, loopback
#   W3   200 files of 1-16 KiB in 10 folders, through a 10 ms each-way delay
#   W4   one 256 MiB file through the same delay
#   W5   100,000 files of 1 byte in 1,000 folders (10 x 100), loopback
#   W6   one 128 MiB file through a 50 ms each-way delay (100 ms round trip):
#        a copy short enough that opening the sessions weighs in its time
#   W6L  one 1 GiB file through the same 100 ms round trip: the steady rate
#   W7   200,000 files of 1 byte in 2,000 folders of 100 (20 x 100), loopback:
#        the time and the peak memory of a run over very many files
#
#   --quick       fewer and smaller files, one round: a smoke run
#   --rounds N    rounds of all tools, interleaved (default 3; or BENCH_ROUNDS)
#   --w5-files N  W5 with N files instead of 100,000 (in 1,000 folders), for a
#                 quicker run
#   --w7-files N  W7 with N files instead of 200,000 (in 2,000 folders)
#   --tools LIST  a subset of: respaldo respaldo-nofsync sftp sftp-flush lftp
#                 rclone-nohash rclone (default all; or BENCH_TOOLS); also, never
#                 by default, respaldo-flight1/16/256: respaldo with that many
#                 files in flight instead of 64, and respaldo-sessions1/2/4/8:
#                 respaldo with that many SFTP sessions on its connection,
#                 and respaldo-verify-size/-content: respaldo with that verify,
#                 and respaldo-before: the respaldo binary BENCH_RESPALDO_BEFORE
#                 sftp-flush is sftp with `put -f`: each copy flushed to the
#                 server's disk (fsync@openssh.com), as respaldo does
#   No workload named: W1 to W6 and W6L. W7 runs only when named: it is long.
#
# The time table shows each tool's median time with its peak memory beside it
# (the largest maximum resident set size over the rounds), e.g. "1.57s 24.1M".
# BENCH_RUN_TIMEOUT (seconds, default 3600) bounds every single timed run.
# The table also goes to bench/results-latest.txt.
#
# How long it takes on 2 cores: --quick about 4 minutes; W1-W4 with 3 rounds
# about 12 minutes; W6 about 3 minutes and W6L about 15 (sftp, at 2 MiB per
# round trip, takes about a minute a run there); W5 about 37 minutes for ONE
# round, 26 of them rclone with its hash check (it asks the server for an
# md5sum of every file), so `bench/run.sh --rounds 1 W5`, or leave rclone out
# with --tools. W7 is twice W5's files: well over an hour for one round of all
# tools (sftp-flush alone about 13 minutes, rclone about 50), so
# `bench/run.sh --rounds 1 --tools "respaldo sftp" W7`, about 10 minutes
# (making the files takes 10 s, respaldo's fresh copy of them 11 s a run).
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
repo=$PWD

all_tools=(respaldo respaldo-nofsync sftp sftp-flush lftp rclone-nohash rclone)
extra_tools=(respaldo-flight1 respaldo-flight16 respaldo-flight256
             respaldo-sessions1 respaldo-sessions2 respaldo-sessions4 respaldo-sessions8
             respaldo-verify-size respaldo-verify-content respaldo-before)
rounds=${BENCH_ROUNDS:-3}
rounds_given=${BENCH_ROUNDS:+yes}
read -r -a tools <<< "${BENCH_TOOLS:-${all_tools[*]}}"
run_timeout=${BENCH_RUN_TIMEOUT:-3600}
quick=no
w5_files=100000
w7_files=200000
workloads=()
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=yes ;;
    --rounds) rounds=${2:?--rounds needs a number}; rounds_given=yes; shift ;;
    --rounds=*) rounds=${1#*=}; rounds_given=yes ;;
    --tools) read -r -a tools <<< "${2:?--tools needs a list}"; shift ;;
    --tools=*) read -r -a tools <<< "${1#*=}" ;;
    --w5-files) w5_files=${2:?--w5-files needs a number}; shift ;;
    --w5-files=*) w5_files=${1#*=} ;;
    --w7-files) w7_files=${2:?--w7-files needs a number}; shift ;;
    --w7-files=*) w7_files=${1#*=} ;;
    W[1-7]|W6L) workloads+=("$1") ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[ ${#workloads[@]} -gt 0 ] || workloads=(W1 W2 W3 W4 W5 W6 W6L)
[ "$quick" = yes ] && [ -z "$rounds_given" ] && rounds=1
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --rounds wants a positive number" >&2; exit 2; }
[[ $w5_files =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --w5-files wants a positive number" >&2; exit 2; }
[[ $w7_files =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --w7-files wants a positive number" >&2; exit 2; }
for tool in "${tools[@]}"; do
  [[ " ${all_tools[*]} ${extra_tools[*]} " == *" $tool "* ]] || { echo "run.sh: unknown tool: $tool" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "run.sh: run as root (it creates a login account)" >&2; exit 2; }

log() { printf '%s\n' "$*" >&2; }
die() { log "run.sh: $*"; exit 1; }

# ---------------------------------------------------------------- installing
scripts/apt-install.sh openssh-server openssh-client lftp rclone time openssl g++ bsdextrautils
scripts/install-deps.sh >&2

log "Building respaldo (Release) in build-bench/"
# What this machine compiled before comes from ccache, where it is installed.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DRESPALDO_TESTS=OFF ${launcher[@]+"${launcher[@]}"} >/dev/null
cmake --build build-bench -j"$(nproc)" --target respaldo >/dev/null
respaldo_bin=$repo/build-bench/respaldo

# ---------------------------------------------------------------- clean-up
# Everything the run makes lives in $work, below the account's $remote_base,
# or is the account itself when this run created it; the trap removes it all.
user=respaldobench
work=$(mktemp -d /tmp/respaldo-bench.XXXXXX)
chmod 711 "$work"   # sshd reads the account's authorized_keys as the account
sshd_pid=
proxy_pid=
proxy100_pid=
timed_pid=
created_user=no
remote_base=
cleanup() {
  set +e
  for pid in $timed_pid $proxy_pid $proxy100_pid $sshd_pid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  [ -n "$remote_base" ] && rm -rf "$remote_base"
  rm -rf "$work"
  [ "$created_user" = yes ] && userdel -r "$user" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Tools must use only the keys and settings this script gives them.
unset SSH_AUTH_SOCK

g++ -std=c++20 -O2 -pthread bench/delay_proxy.cc -o "$work/delay_proxy"

# ---------------------------------------------------------------- the server
password=$(openssl rand -hex 12)
if ! id "$user" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/bash "$user"
  created_user=yes
fi
echo "$user:$password" | chpasswd
home=$(getent passwd "$user" | cut -d: -f6)
remote_base=$home/bench
rm -rf "$remote_base"
install -d -o "$user" -g "$user" "$remote_base"

ssh-keygen -q -t ed25519 -N '' -C bench-host -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -C bench-client -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
chmod 644 "$work/authorized_keys"

free_port() {
  local port
  for _ in $(seq 200); do
    port=$(( 20000 + RANDOM % 40000 ))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
  die "no free loopback port found"
}
port=$(free_port)
# DEBUG1 logs each connection's negotiated cipher, which the report shows.
cat > "$work/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $work/host_key
PidFile none
LogLevel DEBUG1
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $work/authorized_keys
UsePAM no
StrictModes no
PermitRootLogin no
AllowUsers $user
UseDNS no
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
MaxStartups 50:30:100
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
mkdir -p /run/sshd
# The server dies with this script even if the script is killed outright.
setpriv --pdeathsig TERM -- /usr/sbin/sshd -D -f "$work/sshd_config" -E "$work/sshd.log" &
sshd_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$sshd_pid" 2>/dev/null || { cat "$work/sshd.log" >&2; die "sshd did not start"; }
  sleep 0.1
done

# The delay proxy in front of the same server; it prints the port it got.
"$work/delay_proxy" "$port" 10 > "$work/proxy.port" 2> "$work/proxy.log" &
proxy_pid=$!
for _ in $(seq 100); do
  [ -s "$work/proxy.port" ] && break
  kill -0 "$proxy_pid" 2>/dev/null || { cat "$work/proxy.log" >&2; die "delay proxy did not start"; }
  sleep 0.1
done
proxy_port=$(cat "$work/proxy.port")
[[ $proxy_port =~ ^[0-9]+$ ]] || die "delay proxy gave no port"
# A second one with a 100 ms round trip, for W6 and W6L.
"$work/delay_proxy" "$port" 50 > "$work/proxy100.port" 2> "$work/proxy100.log" &
proxy100_pid=$!
for _ in $(seq 100); do
  [ -s "$work/proxy100.port" ] && break
  kill -0 "$proxy100_pid" 2>/dev/null || { cat "$work/proxy100.log" >&2; die "delay proxy did not start"; }
  sleep 0.1
done
proxy100_port=$(cat "$work/proxy100.port")
[[ $proxy100_port =~ ^[0-9]+$ ]] || die "delay proxy gave no port"

# known_hosts files written from the server's own public key (nothing learnt
# over the wire), one naming the server's port and one the proxy's.
host_pub=$(cut -d' ' -f1,2 "$work/host_key.pub")
echo "[127.0.0.1]:$port $host_pub" > "$work/known_hosts.direct"
echo "[127.0.0.1]:$proxy_port $host_pub" > "$work/known_hosts.proxy"
echo "[127.0.0.1]:$proxy100_port $host_pub" > "$work/known_hosts.proxy100"
ssh-keygen -q -t ed25519 -N '' -C bench-impostor -f "$work/impostor_key"
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$work/impostor_key.pub")" > "$work/known_hosts.impostor"

# rclone: one remote per route, password login (obscured as rclone wants it).
rclone_pass=$(rclone obscure "$password")
for route in direct proxy proxy100 impostor; do
  route_port=$port
  [ "$route" = proxy ] && route_port=$proxy_port
  [ "$route" = proxy100 ] && route_port=$proxy100_port
  printf '[%s]\ntype = sftp\nhost = 127.0.0.1\nport = %s\nuser = %s\npass = %s\nknown_hosts_file = %s\n\n' \
    "$route" "$route_port" "$user" "$rclone_pass" "$work/known_hosts.$route"
done > "$work/rclone.conf"
chmod 600 "$work/rclone.conf"

# ---------------------------------------------------------------- the data
# Deterministic content: AES-CTR over zeros with a fixed key, so every run
# uploads the same bytes and nothing compresses.
stream() {  # stream BYTES: that many fixed pseudo-random bytes on stdout
  head -c "$1" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K 72657370616c646f2d62656e63680000 -iv 00000000000000000000000000000000
}
stream $((32 * 1024 * 1024)) > "$work/pool"
pool_size=$((32 * 1024 * 1024))

# make_tree DIR FILES TOP SUB MIN MAX: FILES files spread evenly over TOP
# folders (each with SUB subfolders when SUB > 0), sizes from MIN to MAX bytes,
# contents cut from the pool one after the other.
make_tree() {
  local dir=$1 files=$2 top=$3 sub=$4 min=$5 max=$6
  local leaves=() t s i size offset=0 leaf
  # Names by printf -v and one mkdir: W7's 2,000 folders without 4,000 forks.
  for ((t = 0; t < top; t++)); do
    if ((sub == 0)); then
      printf -v leaf 'd%03d' "$t"
      leaves+=("$leaf")
    else
      for ((s = 0; s < sub; s++)); do printf -v leaf 'd%03d/s%03d' "$t" "$s"; leaves+=("$leaf"); done
    fi
  done
  mkdir -p "${leaves[@]/#/$dir/}"
  RANDOM=4242
  for ((i = 0; i < files; i++)); do
    leaf=${leaves[i % ${#leaves[@]}]}
    size=$(( min + (RANDOM * 32768 + RANDOM) % (max - min + 1) ))
    if ((max == 1)); then
      printf '%c' "${leaf: -1}" > "$dir/$leaf/f$i.dat"
      continue
    fi
    ((offset + size <= pool_size)) || offset=0
    dd if="$work/pool" of="$dir/$leaf/f$i.dat" bs="$size" count=1 skip="$offset" \
       iflag=skip_bytes status=none
    offset=$((offset + size))
  done
}
make_big() {  # make_big DIR BYTES
  mkdir -p "$1"
  stream "$2" > "$1/big.dat"
}

data=$work/data
declare -A route   # workload -> direct | proxy
for w in "${workloads[@]}"; do
  log "Preparing $w"
  if [ "$quick" = yes ]; then
    case $w in
      W1) make_tree "$data/W1" 200 5 2 1024 16384 ;;
      W2) make_big "$data/W2" $((64 * 1024 * 1024)) ;;
      W3) make_tree "$data/W3" 40 4 0 1024 16384 ;;
      W4) make_big "$data/W4" $((16 * 1024 * 1024)) ;;
      W5) make_tree "$data/W5" 2000 20 0 1 1 ;;
      W6) make_big "$data/W6" $((32 * 1024 * 1024)) ;;
      W6L) make_big "$data/W6L" $((128 * 1024 * 1024)) ;;
      W7) make_tree "$data/W7" 10000 10 10 1 1 ;;
    esac
  else
    case $w in
      W1) make_tree "$data/W1" 2000 5 8 1024 16384 ;;
      W2) make_big "$data/W2" $((1024 * 1024 * 1024)) ;;
      W3) make_tree "$data/W3" 200 10 0 1024 16384 ;;
      W4) make_big "$data/W4" $((256 * 1024 * 1024)) ;;
      W5) make_tree "$data/W5" "$w5_files" 10 100 1 1 ;;
      W6) make_big "$data/W6" $((128 * 1024 * 1024)) ;;
      W6L) make_big "$data/W6L" $((1024 * 1024 * 1024)) ;;
      W7) make_tree "$data/W7" "$w7_files" 20 100 1 1 ;;
    esac
  fi
  case $w in W3|W4) route[$w]=proxy ;; W6|W6L) route[$w]=proxy100 ;; *) route[$w]=direct ;; esac
done
rm -f "$work/pool"

# ---------------------------------------------------------------- the tools
# Each run_TOOL uploads $src to $target (a folder that does not exist yet,
# below one that does) over route $via (direct, proxy, or impostor: the
# server's port with a known_hosts entry for another key). The tool's process
# is timed as a whole under /usr/bin/time, bounded by $run_timeout; the
# preparation before it (a fresh copy, sync) is not.

# Waits for the timed job just started in the background (the command under
# timeout and /usr/bin/time), then sets $status, $finished_at, $elapsed (s),
# $cpu (s: user and system time of the tool and the processes it waited for,
# such as sftp's ssh) and $max_rss (KiB). In the background with a wait, so that an interruption
# reaches the trap at once and the trap can end the run (timeout has its own
# process group).
await_timed() {  # await_timed STARTED_AT
  timed_pid=$!
  status=0
  wait "$timed_pid" || status=$?
  timed_pid=
  finished_at=$EPOCHREALTIME
  elapsed=$(awk -v a="$1" -v b="$finished_at" 'BEGIN { printf "%.3f", b - a }')
  max_rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
  cpu=$(awk -F': ' '/(User|System) time \(seconds\)/ { s += $2 } END { printf "%.2f", s }' "$work/time.txt")
}

timed() {  # timed NAME COMMAND...: sets what await_timed sets
  local name=$1 t0
  shift
  t0=$EPOCHREALTIME
  timeout --kill-after=10 "$run_timeout" /usr/bin/time -v -o "$work/time.txt" "$@" \
    > "$work/$name.out" 2> "$work/$name.err" < /dev/null &
  await_timed "$t0"
}

# As timed, for respaldo: also sets $deleting, the seconds from its total line
# ("Archivos subidos: N", which ends the transfer) to its exit, which is the
# deletion of the verified local files. grep sees each line as it is written
# and leaves the rest to cat, so watching costs the run next to nothing.
timed_respaldo() {  # timed_respaldo NAME COMMAND...
  local name=$1 t0 t_total
  shift
  rm -f "$work/total-line-at"
  t0=$EPOCHREALTIME
  { timeout --kill-after=10 "$run_timeout" /usr/bin/time -v -o "$work/time.txt" "$@" \
      2> "$work/$name.err" < /dev/null | tee "$work/$name.out" |
      { if grep -q -m 1 '^Archivos subidos: '; then echo "$EPOCHREALTIME" > "$work/total-line-at"; fi
        cat > /dev/null; }; } &
  await_timed "$t0"
  t_total=$(cat "$work/total-line-at" 2>/dev/null || echo "$finished_at")
  deleting=$(awk -v a="$t_total" -v b="$finished_at" 'BEGIN { printf "%.3f", b - a }')
}

port_of() {
  case $1 in proxy) echo "$proxy_port" ;; proxy100) echo "$proxy100_port" ;; *) echo "$port" ;; esac
}

respaldo_with() {  # respaldo_with NAME FSYNC [FILES_IN_FLIGHT [SESSIONS [VERIFY]]]
  # respaldo deletes what it verified: it gets a fresh copy each time.
  rm -rf "$work/local"
  cp -a "$src" "$work/local"
  cat > "$work/respaldo.toml" <<CONF
host = "127.0.0.1"
port = $(port_of "$via")
user = "$user"
remote_folder = "$target/"
local_folder = "$work/local"
known_hosts = "$work/known_hosts.$via"
fsync = $2
files_in_flight = ${3:-64}
$([ -n "${4:-}" ] && echo "sessions = $4")
$([ -n "${5:-}" ] && echo "verify = \"$5\"")
CONF
  chmod 600 "$work/respaldo.toml"
  sync
  RESPALDO_CONFIG=$work/respaldo.toml RESPALDO_PASSWORD=$password \
    timed_respaldo "$1" "$respaldo_bin"
}
# respaldo as it ships: each copy flushed to the server's disk before close.
run_respaldo() { respaldo_with respaldo true; }
# Without that flush, the same work on the wire as the other clients do.
run_respaldo-nofsync() { respaldo_with respaldo-nofsync false; }
# Other numbers of files in flight than the default 64, to choose it by.
run_respaldo-flight1() { respaldo_with respaldo-flight1 true 1; }
run_respaldo-flight16() { respaldo_with respaldo-flight16 true 16; }
run_respaldo-flight256() { respaldo_with respaldo-flight256 true 256; }
# Other numbers of SFTP sessions on the connection, to choose the default by.
run_respaldo-sessions1() { respaldo_with respaldo-sessions1 true 64 1; }
run_respaldo-sessions2() { respaldo_with respaldo-sessions2 true 64 2; }
run_respaldo-sessions4() { respaldo_with respaldo-sessions4 true 64 4; }
run_respaldo-sessions8() { respaldo_with respaldo-sessions8 true 64 8; }
# What checking each copy costs: its size (and what holds its names) only,
# and its content read back (OpenSSH's server answers for no digests).
run_respaldo-verify-size() { respaldo_with respaldo-verify-size true 64 4 size; }
run_respaldo-verify-content() { respaldo_with respaldo-verify-content true 64 4 content; }
# respaldo as another build of it (BENCH_RESPALDO_BEFORE: its binary, an
# earlier commit's say), with its defaults: what a change costs or gains.
run_respaldo-before() {
  [ -n "${BENCH_RESPALDO_BEFORE:-}" ] || { echo "respaldo-before: set BENCH_RESPALDO_BEFORE to a respaldo binary" >&2; exit 2; }
  local respaldo_bin=$BENCH_RESPALDO_BEFORE
  respaldo_with respaldo-before true
}

sftp_with() {  # sftp_with NAME PUT_FLAGS
  # Batch mode cannot type a password, so sftp logs in with the client key;
  # the transfer itself is the same work.
  printf 'put %s "%s" "%s"\n' "$2" "$src" "$target" > "$work/$1.batch"
  sync
  timed "$1" sftp -F /dev/null -b "$work/$1.batch" -P "$(port_of "$via")" \
    -i "$work/client_key" -o IdentitiesOnly=yes \
    -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$work/known_hosts.$via" \
    -o GlobalKnownHostsFile=/dev/null "$user@127.0.0.1"
}
run_sftp() { sftp_with sftp -r; }
# The durable peer of respaldo: -f has the server flush every file it
# uploads to its disk (fsync@openssh.com) before closing it.
run_sftp-flush() { sftp_with sftp-flush -rf; }

run_lftp() {
  # lftp runs ssh for the sftp link and types the password at its prompt;
  # this ssh checks the host key strictly and tries nothing but the password.
  # One try only: lftp would otherwise retry a refused connection for long.
  cat > "$work/lftp.script" <<SCRIPT
set cmd:fail-exit yes
set net:max-retries 1
set net:timeout 60
set sftp:connect-program "ssh -F /dev/null -a -x -o StrictHostKeyChecking=yes -o UserKnownHostsFile=$work/known_hosts.$via -o GlobalKnownHostsFile=/dev/null -o PubkeyAuthentication=no -o PreferredAuthentications=password"
open -u $user,$password -p $(port_of "$via") sftp://127.0.0.1
mirror -R "$src" "$target"
SCRIPT
  chmod 600 "$work/lftp.script"
  sync
  timed lftp lftp -f "$work/lftp.script"
}

run_rclone() {
  sync
  timed rclone rclone --config "$work/rclone.conf" copy "$src" "$via:$target"
}

run_rclone-nohash() {
  sync
  timed rclone-nohash rclone --config "$work/rclone.conf" copy --sftp-disable-hashcheck \
    "$src" "$via:$target"
}

count_files() { find "$1" -type f | wc -l; }
count_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

show_output() {  # show_output NAME: the end of a run's output, for a failure
  tail -n 30 "$work/$1.out" "$work/$1.err" >&2
}

# Before anything is timed: every tool must refuse a server whose key is not
# the one in its known_hosts, and send nothing. A tool that connected anyway
# would not be doing the same work as respaldo.
probe_host_key_check() {
  local tool reason
  src=$work/probe
  mkdir -p "$src"
  echo probe > "$src/probe.txt"
  via=impostor
  for tool in "${tools[@]}"; do
    rm -rf "${remote_base:?}/$tool"
    install -d -o "$user" -g "$user" "$remote_base/$tool"
    target=$remote_base/$tool/data
    run_timeout=120 "run_$tool"
    if [ "$status" = 0 ] || [ -e "$target" ]; then
      show_output "$tool"
      die "$tool did not refuse a server with an unknown host key"
    fi
    # It must have failed for that reason, not for some other.
    reason=$(grep -i -E 'host key|knownhosts' "$work/$tool.err" | tail -n 1 || true)
    if [ -z "$reason" ]; then
      show_output "$tool"
      die "$tool failed against the impostor key, but not over the host key"
    fi
    rm -rf "${remote_base:?}/$tool"
    ((${#reason} <= 80)) || reason="...${reason: -77}"
    log "   $(printf '%-17s' "$tool") refused (status $status, ${elapsed}s): $reason"
  done
  rm -rf "$src"
}

# ---------------------------------------------------------------- the report
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
header=$(
  echo "respaldo benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "machine:  ${cpu:-unknown CPU}, $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB, $(uname -sr)"
  echo "respaldo: $("$respaldo_bin" --version 2>&1 | head -n 1) (Release), libssh2 $(sed -n 's/^#define LIBSSH2_VERSION *"\(.*\)"/\1/p' "$(scripts/deps-entry.sh libssh2-linux)/include/libssh2.h")"
  echo "sftp:     $(ssh -V 2>&1)"
  echo "lftp:     $(lftp --version | head -n 1 | sed 's/ *| */ /g; s/ Copyright.*//')"
  echo "rclone:   $(rclone version | head -n 1)"
  echo "server:   OpenSSH sshd + /usr/lib/openssh/sftp-server on 127.0.0.1; W3 and W4 through a proxy adding 10 ms each way, W6 and W6L 50 ms"
  echo "mode:     $([ "$quick" = yes ] && echo quick || echo full), $rounds round(s), workloads ${workloads[*]}, tools ${tools[*]}"
)
echo "$header"
echo

log "== Host key check"
probe_host_key_check

check_run() {  # check_run TOOL W: the run succeeded and the server holds it all
  local tool=$1 w=$2 got_files got_bytes reported left
  if [ "$status" != 0 ]; then
    show_output "$tool"
    die "$tool on $w exited with status $status"
  fi
  if [[ $tool == respaldo* ]]; then
    reported=$(sed -n 's/^Archivos subidos: \([0-9]*\)$/\1/p' "$work/$tool.out")
    if [ "$reported" != "$expect_files" ]; then
      show_output "$tool"
      die "$tool on $w reported '${reported:-nothing}' files uploaded, expected $expect_files"
    fi
    left=$(count_files "$work/local")
    [ "$left" = 0 ] || die "$tool on $w left $left local files behind"
  fi
  got_files=$(count_files "$target")
  got_bytes=$(count_bytes "$target")
  if [ "$got_files" != "$expect_files" ] || [ "$got_bytes" != "$expect_bytes" ]; then
    die "$tool on $w: the server holds $got_files files / $got_bytes bytes, expected $expect_files / $expect_bytes"
  fi
}

raw=$work/raw.tsv   # workload tool round seconds maxrss_kib deleting_seconds cpu_seconds
: > "$raw"
declare -A cipher
started=$SECONDS
for w in "${workloads[@]}"; do
  src=$data/$w
  via=${route[$w]}
  expect_files=$(count_files "$src")
  expect_bytes=$(count_bytes "$src")
  log "== $w: $expect_files files, $expect_bytes bytes, $via"
  for ((round = 1; round <= rounds; round++)); do
    for tool in "${tools[@]}"; do
      # A fresh remote folder for every run; removing the last one is untimed.
      rm -rf "${remote_base:?}/$tool"
      install -d -o "$user" -g "$user" "$remote_base/$tool"
      target=$remote_base/$tool/data
      log_lines=$(wc -l < "$work/sshd.log")
      "run_$tool"
      check_run "$tool" "$w"
      if [ -z "${cipher[$tool]:-}" ]; then
        cipher[$tool]=$(tail -n "+$((log_lines + 1))" "$work/sshd.log" |
          sed -n 's/.*kex: client->server cipher: \([^ ]*\) MAC: \([^ ]*\).*/\1 (MAC \2)/p' | head -n 1)
      fi
      [[ $tool == respaldo* ]] || deleting=-
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$w" "$tool" "$round" "$elapsed" "$max_rss" "$deleting" "$cpu" >> "$raw"
      log "   $(printf '%-3s' "$w") round $round  $(printf '%-17s' "$tool") ${elapsed}s  CPU ${cpu}s  maxRSS $((max_rss / 1024)) MiB"
      rm -rf "${remote_base:?}/$tool"
    done
  done
done
total_minutes=$(( (SECONDS - started + 59) / 60 ))

median_of() {  # median_of COLUMN W TOOL: median of a column of the raw table over the rounds
  awk -F'\t' -v c="$1" -v w="$2" -v t="$3" '$1 == w && $2 == t && $c != "-" { print $c }' "$raw" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) exit; if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
median() { median_of 4 "$1" "$2"; }           # median W TOOL: seconds
median_deleting() { median_of 6 "$1" "$2"; }  # median_deleting W TOOL: respaldo's deleting seconds
median_cpu() { median_of 7 "$1" "$2"; }       # median_cpu W TOOL: the client's CPU seconds
peak_rss() {  # peak_rss W TOOL: largest max RSS over the rounds, in MiB
  awk -F'\t' -v w="$1" -v t="$2" '$1 == w && $2 == t && $5 > m { m = $5 } END { if (m) printf "%.1f", m / 1024 }' "$raw"
}
ratio() {  # ratio W TOOL_A TOOL_B: median of A over median of B
  local a b
  a=$(median "$1" "$2"); b=$(median "$1" "$3")
  if [ -n "$a" ] && [ -n "$b" ]; then awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }'; else echo -; fi
}
label() { case $1 in *-nohash) echo "${1%-*}(nohash)" ;; *-nofsync) echo "${1%-*}(nofsync)" ;; *) echo "$1" ;; esac; }

# Three tables, times with peak memory, ratios and the clients' CPU, one row per workload each.
tool_table() {  # tool_table TITLE CELL: a row per workload, a column per tool; CELL W TOOL prints a cell
  local title=$1 cell=$2 w tool
  {
    printf '%s' "$title"
    for tool in "${tools[@]}"; do printf '\t%s' "$(label "$tool")"; done
    printf '\n'
    for w in "${workloads[@]}"; do
      printf '%s' "$w"
      for tool in "${tools[@]}"; do printf '\t%s' "$("$cell" "$w" "$tool")"; done
      printf '\n'
    done
  } | column -t -s $'\t'
}
time_cell() { printf '%.2fs %sM' "$(median "$1" "$2")" "$(peak_rss "$1" "$2")"; }
# Each tool against both of OpenSSH's: sftp as it is used most, and
# sftp-flush, which like respaldo has each copy flushed to the server's disk.
ratio_cell() { printf '%s, %s' "$(ratio "$1" "$2" sftp)" "$(ratio "$1" "$2" sftp-flush)"; }
# CPU time is less at the mercy of other work on the machine than wall time.
# lftp exits without waiting for the ssh it runs, whose time is then never lftp's.
cpu_cell() { if [ "$2" = lftp ]; then printf -- '-'; else printf '%.2fs' "$(median_cpu "$1" "$2")"; fi; }
table=$(
  tool_table workload time_cell
  echo
  tool_table 'ratio to sftp, to sftp-flush' ratio_cell
  echo
  tool_table 'client CPU' cpu_cell
)
respaldo_tools=()
for tool in "${tools[@]}"; do [[ $tool == respaldo* ]] && respaldo_tools+=("$tool"); done
deleting_table=
if [ ${#respaldo_tools[@]} -gt 0 ]; then
  deleting_table=$(
    {
      printf 'deleting'
      for tool in "${respaldo_tools[@]}"; do printf '\t%s' "$(label "$tool")"; done
      printf '\n'
      for w in "${workloads[@]}"; do
        printf '%s' "$w"
        for tool in "${respaldo_tools[@]}"; do
          printf '\t%.2fs of %.2fs' "$(median_deleting "$w" "$tool")" "$(median "$w" "$tool")"
        done
        printf '\n'
      done
    } | column -t -s $'\t'
  )
fi
ciphers=$(for tool in "${tools[@]}"; do printf '  %-18s %s\n' "$(label "$tool")" "${cipher[$tool]:-?}"; done)
report=$(
  echo "$header"
  echo "load:     $load_before before the runs, $(cut -d' ' -f1-3 /proc/loadavg) after (other work on the machine skews the times)"
  echo
  echo "Median wall time over $rounds round(s), and beside it the client's peak memory in MiB (its"
  echo "largest maximum resident set size over the rounds). Client CPU is the median user and system"
  echo "time of the client, not the server's. For sftp both count its ssh process too (its memory is"
  echo "the larger of the two); lftp's do not (it leaves its ssh behind when it exits, unwaited), so"
  echo "its CPU is not shown."
  echo "respaldo's time includes deleting its local copies. respaldo and sftp-flush (put -f) have each"
  echo "copy flushed to the server's disk (fsync@openssh.com); respaldo(nofsync) and the others do not."
  echo
  echo "$table"
  echo
  if [ -n "$deleting_table" ]; then
    echo "Of respaldo's time, what follows its total line: closing the session and deleting its verified"
    echo "local copies, which the other clients do not do (median seconds):"
    echo "$deleting_table"
    echo
  fi
  echo "Negotiated cipher (client->server):"
  echo "$ciphers"
  echo
  echo "Every run, in order (workload, tool, round, seconds, maxRSS KiB, respaldo's deleting seconds,"
  echo "client CPU seconds):"
  cat "$raw"
  echo
  echo "The timed rounds took about $total_minutes minute(s) in all."
)
echo "$report" > bench/results-latest.txt
echo "$report" | sed -n '/^load:/,/^Every run/p' | sed '$d'
log "Written to bench/results-latest.txt"
