# Compiler flags shared by every target of the project.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# lld links the test programs (hundreds of megabytes in the sanitizer build)
# several times faster than the default linker. A cross compiler only looks
# for linkers under its target's prefix, where binutils has gold, about as
# fast on those smaller programs.
find_program(LLD_PROGRAM ld.lld)
if(CMAKE_CROSSCOMPILING)
  add_link_options(-fuse-ld=gold)
elseif(LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

add_compile_options(-Wall -Wextra)

# Most of each file's compile time is spent instantiating the same Asio,
# Beast and Boost.JSON templates that the target's other files instantiate
# again; compiling a target's files in batches does that work once per batch
# and takes well under half the time. File-local names must then differ
# between the files of a target. GCC takes the files of a batch for headers
# and warns that their coroutine frames hold types of an anonymous
# namespace, which is only a fault in a header shared between files.
if(DRAVIK_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  # GCC notes an ABI change of GCC 7.1 on every std::vector of Asio's timers; it concerns only code built by GCC 6.
  add_compile_options(-Wno-psabi)
endif()
# Keep deprecated Asio interfaces out of reach.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ALLOW_DEPRECATED_HEADERS)

if(DRAVIK_SANITIZE)
  # UndefinedBehaviorSanitizer without its null, alignment and vptr checks: at
  # -O0 they instrument nearly every member access of the template-heavy
  # networking code, which doubled compile times and made test programs of
  # several hundred megabytes. AddressSanitizer still reports null
  # dereferences. Line tables (-g1) are all its reports need.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment,vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

if(DRAVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "DRAVIK_FUZZ needs clang, which brings libFuzzer: configure with CC=clang-15 CXX=clang++-15")
  endif()
  # Every library a fuzzer links gets the coverage instrumentation and the
  # sanitizers; only the fuzzers themselves link libFuzzer's main. -O1 is the
  # usual trade between speed and precise reports; assertions stay on.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
endif()

# The size-optimised build spends much of the agent's CPU in the JSON readers
# and writers that every message goes through. At -Os they run at about half
# their -O2 speed, for about 115 KB of code saved, so they are compiled for
# speed. A file compiled with other options than its target's takes neither
# the target's batches nor its precompiled header.
function(dravik_compile_for_speed)
  set_source_files_properties(${ARGN} PROPERTIES
    COMPILE_OPTIONS $<$<CONFIG:MinSizeRel>:-O2>
    SKIP_UNITY_BUILD_INCLUSION ON
    SKIP_PRECOMPILE_HEADERS ON)
endfunction()
