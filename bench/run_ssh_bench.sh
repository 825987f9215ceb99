#!/usr/bin/env bash
# Docker host command channel benchmark: commands through the channel and
# through OpenSSH's client against one throwaway sshd on loopback, logged in
# as a throwaway account with a fresh key. Needs root.
# Usage: bench/run_ssh_bench.sh BUILD_DIR [COMMANDS [PARALLEL]]
set -euo pipefail
export LC_ALL=C

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [COMMANDS [PARALLEL]]" >&2
  exit 2
fi
build=$1
commands=${2:-200}
parallel=${3:-16}
port=${SSH_BENCH_PORT:-18622}
user=sshbench$$

cmake --build "$build" --target ssh_bench >/dev/null
dir=$(mktemp -d /tmp/ssh-bench-XXXXXX)
chmod 755 "$dir"
sshd_pid=
cleanup() {
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null; wait "$sshd_pid" 2>/dev/null || true; fi
  userdel --force --remove "$user" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

ssh-keygen -q -t ed25519 -N '' -C '' -f "$dir/host_key"
# An RSA key in PEM form, as the agent's login key is.
ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C '' -f "$dir/client_key"
# "*" rather than a locked account, which sshd refuses even for keys.
useradd --create-home --home-dir "$dir/home" --shell /bin/sh --password '*' "$user"
install -d -m 700 -o "$user" -g "$user" "$dir/home/.ssh"
install -m 600 -o "$user" -g "$user" "$dir/client_key.pub" "$dir/home/.ssh/authorized_keys"

head -c 1024 /dev/zero | tr '\0' 'x' > "$dir/answer"
printf '#!/bin/sh\ncat %s\n' "$dir/answer" > "$dir/program"
chmod 755 "$dir/program"
printf '{"docker_gwbridge": {"ip": "127.0.0.1"}}\n' > "$dir/system.json"
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$dir/host_key.pub")" > "$dir/known_hosts"

mkdir -p /run/sshd
cat > "$dir/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
HostKey $dir/host_key
PidFile $dir/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
MaxStartups 100
MaxSessions 100
CONFIG
/usr/sbin/sshd -D -e -f "$dir/sshd_config" -p "$port" 2>"$dir/sshd.log" &
sshd_pid=$!
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.05
done

echo "uptime: $(uptime)"
# A service's environment: no shell settings such as SSL_CERT_FILE.
env -u SSL_CERT_FILE "$build/bench/ssh_bench" "$dir/system.json" "$port" "$user" "$dir/client_key" \
  "$dir/known_hosts" "$dir/program" 1024 "$commands" "$parallel"
