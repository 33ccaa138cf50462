/*
 * Sends one HTTP/1.1 request over a fresh loopback connection and blocks until the whole reply is
 * read. Both entry points only choose the content type and the body pointer; SendControl does the
 * exchange.
 */
#include "platform/storage-server/control_http_test_util.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace jorv::platform::storageserver::testing {

namespace {

ControlReply SendControl(uint16_t port, boost::beast::http::verb method, const std::string& target, const char* type,
                  const std::string* body) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  // A null pointer means no body and no content type; an empty string still sends the type.
  if (body) {
    req.set(http::field::content_type, type);
    req.body() = *body;
  }
  // Derives Content-Length from the body, so it has to follow the assignment above.
  req.prepare_payload();
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  // The false turns off parse exceptions; connect, write and read errors still throw.
  return {res.result_int(), nlohmann::json::parse(res.body(), nullptr, false)};
}

}  // namespace

ControlReply ControlRequest(uint16_t port, boost::beast::http::verb method, const std::string& target,
                            const nlohmann::json& body) {
  // JSON null means no body.
  const std::string text = body.is_null() ? "" : body.dump();
  return SendControl(port, method, target, "application/json", body.is_null() ? nullptr : &text);
}

ControlReply ControlRequestBytes(uint16_t port, boost::beast::http::verb method, const std::string& target,
                                 const std::string& bytes) {
  return SendControl(port, method, target, "application/octet-stream", &bytes);
}

}  // namespace jorv::platform::storageserver::testing
