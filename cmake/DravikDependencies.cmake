# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 REQUIRED COMPONENTS json url filesystem)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)

# The armhf yaml-cpp ships without its -dev package (not multi-arch): use the
# native headers, which are architecture independent, with the armhf library.
find_package(yaml-cpp QUIET)
if(NOT TARGET yaml-cpp)
  find_library(YAML_CPP_LIBRARY NAMES yaml-cpp libyaml-cpp.so.0.7 REQUIRED)
  add_library(yaml-cpp UNKNOWN IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES
    IMPORTED_LOCATION ${YAML_CPP_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES /usr/include)
endif()

if(DRAVIK_TESTS)
  find_package(GTest REQUIRED)
endif()
