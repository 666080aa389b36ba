# Sourced by the scripts that run respaldo against a throwaway OpenSSH server
# on 127.0.0.1 (the demo, the Windows end-to-end run). Not a program.

# Prints a loopback port that nothing answers on.
free_loopback_port() {
  local port
  for _ in $(seq 100); do
    port=$(( 30000 + RANDOM % 30000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free loopback port found" >&2
  return 1
}

# start_loopback_sshd DIR USER HOST_KEY...: starts sshd on a free port with
# password logins for USER only, its config and log in DIR, and waits until it
# answers. Sets `port` and `sshd_pid`; stopping it is the caller's.
start_loopback_sshd() {
  local dir=$1 user=$2 host_key
  shift 2
  port=$(free_loopback_port)
  {
    echo "Port $port"
    echo "ListenAddress 127.0.0.1"
    for host_key in "$@"; do echo "HostKey $host_key"; done
  } > "$dir/sshd_config"
  cat >> "$dir/sshd_config" <<CONF
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
UsePAM no
PidFile none
AllowUsers $user
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
  mkdir -p /run/sshd
  /usr/sbin/sshd -D -f "$dir/sshd_config" -E "$dir/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 50); do ssh-keyscan -p "$port" 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.1; done
}
