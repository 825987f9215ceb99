/*
 * Hands each event's text to every open listener of its stream through a bounded queue per
 * listener. A listener enters itself on construction and leaves on destruction, so it must not
 * outlive the hub.
 */
#include "sim/event_hub.hpp"

namespace dravik::sim {

EventHub::Listener::Listener(EventHub& hub, Stream stream, boost::asio::any_io_executor executor)
    : hub_(hub), stream_(stream), queue_(std::move(executor), kQueueLength) {
  auto& list = hub_.listeners_[static_cast<std::size_t>(stream_)];
  // The position is kept so that the destructor removes exactly this entry.
  entry_ = list.insert(list.end(), this);
  ++hub_.counts_[static_cast<std::size_t>(stream_)];
}

EventHub::Listener::~Listener() {
  hub_.listeners_[static_cast<std::size_t>(stream_)].erase(entry_);
  --hub_.counts_[static_cast<std::size_t>(stream_)];
}

std::unique_ptr<EventHub::Listener> EventHub::Listen(Stream stream, boost::asio::any_io_executor executor) {
  return std::make_unique<Listener>(*this, stream, std::move(executor));
}

void EventHub::Publish(const Event& event) {
  for (Listener* listener : listeners_[static_cast<std::size_t>(event.stream)]) {
    if (!listener->Events().is_open()) continue;
    // A full queue closes the listener, so one slow reader cannot hold up the others.
    if (!listener->Events().try_send(boost::system::error_code{}, event.text)) listener->Events().close();
  }
}

// Closes the queues but leaves the entries, which each listener's destructor removes.
void EventHub::CloseAll() {
  for (auto& list : listeners_)
    for (Listener* listener : list) listener->Events().close();
}

std::size_t EventHub::Listeners(Stream stream) const { return counts_[static_cast<std::size_t>(stream)]; }

}  // namespace dravik::sim
