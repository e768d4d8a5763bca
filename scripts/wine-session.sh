# Sourced by the scripts: a Wine prefix of the build's own and a warm Wine session on it.
#
#   start_wine_session PREFIX LOG     makes a fresh prefix, starts its session, and ends the
#                                     session on every way out of the calling script (the tests:
#                                     nothing of an earlier run reaches them)
#   ensure_lasting_wine_session PREFIX LOG
#                                     joins the session that runs on PREFIX, or starts one that
#                                     outlives the calling script; reuses PREFIX when it is
#                                     healthy and makes it anew when it is not (mount.sh and
#                                     kalvimo.sh: the driver and its disks stay for the next
#                                     command, from any terminal)
#   end_lasting_wine_session PREFIX   ends that session and every disk in it

end_wine_session() {
    if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
        wineserver -k >/dev/null 2>&1 || true
    fi
}

wine_session_environment() {
    export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}

# A new prefix in place of whatever is at WINEPREFIX; its ready mark comes last, so that a
# set-up cut short is never taken for a prefix.
make_wine_prefix() {
    local log=$1
    if [ -d "$WINEPREFIX" ]; then
        wineserver -k >/dev/null 2>&1 || true
        rm -rf "$WINEPREFIX"
    fi
    mkdir -p "$(dirname "$WINEPREFIX")"
    {
        wine wineboot -i &&
            # Windows without a display: window messages work once the null graphics driver is set.
            wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f &&
            wineserver -w
    } >"$log" 2>&1 || return 1
    wine_version >"$WINEPREFIX/.kalvimo-ready"
}

wine_version() { wine --version 2>/dev/null; }

# A session started up front with its output in the log, so that Wine's background processes
# never hold the caller's output open and each program starts warm. A persistent server (-p)
# keeps the session, and with it the driver and its disks, when no program runs.
start_wine_server() {
    local log=$1
    wineserver -p >>"$log" 2>&1 || true
    timeout 60 wine cmd /c exit >>"$log" 2>&1
}

start_wine_session() {
    local prefix=$1 log=$2
    wine_session_environment "$prefix"
    trap end_wine_session EXIT
    make_wine_prefix "$log"
    start_wine_server "$log"
}

# Why the prefix cannot be used as it is; nothing when it can. A prefix left by a set-up cut
# short, or made by another Wine, is made anew rather than mended.
wine_prefix_fault() {
    if [ ! -d "$WINEPREFIX" ]; then
        echo "there is none yet"
    elif [ ! -f "$WINEPREFIX/.kalvimo-ready" ]; then
        echo "its set-up never finished"
    elif [ "$(cat "$WINEPREFIX/.kalvimo-ready")" != "$(wine_version)" ]; then
        echo "it was made by another version of Wine"
    elif [ ! -f "$WINEPREFIX/system.reg" ] || [ ! -f "$WINEPREFIX/user.reg" ] ||
        [ ! -d "$WINEPREFIX/drive_c/windows/system32" ] || [ ! -e "$WINEPREFIX/dosdevices/z:" ]; then
        echo "some of its files are missing"
    elif ! grep -q '"Graphics"="null"' "$WINEPREFIX/user.reg"; then
        echo "its registry lacks the null graphics driver"
    fi
}

ensure_lasting_wine_session() {
    local prefix=$1 log=$2
    wine_session_environment "$prefix"
    mkdir -p "$(dirname "$prefix")"
    # One set-up at a time: a second terminal waits for the first one's prefix instead of
    # removing it half made. Wine's processes never get the lock's descriptor, or the
    # persistent server would hold the lock for as long as it runs.
    exec 9>"$prefix.lock"
    if ! flock -w 300 9; then
        exec 9>&-
        echo "wine-session: another script has been setting up $prefix for 5 minutes" >&2
        return 1
    fi
    local fault result=0
    fault=$(wine_prefix_fault)
    (
        if [ -n "$fault" ]; then
            echo "wine-session: making the Wine prefix $prefix ($fault); this takes a few seconds, once" >&2
            make_wine_prefix "$log"
        fi
        if ! start_wine_server "$log"; then
            echo "wine-session: the Wine session on $prefix does not start (see $log); making the prefix anew" >&2
            make_wine_prefix "$log"
            start_wine_server "$log"
        fi
    ) 9>&- || result=$?
    exec 9>&-
    [ "$result" -eq 0 ] || echo "wine-session: no Wine session starts on $prefix (see $log)" >&2
    return "$result"
}

end_lasting_wine_session() {
    wine_session_environment "$1"
    end_wine_session
}

# The prefix of the lasting session that mount.sh and kalvimo.sh share (for the scripts of a
# build at $root); KALVIMO_SESSION_PREFIX names another, as the tests of the scripts do.
kalvimo_session_prefix() { echo "${KALVIMO_SESSION_PREFIX:-$root/build/windows/mount-prefix}"; }
