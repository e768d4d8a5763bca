# Sourced by the scripts: installs the Debian packages the build needs when they are missing.
ensure_packages() {
    local missing=()
    for package in wine64 wine64-tools g++-mingw-w64-x86-64-posix libwxgtk3.2-dev googletest cmake make ninja-build clang libclang-rt-14-dev lld nbdkit qemu-utils openssl gdisk fdisk zlib1g-dev libz-mingw-w64-dev; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "Installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}
