// URLs as the agent shows them. The stores that hand out transfer URLs put
// signatures and credentials in the query, and what the agent prints or logs
// may travel further than the URL was meant to.
#pragma once

#include <string>
#include <string_view>

namespace dravik::orbistra {

// `url` with its query shown as "?...", its fragment left out and its user
// information redacted. The query goes whole: each store names its
// credentials in its own way.
std::string URLWithoutQuery(std::string_view url);

// An HTTP request head with the query of its request line shown as "?...".
std::string RequestHeadWithoutQuery(std::string_view head);

}  // namespace dravik::orbistra
