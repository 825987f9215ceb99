// URLs as the agent shows them. The stores that hand out transfer URLs put
// signatures and credentials in the query, and what the agent prints or logs
// may travel further than the URL was meant to.
#pragma once

#include <string>
#include <string_view>

namespace dravik::orbistra {

// `url` with its query shown as "?..." and its fragment left out.
std::string URLWithoutQuery(std::string_view url);

// An HTTP request head with the query of its request line shown as "?...".
std::string RequestHeadWithoutQuery(std::string_view head);

}  // namespace dravik::orbistra
