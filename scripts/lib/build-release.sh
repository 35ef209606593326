# shellcheck shell=bash
# Sourced by the scripts that need a Release launcher (scripts/demo,
# scripts/make-installation, bench/run), so that they all build it the same way.

# Builds only the launcher, optimised and without the tests. A new build
# directory uses Ninja when it is installed; an existing one keeps the
# generator it was made with, which CMake would not change anyway. The
# configure step is quiet; the build's own output is the caller's to show or
# drop. Returns the failing step's status.
build_release_launcher() {  # build_release_launcher SOURCE-DIR BUILD-DIR
    local generator=()
    if command -v ninja >/dev/null && [ ! -e "$2/CMakeCache.txt" ]; then
        generator=(-G Ninja)
    fi
    cmake -S "$1" -B "$2" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null || return
    cmake --build "$2" --target zarvo
}
