// Boost.URL built into the fuzzers from its sources, for the reason given in
// boost_json_source.cpp. Its assertions are off: 1.81 asserts on some texts
// that parse_uri refuses (boostorg/url#665, "A:\\"), where a build without
// assertions, as Debian's library is, returns the error the agent expects.
#define BOOST_DISABLE_ASSERTS
#include <boost/url/src.hpp>
