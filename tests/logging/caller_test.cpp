/*
 * Checks how a compiler's function signature and a source location are shortened to the caller
 * texts of a log line. The table feeds in fixed strings, while the other two tests take real
 * locations, so the lambda test also depends on how the compiler in use spells its signatures.
 */
#include "logging/caller.hpp"

#include <gtest/gtest.h>

namespace dravik::logging {
namespace {

// Neither the first parenthesis nor the last space marks the name reliably:
// std::function<void(int)> and operator() hold parentheses ahead of the parameter list, and
// operator bool has a space inside the name.
TEST(CallerFunction, KeepsTheQualifiedNameWithoutProjectNamespace) {
  // Signatures as g++ writes them in std::source_location::function_name().
  const std::pair<const char*, const char*> cases[] = {
      {"void dravik::agent::free1()", "agent::free1"},
      {"std::vector<std::__cxx11::basic_string<char> > dravik::agent::Agent::Init(const std::string&, int (*)(int)) "
       "const",
       "agent::Agent::Init"},
      {"dravik::agent::Agent::Agent()", "agent::Agent::Agent"},
      {"dravik::agent::Agent::~Agent()", "agent::Agent::~Agent"},
      {"dravik::agent::Agent::Run()::<lambda(int)>", "agent::Agent::Run::<lambda>"},
      {"dravik::agent::Agent::Run()::<lambda()>::<lambda()>", "agent::Agent::Run::<lambda>::<lambda>"},
      {"static T dravik::agent::Agent::tmpl(T) [with T = int]", "agent::Agent::tmpl"},
      {"void dravik::agent::Agent::operator()(int)", "agent::Agent::operator()"},
      {"bool dravik::agent::Agent::operator<(const dravik::agent::Agent&) const", "agent::Agent::operator<"},
      {"dravik::agent::Agent::operator bool() const", "agent::Agent::operator bool"},
      {"void dravik::agent::{anonymous}::anon()", "agent::{anonymous}::anon"},
      {"void dravik::agent::coro(coro(int)::_ZN6dravik5agent4coroEi.Frame*)", "agent::coro"},
      {"std::function<void(int)> dravik::e2e::E2E::callback()", "e2e::E2E::callback"},
      {"int main(int, char**)", "main"},
      {"", ""},
  };
  for (auto [signature, expected] : cases) EXPECT_EQ(callerFunction(signature), expected) << signature;
}

TEST(CallerFunction, NamesTheLambdaItIsCalledFrom) {
  // current() is evaluated inside the lambda's body, so the location names the lambda as well as
  // the enclosing TestBody.
  const auto where = [] { return std::source_location::current(); }();
  EXPECT_EQ(callerFunction(where.function_name()),
            "logging::{anonymous}::CallerFunction_NamesTheLambdaItIsCalledFrom_Test::TestBody::<lambda>");
}

TEST(CallerFile, IsBaseNameColonLine) {
  // The line is that of this current() call, and the directories of the file path are dropped from
  // the result.
  const auto where = std::source_location::current();
  EXPECT_EQ(callerFile(where), "caller_test.cpp:" + std::to_string(where.line()));
}

}  // namespace
}  // namespace dravik::logging
