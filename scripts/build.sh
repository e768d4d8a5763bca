# Sourced by the scripts: configures and builds the configurations.
build_windows() {
    cmake -S "$root" -B "$root/build/windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-wine.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$root/build/windows" -j "$(nproc)"
}

# What mount.sh and kalvimo.sh run: the library, kalvimo-mount, kalvimo-pattern and the test
# driver, without the test programs.
build_mount_tools() {
    cmake -S "$root" -B "$root/build/windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-wine.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$root/build/windows" -j "$(nproc)" --target kalvimo kalvimo-mount kalvimo-pattern kalvimo_testdriver
}

build_native() {
    cmake -S "$root" -B "$root/build/native" -DKALVIMO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
    cmake --build "$root/build/native" -j "$(nproc)"
}

# The native core with clang as well, so that it stays within the language both compilers take.
build_native_clang() {
    CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/native-clang" -DCMAKE_BUILD_TYPE=Debug >/dev/null
    cmake --build "$root/build/native-clang" -j "$(nproc)"
}

# The native core under ThreadSanitizer.
build_tsan() {
    cmake -S "$root" -B "$root/build/tsan" -DKALVIMO_SANITIZE=ON -DKALVIMO_SANITIZERS=thread \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$root/build/tsan" -j "$(nproc)"
}

# The libFuzzer targets: clang, with AddressSanitizer and UndefinedBehaviorSanitizer.
build_fuzz() {
    CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/fuzz" -DKALVIMO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        >/dev/null
    cmake --build "$root/build/fuzz" -j "$(nproc)"
}

# Installs the Windows build as a package inside its build folder and builds the consumer
# project from that package alone: with the same toolchain in each of the common configurations
# (one build tree of all four), and for the Visual C++ ABI with clang and lld-link.
build_package_consumer() {
    rm -rf "$root/build/windows/package" "$root/build/windows/consumer" "$root/build/windows/consumer-msvc"
    cmake --install "$root/build/windows" --prefix "$root/build/windows/package" >/dev/null
    cmake -S "$root/tests/consumer" -B "$root/build/windows/consumer" -G "Ninja Multi-Config" \
        -DCMAKE_CONFIGURATION_TYPES="Debug;Release;RelWithDebInfo;MinSizeRel" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-wine.cmake" \
        -DCMAKE_PREFIX_PATH="$root/build/windows/package" >/dev/null
    local config
    for config in Debug Release RelWithDebInfo MinSizeRel; do
        cmake --build "$root/build/windows/consumer" --config "$config"
    done
    cmake -S "$root/tests/consumer" -B "$root/build/windows/consumer-msvc" -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/clang-msvc-wine.cmake" \
        -DCMAKE_PREFIX_PATH="$root/build/windows/package" >/dev/null
    cmake --build "$root/build/windows/consumer-msvc"
}
