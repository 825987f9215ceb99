#!/usr/bin/env bash
# Installs the dravik package on this machine and runs its service as a
# device does: under a real runsv on the installed service directory, against
# both simulators on loopback, configured through the installed
# configuration. Then a restart, a stop, bad starts, an upgrade over itself
# and a purge. Needs root (dpkg).
#   tests/packaging/install_test.sh BUILD_DIR
# BUILD_DIR is the native build holding the packages and the simulators.
set -euo pipefail
build=$(realpath "$1")
deb=$(ls "$build"/packages/dravik_*.deb)
tool=$(ls "$build"/packages/dropcheck_*.deb)
version=$(dpkg-deb -f "$deb" Version)
work=$(mktemp -d /tmp/dravik-install-test.XXXXXX)
log=/var/log/dravik/current
pids=()

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }
# Polls a command for at most $1 seconds.
within() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt "$end" ] || return 1
    sleep 0.2
  done
}
# True once the server has seen at least $1 registrations.
registered() { [ "$(grep -c "agent -> server: registration (100)" "$work/mgmtsim.out")" -ge "$1" ]; }
cleanup() {
  set +e
  sv -w 10 force-stop /etc/sv/dravik >/dev/null 2>&1
  sv exit /etc/sv/dravik /etc/sv/dravik/log >/dev/null 2>&1
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  dpkg --purge dravik dropcheck >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

step "install"
dpkg --purge dravik dropcheck >/dev/null 2>&1 || true
dpkg -i "$deb" "$tool" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -i"; }
[ "$(Dravik -v)" = "$version" ] || fail "Dravik -v printed '$(Dravik -v)', not $version"
[ "$(dropcheck -remotePath 2>&1 >/dev/null | head -n1)" = "flag needs an argument: -remotePath" ] || fail "dropcheck"
man -w Dravik >/dev/null && man -w dropcheck >/dev/null || fail "manual pages"
for path in /etc/dravik/dravik.yml /etc/dravik/certs /var/lib/dravik /etc/sv/dravik/run /etc/sv/dravik/log/run \
            /lib/systemd/system/dravik.service; do
  [ -e "$path" ] || fail "$path is missing"
done
[ "$(stat -c %a /var/lib/dravik)" = 750 ] || fail "data directory mode $(stat -c %a /var/lib/dravik)"
systemd-analyze verify /lib/systemd/system/dravik.service 2>"$work/verify.out" ||
  { cat "$work/verify.out"; fail "systemd-analyze verify"; }

step "a host without runit or systemd"
# The package's configure step, on a host whose programs include neither
# supervisor: it says how to start the agent and starts nothing.
mkdir "$work/bin"
for program in sh cat install stat ln rm; do ln -s "$(command -v $program)" "$work/bin/$program"; done
rm -f /etc/service/dravik
PATH=$work/bin /var/lib/dpkg/info/dravik.postinst configure >"$work/postinst.out" 2>&1 ||
  { cat "$work/postinst.out"; fail "postinst without a supervisor"; }
grep -q "neither runit nor systemd supervises services on this host" "$work/postinst.out" ||
  { cat "$work/postinst.out"; fail "postinst did not say how to start the agent"; }
[ ! -L /etc/service/dravik ] || fail "postinst enabled a service without a supervisor"

step "simulators"
pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Install Test CA" \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$pki/san.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 1 \
  -extfile "$pki/san.ext" -out "$pki/server.pem" 2>/dev/null
cp "$pki/ca.pem" /etc/dravik/certs/install-test-ca.pem

# The first port the log $1 names in text matching $2, once it does.
port_of() {
  within 10 grep -qE "$2" "$1" || { cat "$1" >&2; fail "no port in $1"; }
  grep -oE "$2" "$1" | head -n1 | grep -oE '[0-9]+$'
}
stdbuf -oL "$build/sim/ctlrsim" --port 0 --nodes 4 --event-rate 0 >"$work/ctlrsim.out" 2>&1 &
pids+=($!)
ctlr_port=$(port_of "$work/ctlrsim.out" 'http://127\.0\.0\.1:[0-9]+')
stdbuf -oL "$build/sim/mgmtsim" --port 0 --tls-cert "$pki/server.pem" --tls-key "$pki/server.key" \
  --scenario none >"$work/mgmtsim.out" 2>&1 &
pids+=($!)
mgmt_port=$(port_of "$work/mgmtsim.out" '127\.0\.0\.1:[0-9]+')

cat >/etc/dravik/dravik.yml <<YAML
management:
  enabled: true
  url: https://localhost:$mgmt_port
apiServiceURL: http://127.0.0.1:$ctlr_port
YAML

step "service under runsv"
runsv /etc/sv/dravik >"$work/runsv.out" 2>&1 &
pids+=($!)
within 30 registered 1 || { cat "$work/mgmtsim.out"; fail "the agent did not register"; }
within 10 grep -q "Configuration Loaded Successfully" "$log" || fail "no agent log in /var/log/dravik"
agent_pid() { sv status /etc/sv/dravik | grep -oE '^run: [^ ]+ \(pid [0-9]+' | grep -oE '[0-9]+$'; }
first=$(agent_pid)
another_agent() { local pid; pid=$(agent_pid) && [ "$pid" != "$first" ]; }

step "sv restart"
start=$SECONDS
sv -w 10 restart /etc/sv/dravik >/dev/null || fail "sv restart"
within 10 another_agent || fail "the agent was not restarted"
[ $((SECONDS - start)) -le 10 ] || fail "restart took $((SECONDS - start)) s"
within 30 registered 2 || fail "the restarted agent did not register"
grep -q 'agent.s close 1001 "Closing due to interrupt SIGNAL"' "$work/mgmtsim.out" ||
  fail "the stopped agent did not close its session with 1001"

step "sv down"
start=$SECONDS
sv -w 10 down /etc/sv/dravik >/dev/null || fail "sv down"
[ $((SECONDS - start)) -le 10 ] || fail "stop took $((SECONDS - start)) s"
sv status /etc/sv/dravik | grep -q '^down:' || fail "not down: $(sv status /etc/sv/dravik)"

step "bad starts are paused"
# A configuration that cannot be read, then a data directory owned by
# someone else: each start fails with status 2, and the supervisor waits
# before the next one instead of flooding the log.
mv /etc/dravik/dravik.yml "$work/dravik.yml"
starts() { grep -c "Starting Dravik" "$log" || true; }
before=$(starts)
sv up /etc/sv/dravik
sleep 4
[ $(($(starts) - before)) -eq 1 ] || fail "$(($(starts) - before)) starts in 4 s with no configuration"
sv -w 15 down /etc/sv/dravik >/dev/null || true
mv "$work/dravik.yml" /etc/dravik/dravik.yml
chown nobody /var/lib/dravik
sv up /etc/sv/dravik
within 15 grep -q "/var/lib/dravik is owned by user id $(id -u nobody), not root: not starting" "$log" ||
  fail "a data directory owned by someone else was used"
sv -w 15 down /etc/sv/dravik >/dev/null || true
chown root /var/lib/dravik

step "upgrade over itself"
cp /etc/dravik/dravik.yml "$work/edited.yml"
dpkg -i "$deb" >"$work/upgrade.out" 2>&1 || { cat "$work/upgrade.out"; fail "upgrade"; }
cmp -s /etc/dravik/dravik.yml "$work/edited.yml" || fail "the upgrade changed the configuration"
[ -f /etc/dravik/certs/install-test-ca.pem ] || fail "the upgrade lost the certificates"
[ -f /var/lib/dravik/status.json ] || fail "the upgrade lost the data directory"
sv status /etc/sv/dravik | grep -q '^down:' || fail "the upgrade started a stopped service"

step "purge"
sv exit /etc/sv/dravik /etc/sv/dravik/log >/dev/null 2>&1 || true
wait "${pids[2]}" 2>/dev/null || true
dpkg --purge dravik dropcheck >"$work/purge.out" 2>&1 || { cat "$work/purge.out"; fail "purge"; }
for path in /etc/dravik /var/lib/dravik /var/log/dravik /etc/sv/dravik /etc/service/dravik /usr/bin/Dravik \
            /usr/bin/dropcheck /usr/lib/dravik /lib/systemd/system/dravik.service; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after the purge"
done
echo "install test passed"
