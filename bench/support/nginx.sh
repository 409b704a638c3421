# Sourced by the HTTP benchmarks: a free loopback port, and nginx serving the static files of
# WORK/www with a private configuration in WORK (its pid in WORK/nginx.pid).

NGINX=$(command -v nginx || echo /usr/sbin/nginx)

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# start_static_nginx WORK PORT PATH: starts nginx on 127.0.0.1:PORT and checks that it serves
# PATH. WORK must be readable by nginx's worker user.
start_static_nginx() {
  local work=$1 port=$2 path=$3
  mkdir -p "$work/nginx-tmp"
  cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $work/nginx-tmp;
  proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp;
  uwsgi_temp_path $work/nginx-tmp;
  scgi_temp_path $work/nginx-tmp;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
  "$NGINX" -p "$work" -c "$work/nginx.conf"
  for _ in $(seq 50); do
    curl -fs "http://127.0.0.1:$port$path" >/dev/null && return 0
    sleep 0.1
  done
  echo "nginx does not serve its file" >&2
  return 1
}

# Ends the nginx of WORK, if it runs.
stop_static_nginx() {
  [ -f "$1/nginx.pid" ] && kill "$(cat "$1/nginx.pid")" 2>/dev/null || true
}
