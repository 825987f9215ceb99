// Hands each stream's events to the connections listening on it. Used on the
// simulator's I/O thread only; the listener counts may be read anywhere.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "sim/event.hpp"

namespace dravik::sim {

class EventHub {
 public:
  // A listener whose queue overflows is dropped (its channel closed), as a
  // server does with a client that stops reading; it reconnects for more.
  static constexpr std::size_t kQueueLength = 1024;
  using Queue = boost::asio::experimental::channel<void(boost::system::error_code, std::string)>;

  class Listener {
   public:
    Listener(EventHub& hub, Stream stream, boost::asio::any_io_executor executor);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    Queue& Events() { return queue_; }

   private:
    EventHub& hub_;
    Stream stream_;
    Queue queue_;
    std::list<Listener*>::iterator entry_;
  };

  // Listens until the returned object is dropped; the hub must outlive it.
  std::unique_ptr<Listener> Listen(Stream stream, boost::asio::any_io_executor executor);
  void Publish(const Event& event);
  // Ends every listener's queue: the connections finish.
  void CloseAll();
  std::size_t Listeners(Stream stream) const;

 private:
  std::array<std::list<Listener*>, kStreamCount> listeners_;
  std::array<std::atomic<std::size_t>, kStreamCount> counts_{};
};

}  // namespace dravik::sim
