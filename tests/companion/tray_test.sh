#!/bin/bash
# The Linux tray companion on a real (virtual) desktop: an Xvfb screen, a
# D-Bus session and xfce4-panel's notification area as the StatusNotifier
# host. The item must register, its menu must open and show the server's
# state, and "Quit Kluva" must end the companion and its server.
#
#   tray_test.sh MENUBAR [SCREENSHOT]
# Exit status 77 (skipped) when the desktop tools are missing.
set -u

menubar=$1
screenshot=${2:-}

for tool in Xvfb xfce4-panel xdotool import dbus-run-session gdbus; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed (Debian: xvfb xfce4-panel xdotool imagemagick dbus libglib2.0-bin)"
        exit 77
    fi
done

if [ "${KLUVA_TRAY_INSIDE:-}" != 1 ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/kluva-tray-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/home/.config/xfce4/xfconf/xfce-perchannel-xml" "$work/runtime"
    chmod 700 "$work/runtime"
    # One panel along the top edge holding only the notification area.
    cat >"$work/home/.config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="icon-size" type="uint" value="24"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
XML
    KLUVA_TRAY_INSIDE=1 KLUVA_TRAY_WORK=$work HOME=$work/home XDG_CONFIG_HOME=$work/home/.config \
        XDG_CACHE_HOME=$work/home/.cache XDG_DATA_HOME=$work/home/.local/share XDG_RUNTIME_DIR=$work/runtime \
        timeout -k 5 240 dbus-run-session -- bash ${KLUVA_TRAY_TRACE:+-x} "$0" "$@"
    exit $?
fi

work=$KLUVA_TRAY_WORK
pids=()
fail() {
    echo "FAIL: $*"
    [ -n "$screenshot" ] && import -window root "$screenshot" 2>/dev/null
    exit 1
}
menubar_pid= server_pid=
cleanup() {
    # The companion first, while its display is still there, so it stops
    # its server; the server itself if it is still running after that.
    if [ -n "$menubar_pid" ] && kill "$menubar_pid" 2>/dev/null; then
        for i in $(seq 50); do kill -0 "$menubar_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
}
trap cleanup EXIT

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
    local tries=$1
    shift
    while ! "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

Xvfb -displayfd 3 -screen 0 480x320x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 300 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$(head -n1 "$work/display")

xfce4-panel --disable-wm-check >"$work/panel.log" 2>&1 &
pids+=($!)
watcher_up() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher | grep -q true
}
host_up() {
    gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered \
        | grep -q true
}
wait_for 600 watcher_up || fail "no StatusNotifier watcher: $(cat "$work/panel.log")"
wait_for 600 host_up || fail "no StatusNotifier host: $(cat "$work/panel.log")"

# A port nobody listens on.
for try in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done
# GTK keeps its caches for the life of the process, which a leak check
# would report at exit.
ASAN_OPTIONS=detect_leaks=0 "$menubar" --port "$port" >"$work/menubar.log" 2>&1 &
menubar_pid=$!
pids+=($menubar_pid)

registered() {
    gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems \
        | grep -q "/org/ayatana/NotificationItem/kluva_menubar"
}
wait_for 600 registered || fail "the item never registered: $(cat "$work/menubar.log") $(gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>&1) $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.ListNames)"

server_ready() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
wait_for 600 server_ready || fail "the server never listened on $port: $(cat "$work/menubar.log")"
server_pid=$(pgrep -P "$menubar_pid" -x kluva-cli)
[ -n "$server_pid" ] || fail "no kluva-cli child of the companion"

# The panel is the widest visible window; the item is the only one in it,
# so its button sits at the panel's left end.
visible() { xdotool search --onlyvisible --name '' 2>/dev/null | sort; }
panel_x=0 panel_y=0 panel_w=0 panel_h=0
for w in $(xdotool search --onlyvisible --class xfce4-panel); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$WIDTH" -gt "$panel_w" ]; then panel_x=$X panel_y=$Y panel_w=$WIDTH panel_h=$HEIGHT; fi
done
[ "$panel_w" -gt 100 ] || fail "no panel on the screen"
click_x=$((panel_x + panel_h / 2))
click_y=$((panel_y + panel_h / 2))

before=$(visible)
# The menu is a window that appears after the click, taller than the panel.
menu_open() {
    local w
    for w in $(comm -13 <(echo "$before") <(visible)); do
        eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" || continue
        [ "${HEIGHT:-0}" -gt 100 ] && return 0
    done
    return 1
}

open_menu() {
    before=$(visible)
    local attempt
    for attempt in 1 2 3 4 5; do
        xdotool mousemove "$click_x" "$click_y" click 1
        wait_for 50 menu_open && return 0
    done
    return 1
}
watch_status() {
    exec 4<>"/dev/tcp/127.0.0.1/$port" || return 1
    printf 'GET /watch/status HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$port" >&4
    timeout 5 cat <&4
    exec 4<&-
}
watcher_running() { watch_status | grep -q '"running":true'; }

# Start the watched folder from the menu: the first item down, then the
# next sensitive one (the state line cannot be selected).
open_menu || fail "the menu did not open"
sleep 0.3
xdotool key Down Down Return
wait_for 300 watcher_running \
    || fail "Start Watched Folder did not start the watcher: $(watch_status)"

# Opening the menu again shows the new state.
open_menu || fail "the menu did not open again"
sleep 0.5
if [ -n "$screenshot" ]; then
    import -window root "$screenshot" || fail "no screenshot"
fi

# "Quit Kluva" is the last item: Up from no selection wraps to it.
xdotool key Up Return
wait_for 600 bash -c "! kill -0 $menubar_pid" || fail "the companion did not quit"
wait "$menubar_pid"
status=$?
[ "$status" = 0 ] || fail "the companion exited with $status: $(cat "$work/menubar.log")"
kill -0 "$server_pid" 2>/dev/null && fail "the server $server_pid outlived the companion"
grep -q "exited" "$work/menubar.log" && fail "unexpected output: $(cat "$work/menubar.log")"
echo "PASS: item registered, menu opened, Start Watched Folder started the watcher, Quit Kluva ended the companion and its server"
