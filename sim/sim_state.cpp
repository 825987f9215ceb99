/*
 * Decides what the server does with a request, as a Plan for the caller to carry out. Decide logs
 * the request, then lets a scripted fault, the method check, an event stream and the controller
 * have their say in that order.
 */
#include "sim/sim_state.hpp"

#include "sim/json_reply.hpp"

namespace dravik::sim {

std::string ServedPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  constexpr std::string_view kInternal = "/internal/";
  // Leaves the prefix's last slash in place: "/internal/a?b=1" becomes "/a", while "/internal"
  // alone stays as it is.
  if (path.starts_with(kInternal)) path.remove_prefix(kInternal.size() - 1);
  return std::string(path);
}

Plan SimState::Decide(std::string_view method, std::string_view target, std::string body) {
  std::string path = ServedPath(target);
  Plan plan;
  // Logged before any fault or refusal, so those requests can be counted too.
  log.Add({std::string(method), std::string(target), path, body});
  if (auto fault = faults.Take(path)) {
    switch (fault->kind) {
      case Fault::Kind::status:
      case Fault::Kind::body:
        // A scripted code outside 100 to 999 is answered as 500.
        plan.reply = {fault->code >= 100 && fault->code <= 999 ? fault->code : 500, std::move(fault->text)};
        return plan;
      case Fault::Kind::huge:
        plan.kind = Plan::Kind::huge;
        plan.hugeBytes = fault->bytes;
        return plan;
      case Fault::Kind::close: plan.kind = Plan::Kind::close; return plan;
      case Fault::Kind::hang: plan.kind = Plan::Kind::hang; return plan;
      // The one fault that doesn't return: the usual answer is still worked out below, and the
      // delay goes with it.
      case Fault::Kind::slow: plan.delay = fault->delay; break;
    }
  }
  // The controller's API answers GET and POST alike; the paths tell what they do.
  if (method != "GET" && method != "POST") {
    plan.reply = ErrorReply(405, "Method Not Allowed");
    return plan;
  }
  if (const auto stream = StreamForPath(path)) {
    plan.kind = Plan::Kind::stream;
    plan.stream = *stream;
    return plan;
  }
  plan.reply = controller.Handle(path, body);
  return plan;
}

}  // namespace dravik::sim
