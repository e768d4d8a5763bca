# Sourced by the scripts: configures and builds both configurations.
build_windows() {
    cmake -S "$root" -B "$root/build/windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-wine.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$root/build/windows" -j "$(nproc)"
}

build_native() {
    cmake -S "$root" -B "$root/build/native" -DKALVIMO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
    cmake --build "$root/build/native" -j "$(nproc)"
}

# Installs the Windows build as a package inside its build folder and builds the consumer
# project from that package alone, with the same toolchain.
build_package_consumer() {
    rm -rf "$root/build/windows/package" "$root/build/windows/consumer"
    cmake --install "$root/build/windows" --prefix "$root/build/windows/package" >/dev/null
    cmake -S "$root/tests/consumer" -B "$root/build/windows/consumer" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-wine.cmake" \
        -DCMAKE_PREFIX_PATH="$root/build/windows/package" >/dev/null
    cmake --build "$root/build/windows/consumer"
}
