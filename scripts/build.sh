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
