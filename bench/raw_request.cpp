/*
 * Fetches one answer per call over a fresh loopback connection, with connect, write and read all
 * blocking, and turns an exception or a status other than 200 into an error result.
 */
#include "bench/raw_request.hpp"

#include <exception>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace dravik::bench {
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

Expected<std::size_t> RawRequester::Get(std::string_view target, const std::string& body) {
  try {
    tcp::socket socket(io_);
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port_});
    http::request<http::string_body> request{http::verb::get, std::string(target), 11};
    request.set(http::field::host, "127.0.0.1");
    request.keep_alive(false);
    request.body() = body;
    // Sets Content-Length from the body; without it the receiver could not tell that a body
    // follows the header.
    if (!body.empty()) request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    // The answer is already complete here, so a failed shutdown must not throw and lose it.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    if (response.result() != http::status::ok) return Errorf("{}: status {}", target, response.result_int());
    return response.body().size();
  } catch (const std::exception& e) {
    return Errorf("{}: {}", target, e.what());
  }
}

}  // namespace dravik::bench
