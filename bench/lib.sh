# Shared by bench/run and bench/soak (sourced, not run): the build, the scratch folder, free ports
# and the processes of one setup on 127.0.0.1:
#   files   nginx (one worker) serving a 13-byte static file over plain HTTP
#   echo    a WebSocket echo server (bench/ws-echo-server.js)
#   hub     the hub tuned like nginx, and an agent linked to it in front of "files" and "echo"
#   hub-default  a second hub with the generated defaults, and its own agent
#   proxy   nginx as a TLS reverse proxy to "files", "echo" and "upload", with the hub's certificate
#   upload  an HTTP server that reads request bodies and answers their length (bench/upload-sink.js),
#           and an agent of its own linked to "hub" (the uploads' path, started only for them)
# Every process is started in the background, remembered by its PID and stopped on exit.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export NODE_PATH="$bench_root/tests/e2e/node_modules"
bench_children=()

bench_log() { printf '%s %s\n' "$(date +%T)" "$*" >&2; }
bench_die() {
	bench_log "error: $*"
	exit 1
}

# Stops one process started here: SIGTERM, up to 5 s, then SIGKILL.
bench_stop() {
	local pid=$1 i
	kill -TERM "$pid" 2>/dev/null || true
	for ((i = 0; i < 50; i++)); do
		kill -0 "$pid" 2>/dev/null || break
		sleep 0.1
	done
	kill -KILL "$pid" 2>/dev/null || true
	wait "$pid" 2>/dev/null || true
	local kept=() p
	for p in "${bench_children[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
	bench_children=("${kept[@]}")
}

bench_stop_all() {
	local pid
	for pid in "${bench_children[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
	for pid in "${bench_children[@]}"; do bench_stop "$pid"; done
}
trap bench_stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs "$@" in the background with output to a file; the PID lands in bench_pid.
bench_spawn() {
	local out=$1
	shift
	"$@" >"$out" 2>&1 &
	bench_pid=$!
	bench_children+=("$bench_pid")
}

# Waits up to $1 seconds until the command after it succeeds.
bench_wait_until() {
	local seconds=$1 i
	shift
	for ((i = 0; i < seconds * 10; i++)); do
		"$@" && return 0
		sleep 0.1
	done
	return 1
}

bench_port_free() { ! ss -Htan "sport = :$1" | grep -q .; }

# The first port from $1 up that nothing on this machine uses (below the ephemeral range, so that
# no client socket takes it meanwhile).
bench_free_port() {
	local port=$1
	while ! bench_port_free "$port"; do port=$((port + 1)); done
	echo "$port"
}

# The hub's resident memory in kB, open descriptors and threads.
bench_rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
bench_threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
bench_fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

bench_md5() { printf '%s' "$1" | md5sum | cut -c1-32; }

# Installs the Debian packages the benchmarks use and the project's own, then builds the hub, the
# agent, the configuration generator and the micro-benchmarks in release mode into $bench_build.
bench_build_all() {
	"$bench_root/bench/install-deps"
	"$bench_root/scripts/install-deps"
	"$bench_root/scripts/install-e2e"
	cmake -S "$bench_root" -B "$bench_build" -DCMAKE_BUILD_TYPE=Release -DSERVERHUB_BENCH=ON \
		-DSERVERHUB_TESTS=OFF >/dev/null
	cmake --build "$bench_build" -j "${JOBS:-2}" \
		--target serverhub serverhub-agent serverhub-default-config bench_serverhub
}

# Makes $bench_work afresh with two hub folders, each with a certificate, DH file and configuration
# (scripts/start-hub makes those), and chooses the ports. "hub" is set up for speed like the nginx
# it is compared with: one I/O thread per core and one TLS context for all connections (so that TLS
# sessions resume), with room for the idle clients and for the uploads: four 8 MiB bodies of random
# bytes are about 77 MiB of JSON text on their way to the node once packed and escaped, past the
# default "max-send-buffer" of 64 MiB (which closes the node's link), and on this machine each takes
# seconds, near the default "http-timeout" of 5 s. "hub-default" keeps the generated defaults.
bench_prepare() {
	rm -rf "$bench_work"
	mkdir -p "$bench_work"/{agent,agent-default,agent-upload,files,proxy,upload}
	port_hub=$(bench_free_port 18443)
	port_hub_default=$(bench_free_port $((port_hub + 1)))
	port_proxy=$(bench_free_port $((port_hub_default + 1)))
	port_files=$(bench_free_port $((port_proxy + 1)))
	port_echo=$(bench_free_port $((port_files + 1)))
	port_upload=$(bench_free_port $((port_echo + 1)))
	"$bench_root/scripts/start-hub" --prepare-only --port "$port_hub" --dir "$bench_work/hub" \
		--build "$bench_build" >/dev/null
	"$bench_root/scripts/start-hub" --prepare-only --port "$port_hub_default" --dir "$bench_work/hub-default" \
		--build "$bench_build" >/dev/null
	(cd "$bench_work/hub" && "$bench_build/tools/serverhub-default-config" --set port-wss="$port_hub" \
		--set cert-authority=dev-cert.pem --set tls.certificate=dev-cert.pem \
		--set tls.private-key=dev-key.pem --set tls.dh-params=dh.pem --set threads="$(nproc)" \
		--set tls.single-context=true --set max-connections=20000 --set max-send-buffer=268435456 \
		--set http-timeout=60000 \
		serverhub.conf.new >/dev/null &&
		mv serverhub.conf.new serverhub.conf)
	printf 'Hello, world\n' >"$bench_work/files/hello.txt"
	node_id=$(bench_md5 bench)
	subnode_key=$(bench_md5 files)
	local files_path="/nodes/$node_id/$subnode_key/hello.txt"
	hub_files_url="https://127.0.0.1:$port_hub$files_path"
	hub_default_files_url="https://127.0.0.1:$port_hub_default$files_path"
	hub_ws_url="wss://127.0.0.1:$port_hub/nodes/$node_id/$subnode_key/ws"
	proxy_files_url="https://127.0.0.1:$port_proxy/hello.txt"
	proxy_ws_url="wss://127.0.0.1:$port_proxy/ws"
	upload_node_id=$(bench_md5 upload)
	upload_subnode_key=$(bench_md5 upload)
	hub_upload_url="https://127.0.0.1:$port_hub/nodes/$upload_node_id/$upload_subnode_key/upload"
	proxy_upload_url="https://127.0.0.1:$port_proxy/upload"
}

# The nginx settings both instances share: everything in their own folder, as root or not.
bench_nginx_head() {
	local dir=$1 workers=$2
	[ "$(id -u)" -eq 0 ] && echo "user root;"
	cat <<EOF
daemon off;
worker_processes $workers;
worker_rlimit_nofile 20000;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 10000; }
EOF
}

bench_nginx_temp() {
	local dir=$1
	cat <<EOF
    access_log off;
    default_type text/plain;
    client_body_temp_path $dir/tmp-body;
    proxy_temp_path $dir/tmp-proxy;
    fastcgi_temp_path $dir/tmp-fastcgi;
    uwsgi_temp_path $dir/tmp-uwsgi;
    scgi_temp_path $dir/tmp-scgi;
EOF
}

bench_start_files() {
	local dir="$bench_work/files"
	{
		bench_nginx_head "$dir" 1
		echo "http {"
		bench_nginx_temp "$dir"
		cat <<EOF
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$port_files;
        root $dir;
    }
}
EOF
	} >"$dir/nginx.conf"
	bench_spawn "$dir/out.log" nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf"
	pid_files=$bench_pid
	bench_wait_until 10 curl -sf -o /dev/null "http://127.0.0.1:$port_files/hello.txt" ||
		bench_die "the static file server did not start: $(cat "$dir/error.log" "$dir/out.log")"
}

bench_start_echo() {
	bench_spawn "$bench_work/echo.log" node "$bench_root/bench/ws-echo-server.js" "$port_echo" 86400
	pid_echo=$bench_pid
	bench_wait_until 10 grep -qs listening "$bench_work/echo.log" ||
		bench_die "the echo server did not start: $(cat "$bench_work/echo.log")"
}

# nginx as the reverse proxy to compare with: TLS with the hub's files, one worker per core,
# kept-alive connections to the file server and the upload sink, WebSocket upgrades passed to the
# echo server. Like the hub, it reads an upload's body whole before it forwards it, in memory.
bench_start_proxy() {
	local dir="$bench_work/proxy" hub="$bench_work/hub"
	{
		bench_nginx_head "$dir" "$(nproc)"
		echo "http {"
		bench_nginx_temp "$dir"
		cat <<EOF
    keepalive_requests 1000000;
    upstream files { server 127.0.0.1:$port_files; keepalive 64; }
    upstream echo { server 127.0.0.1:$port_echo; }
    upstream upload { server 127.0.0.1:$port_upload; keepalive 16; }
    server {
        listen 127.0.0.1:$port_proxy ssl;
        ssl_certificate $hub/dev-cert.pem;
        ssl_certificate_key $hub/dev-key.pem;
        ssl_dhparam $hub/dh.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        location /ws {
            proxy_pass http://echo;
            proxy_http_version 1.1;
            proxy_set_header Upgrade \$http_upgrade;
            proxy_set_header Connection "upgrade";
            proxy_read_timeout 3600s;
        }
        location /upload {
            proxy_pass http://upload;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            client_max_body_size 16m;
            client_body_buffer_size 16m;
        }
        location / {
            proxy_pass http://files;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }
    }
}
EOF
	} >"$dir/nginx.conf"
	bench_spawn "$dir/out.log" nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf"
	pid_proxy=$bench_pid
	bench_wait_until 10 curl -skf -o /dev/null "$proxy_files_url" ||
		bench_die "nginx as proxy did not start: $(cat "$dir/error.log" "$dir/out.log")"
}

# Starts the hub of folder $1 (hub or hub-default); its PID lands in bench_pid.
bench_start_hub() {
	local dir="$bench_work/$1"
	# exec: the PID is the hub's own.
	bench_spawn "$dir/out.log" env CONFIGURATION="$dir/serverhub.conf" LOG_FILENAME="$dir/logs/serverhub.log" \
		bash -c 'cd "$1" && exec "$2"' hub "$dir" "$bench_build/src/serverhub/serverhub"
	bench_wait_until 20 grep -qs "IS ONLINE" "$dir/out.log" ||
		bench_die "the hub in $dir did not come online: $(tail -20 "$dir/out.log")"
}

# Whether the hub on port $1 lists the subnode key $2 (default: the file server's).
bench_linked() { curl -skf "https://127.0.0.1:$1/list" | grep -q "${2:-$subnode_key}"; }

# Starts the agent of folder $1 (its agent.conf written) and waits until the hub on port $2 lists
# the subnode key $3; its PID lands in bench_pid.
bench_run_agent() {
	local dir="$bench_work/$1" port=$2 key=$3
	bench_spawn "$dir/out.log" bash -c 'cd "$1" && exec "$2" --config agent.conf' agent "$dir" \
		"$bench_build/src/nodeagent/serverhub-agent"
	bench_wait_until 20 bench_linked "$port" "$key" ||
		bench_die "the agent in $dir did not link: $(tail -20 "$dir/out.log")"
}

# An agent in front of the file server and the echo server, linked under the node name "bench" to
# the hub of folder $1 on port $2, working in folder $3; its PID lands in bench_pid.
bench_start_agent() {
	local hub="$bench_work/$1" port=$2 dir="$bench_work/$3"
	cat >"$dir/agent.conf" <<EOF
{
  "hub": "127.0.0.1:$port",
  "ca-file": "$hub/dev-cert.pem",
  "name": "bench",
  "subnodes": [{"name": "files", "group": "bench"}],
  "http-upstream": {"host": "127.0.0.1", "port": $port_files, "base-path": "/"},
  "ws-upstream": "ws://127.0.0.1:$port_echo",
  "max-ws-upstreams": 20000
}
EOF
	bench_run_agent "$3" "$port" "$subnode_key"
	local body
	body=$(curl -skf "https://127.0.0.1:$port/nodes/$node_id/$subnode_key/hello.txt") ||
		bench_die "no answer through the hub on port $port"
	[ "$body" = "Hello, world" ] || bench_die "unexpected answer through the hub on port $port: $body"
}

# The upload sink, and an agent in front of it linked to "hub" under the node name "upload" (its
# own, so that the file server's agent and the figures measured with it stay as they were). PIDs:
# pid_upload, pid_agent_upload.
bench_start_upload() {
	bench_spawn "$bench_work/upload/out.log" node "$bench_root/bench/upload-sink.js" "$port_upload" 86400
	pid_upload=$bench_pid
	bench_wait_until 10 grep -qs listening "$bench_work/upload/out.log" ||
		bench_die "the upload sink did not start: $(cat "$bench_work/upload/out.log")"
	cat >"$bench_work/agent-upload/agent.conf" <<EOF
{
  "hub": "127.0.0.1:$port_hub",
  "ca-file": "$bench_work/hub/dev-cert.pem",
  "name": "upload",
  "subnodes": [{"name": "upload", "group": "bench"}],
  "http-upstream": {"host": "127.0.0.1", "port": $port_upload, "base-path": "/"}
}
EOF
	bench_run_agent agent-upload "$port_hub" "$upload_subnode_key"
	pid_agent_upload=$bench_pid
}

# CPU seconds (user and system) that the processes $@ have used so far, all their threads.
bench_cpu_seconds() {
	local ticks=0 pid stat
	for pid in "$@"; do
		stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
		# Past the command's closing parenthesis, utime and stime (fields 14 and 15) are the 12th and 13th.
		stat=${stat##*) }
		ticks=$((ticks + $(awk '{print $12 + $13}' <<<"$stat")))
	done
	awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t / hz}'
}

# The PID $1 and those of its children (nginx's master and its workers).
bench_with_children() { printf '%s\n' "$1" "$(ps -o pid= --ppid "$1")" | xargs; }
