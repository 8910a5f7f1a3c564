# Shared by the scripts: installing missing packages, the build, the CTest run, and kavori-sim
# started beside whatever needs it.
# shellcheck shell=bash
KAVORI_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KAVORI_BUILD="${KAVORI_BUILD:-$KAVORI_ROOT/build}"
# Absolute, so that it still holds after a script changes folders.
case "$KAVORI_BUILD" in
    /*) ;;
    *) KAVORI_BUILD="$PWD/$KAVORI_BUILD" ;;
esac

kavori_sudo() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# kavori_install_packages [PACKAGE...]
# Installs the Debian packages named, or without names those that scripts/packages lists, that
# are not installed yet (apt-get update once, quietly; through sudo when not root).
# shellcheck disable=SC2120  # most callers name no packages: they want the list
kavori_install_packages() {
    local wanted=("$@") missing=() pkg
    if [ ${#wanted[@]} -eq 0 ]; then
        while read -r pkg; do
            case "$pkg" in '' | '#'*) continue ;; esac
            wanted+=("$pkg")
        done <"$KAVORI_ROOT/scripts/packages"
    fi
    for pkg in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        kavori_sudo apt-get update -qq
        kavori_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# kavori_build [CMAKE-OPTION...] [TARGET...]
# Configures KAVORI_BUILD (Ninja) and builds the targets named, or all of them. Arguments that
# start with "-" are options for CMake's configure step (-DNAME=VALUE, -UNAME). KAVORI_WERROR=ON
# in the environment (CI sets it) makes every compiler warning an error.
kavori_build() {
    local options=() targets=() arg
    for arg in "$@"; do
        case "$arg" in
            -*) options+=("$arg") ;;
            *) targets+=("$arg") ;;
        esac
    done
    [ ${#targets[@]} -eq 0 ] || targets=(--target "${targets[@]}")
    cmake -S "$KAVORI_ROOT" -B "$KAVORI_BUILD" -G Ninja -DKAVORI_WERROR="${KAVORI_WERROR:-OFF}" \
        "${options[@]}" >/dev/null
    cmake --build "$KAVORI_BUILD" "${targets[@]}"
}

# kavori_ctest BUILD [CTEST-ARGUMENT...]
# Runs the tests of the build folder BUILD through CTest, as many at once as there are cores,
# with the output of each one that fails; ends with CTest's status. The command in the array
# kavori_ctest_launcher, when a caller sets one (e.g. env NAME=VALUE... setarch ...), runs
# CTest, so that it and every test program start under it.
kavori_ctest_launcher=()
kavori_ctest() {
    local build="$1"
    shift
    (cd "$build" && "${kavori_ctest_launcher[@]}" ctest --output-on-failure -j "$(nproc)" "$@")
}

# kavori_sim_start STATE-FILE OUTPUT [ARGUMENT...]
# Starts the build's kavori-sim (KAVORI_BUILD) in the background with the arguments given and
# --state-file STATE-FILE, its output going to the file OUTPUT ("-": where this script's goes),
# and waits until it serves, which is when it has written the state file: 20 s at most. Sets
# kavori_sim_pid. When it ends first or does not serve in time, it is stopped, the reason and
# its output (when in a file) go to standard error, and the call fails. kavori_sim_stop ends it
# and waits for it; callers run that on exit as well.
kavori_sim_pid=""
kavori_sim_start() {
    local state="$1" output="$2"
    shift 2
    rm -f "$state"  # an old one would read as served at once
    if [ "$output" = - ]; then
        "$KAVORI_BUILD/kavori-sim" --state-file "$state" "$@" &
    else
        "$KAVORI_BUILD/kavori-sim" --state-file "$state" "$@" >"$output" 2>&1 &
    fi
    kavori_sim_pid=$!
    local deadline=$((SECONDS + 20)) reason="did not serve within 20 s"
    while [ "$SECONDS" -lt "$deadline" ]; do
        [ -s "$state" ] && return 0
        if ! kill -0 "$kavori_sim_pid" 2>/dev/null; then
            reason="ended before it served"
            break
        fi
        sleep 0.1
    done
    kavori_sim_stop
    if [ "$output" = - ]; then
        echo "kavori-sim did not start: it $reason (its messages are above)" >&2
    else
        echo "kavori-sim did not start: it $reason; its output:" >&2
        cat "$output" >&2
    fi
    return 1
}

kavori_sim_stop() {
    if [ -n "$kavori_sim_pid" ]; then
        kill "$kavori_sim_pid" 2>/dev/null || true
        wait "$kavori_sim_pid" 2>/dev/null || true
        kavori_sim_pid=""
    fi
}
