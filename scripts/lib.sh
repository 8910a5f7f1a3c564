# Shared by the scripts: install missing packages once, configure and build.
# shellcheck shell=bash
KAVORI_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KAVORI_BUILD="${KAVORI_BUILD:-$KAVORI_ROOT/build}"

kavori_sudo() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs what scripts/packages lists and is not yet installed (apt-get update once, quietly).
kavori_install_packages() {
    local missing=() pkg
    while read -r pkg; do
        case "$pkg" in ''|'#'*) continue ;; esac
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' \
            || missing+=("$pkg")
    done < "$KAVORI_ROOT/scripts/packages"
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        kavori_sudo apt-get update -qq
        kavori_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# KAVORI_WERROR=ON in the environment (CI sets it) makes every compiler warning an error.
kavori_build() {
    cmake -S "$KAVORI_ROOT" -B "$KAVORI_BUILD" -G Ninja -DKAVORI_WERROR="${KAVORI_WERROR:-OFF}" \
        "$@" >/dev/null
    cmake --build "$KAVORI_BUILD"
}
