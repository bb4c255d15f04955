#!/bin/sh
# Upstream servers for the demo's protocol nodes: Debian's ss-server, trojan and v2ray on loopback,
# with throw-away passwords, a self-signed certificate made at start and configurations in a
# private folder. run-demo.sh starts them beside the demo panel and stops them with it.
#
#   scripts/demo-servers.sh start DIR [SITE_PORT]   DIR: an empty private folder (mktemp -d)
#   scripts/demo-servers.sh stop DIR                stops what start recorded, removes DIR
#
# start writes DIR/proxies.yaml (the nodes, a YAML list) for the servers that came up and says in
# one line per missing server why its nodes are left out. It never fails the demo: with no
# server at all the list is empty.
set -eu

SS_AES_PORT=17910
SS_CHACHA_PORT=17911
TROJAN_PORT=17912
VMESS_TCP_PORT=17913
VMESS_WS_TLS_PORT=17914
VLESS_TLS_PORT=17915
VLESS_WS_TLS_PORT=17916
SERVER_NAME=demo.tavren.test

say() { echo "demo-servers: $*"; }

# Runs a daemon in the background, as nobody when we are root; its pid goes to DIR/NAME.pid.
launch() { # launch NAME COMMAND...
    name=$1
    shift
    if [ "$(id -u)" -eq 0 ]; then
        # The server drops to nobody, who alone may then read this folder.
        chown -R 65534:65534 "$DIR"
        setpriv --reuid=65534 --regid=65534 --clear-groups "$@" >"$DIR/$name.log" 2>&1 &
    else
        "$@" >"$DIR/$name.log" 2>&1 &
    fi
    echo $! >"$DIR/$name.pid"
}

listening() { # listening PORT: true once something accepts on 127.0.0.1:PORT
    [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]
}

# True when none of the ports is taken already (by an earlier demo, say); else says so.
free() { # free NAME PORT...
    name=$1
    shift
    for port in "$@"; do
        if listening "$port"; then
            say "port $port is taken: $name and its nodes are left out"
            return 1
        fi
    done
    return 0
}

# Waits up to 5 s for every port; false (and the server stopped) when one stays closed.
ready() { # ready NAME PORT...
    name=$1
    shift
    tries=0
    for port in "$@"; do
        until listening "$port"; do
            tries=$((tries + 1))
            if [ "$tries" -ge 50 ] || ! kill -0 "$(cat "$DIR/$name.pid")" 2>/dev/null; then
                say "$name did not start (port $port); its nodes are left out. Its log:"
                sed 's/^/    /' "$DIR/$name.log" | tail -5
                stop_one "$name"
                return 1
            fi
            sleep 0.1
        done
    done
    return 0
}

stop_one() { # stop_one NAME
    pidfile="$DIR/$1.pid"
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    if kill "$pid" 2>/dev/null; then
        tries=0
        while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 30 ]; do
            tries=$((tries + 1))
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
}

node() { # node YAML-FLOW-MAP: one entry of the list
    echo "- $1" >>"$DIR/proxies.yaml"
}

start_ss() {
    if ! command -v ss-server >/dev/null 2>&1; then
        say "ss-server is not installed (shadowsocks-libev; scripts/install-deps.sh): no Shadowsocks nodes"
        return 0
    fi
    for cipher in aes-128-gcm chacha20-ietf-poly1305; do
        if [ "$cipher" = aes-128-gcm ]; then port=$SS_AES_PORT; label="AES-128-GCM"; else port=$SS_CHACHA_PORT; label="ChaCha20"; fi
        cat >"$DIR/ss-$cipher.json" <<EOF
{ "server": "127.0.0.1", "server_port": $port, "password": "$SS_PASSWORD", "method": "$cipher", "timeout": 60, "mode": "tcp_only" }
EOF
        free "ss-$cipher" "$port" || continue
        launch "ss-$cipher" ss-server -c "$DIR/ss-$cipher.json"
        if ready "ss-$cipher" "$port"; then
            node "{name: \"Demo SS $label\", type: ss, server: 127.0.0.1, port: $port, cipher: $cipher, password: \"$SS_PASSWORD\", udp: false}"
        fi
    done
}

start_trojan() {
    if ! command -v trojan >/dev/null 2>&1; then
        say "trojan is not installed (scripts/install-deps.sh): no Trojan node"
        return 0
    fi
    [ -n "$TLS_READY" ] || return 0
    # Anything that is not a trojan request goes to the demo site, as a real server's cover site.
    cat >"$DIR/trojan.json" <<EOF
{
  "run_type": "server", "local_addr": "127.0.0.1", "local_port": $TROJAN_PORT,
  "remote_addr": "127.0.0.1", "remote_port": $SITE_PORT,
  "password": ["$TROJAN_PASSWORD"], "log_level": 2,
  "ssl": { "cert": "$DIR/cert.pem", "key": "$DIR/key.pem", "key_password": "",
           "cipher": "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305",
           "cipher_tls13": "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
           "prefer_server_cipher": true, "alpn": ["http/1.1"], "alpn_port_override": {},
           "reuse_session": true, "session_ticket": false, "session_timeout": 600,
           "plain_http_response": "", "curves": "", "dhparam": "" },
  "tcp": { "prefer_ipv4": true, "no_delay": true, "keep_alive": true, "reuse_port": false,
           "fast_open": false, "fast_open_qlen": 20 },
  "mysql": { "enabled": false, "server_addr": "127.0.0.1", "server_port": 3306, "database": "trojan",
             "username": "trojan", "password": "", "key": "", "cert": "", "ca": "" }
}
EOF
    free trojan "$TROJAN_PORT" || return 0
    launch trojan trojan -c "$DIR/trojan.json"
    if ready trojan "$TROJAN_PORT"; then
        node "{name: \"Demo Trojan\", type: trojan, server: 127.0.0.1, port: $TROJAN_PORT, password: \"$TROJAN_PASSWORD\", sni: $SERVER_NAME, skip-cert-verify: true, udp: false}"
    fi
}

start_v2ray() {
    if ! command -v v2ray >/dev/null 2>&1; then
        say "v2ray is not installed (scripts/install-deps.sh): no VMess or VLESS nodes"
        return 0
    fi
    tls='"tlsSettings": { "certificates": [ { "certificateFile": "'"$DIR"'/cert.pem", "keyFile": "'"$DIR"'/key.pem" } ] }'
    tls11='"tlsSettings": { "alpn": ["http/1.1"], "certificates": [ { "certificateFile": "'"$DIR"'/cert.pem", "keyFile": "'"$DIR"'/key.pem" } ] }'
    vmess='"protocol": "vmess", "settings": { "clients": [ { "id": "'"$UUID"'", "alterId": 0 } ] }'
    vless='"protocol": "vless", "settings": { "clients": [ { "id": "'"$UUID"'" } ], "decryption": "none" }'
    inbounds="{ \"listen\": \"127.0.0.1\", \"port\": $VMESS_TCP_PORT, $vmess }"
    ports=$VMESS_TCP_PORT
    if [ -n "$TLS_READY" ]; then
        inbounds="$inbounds,
    { \"listen\": \"127.0.0.1\", \"port\": $VMESS_WS_TLS_PORT, $vmess,
      \"streamSettings\": { \"network\": \"ws\", \"security\": \"tls\", $tls, \"wsSettings\": { \"path\": \"/vmws\" } } },
    { \"listen\": \"127.0.0.1\", \"port\": $VLESS_TLS_PORT, $vless,
      \"streamSettings\": { \"network\": \"tcp\", \"security\": \"tls\", $tls11 } },
    { \"listen\": \"127.0.0.1\", \"port\": $VLESS_WS_TLS_PORT, $vless,
      \"streamSettings\": { \"network\": \"ws\", \"security\": \"tls\", $tls, \"wsSettings\": { \"path\": \"/vlws\" } } }"
        ports="$ports $VMESS_WS_TLS_PORT $VLESS_TLS_PORT $VLESS_WS_TLS_PORT"
    fi
    cat >"$DIR/v2ray.json" <<EOF
{
  "log": { "loglevel": "warning" },
  "inbounds": [
    $inbounds
  ],
  "outbounds": [ { "protocol": "freedom", "settings": {} } ]
}
EOF
    # shellcheck disable=SC2086
    free v2ray $ports || return 0
    launch v2ray v2ray -config "$DIR/v2ray.json"
    # shellcheck disable=SC2086
    ready v2ray $ports || return 0
    node "{name: \"Demo VMess TCP\", type: vmess, server: 127.0.0.1, port: $VMESS_TCP_PORT, uuid: $UUID, alterId: 0, cipher: auto, udp: false}"
    [ -n "$TLS_READY" ] || return 0
    ws_opts() { echo "{path: $1, headers: {Host: $SERVER_NAME}}"; }
    node "{name: \"Demo VMess WS TLS\", type: vmess, server: 127.0.0.1, port: $VMESS_WS_TLS_PORT, uuid: $UUID, alterId: 0, cipher: auto, network: ws, tls: true, servername: $SERVER_NAME, skip-cert-verify: true, ws-opts: $(ws_opts /vmws), udp: false}"
    node "{name: \"Demo VLESS TLS\", type: vless, server: 127.0.0.1, port: $VLESS_TLS_PORT, uuid: $UUID, tls: true, servername: $SERVER_NAME, skip-cert-verify: true, udp: false}"
    node "{name: \"Demo VLESS WS TLS\", type: vless, server: 127.0.0.1, port: $VLESS_WS_TLS_PORT, uuid: $UUID, network: ws, tls: true, servername: $SERVER_NAME, skip-cert-verify: true, ws-opts: $(ws_opts /vlws), udp: false}"
}

[ $# -ge 2 ] || {
    echo "usage: $0 start DIR [SITE_PORT] | stop DIR" >&2
    exit 2
}
action=$1
DIR=$2
SITE_PORT=${3:-17900}

case "$action" in
start)
    [ -d "$DIR" ] || {
        echo "demo-servers: $DIR is not a folder" >&2
        exit 2
    }
    chmod 700 "$DIR"
    umask 077
    : >"$DIR/proxies.yaml"
    secret() { openssl rand -hex 12 2>/dev/null || od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }
    SS_PASSWORD=$(secret)
    TROJAN_PASSWORD=$(secret)
    UUID=$(cat /proc/sys/kernel/random/uuid)
    TLS_READY=""
    if ! command -v openssl >/dev/null 2>&1; then
        say "openssl is not installed: no TLS nodes"
    elif openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
        -subj "/CN=$SERVER_NAME" -addext "subjectAltName=DNS:$SERVER_NAME,IP:127.0.0.1" \
        -keyout "$DIR/key.pem" -out "$DIR/cert.pem" >"$DIR/openssl.log" 2>&1; then
        TLS_READY=1
    else
        say "the demo certificate could not be made: no TLS nodes"
    fi
    start_ss
    start_trojan
    start_v2ray
    count=$(grep -c . "$DIR/proxies.yaml" || true)
    say "$count protocol nodes on 127.0.0.1:$SS_AES_PORT-$VLESS_WS_TLS_PORT"
    ;;
stop)
    [ -d "$DIR" ] || exit 0
    for pidfile in "$DIR"/*.pid; do
        [ -f "$pidfile" ] || continue
        stop_one "$(basename "$pidfile" .pid)"
    done
    rm -rf "$DIR"
    ;;
*)
    echo "usage: $0 start DIR [SITE_PORT] | stop DIR" >&2
    exit 2
    ;;
esac
