# Sourced by the scripts: a Wine prefix of the build's own and a warm Wine session on it.
#
#   start_wine_session PREFIX LOG   makes a fresh prefix, starts its session, and ends the
#                                   session on every way out of the calling script.

end_wine_session() {
    if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
        wineserver -k >/dev/null 2>&1 || true
    fi
}

start_wine_session() {
    local prefix=$1 log=$2
    export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    trap end_wine_session EXIT
    if [ -d "$WINEPREFIX" ]; then
        wineserver -k >/dev/null 2>&1 || true
        rm -rf "$WINEPREFIX"
    fi
    mkdir -p "$(dirname "$WINEPREFIX")"
    {
        wine wineboot -i
        # Windows without a display: window messages work once the null graphics driver is set.
        wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
        wineserver -w
    } >"$log" 2>&1
    # A session started up front with its output in the log, so that Wine's background
    # processes never hold the caller's output open and each program starts warm.
    wineserver -p >>"$log" 2>&1
    wine cmd /c exit >>"$log" 2>&1
}
