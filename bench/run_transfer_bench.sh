#!/usr/bin/env bash
# File transfer benchmark: the agent's transfer service and curl upload and
# download the same file to and from a real nginx on loopback, over HTTP and
# HTTPS, taking turns. Prints one table.
# Usage: bench/run_transfer_bench.sh BUILD_DIR [MiB] [ROUNDS]
set -euo pipefail
export LC_ALL=C

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [MiB] [ROUNDS]" >&2
  exit 2
fi
build=$1
mib=${2:-1024}
rounds=${3:-3}

cmake --build "$build" --target transfer_bench >/dev/null
run="$build/bench/transfer-run"
rm -rf "$run"
mkdir -p "$run/root/store" "$run/temp" "$run/certs" "$run/pki"

# A throwaway CA and a certificate for 127.0.0.1, as the store's.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Bench Store CA" \
  -keyout "$run/pki/ca.key" -out "$run/certs/store-ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$run/pki/server.key" -out "$run/pki/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > "$run/pki/san.ext"
openssl x509 -req -in "$run/pki/server.csr" -CA "$run/certs/store-ca.pem" -CAkey "$run/pki/ca.key" \
  -CAcreateserial -days 2 -extfile "$run/pki/san.ext" -out "$run/pki/server.pem" 2>/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
plain=$(free_port)
secure=$(free_port)
user=""
[ "$(id -u)" -eq 0 ] && user="user root;"
cat > "$run/nginx.conf" <<CONF
daemon off;
$user
worker_processes 1;
pid $PWD/$run/nginx.pid;
error_log $PWD/$run/error.log;
include /etc/nginx/modules-enabled/*.conf;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $PWD/$run/temp/body;
  proxy_temp_path $PWD/$run/temp/proxy;
  fastcgi_temp_path $PWD/$run/temp/fastcgi;
  uwsgi_temp_path $PWD/$run/temp/uwsgi;
  scgi_temp_path $PWD/$run/temp/scgi;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$plain;
    listen 127.0.0.1:$secure ssl;
    ssl_certificate $PWD/$run/pki/server.pem;
    ssl_certificate_key $PWD/$run/pki/server.key;
    root $PWD/$run/root;
    location /store/ {
      dav_methods PUT;
      header_filter_by_lua_block { if ngx.status == 201 or ngx.status == 204 then ngx.status = 200 end }
    }
  }
}
CONF
nginx -c "$PWD/$run/nginx.conf" -e "$PWD/$run/error.log" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null; wait $nginx_pid 2>/dev/null; rm -rf "$run/root" "$run/file.bin"' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$plain") 2>/dev/null && break
  sleep 0.1
done

head -c "$((mib * 1024 * 1024))" /dev/urandom > "$run/file.bin"
echo "uptime: $(uptime)"
# Started as a service is: without the shell's SSL_CERT_FILE.
env -u SSL_CERT_FILE "$build/bench/transfer_bench" --file "$run/file.bin" \
  --url "http://127.0.0.1:$plain/store/" --secure-url "https://127.0.0.1:$secure/store/" \
  --certs "$run/certs" --cacert "$run/certs/store-ca.pem" --rounds "$rounds" --work "$run" --store-root "$run/root/store"
