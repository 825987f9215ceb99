# A precompiled header for the optimised code of the programs, simulators and
# benchmarks. Nearly every file includes Asio's coroutine support, Boost.JSON
# and fmt, and parsing them took a third to a half of each file's compile time.
#
# A precompiled header is only taken by files compiled with the options and
# definitions it was made with, so every target that reuses it gets the same
# usage requirements; test code has one of its own (tests/CMakeLists.txt), as
# it is built unoptimised. dropcheck, which uses none of these libraries, and
# the fuzzers' own builds of product sources take none.
add_library(dravik_precompiled STATIC ${CMAKE_CURRENT_LIST_DIR}/precompiled.cpp)
target_include_directories(dravik_precompiled PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(dravik_precompiled PUBLIC Boost::headers Boost::json Boost::url fmt::fmt)
target_precompile_headers(dravik_precompiled PRIVATE
  <algorithm> <chrono> <cstdint> <deque> <filesystem> <functional> <map> <memory> <optional>
  <string> <string_view> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/channel.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/json/object.hpp> <boost/json/parse.hpp> <boost/json/serialize.hpp> <boost/json/value.hpp>
  <boost/url/parse.hpp>
  <fmt/format.h>
)

# Gives each target in ARGN the precompiled header and its usage requirements.
function(dravik_precompiled_headers)
  foreach(target IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE dravik_precompiled)
    target_precompile_headers(${target} REUSE_FROM dravik_precompiled)
  endforeach()
endfunction()
