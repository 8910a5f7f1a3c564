#!/usr/bin/env bash
# End to end on Windows, as a user meets it: the real kavori.exe, laid out as the portable zip
# lays it out in a folder whose path has spaces and Vietnamese letters, under wine on an X
# display, against kavori-sim (the demo scenario) on the port kavori.exe was built for, with
# ADB\adb.exe being the adb stand-in that forwards to the real adb server on
# ANDROID_ADB_SERVER_PORT. The window is found by its title and driven with xdotool:
#   1. the window shows (the time it took is printed);
#   2. LOAD TOKEN: every demo phone's relay endpoint is listed by the adb server as "device",
#      and "adb -s ENDPOINT shell echo hi" answers "hi" through the relay running under wine;
#      the tool's diagnostics reach its redirected standard output;
#   3. a screenshot of the window with its rows goes to build-windows/test-artifacts/;
#   4. ĐÓNG TOOL ends kavori.exe.
#
# Run by scripts/test-windows inside its network namespace, with wine (WINEPREFIX), DISPLAY,
# the adb server and ANDROID_ADB_SERVER_PORT already set up. Needs KAVORI_ROOT, KAVORI_BUILD
# (kavori-sim), KAVORI_WINDOWS_BUILD, KAVORI_E2E_SDK and KAVORI_E2E_WORK (a fresh folder, removed
# by the caller). Ends the simulator and kavori.exe itself, on every path.
set -euo pipefail
. "$KAVORI_ROOT/scripts/lib.sh"
. "$KAVORI_ROOT/scripts/lib-windows.sh"

work="$KAVORI_E2E_WORK"
folder="$work/Kavori thử nghiệm/Công cụ thuê máy"
artifacts="$KAVORI_WINDOWS_BUILD/test-artifacts"
adb_port="${ANDROID_ADB_SERVER_PORT:?}"
mkdir -p "$work" "$artifacts"

tool_pid=""
cleanup() {
    if [ -n "$tool_pid" ] && kill -0 "$tool_pid" 2>/dev/null; then
        kill "$tool_pid" 2>/dev/null || true
    fi
    [ -n "$tool_pid" ] && { wait "$tool_pid" 2>/dev/null || true; }
    kavori_sim_stop
}
trap cleanup EXIT

fail() {
    echo "end-to-end: FAILED: $*" >&2
    if [ -f "$work/kavori.out" ]; then
        echo "--- kavori.exe's standard output:" >&2
        tail -n 40 "$work/kavori.out" >&2
    fi
    exit 1
}

# Polls the command "$2..." until it succeeds or $1 seconds pass.
within() {
    local seconds="$1"
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.5
    done
}

# The portable folder, as the zip has it, and the stand-in as ADB\adb.exe.
kavori_windows_layout "$KAVORI_WINDOWS_BUILD" "$KAVORI_E2E_SDK" "$folder"
cp "$KAVORI_WINDOWS_BUILD/adb-stand-in/adb.exe" "$folder/ADB/adb.exe"

# kavori-sim on the address kavori.exe was built for, writing its demo tokens into the token file.
port="${KAVORI_WINDOWS_TEST_SERVICE_URL##*:}"
port="${port%/}"
kavori_sim_start "$work/sim-state.json" "$work/sim.out" --port "$port" \
    --write-token-file "$folder/bin/token.txt" || fail "kavori-sim did not start"
phones="$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["phones"]))' \
    "$work/sim-state.json")"

# The folder's own DLLs and plugins only, as on a user's machine.
unset WINEPATH QT_PLUGIN_PATH QT_QPA_PLATFORM
started=$SECONDS
start_ns=$(date +%s%N)
(cd "$folder" && exec wine ./kavori.exe >"$work/kavori.out" 2>"$work/kavori.err") &
tool_pid=$!

window=""
find_window() {
    window="$(kavori_windows_find_window)" && xdotool getwindowgeometry "$window" >/dev/null 2>&1
}
within 90 find_window || fail "no window titled \"$KAVORI_WINDOWS_TITLE\" within 90 s"
shown_ms=$((($(date +%s%N) - start_ns) / 1000000))
echo "end-to-end: kavori.exe showed its window after ${shown_ms} ms"

# The side panel's orange buttons, top to bottom: LOAD TOKEN first, ĐÓNG TOOL last. They are
# found in a screenshot of the window, down a column just inside their left edge, because the
# panel moves down when the watchers' labels get their first texts. Prints the middle row of each.
orange_buttons() {
    import -window "$window" "$work/panel.png" 2>/dev/null || return 0
    convert "$work/panel.png" -crop 1x+25+0 +repage txt:- 2>/dev/null |
        awk -F'[,:]' '/#FFA500/ { y = $2 + 0
                                  if (y > last + 3) { if (n >= 8) print start + int(n / 2); start = y; n = 0 }
                                  n++; last = y }
                      END { if (n >= 8) print start + int(n / 2) }' last=-10
}
# Waits until the buttons stand still (the same places in two looks a second apart).
settled_buttons() {
    local first second
    first="$(orange_buttons | tr '\n' ' ')"
    sleep 1
    second="$(orange_buttons | tr '\n' ' ')"
    [ -n "$first" ] && [ "$first" = "$second" ] && [ "$(wc -w <<<"$first")" -ge 2 ]
}
click_button() {  # click_button first|last
    local rows row
    rows="$(orange_buttons)"
    if [ "$1" = first ]; then row="$(head -n1 <<<"$rows")"; else row="$(tail -n1 <<<"$rows")"; fi
    [ -n "$row" ] || fail "found no orange button in the window"
    xdotool mousemove --window "$window" 93 "$row" click 1
}

# Every phone's relay: kavori writes "LOCAL  -  REMOTE" for each listener it opens.
relay_endpoints() {
    sed -n 's/^\(127\.[0-9.]*:[0-9]*\)  -  .*/\1/p' "$work/kavori.out" | tr -d '\r'
}
all_relays_written() {
    [ "$(relay_endpoints | wc -l)" -ge "$phones" ]
}
within 30 settled_buttons || fail "the side panel's buttons did not settle within 30 s"
click_button first  # LOAD TOKEN
# Should a label's first text have moved the button just as it was clicked, the press missed:
# one more press then (a second press would only load the same phones again).
if ! within 30 all_relays_written; then
    echo "end-to-end: no relay line 30 s after LOAD TOKEN was clicked; clicking it once more"
    click_button first
    within 60 all_relays_written ||
        fail "kavori wrote $(relay_endpoints | wc -l) relay lines, not $phones"
fi
mapfile -t endpoints < <(relay_endpoints)

all_listed_as_device() {
    local listing endpoint
    listing="$(adb -P "$adb_port" devices)"
    for endpoint in "${endpoints[@]}"; do
        grep -q "^${endpoint}[[:space:]]device\$" <<<"$listing" || return 1
    done
}
within 90 all_listed_as_device ||
    fail "not every relay endpoint is a device: $(adb -P "$adb_port" devices | tr '\n' ' ')"
for endpoint in "${endpoints[@]}"; do
    answer="$(timeout 30 adb -P "$adb_port" -s "$endpoint" shell echo hi | tr -d '\r')" || true
    [ "$answer" = "hi" ] || fail "adb -s $endpoint shell echo hi answered \"$answer\""
done
echo "end-to-end: ${#endpoints[@]} phones relayed by kavori.exe, each answering adb shell"

# The table shows one row per phone; the window as it stands goes to the artifacts.
sleep 1
import -window "$window" "$artifacts/kavori-windows-window.png" ||
    fail "could not take the screenshot"

echo "end-to-end: pressing ĐÓNG TOOL (its taskkill /F ends kavori.exe, which the shell reports" \
    "as Killed)"
click_button last  # ĐÓNG TOOL
tool_ended() { ! kill -0 "$tool_pid" 2>/dev/null; }
within 60 tool_ended || fail "kavori.exe still runs 60 s after ĐÓNG TOOL"
wait "$tool_pid" 2>/dev/null || true
tool_pid=""
echo "end-to-end: passed (${shown_ms} ms to the window, $((SECONDS - started)) s in all;" \
    "screenshot: $artifacts/kavori-windows-window.png)"
