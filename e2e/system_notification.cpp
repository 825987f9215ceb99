// System notifications of the agent's local resources, bound for the
// management server through the agent's event queue.
#include <boost/asio/use_awaitable.hpp>

#include "common/no_throw.hpp"
#include "e2e/e2e.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {

boost::asio::awaitable<void> E2E::pushSystemNotification(std::string type, std::string data) {
  co_await PushSystemNotification(eventChannel_, std::move(type), std::move(data));
}

boost::asio::awaitable<void> PushSystemNotification(std::shared_ptr<EventSlot> slot, std::string type,
                                                    std::string data) {
  systemNotification notification;
  notification.Data = std::move(data);
  notification.Mode = kMode;
  notification.Type = type;
  const auto queue = slot->load();
  if (!queue) {
    logging::GetLogger("e2e").Warnf("Event channel is not set yet, dropping the {} notification", type);
    co_return;
  }
  // A full queue is waited for; the agent's cancellation of the calling task
  // ends the wait and drops the notification.
  co_await queue->async_send(boost::system::error_code(), EncodeSystemNotification(notification), kNoThrow);
}

}  // namespace dravik::e2e
