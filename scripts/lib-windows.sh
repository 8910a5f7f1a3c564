# Shared by the Windows scripts (test-windows, package-windows, tests/windows/end_to_end.sh): the
# Windows SDK, the cross build, the portable folder, and a private wine with its own display.
# Source scripts/lib.sh first: this file uses its KAVORI_ROOT, KAVORI_BUILD and kavori-sim helpers.
# shellcheck shell=bash
: "${KAVORI_ROOT:?scripts/lib.sh must be sourced before scripts/lib-windows.sh}"

KAVORI_WINDOWS_BUILD="${KAVORI_WINDOWS_BUILD:-$KAVORI_ROOT/build-windows}"
KAVORI_WINDOWS_TOOLCHAIN="$KAVORI_ROOT/cmake/toolchain-mingw-w64.cmake"
KAVORI_WINDOWS_SDK_ARCHIVE_NAME=kavori-windows-sdk.tar.xz
KAVORI_WINDOWS_TITLE="TORVEL - TOOL KẾT NỐI PHONE THUÊ"
# The addresses the tests' kavori.exe is built with: kavori-sim's defaults (the CMake defaults).
KAVORI_WINDOWS_TEST_SERVICE_URL="http://127.0.0.1:8787/"

# Prints the folder of an unpacked Windows SDK (holding qt5/, curl/, runtime/), or nothing when
# there is none. KAVORI_WINDOWS_SDK names either such a folder or a folder holding
# kavori-windows-sdk.tar.xz; without it, ../shared/windows-sdk/ beside the repository is used. An
# archive is unpacked once into ~/.cache/kavori/ (XDG_CACHE_HOME), under its checksum, so a
# changed archive is unpacked afresh and an unchanged one never again.
kavori_windows_sdk() {
    local source="${KAVORI_WINDOWS_SDK:-$KAVORI_ROOT/../shared/windows-sdk}"
    if [ -d "$source/qt5" ] && [ -d "$source/curl" ] && [ -d "$source/runtime" ]; then
        (cd "$source" && pwd)
        return
    fi
    local archive="$source/$KAVORI_WINDOWS_SDK_ARCHIVE_NAME"
    [ -f "$archive" ] || return 0
    local sum cache target staging
    sum="$(sha256sum "$archive" | cut -c1-16)"
    cache="${XDG_CACHE_HOME:-$HOME/.cache}/kavori"
    target="$cache/windows-sdk-$sum"
    if [ ! -f "$target/.unpacked" ]; then
        mkdir -p "$cache"
        staging="$(mktemp -d "$cache/unpacking.XXXXXX")"
        echo "Unpacking the Windows SDK ($archive) into $target" >&2
        if ! tar -xJf "$archive" -C "$staging"; then
            rm -rf "$staging"
            echo "could not unpack $archive" >&2
            return 1
        fi
        touch "$staging/.unpacked"
        rm -rf "$target"
        mv "$staging" "$target"
    fi
    echo "$target/kavori-windows-sdk"
}

# kavori_windows_no_sdk WHO WHAT-INSTEAD
# Says on standard error, as WHO, that kavori_windows_sdk found no SDK, where it looked, and what
# WHO does without one.
kavori_windows_no_sdk() {
    echo "$1: no Windows SDK found (KAVORI_WINDOWS_SDK, or $KAVORI_WINDOWS_SDK_ARCHIVE_NAME in" \
        "../shared/windows-sdk/): $2" >&2
}

# Configures and builds the Windows build in KAVORI_WINDOWS_BUILD: with Qt against the SDK folder
# $1, or the core alone when $1 is empty. Further arguments go to CMake; targets are chosen with
# KAVORI_WINDOWS_TARGETS (default: all).
kavori_windows_build() {
    local sdk="$1"
    shift
    local options=(-DCMAKE_TOOLCHAIN_FILE="$KAVORI_WINDOWS_TOOLCHAIN"
        -DKAVORI_WERROR="${KAVORI_WERROR:-OFF}")
    if [ -n "$sdk" ]; then
        options+=(-DKAVORI_CORE_ONLY=OFF -DKAVORI_WINDOWS_SDK="$sdk")
    else
        options+=(-DKAVORI_CORE_ONLY=ON)
    fi
    cmake -S "$KAVORI_ROOT" -B "$KAVORI_WINDOWS_BUILD" -G Ninja "${options[@]}" "$@" >/dev/null
    local targets=()
    if [ -n "${KAVORI_WINDOWS_TARGETS:-}" ]; then
        read -r -a targets <<<"$KAVORI_WINDOWS_TARGETS"
        targets=(--target "${targets[@]}")
    fi
    cmake --build "$KAVORI_WINDOWS_BUILD" -j "$(nproc)" "${targets[@]}"
}

# Lays out the portable folder $3 from the build $1 and the SDK $2: what a Windows user unpacks.
# kavori.exe and kavori-cli.exe (the console program, which needs Qt5Core.dll and the runtime
# DLLs of the same folder) and the runtime DLLs lose their debugging sections (the SDK's Qt DLLs
# have none).
kavori_windows_layout() {
    local build="$1" sdk="$2" dest="$3"
    local strip=x86_64-w64-mingw32-strip
    mkdir -p "$dest/platforms" "$dest/styles" "$dest/imageformats" "$dest/bin/img" "$dest/ADB"
    "$strip" --strip-debug -o "$dest/kavori.exe" "$build/kavori.exe"
    "$strip" --strip-debug -o "$dest/kavori-cli.exe" "$build/kavori-cli.exe"
    local dll
    for dll in Qt5Core Qt5Gui Qt5Widgets; do
        cp "$sdk/qt5/bin/$dll.dll" "$dest/"
    done
    for dll in "$sdk"/runtime/*.dll; do
        "$strip" --strip-debug -o "$dest/$(basename "$dll")" "$dll"
    done
    cp "$sdk/qt5/plugins/platforms/qwindows.dll" "$dest/platforms/"
    cp "$sdk/qt5/plugins/styles/qwindowsvistastyle.dll" "$dest/styles/"
    cp "$sdk/qt5/plugins/imageformats/qico.dll" "$sdk/qt5/plugins/imageformats/qjpeg.dll" \
        "$dest/imageformats/"
    cp "$KAVORI_ROOT/assets/img/icon.ico" \
        "$KAVORI_ROOT/assets/img/1f63c6356a82ae8b06a1e4fd81028c48.jpg" "$dest/bin/img/"
    : >"$dest/bin/token.txt"
    cp "$KAVORI_ROOT/assets/windows/ADB-README.txt" "$dest/ADB/README.txt"
    cp "$KAVORI_ROOT/assets/windows/open_a_terminal_here.bat" "$dest/"
}

# The version the build $1 was configured with: project(kavori VERSION ...) in CMakeLists.txt.
kavori_windows_version() {
    sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"
}

# kavori_reproducible_zip FOLDER NAME ZIP [EPOCH]
# Zips FOLDER/NAME into ZIP so that the same files give the same bytes, wherever and whenever it
# runs: the entries in sorted order (C locale), every file dated EPOCH (default
# SOURCE_DATE_EPOCH) in UTC, modes 0644, no extra fields (-X) and no directory entries (-D).
kavori_reproducible_zip() {
    local folder="$1" name="$2" zip="$3" epoch="${4:-${SOURCE_DATE_EPOCH:?}}"
    find "$folder/$name" -type f -exec chmod 0644 {} +
    find "$folder/$name" -type d -exec chmod 0755 {} +
    find "$folder/$name" -exec touch -h -d "@$epoch" {} +
    rm -f "$zip"
    (cd "$folder" && find "$name" -type f | LC_ALL=C sort | TZ=UTC zip -q -X -D -9 "$zip" -@)
}

# A private wine on a display of its own. kavori_windows_start_wine makes a fresh prefix in a
# temporary folder, starts Xvfb on a free display and boots wine there; kavori_windows_stop_wine
# (also run on exit by whoever traps it) ends the wine server, the display and removes both.
kavori_wine_prefix=""
kavori_xvfb_pid=""
kavori_windows_stop_wine() {
    if [ -n "$kavori_wine_prefix" ]; then
        # The wine server keeps its socket in a folder named after the prefix's device and inode
        # (server-DEV-INODE, under /tmp/.wine-UID or a /tmp/wine-XXXXXX of its own): it goes too.
        local server_dir="" place
        if [ -d "$kavori_wine_prefix" ]; then
            server_dir="server-$(stat -c %D "$kavori_wine_prefix")-$(printf '%x' \
                "$(stat -c %i "$kavori_wine_prefix")")"
        fi
        WINEPREFIX="$kavori_wine_prefix" wineserver -k </dev/null >/dev/null 2>&1 || true
        WINEPREFIX="$kavori_wine_prefix" wineserver -w </dev/null >/dev/null 2>&1 || true
        rm -rf "$kavori_wine_prefix"
        kavori_wine_prefix=""
        if [ -n "$server_dir" ]; then
            for place in /tmp/wine-* "/tmp/.wine-$(id -u)"; do
                if [ -d "$place/$server_dir" ]; then
                    rm -rf "${place:?}/$server_dir"
                    rmdir "$place" 2>/dev/null || true
                fi
            done
        fi
    fi
    if [ -n "$kavori_xvfb_pid" ]; then
        kill "$kavori_xvfb_pid" 2>/dev/null || true
        wait "$kavori_xvfb_pid" 2>/dev/null || true
        kavori_xvfb_pid=""
    fi
}

kavori_windows_start_wine() {
    kavori_wine_prefix="$(mktemp -d "${TMPDIR:-/tmp}/kavori-wine.XXXXXX")"
    export WINEPREFIX="$kavori_wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset WAYLAND_DISPLAY
    # Xvfb picks a free display number itself and writes it to the descriptor it is given.
    local display_file="$kavori_wine_prefix/display"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" \
        </dev/null >/dev/null 2>&1 &
    kavori_xvfb_pid=$!
    local _
    for _ in $(seq 100); do
        [ -s "$display_file" ] && break
        sleep 0.1
    done
    if [ ! -s "$display_file" ]; then
        echo "Xvfb did not start" >&2
        return 1
    fi
    export DISPLAY=":$(head -n1 "$display_file")"
    # The server and the background services run before anything else, their output away from
    # CTest's pipes: started by the first test, they would hold CTest's output open.
    wineserver -p </dev/null >/dev/null 2>&1
    wine wineboot -i </dev/null >/dev/null 2>&1
    wine winecfg -v win10 </dev/null >/dev/null 2>&1
    wine wineboot </dev/null >/dev/null 2>&1
}

# WINEPATH and QT_PLUGIN_PATH for programs that run from the build tree: the SDK's Qt DLLs, the
# runtime DLLs and Qt's plugins are found where the SDK keeps them.
kavori_windows_dll_paths() {
    local sdk="$1"
    WINEPATH="$(winepath -w "$sdk/qt5/bin");$(winepath -w "$sdk/runtime")"
    QT_PLUGIN_PATH="$(winepath -w "$sdk/qt5/plugins")"
    export WINEPATH QT_PLUGIN_PATH
}

# A network namespace of its own (loopback only) for a run under wine: nothing it starts can
# reach beyond the machine, and the simulator can take a fixed port. kavori_windows_namespace
# sets kavori_windows_netns to the command prefix that makes one and fails where none can be
# made here. A script that re-runs itself under it passes KAVORI_WINDOWS_NETNS=1, and calls
# kavori_windows_loopback_up inside (a new namespace's loopback is down).
kavori_windows_netns=()
kavori_windows_namespace() {
    if [ "$(id -u)" -eq 0 ]; then
        kavori_windows_netns=(unshare --net)
    else
        kavori_windows_netns=(unshare --net --map-root-user)
    fi
    "${kavori_windows_netns[@]}" true 2>/dev/null
}

kavori_windows_loopback_up() {
    if [ -n "${KAVORI_WINDOWS_NETNS:-}" ]; then
        ip link set lo up
    fi
}

# Prints the id of the window titled KAVORI_WINDOWS_TITLE on DISPLAY; fails while there is none.
kavori_windows_find_window() {
    local id
    id="$(xdotool search --name "^${KAVORI_WINDOWS_TITLE}\$" 2>/dev/null | head -n1)"
    [ -n "$id" ] && echo "$id"
}
