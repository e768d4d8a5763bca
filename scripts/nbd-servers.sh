# NBD servers for the Windows tests: nbdkit and qemu-nbd from Debian, on 127.0.0.1 only, each
# known by the process id it leaves in the state folder.
#
# Sourced by the test command, which makes the state folder and names it and this script to the
# tests (KALVIMO_NBD_STATE, KALVIMO_NBD_SCRIPT), and stops every server left on its way out. Run by
# the Windows tests themselves through Wine's "start /unix", which does not wait: the request's
# output and exit code then go to a marker file that the test waits for.
#
#   bash nbd-servers.sh run STATE MARKER COMMAND ARGS...
#
# Commands:
#   start NAME PORT nbdkit|qemu-nbd ARGS...  starts the server on 127.0.0.1:PORT in the background and
#                                            waits until it listens
#   stop NAME                                kills it by its process id and waits until it has gone
#   kill NAME                                the same with SIGKILL: no goodbye to its clients
#   create FORMAT PATH SIZE                  a new image (qemu-img create)
#   compare FORMAT PATH RAW                  exit 0 when the image holds the raw file's bytes
#   allocated PATH                           the file's allocated bytes
#   psk PATH                                 a TLS pre-shared key file for nbdkit --tls-psk
#   certificates DIR                         the TLS tests' certificates (tls-certificates.sh) in
#                                            DIR, unless DIR holds them already

nbd_server_start() {
    local state=$1 name=$2 port=$3 program=$4
    shift 4
    local pidfile="$state/$name.pid" ready="$state/$name.ready" log="$state/$name.log"
    rm -f "$pidfile" "$ready"
    local command
    case $program in
    nbdkit) command=(nbdkit -f -i 127.0.0.1 -p "$port" -P "$ready" "$@") ;;
    qemu-nbd) command=(qemu-nbd -b 127.0.0.1 -p "$port" -t --pid-file="$ready" "$@") ;;
    *) echo "unknown server program $program"; return 2 ;;
    esac
    # In a session of its own, outside this shell: a shell that ends (or a command substitution)
    # takes its own background jobs with it. The server's process id is the one written here, as
    # exec keeps it.
    (setsid bash -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "${command[@]}" >"$log" 2>&1 </dev/null &)
    # The server writes its own pid file once it listens.
    for _ in $(seq 200); do
        [ -s "$ready" ] && return 0
        sleep 0.05
    done
    echo "$program on port $port did not start within 10 s:"
    cat "$log"
    nbd_server_stop "$state" "$name"
    return 1
}

# Whether the process has ended. One that has ended and not been reaped yet has let go of its
# port and files already: the servers' parent is the machine's first process, which can take
# a second or two to reap them.
nbd_server_has_ended() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    [ "${stat%% *}" = Z ]
}

# With KILL as the signal the server ends at once, as in a crash: nbdkit asked to stop politely
# waits for the next request of a connection that stays open, or 5 s.
nbd_server_stop() {
    local state=$1 name=$2 signal=${3:-TERM}
    local pidfile="$state/$name.pid"
    [ -s "$pidfile" ] || return 0
    local pid
    pid=$(cat "$pidfile")
    kill -s "$signal" "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
        nbd_server_has_ended "$pid" && break
        sleep 0.05
    done
    nbd_server_has_ended "$pid" || kill -9 "$pid" 2>/dev/null || true
    rm -f "$pidfile" "$state/$name.ready"
}

# Every server a test left running; called by the test command on every way out.
nbd_servers_stop_all() {
    local state=$1 pidfile
    [ -d "$state" ] || return 0
    for pidfile in "$state"/*.pid; do
        [ -e "$pidfile" ] || continue
        nbd_server_stop "$state" "$(basename "$pidfile" .pid)"
    done
}

# Makes the state folder and tells the tests where it and this script are.
nbd_servers_begin() {
    export KALVIMO_NBD_STATE="$root/build/windows/nbd-state"
    export KALVIMO_NBD_SCRIPT="$root/scripts/nbd-servers.sh"
    nbd_servers_stop_all "$KALVIMO_NBD_STATE"
    rm -rf "$KALVIMO_NBD_STATE"
    mkdir -p "$KALVIMO_NBD_STATE"
}

# Whether every number of the client certificate's RSA key in DIR is as long as the key allows:
# the private exponent as long as the modulus, the primes and the other CRT numbers half as long.
# About one key in ten has one shorter by a byte, and Wine's Schannel refuses such a key the
# first time a process offers it (SEC_E_INTERNAL_ERROR, "GnuTLS error: The scanning of a large
# integer has failed").
nbd_servers_client_key_full_width() {
    local dir=$1
    openssl pkcs12 -in "$dir/client.pfx" -passin "file:$dir/client.password" -nocerts -nodes 2>/dev/null |
        openssl rsa -noout -text 2>/dev/null | awk '
            /^[A-Za-z]/ { name = $1; next }
            { gsub(/[ :]/, ""); hex[name] = hex[name] $0 }
            END {
                for (n in hex) { h = hex[n]; sub(/^(00)+/, "", h); bytes[n] = length(h) / 2 }
                full = bytes["modulus:"]
                ok = full > 0 && bytes["privateExponent:"] == full
                split("prime1: prime2: exponent1: exponent2: coefficient:", halves, " ")
                for (i in halves) ok = ok && bytes[halves[i]] == full / 2
                exit !ok
            }'
}

# The certificates are made once per run and shared by the tests. One test makes them while the
# others that ask meanwhile wait for it; they are made whole in a folder beside DIR and renamed
# into place, so that a maker cut short leaves no half folder behind.
nbd_servers_certificates() {
    local dir=$1
    [ -f "$dir/client.pfx" ] && return 0
    (
        flock -w 120 9 || { echo "another test has been making $dir for 2 minutes"; exit 1; }
        [ -f "$dir/client.pfx" ] && exit 0
        made=
        for _ in $(seq 20); do
            made=$(mktemp -d "$dir.XXXXXX")
            bash "$(dirname "${BASH_SOURCE[0]}")/tls-certificates.sh" "$made" || { rm -rf "$made"; exit 1; }
            nbd_servers_client_key_full_width "$made" && break
            rm -rf "$made"
            made=
        done
        [ -n "$made" ] || { echo "no client key of full width in 20 tries"; exit 1; }
        mv -T "$made" "$dir"
    ) 9>"$dir.lock"
}

nbd_servers_command() {
    local state=$1 command=$2
    shift 2
    case $command in
    start) nbd_server_start "$state" "$@" ;;
    stop) nbd_server_stop "$state" "$1" ;;
    kill) nbd_server_stop "$state" "$1" KILL ;;
    create) qemu-img create -q -f "$1" "$2" "$3" ;;
    compare) qemu-img compare -q -f "$1" -F raw "$2" "$3" ;;
    allocated) echo $(($(stat -c '%b * %B' "$1"))) ;;
    certificates) nbd_servers_certificates "$1" ;;
    psk) printf 'kalvimo:%s\n' "$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')" >"$1" && chmod 600 "$1" ;;
    *) echo "unknown command $command"; return 2 ;;
    esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = run ]; then
    state=$2 marker=$3
    shift 3
    output=$(nbd_servers_command "$state" "$@" 2>&1)
    code=$?
    printf '%s\n%s\n' "$code" "$output" >"$marker.tmp"
    mv "$marker.tmp" "$marker"
fi
