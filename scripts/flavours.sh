# The CMake settings of each build in build/<flavour>; sourced by the scripts
# that configure one, so that they all configure a flavour the same way and
# none of them makes another rebuild it.
# Every one of them treats a compiler warning as an error: the code builds
# without any, and a new one should stop the change that brought it.
#   flavour_settings NAME    sets the array `settings`, fails for an unknown name
flavour_settings() {
  case "$1" in
    native)   settings=() ;;
    sanitize) settings=(-DCMAKE_BUILD_TYPE=Debug -DDRAVIK_SANITIZE=ON -DDRAVIK_BENCH=OFF) ;;
    armhf)    settings=(-DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake) ;;
    # Debug keeps assertions on; the fuzzing settings add -O1.
    fuzz)     settings=(-DCMAKE_BUILD_TYPE=Debug -DDRAVIK_FUZZ=ON -DDRAVIK_TESTS=OFF -DDRAVIK_BENCH=OFF) ;;
    *) return 1 ;;
  esac
  settings+=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
}
