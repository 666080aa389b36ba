#!/usr/bin/env bash
# Builds respaldo and runs one real backup of a sample folder to a throwaway
# OpenSSH server on 127.0.0.1, the same kind the tests start, then shows what
# arrived and what was left behind. Needs root (it creates a login account).
#
# With RESPALDO_PROGRAM set, that program is run instead, built nothing (an
# installed one, say). Exits 1 when the check or the backup did not end with
# 0 or the server does not hold the sample folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
program=${RESPALDO_PROGRAM:-}
if [ -z "$program" ]; then
  cmake -S . -B build >/dev/null
  cmake --build build -j"$(nproc)" --target respaldo >/dev/null
  program=build/respaldo
fi

demo=$(mktemp -d /tmp/respaldo-demo.XXXXXX)
chmod 711 "$demo"
user=respaldodemo
password=$(head -c 12 /dev/urandom | base64)
id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user"
echo "$user:$password" | chpasswd

# The server: its own host key, password logins for the demo account only.
ssh-keygen -q -t ed25519 -N '' -f "$demo/host_key"
. scripts/loopback-sshd.sh
start_loopback_sshd "$demo" "$user" "$demo/host_key"
trap 'kill $sshd_pid 2>/dev/null; wait $sshd_pid 2>/dev/null; rm -rf "$demo"' EXIT

echo "== The server's key, as the deployment would fetch it and check its fingerprint"
ssh-keyscan -t ed25519 -p "$port" 127.0.0.1 2>/dev/null > "$demo/known_hosts"
echo "fetched:          $(ssh-keygen -lf "$demo/known_hosts")"
echo "server's own key: $(ssh-keygen -lf "$demo/host_key.pub")"

echo "== A sample backup folder"
local_folder="$demo/Actual"
mkdir -p "$local_folder/2026-12/db" "$local_folder/2026-12/ficheros" "$local_folder/vacía"
printf 'dump\n' > "$local_folder/2026-12/db/base.sql"
head -c 3000000 /dev/urandom > "$local_folder/2026-12/ficheros/fotos.tar"
printf 'año\n' > "$local_folder/2026-12/ficheros/señal.txt"
printf 'notas\n' > "$local_folder/notas.txt"
(cd "$local_folder" && find . | sort)

remote_folder="/home/$user/www/ejemplo.com/ftpuser/bkups/"
rm -rf "/home/$user/www"  # what an earlier demo left there
cat > "$demo/respaldo.toml" <<CONF
host = "127.0.0.1"
port = $port
user = "$user"
remote_folder = "$remote_folder"
local_folder = "$local_folder"
known_hosts = "known_hosts"
failed_files_exit_status = 3
CONF
chmod 600 "$demo/respaldo.toml"
(cd "$local_folder" && find . -type f -exec sha256sum {} + | sort -k2) > "$demo/sample.sha256"

echo "== respaldo --check (changes nothing)"
check_status=0
RESPALDO_CONFIG="$demo/respaldo.toml" RESPALDO_PASSWORD="$password" "$program" --check || check_status=$?
echo "(exit status $check_status)"

echo "== respaldo"
status=0
RESPALDO_CONFIG="$demo/respaldo.toml" RESPALDO_PASSWORD="$password" "$program" || status=$?
echo "(exit status $status)"

echo "== On the server"
(cd "$remote_folder" && find . -type f -printf '%p  %s bytes\n' | sort)
echo "== Left in the local folder"
(cd "$local_folder" && find . | sort)

[ "$check_status" -eq 0 ] && [ "$status" -eq 0 ] &&
  diff <(cd "$remote_folder" && find . -type f -exec sha256sum {} + | sort -k2) "$demo/sample.sha256" >/dev/null &&
  [ -z "$(cd "$local_folder" && find . -type f)" ] || { echo "demo: the backup did not go as it should" >&2; exit 1; }
