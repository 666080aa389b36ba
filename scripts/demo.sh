#!/usr/bin/env bash
# Builds respaldo and runs one real backup of a sample folder to a throwaway
# OpenSSH server on 127.0.0.1, the same kind the tests start, then shows what
# arrived and what was left behind. Needs root (it creates a login account).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target respaldo >/dev/null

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
cat > "$demo/respaldo.toml" <<CONF
host = "127.0.0.1"
port = $port
user = "$user"
remote_folder = "$remote_folder"
local_folder = "$local_folder"
known_hosts = "known_hosts"
CONF
chmod 600 "$demo/respaldo.toml"

echo "== respaldo --check (changes nothing)"
status=0
RESPALDO_CONFIG="$demo/respaldo.toml" RESPALDO_PASSWORD="$password" build/respaldo --check || status=$?
echo "(exit status $status)"

echo "== respaldo"
status=0
RESPALDO_CONFIG="$demo/respaldo.toml" RESPALDO_PASSWORD="$password" build/respaldo || status=$?
echo "(exit status $status)"

echo "== On the server"
(cd "$remote_folder" && find . -type f -printf '%p  %s bytes\n' | sort)
echo "== Left in the local folder"
(cd "$local_folder" && find . | sort)
