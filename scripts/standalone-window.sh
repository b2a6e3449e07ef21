# Sourced by the window test and the screenshot script: starts a private Xvfb display and the
# standalone app on it, with an empty home (no saved settings), and finds its window.
#   start_standalone_window <path to the FENLUX standalone binary>
# sets FENLUX_WINDOW (the X window id) and DISPLAY; stop_standalone_window ends both.

start_standalone_window() {
    local app=$1
    work_dir=$(mktemp -d)
    mkdir -p "$work_dir/home"

    # A display of its own, from :100 up (Xvfb's lock file refuses one in use, and it writes the
    # number once it listens). Never :0: a JUCE program started without DISPLAY, as every other
    # test is, goes to :0, and would lose its connection when this display ends.
    local n
    for n in $(seq 100 199); do
        Xvfb ":$n" -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$work_dir/display" > "$work_dir/xvfb.log" 2>&1 &
        xvfb_pid=$!
        for _ in $(seq 100); do
            [ -s "$work_dir/display" ] && break
            kill -0 "$xvfb_pid" 2> /dev/null || break
            sleep 0.1
        done
        [ -s "$work_dir/display" ] && break
        wait "$xvfb_pid" 2> /dev/null || true
    done
    local display=":$(head -n 1 "$work_dir/display" 2> /dev/null)"
    export DISPLAY=$display

    for _ in $(seq 50); do xdpyinfo > /dev/null 2>&1 && break; sleep 0.1; done
    xdpyinfo > /dev/null 2>&1 || { echo "Xvfb did not start on $display" >&2; return 1; }

    HOME="$work_dir/home" "$app" > "$work_dir/app.log" 2>&1 &
    app_pid=$!

    FENLUX_WINDOW=
    for _ in $(seq 100); do
        FENLUX_WINDOW=$(xdotool search --onlyvisible --name '^FENLUX$' 2> /dev/null | head -n 1 || true)
        [ -n "$FENLUX_WINDOW" ] && break
        kill -0 "$app_pid" 2> /dev/null || { echo "the standalone app exited:" >&2; cat "$work_dir/app.log" >&2; return 1; }
        sleep 0.2
    done
    [ -n "$FENLUX_WINDOW" ] || { echo "no FENLUX window appeared" >&2; return 1; }
    sleep 1    # let it paint
}

stop_standalone_window() {
    local status=$?
    for pid in ${app_pid:-} ${xvfb_pid:-}; do
        kill "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    [ -z "${work_dir:-}" ] || rm -rf "$work_dir"
    return $status
}
