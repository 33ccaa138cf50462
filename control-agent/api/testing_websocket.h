// Test and benchmark helper: a live-log viewer over a real websocket client
// (Boost.Beast over TLS) on the primary's logs/wss route. For tests and
// benchmarks only.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/sync/queue.h"

namespace jorv::controlagent::api::testing {

class WsViewer {
 public:
  enum class Mode {
    kQueue,    // messages are kept for Next
    kCount,    // messages are counted and dropped
    kStalled,  // nothing is read: the socket fills
  };

  // Opens the stream with the bearer token; throws when the handshake fails.
  WsViewer(uint16_t port, const std::string& token, Mode mode = Mode::kQueue)
      : mode_(mode), tls_(boost::asio::ssl::context::tls_client), stream_(io_, tls_) {
    namespace ws = boost::beast::websocket;
    tls_.set_verify_mode(boost::asio::ssl::verify_none);
    boost::beast::get_lowest_layer(stream_).connect({boost::asio::ip::make_address("127.0.0.1"), port});
    stream_.next_layer().handshake(boost::asio::ssl::stream_base::client);
    stream_.set_option(ws::stream_base::decorator([token](ws::request_type& req) {
      req.set(boost::beast::http::field::authorization, "Bearer " + token);
    }));
    stream_.handshake("127.0.0.1:" + std::to_string(port), "/api/v1beta/logs/wss");
    if (mode_ != Mode::kStalled) reader_ = std::thread([this] { read(); });
  }
  ~WsViewer() {
    ::shutdown(boost::beast::get_lowest_layer(stream_).native_handle(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }
  WsViewer(const WsViewer&) = delete;
  WsViewer& operator=(const WsViewer&) = delete;

  // The next message; none when none came within the time.
  std::optional<std::string> Next(std::chrono::milliseconds within = std::chrono::seconds(60)) {
    return lines_.PopFor(within);
  }
  int64_t Count() const { return count_.load(); }
  // Whether every message so far was a text message.
  bool AllText() const { return allText_.load(); }

 private:
  void read() {
    boost::beast::error_code ec;
    for (;;) {
      boost::beast::flat_buffer b;
      stream_.read(b, ec);
      if (ec) break;
      if (!stream_.got_text()) allText_ = false;
      ++count_;
      if (mode_ == Mode::kQueue) lines_.Push(boost::beast::buffers_to_string(b.data()));
    }
    lines_.Close();
  }

  const Mode mode_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>> stream_;
  sync::BoundedQueue<std::string> lines_{100000};
  std::atomic<int64_t> count_{0};
  std::atomic<bool> allText_{true};
  std::thread reader_;
};

}  // namespace jorv::controlagent::api::testing
