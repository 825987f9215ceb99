// Boost.JSON built into the fuzzers from its sources, so that its parser
// carries the coverage instrumentation too: without it libFuzzer sees no
// progress inside a JSON text and rarely gets past the parse. These
// definitions take the place of the shared library's in each fuzzer.
#include <boost/json/src.hpp>
