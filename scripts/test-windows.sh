#!/usr/bin/env bash
# Builds the Windows program (scripts/build-windows.sh) and tests it under wine64:
#   1. the GoogleTest suite through ctest (unit tests and real-file-system tests),
#      and its console test again on a terminal, where the program has a console;
#   2. whole runs of respaldo.exe against a throwaway OpenSSH server on 127.0.0.1
#      (its own Ed25519 and ECDSA host keys, password login for a test account):
#      a backup of a nested folder with names outside ASCII, written with "/",
#      output to a file; another shown on a console; a link to a folder outside
#      the local folder; one with a known_hosts file that holds only the server's
#      Ed25519 key; a known_hosts file with another Ed25519 key, refused before
#      the password is sent; and Ctrl+C while the program waits on the network,
#      with a second run on the same folder refused meanwhile;
#   3. the zip CPack makes (the program, the sample settings, the task's .cmd
#      and its XML) unpacked, its sample settings filled in: --check passes.
# Needs root (it creates the login account). CI runs it after the Linux tests.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$PWD/build-win
scripts/build-windows.sh "$build"

# The wine prefix (wine's C: drive and registry) lives in the build tree. A
# persistent wineserver, started before the first program, makes every program
# after the first start fast. The first program, wineboot, creates the prefix
# when it is new and starts the session's background services (services.exe,
# winedevice.exe, ...): started with no output of their own, they cannot keep
# a later test's output pipe open and make ctest wait for it until its timeout.
export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all
wine=/usr/lib/wine/wine64
mkdir -p "$WINEPREFIX"
stop_wine() { /usr/lib/wine/wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 || true  # one already serving this prefix will do
# (wine64 without 32-bit wine notes that it has no 32-bit rundll32: expected.)
"$wine" wineboot </dev/null >/dev/null 2>&1

echo "== the tests under wine64"
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 120)
# ctest's output is a pipe, so the console test skips there; on a terminal
# (script gives the program one) it must run and pass.
echo "== the console test on a terminal"
console_log=$build/console-test.log
if ! RESPALDO_TEST_REQUIRE_CONSOLE=1 script -qec \
    "'$wine' '$build/respaldo_tests.exe' --gtest_filter='StdoutConsole.OnAConsole*'" "$console_log" >/dev/null; then
  tr -d '\r' < "$console_log" >&2
  echo "test-windows: the console test failed" >&2
  exit 1
fi
echo "passed (RESPALDO_TEST_REQUIRE_CONSOLE turns a skip for want of a console into a failure)"

echo "== respaldo.exe under wine64 against OpenSSH on 127.0.0.1"
passes=0
failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, reports the outcome
  local what=$1; shift
  if "$@"; then
    echo "ok: $what"; passes=$((passes + 1))
  else
    echo "FAILED: $what"; failures=$((failures + 1))
  fi
}

work=$(mktemp -d /tmp/respaldo-win-e2e.XXXXXX)
chmod 711 "$work"
user=respaldowin
# A password outside ASCII: it reaches the program through the environment,
# which Windows holds in UTF-16, and must reach the server as UTF-8.
password="Contraseña-$(head -c 9 /dev/urandom | base64 | tr '+/' 'xy')"
id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user"
echo "$user:$password" | chpasswd

# The server: its own Ed25519 and ECDSA host keys, as an OpenSSH server has
# (Ed25519 first), password logins for the test account only. The first runs
# know only its ECDSA key, so the program has to ask for that type.
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key_ed25519"
ssh-keygen -q -t ecdsa -b 256 -N '' -f "$work/host_key"
. scripts/loopback-sshd.sh
start_loopback_sshd "$work" "$user" "$work/host_key_ed25519" "$work/host_key"
cleanup() {
  kill "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
  stop_wine
  rm -rf "$work"
}
trap cleanup EXIT

# The program in a folder of its own, with respaldo.toml beside it.
program_dir="$work/Programa Respaldo ñ"
mkdir -p "$program_dir"
cp "$build/respaldo.exe" "$program_dir/"
ssh-keyscan -t ecdsa -p "$port" 127.0.0.1 2>/dev/null > "$program_dir/known_hosts"
[ "$(ssh-keygen -lf "$program_dir/known_hosts" | awk '{print $2}')" = "$(ssh-keygen -lf "$work/host_key.pub" | awk '{print $2}')" ] \
  || { echo "test-windows: the fetched host key is not the server's" >&2; exit 1; }

local_folder="$work/Actual"
mkdir -p "$local_folder/2026-12/db" "$local_folder/2026-12/ficheros" "$local_folder/Años/Información útil" \
         "$local_folder/vacía"
printf 'dump\n' > "$local_folder/2026-12/db/base.sql"
printf 'año\r\nseñal\r\n\032fin\n' > "$local_folder/2026-12/ficheros/señal.txt"
head -c 300000 /dev/urandom > "$local_folder/2026-12/ficheros/fotos.tar"
printf 'canción\n' > "$local_folder/Años/Información útil/canción ñandú.txt"
printf 'notas\n' > "$local_folder/notas.txt"
(cd "$local_folder" && find . -type f -exec sha256sum {} + | sort -k2) > "$work/sent.sha256"
file_count=$(wc -l < "$work/sent.sha256")
signal_size=$(wc -c < "$local_folder/2026-12/ficheros/señal.txt")

remote_folder="/home/$user/www/ejemplo.com/ftpuser/bkups/"
rm -rf "/home/$user/www"  # what an earlier run left there
# The folder as a Windows user writes it, with "/": Z: is wine's drive for "/".
cat > "$program_dir/respaldo.toml" <<CONF
host = "127.0.0.1"
port = $port
user = "$user"
remote_folder = "$remote_folder"
local_folder = "Z:$local_folder"
known_hosts = "known_hosts"
log_file = "registro ñ.log"
CONF
log="$program_dir/registro ñ.log"
# The time, its offset from UTC and the run's id.
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4} \[[0-9a-f]{8}\]'

# The environment reaches wine's programs in the Unix locale's encoding.
run_wine() { env -u RESPALDO_CONFIG LC_ALL=C.UTF-8 "$@"; }
# run_respaldo_exe [VAR=VALUE...] [-- ARG...]: respaldo.exe with the account's
# password and the given environment; its output goes to out.txt and err.txt
# and is shown, its exit status to `status`.
run_respaldo_exe() {
  local env=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do env+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  status=0
  run_wine RESPALDO_PASSWORD="$password" "${env[@]}" "$wine" "$program_dir/respaldo.exe" "$@" \
    > "$work/out.txt" 2> "$work/err.txt" || status=$?
  echo "exit status $status; output:"
  tr -d '\r' < "$work/out.txt" | sed 's/^/    /'
  if [ -s "$work/err.txt" ]; then echo "error stream:"; tr -d '\r' < "$work/err.txt" | sed 's/^/    /'; fi
}

echo "-- respaldo --config with a name beyond the ANSI code page"
# The file's name must reach the program whole: a settings file of that name
# with a setting it refuses, which the message then names.
mkdir -p "$work/config ñandú"
printf 'host = "127.0.0.1"\nsite = "a/b"\n' > "$work/config ñandú/cañón.toml"
run_respaldo_exe -- --config "Z:$work/config ñandú/cañón.toml" --check
check "exit status 2" test "$status" -eq 2
check "the message names the file as it was given" \
  grep -q -F "cañón.toml: site must be one plain directory name" "$work/err.txt"

echo "-- respaldo --check before the first backup"
run_respaldo_exe -- --check
check "exit status 0" test "$status" -eq 0
check "nothing on the error stream" test ! -s "$work/err.txt"
check "the report names the server's key by the fingerprint ssh-keygen gives" \
  grep -q "^Host key: ecdsa-sha2-nistp256 $(ssh-keygen -lf "$work/host_key.pub" | awk '{print $2}'), known_hosts line 1 of " \
  "$work/out.txt"
check "the report says the remote folder would be created" \
  grep -q "^Remote folder: $remote_folder does not exist; a run would create it" "$work/out.txt"
check "the report counts what a run would send" \
  grep -q "a run would send $file_count files, $(cat "$local_folder"/2026-12/*/* "$local_folder"/Años/*/* "$local_folder"/notas.txt | wc -c) bytes" \
  "$work/out.txt"
check "the password appears nowhere" test "$(grep -c -F "$password" "$work/out.txt")" -eq 0
check "nothing was created on the server" test ! -e "/home/$user/www"
check "nothing local was changed or locked" \
  diff <(cd "$local_folder" && find . -type f -exec sha256sum {} + | sort -k2) "$work/sent.sha256"
check "the check writes no log" test ! -e "$log"

echo "-- respaldo --check with the local folder missing (an unplugged drive)"
mv "$local_folder" "$local_folder.away"
run_respaldo_exe -- --check
mv "$local_folder.away" "$local_folder"
check "exit status 1" test "$status" -eq 1
check "nothing on the error stream" test ! -s "$work/err.txt"
check "the report names the missing folder" \
  grep -q -F "Local folder: Z:$local_folder does not exist; a run would send nothing" "$work/out.txt"
check "the last line sums it up" \
  grep -q -F "A run would start, but would not do its whole job: 1 problem above." "$work/out.txt"
check "nothing was created on the server" test ! -e "/home/$user/www"

echo "-- a backup with its output in a file"
run_respaldo_exe
check "exit status 0" test "$status" -eq 0
check "nothing on the error stream" test ! -s "$work/err.txt"
check "the output is valid UTF-8" iconv -f UTF-8 -t UTF-8 "$work/out.txt" -o /dev/null
check "every line ends with CR LF" test "$(grep -c $'\r$' "$work/out.txt")" -eq "$(wc -l < "$work/out.txt")"
expected_out=$(mktemp -p "$work")
{
  for name in base.sql señal.txt fotos.tar 'canción ñandú.txt' notas.txt; do echo "✓ Subido: $name"; done | sort
  printf '\nArchivos subidos: %s\n\n✓ Archivos eliminados: %s\n' "$file_count" "$file_count"
} > "$expected_out"
check "one line per file, the total, the clean-up's count" \
  diff <({ tr -d '\r' < "$work/out.txt" | grep '^✓ Subido' | sort; tr -d '\r' < "$work/out.txt" | grep -v '^✓ Subido'; }) \
       "$expected_out"
check "the server holds the same tree, byte for byte" \
  diff <(cd "$remote_folder" && find . -type f -exec sha256sum {} + | sort -k2) "$work/sent.sha256"
# Only the run's lock, a hidden file directly in the folder, stays; it was not sent.
check "the verified files and the emptied subfolders are gone, the lock file stays" \
  test "$(cd "$local_folder" && find . -mindepth 1)" = "./.respaldo-lock"
check "the lock file was not sent" test ! -e "$remote_folder/.respaldo-lock"
check "the local folder stays" test -d "$local_folder"
check "the log, beside the settings, starts with the time, its offset and the run's id, and names the run" \
  grep -qE "^$stamp start respaldo [^,]+, settings .*respaldo.toml, $user@127.0.0.1:$port, " "$log"
check "the start line names the two folders" grep -qF "Z:$local_folder → $remote_folder" "$log"
check "a file is logged by its path below the local folder, with /, and its size" \
  grep -qxE "$stamp sent 2026-12/ficheros/señal.txt \($signal_size bytes\), its size checked" "$log"
check "and its deletion" grep -qxE "$stamp deleted 2026-12/ficheros/señal.txt \($signal_size bytes\)" "$log"
check "the end line has the exit status and the counts" \
  grep -qE "^$stamp end: exit status 0 after [^;]+; files: $file_count sent \([0-9]+ bytes\), 0 not sent, 0 held back, $file_count deleted, 0 not deleted \(failed_files_exit_status = 0: a scheduler that looks only at the exit status does not see failed files\)$" "$log"
check "every line of the run carries the same id" \
  test "$(grep -oE '^[^[]*\[[0-9a-f]{8}\]' "$log" | sed 's/.*\[//' | sort -u | wc -l)" -eq 1
check "the password is not in the log" test "$(grep -c -F "$password" "$log")" -eq 0

echo "-- a backup shown on a console (a terminal)"
mkdir -p "$local_folder/después"
printf 'otra\n' > "$local_folder/después/otra canción.txt"
status=0
run_wine RESPALDO_PASSWORD="$password" script -qec "'$wine' '$program_dir/respaldo.exe'" "$work/console.txt" \
  >/dev/null || status=$?
echo "exit status $status; terminal:"
tr -d '\r' < "$work/console.txt" | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | grep -v '^Script ' | sed 's/^/    /'
check "exit status 0" test "$status" -eq 0
check "the console shows the name intact" grep -q '✓ Subido: otra canción.txt' "$work/console.txt"
check "the subfolder is gone" test ! -e "$local_folder/después"

echo "-- a link to a folder outside the local folder is neither entered nor touched"
mkdir -p "$work/fuera"
printf 'secreto\n' > "$work/fuera/secreto.txt"
ln -s "$work/fuera" "$local_folder/enlace"
printf 'junto\n' > "$local_folder/junto.txt"
run_respaldo_exe
check "exit status 0" test "$status" -eq 0
check "only the file beside the link was sent" \
  diff <(tr -d '\r' < "$work/out.txt") <(printf '✓ Subido: junto.txt\n\nArchivos subidos: 1\n\n✓ Archivos eliminados: 1\n')
check "nothing behind the link reached the server" test ! -e "$remote_folder/enlace"
check "the file behind the link is untouched" grep -qx secreto "$work/fuera/secreto.txt"
check "the link stays" test -L "$local_folder/enlace"
rm "$local_folder/enlace"

echo "-- a known_hosts file with only the server's Ed25519 key"
mkdir -p "$work/ed25519"
ssh-keyscan -t ed25519 -p "$port" 127.0.0.1 2>/dev/null > "$work/ed25519/known_hosts"
[ "$(ssh-keygen -lf "$work/ed25519/known_hosts" | awk '{print $2}')" = "$(ssh-keygen -lf "$work/host_key_ed25519.pub" | awk '{print $2}')" ] \
  || { echo "test-windows: the fetched Ed25519 host key is not the server's" >&2; exit 1; }
cp "$program_dir/respaldo.toml" "$work/ed25519/"  # its known_hosts is the one beside it
printf 'clave\n' > "$local_folder/clave.txt"
run_respaldo_exe RESPALDO_CONFIG="Z:$work/ed25519/respaldo.toml"
check "exit status 0" test "$status" -eq 0
check "nothing on the error stream" test ! -s "$work/err.txt"
check "the server holds the file" cmp -s "$remote_folder/clave.txt" <(printf 'clave\n')
check "the verified file is gone" test ! -e "$local_folder/clave.txt"

echo "-- a known_hosts file with another Ed25519 key for the server"
mkdir -p "$work/other-ed25519"
ssh-keygen -q -t ed25519 -N '' -f "$work/other-ed25519/key"
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$work/other-ed25519/key.pub")" > "$work/other-ed25519/known_hosts"
cp "$program_dir/respaldo.toml" "$work/other-ed25519/"
printf 'x\n' > "$local_folder/queda.txt"
# sshd logs every password it is given ("Accepted password for ..." or
# "Failed password for ..."), the runs above left theirs, and it logs the end
# of a connection that never logged in with "[preauth]".
passwords_before=$(grep -c 'password for' "$work/sshd.log" || true)
unauthenticated_before=$(grep -c '\[preauth\]' "$work/sshd.log" || true)
run_respaldo_exe RESPALDO_CONFIG="Z:$work/other-ed25519/respaldo.toml"
# sshd writes its lines as it goes: its line for this connection's end comes
# after anything it was sent (at most 5 s are waited for it).
for _ in $(seq 50); do
  [ "$(grep -c '\[preauth\]' "$work/sshd.log" || true)" -gt "$unauthenticated_before" ] && break
  sleep 0.1
done
unauthenticated_after=$(grep -c '\[preauth\]' "$work/sshd.log" || true)
passwords_after=$(grep -c 'password for' "$work/sshd.log" || true)
check "exit status 1" test "$status" -eq 1
check "the message says the server's key differs from the known one and the password stayed here" \
  grep -q "respaldo: the host key of \[127.0.0.1\]:$port differs from the one in the known hosts file .*, line 1: the server presented the ssh-ed25519 key SHA256:.*; the password was not sent" \
  "$work/err.txt"
check "the server's log holds the passwords of the runs above" test "$passwords_before" -gt 0
check "the server logged the end of this connection" test "$unauthenticated_after" -gt "$unauthenticated_before"
check "the server got no password from this run" test "$passwords_after" -eq "$passwords_before"
check "nothing was touched" test -f "$local_folder/queda.txt"

echo "-- Ctrl+C while the program waits for a server that never answers"
silent_port=$(free_loopback_port)
sed "s/^port = .*/port = $silent_port/" "$program_dir/respaldo.toml" > "$work/silent.toml"
echo "[127.0.0.1]:$silent_port $(cut -d' ' -f2,3 "$program_dir/known_hosts")" > "$work/known_hosts"
# The listener accepts and then says nothing; its input stays open meanwhile.
mkfifo "$work/silence"
nc -l 127.0.0.1 "$silent_port" < "$work/silence" > /dev/null &
nc_pid=$!
exec 4<>"$work/silence"
status=0
# Started straight from this shell (env execs wine), so that $! is the program.
env LC_ALL=C.UTF-8 RESPALDO_CONFIG="Z:$work/silent.toml" RESPALDO_PASSWORD="$password" "$wine" \
  "$program_dir/respaldo.exe" > "$work/out.txt" 2> "$work/err.txt" &
program_pid=$!
connected=no
for _ in $(seq 100); do
  if [ -n "$(ss -Htn state established "( sport = :$silent_port )")" ]; then connected=yes; break; fi
  sleep 0.1
done
# Meanwhile a second run on the same folder is refused before it connects.
second_status=0
env LC_ALL=C.UTF-8 RESPALDO_CONFIG="Z:$work/silent.toml" RESPALDO_PASSWORD="$password" "$wine" \
  "$program_dir/respaldo.exe" > "$work/out2.txt" 2> "$work/err2.txt" || second_status=$?
# wine turns SIGINT into the console's Ctrl+C event. A program that missed it
# would wait for the server forever: it gets 30 s, then it is killed.
kill -INT "$program_pid"
ended=no
for _ in $(seq 300); do
  kill -0 "$program_pid" 2>/dev/null || { ended=yes; break; }
  sleep 0.1
done
[ "$ended" = yes ] || kill -KILL "$program_pid"
wait "$program_pid" || status=$?
exec 4>&-
kill "$nc_pid" 2>/dev/null || true
wait "$nc_pid" 2>/dev/null || true
echo "exit status $status; error stream:"
tr -d '\r' < "$work/err.txt" | sed 's/^/    /'
check "the program had connected before Ctrl+C" test "$connected" = yes
check "a second run on the folder meanwhile exits with 1" test "$second_status" -eq 1
check "it says that another run is using the folder" \
  test "$(tr -d '\r' < "$work/err2.txt")" = "respaldo: another run is using Z:$local_folder"
check "it ended after Ctrl+C" test "$ended" = yes
check "exit status 130" test "$status" -eq 130
check "it says it was interrupted" grep -q "respaldo: interrupted" "$work/err.txt"
check "nothing was touched" test -f "$local_folder/queda.txt"

echo "-- the zip: unpacked, its sample settings filled in, respaldo.exe --check"
(cd "$build" && cpack -G ZIP -B "$work/zip" >/dev/null)
zip_file=$(ls "$work"/zip/respaldo-*-windows-x64.zip)
mkdir -p "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip_file")
unpacked=$(ls -d "$work"/unpacked/respaldo-*-windows-x64)
check "the zip holds the program, the sample settings, the task's .cmd and its XML" \
  test "$(cd "$unpacked" && ls | tr '\n' ' ')" = "respaldo-task.cmd respaldo-task.xml respaldo.example.toml respaldo.exe "
check "the task's XML is UTF-16 with its byte order mark, and well-formed" \
  python3 -c 'import sys, xml.dom.minidom
data = open(sys.argv[1], "rb").read()
assert data[:2] == b"\xff\xfe", "no byte order mark"
xml.dom.minidom.parseString(data.decode("utf-16").replace("encoding=\"UTF-16\"", "", 1))' "$unpacked/respaldo-task.xml"
check "the task's .cmd hands on the exit status" grep -q 'exit /b %ERRORLEVEL%' "$unpacked/respaldo-task.cmd"
cp "$program_dir/known_hosts" "$unpacked/"
sed -e "s|^host = .*|host = \"127.0.0.1\"|" -e "s|^port = .*|port = $port|" -e "s|^user = .*|user = \"$user\"|" \
    -e "s|^site = .*|remote_folder = \"$remote_folder\"|" -e "s|^local_folder = .*|local_folder = \"Z:$local_folder\"|" \
    -e "s|^log_file = .*|log_file = \"respaldo.log\"|" \
    "$unpacked/respaldo.example.toml" > "$unpacked/respaldo.toml"
status=0
run_wine RESPALDO_PASSWORD="$password" "$wine" "$unpacked/respaldo.exe" --check > "$work/out.txt" 2> "$work/err.txt" || status=$?
echo "exit status $status; output:"
tr -d '\r' < "$work/out.txt" | sed 's/^/    /'
check "the unpacked program passes --check with the sample settings filled in" test "$status" -eq 0
check "its check reads the settings beside it" grep -q "^Exit status: a run whose files failed exits 3" "$work/out.txt"

echo "windows-e2e: $passes passed, $failures failed"
if [ "$failures" -ne 0 ]; then
  echo "test-windows: $failures end-to-end check(s) failed" >&2
  echo "sshd log:" >&2; tail -20 "$work/sshd.log" >&2
  exit 1
fi
echo "test-windows: every end-to-end check passed"
