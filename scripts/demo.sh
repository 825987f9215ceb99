#!/usr/bin/env bash
# The live demo: installs whatever is missing, builds, and runs the agent
# against both simulators on this machine, all on loopback: a simulated E2E
# controller (ctlrsim) with a small mesh whose links and nodes come and go,
# and a simulated management server (mgmtsim) that plays its side of the
# session from a script. The transcript shows the server's view of every
# message, interleaved with the agent's own log. Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

demo=build/demo
host_programs=$PWD/$demo/host/sbin
# The demo's agent runs the host's maintenance programs from stand-ins of its
# own, without sudo; everything else is the shipped build.
bin=build/demo-bin
cmake -S . -B "$bin" -G Ninja -DDRAVIK_TESTS=OFF -DDRAVIK_BENCH=OFF \
  -DDRAVIK_ONBOARD_PROGRAM_DIR="$host_programs" -DDRAVIK_PRIVILEGE_PREFIX=env >/dev/null
cmake --build "$bin" --target Dravik ctlrsim mgmtsim

rm -rf "$demo"
mkdir -p "$demo/config" "$demo/certs" "$demo/data" "$demo/pki" "$host_programs"

# The host's backup program, as the server's backup request runs it: it packs
# the agent's configuration into the working directory and names the file in
# its last line.
cat > "$host_programs/internal_backup_sys_config" <<SH
#!/bin/sh
set -e
file=\$(mktemp /tmp/dravik-demo-backup-XXXXXX)
tar -czf "\$file" -C "$PWD/$demo" config
echo "Configuration packed"
printf '{"message":{"status":0,"filename":"%s","msg":"Backup created"}}\n' "\$file"
SH
chmod 755 "$host_programs/internal_backup_sys_config"

# A throwaway CA for this run; the agent trusts it through its certificates
# directory, as a device trusts its management server's CA.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Demo CA" \
  -keyout "$demo/pki/ca.key" -out "$demo/certs/demo-ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout "$demo/pki/server.key" -out "$demo/pki/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$demo/pki/san.ext"
openssl x509 -req -in "$demo/pki/server.csr" -CA "$demo/certs/demo-ca.pem" -CAkey "$demo/pki/ca.key" \
  -CAcreateserial -days 2 -extfile "$demo/pki/san.ext" -out "$demo/pki/server.pem" 2>/dev/null

pids=()
stop() {
  trap - INT TERM EXIT
  echo
  echo "--- stopping"
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop INT TERM EXIT

# Each simulator picks a free port and prints it; wait for that line.
port_of() {
  local file=$1 pattern=$2
  for _ in $(seq 100); do
    if port=$(grep -oE "$pattern" "$file" | head -n1 | grep -oE '[0-9]+$'); then echo "$port"; return; fi
    sleep 0.1
  done
  echo "no port in $file" >&2; cat "$file" >&2; exit 1
}

stdbuf -oL "$bin/sim/ctlrsim" --port 0 --nodes 12 --event-rate 0.5 > "$demo/ctlrsim.out" 2>&1 &
pids+=($!)
ctlr_port=$(port_of "$demo/ctlrsim.out" 'http://127\.0\.0\.1:[0-9]+')

stdbuf -oL "$bin/sim/mgmtsim" --port 0 --tls-cert "$demo/pki/server.pem" --tls-key "$demo/pki/server.key" \
  --scenario demo > "$demo/mgmtsim.out" 2>&1 &
pids+=($!)
mgmt_port=$(port_of "$demo/mgmtsim.out" '127\.0\.0\.1:[0-9]+')

cat > "$demo/config/config.yml" <<YAML
management:
  url: https://localhost:$mgmt_port
  enabled: true
connectionTimeoutInSec:
  short: 5
  long: 30
  retryCount: 3
apiServiceURL: http://127.0.0.1:$ctlr_port
log:
  file: $PWD/$demo/agent.log
  level: info
YAML

# The transcript: the server's view of the session, and the agent's log.
tail -n +1 -F "$demo/mgmtsim.out" 2>/dev/null > >(sed -u 's/^/server | /') &
pids+=($!)
touch "$demo/agent.log"
tail -n +1 -F "$demo/agent.log" 2>/dev/null > >(jq -R -r --unbuffered 'fromjson? | "agent  | \(.msg)"') &
pids+=($!)

# The agent's own standard output (its start and stop lines, and the
# configuration it echoes when it saves it) goes to a file of its own.
echo "--- agent running (status file: $demo/data/status.json, output: $demo/agent.out); Ctrl-C to stop"
"$bin/main/Dravik" -c "$demo/config/config.yml" -d "$demo/data" -certs "$demo/certs" > "$demo/agent.out" 2>&1 &
pids+=($!)
wait "${pids[-1]}" || true
