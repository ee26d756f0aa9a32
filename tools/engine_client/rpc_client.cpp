/*
 * Drives a JSON-RPC client over a Beast WebSocket from the calling thread; asynchronous reads and
 * writes progress only while run_until() pumps the io_context. call() and next_event_for() both
 * draw messages through read_one(), which queues event and state notifications in events_ and
 * hands other objects back to its caller. A read that outlasts its wait stays in Connection, and
 * the next read_one() picks it up, so a timeout loses no message.
 */
#include "engine_client/rpc_client.hpp"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>

namespace engine::client {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Replies carry thumbnails as data URIs; allow large ones.
constexpr std::size_t kMaxMessage = 512ull << 20;

struct RpcClient::Connection {
  // Declared before the stream because the stream is built on it; members are destroyed in
  // reverse, so the stream goes first.
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  // The one outstanding read: started when a read is wanted, completed by the io_context.
  boost::beast::flat_buffer buffer;
  bool reading = false;
  std::optional<boost::system::error_code> read_result;

  void start_read() {
    // Beast allows one read at a time on a stream. A finished but uncollected result also blocks a
    // new read, since its message still sits in the buffer; this happens when the read completes
    // while call() is pumping its write.
    if (reading || read_result) return;
    reading = true;
    ws.async_read(buffer, [this](boost::system::error_code ec, std::size_t) {
      reading = false;
      read_result = ec;
    });
  }

  // Runs the io_context until `done()` or the deadline passes.
  template <typename Done>
  void run_until(Done done, std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
      // A context that has run out of work stays stopped, and run_one() would then return 0 at
      // once; restart() clears that state.
      io.restart();
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        // Zero means no work is left, so done() can no longer become true and waiting would be
        // pointless.
        if (io.run_one() == 0) return;
      } else if (io.run_one_until(deadline) == 0) {
        return;
      }
    }
  }
};

std::string RpcFailure::to_string() const {
  // Tests whether a code is present, not its value: code 0 still prints "(error 0)".
  return code ? fmt::format("{} (error {})", message, *code) : message;
}

RpcClient::RpcClient(std::unique_ptr<Connection> connection, std::string address)
    : connection_(std::move(connection)), address_(std::move(address)) {}

// Defined here, where Connection is a complete type, as the unique_ptr needs in order to delete
// it.
RpcClient::~RpcClient() {
  if (!connection_ || !connection_->ws.is_open()) return;
  boost::system::error_code ignored;
  if (connection_->reading) {
    // A read is outstanding, so no closing handshake: the socket itself is closed.
    connection_->ws.next_layer().close(ignored);
  } else {
    connection_->ws.close(websocket::close_code::normal, ignored);
  }
}

std::expected<std::unique_ptr<RpcClient>, std::string> RpcClient::connect(const std::string& host,
                                                                          std::uint16_t port) {
  auto connection = std::make_unique<Connection>();
  boost::system::error_code ec;
  tcp::resolver resolver(connection->io);
  const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return std::unexpected(fmt::format("cannot resolve {}: {}", host, ec.message()));
  net::connect(connection->ws.next_layer(), endpoints, ec);
  if (ec) {
    return std::unexpected(fmt::format("cannot connect to the daemon at {}:{}: {} (is it running?)",
                                       host, port, ec.message()));
  }
  // Beast's default limit is 16 MiB, and a longer message fails the read.
  connection->ws.read_message_max(kMaxMessage);
  // The decorator edits the HTTP upgrade request, so it must be set before handshake().
  connection->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(boost::beast::http::field::user_agent, "engine-client");
  }));
  connection->ws.handshake(fmt::format("{}:{}", host, port), "/", ec);
  if (ec) {
    return std::unexpected(fmt::format("the daemon at {}:{} refused the WebSocket handshake: {}",
                                       host, port, ec.message()));
  }
  connection->ws.text(true);
  return std::make_unique<RpcClient>(std::move(connection), fmt::format("{}:{}", host, port));
}

// Three outcomes besides failure: an empty optional means a notification was consumed, a null json
// means the wait ran out, and an object is a message for the caller to match.
std::expected<std::optional<nlohmann::json>, RpcFailure> RpcClient::read_one(
    std::chrono::milliseconds wait) {
  Connection& c = *connection_;
  c.start_read();
  const auto now = std::chrono::steady_clock::now();
  // Adding milliseconds::max() to the clock's time would overflow, so waits over a year become
  // time_point::max(), which run_until() treats as no deadline.
  const auto deadline =
      wait == std::chrono::milliseconds::max() || wait > std::chrono::hours(24 * 365)
          ? std::chrono::steady_clock::time_point::max()
          : now + wait;
  c.run_until([&c] { return c.read_result.has_value(); }, deadline);
  if (!c.read_result) return std::optional<nlohmann::json>(nlohmann::json());
  const boost::system::error_code ec = *c.read_result;
  // Clearing the result lets the next start_read() begin a new read.
  c.read_result.reset();
  if (ec) {
    return std::unexpected(RpcFailure{
        std::nullopt,
        fmt::format("the connection to the daemon at {} was lost: {}", address_, ec.message())});
  }
  // async_read appends to its buffer, so the message is moved out and a fresh buffer put in place;
  // otherwise the next message would follow this one's bytes.
  boost::beast::flat_buffer buffer = std::move(c.buffer);
  c.buffer = boost::beast::flat_buffer();
  const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
  // The false argument turns off exceptions: bad JSON yields a discarded value, tested next.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return std::unexpected(
        RpcFailure{std::nullopt, "the daemon sent a message that is not a JSON object"});
  }
  const auto method = message.find("method");
  if (method != message.end() && *method == "event") {
    const auto params = message.find("params");
    if (params != message.end() && params->is_object() && params->contains("result")) {
      const nlohmann::json& result = (*params)["result"];
      if (result.is_object() && result.contains("event_type")) {
        const auto& type = result["event_type"];
        const auto data = result.find("event_data");
        // An event_type that is not a string is kept as its JSON text, so 7 becomes "7"; missing
        // event_data becomes null.
        events_.push_back(Event{type.is_string() ? type.get<std::string>() : type.dump(),
                                data != result.end() ? *data : nlohmann::json(), result});
      }
    }
    return std::optional<nlohmann::json>();
  }
  // A `state` notification is kept among the events, in order, as the event "state" whose
  // data is the whole state.
  if (method != message.end() && *method == "state") {
    const auto params = message.find("params");
    if (params != message.end() && params->is_object() && params->contains("result")) {
      const nlohmann::json& result = (*params)["result"];
      events_.push_back(Event{"state", result, result});
    }
    return std::optional<nlohmann::json>();
  }
  return std::optional<nlohmann::json>(std::move(message));
}

std::expected<nlohmann::json, RpcFailure> RpcClient::call(std::string_view method,
                                                          const nlohmann::json& params) {
  const std::uint64_t id = next_id_++;
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) request["params"] = params;
  // Written asynchronously: a read may be outstanding, and the two may not block each other.
  const std::string text = request.dump();
  // The write uses text and written by reference, so both must outlive it; the wait below
  // therefore has no deadline.
  std::optional<boost::system::error_code> written;
  connection_->ws.async_write(
      net::buffer(text), [&written](boost::system::error_code e, std::size_t) { written = e; });
  connection_->run_until([&written] { return written.has_value(); },
                         std::chrono::steady_clock::time_point::max());
  // If the context ran out of work before the handler set a result, the send counts as an I/O
  // error.
  const boost::system::error_code ec =
      written.value_or(boost::system::errc::make_error_code(boost::system::errc::io_error));
  if (ec) {
    return std::unexpected(RpcFailure{
        std::nullopt,
        fmt::format("cannot send {} to the daemon at {}: {}", method, address_, ec.message())});
  }
  for (;;) {
    auto message = read_one();
    if (!message) return std::unexpected(message.error());
    if (!*message || (*message)->is_null()) continue;  // an event, kept for next_event()
    const nlohmann::json& reply = **message;
    const auto reply_id = reply.find("id");
    // Messages without an id, or with another request's id, are skipped and reading goes on.
    if (reply_id == reply.end() || *reply_id != id) continue;
    if (const auto error = reply.find("error"); error != reply.end()) {
      // The whole error object serves as the message unless it has a string "message". With code
      // -32601 and message "x", to_string() gives "x (error -32601)".
      RpcFailure failure{std::nullopt, error->dump()};
      if (error->is_object()) {
        const auto code = error->find("code");
        const auto text = error->find("message");
        if (code != error->end() && code->is_number_integer())
          failure.code = code->get<std::int64_t>();
        if (text != error->end() && text->is_string()) failure.message = text->get<std::string>();
      }
      return std::unexpected(std::move(failure));
    }
    const auto result = reply.find("result");
    // A reply with neither error nor result yields null, just like an explicit null result.
    return result != reply.end() ? *result : nlohmann::json();
  }
}

std::expected<Event, RpcFailure> RpcClient::next_event() {
  for (;;) {
    auto event = next_event_for(std::chrono::milliseconds::max());
    if (!event) return std::unexpected(event.error());
    if (*event) return std::move(**event);
  }
}

std::expected<std::optional<Event>, RpcFailure> RpcClient::next_event_for(
    std::chrono::milliseconds wait) {
  const bool forever = wait == std::chrono::milliseconds::max();
  // The hour is only a placeholder that avoids overflow; when forever is set, the deadline is
  // never acted on.
  const auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::hours(1) : wait);
  // Queued events are returned first, even with a zero wait; with an empty queue, a zero wait
  // returns without reading.
  while (events_.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!forever && left <= std::chrono::milliseconds::zero()) return std::optional<Event>();
    // Only the remaining time is passed on: with a wait of 250 ms, a stray reply after 100 ms
    // leaves at most 150 ms for the next read.
    auto message = read_one(forever ? wait : left);
    if (!message) return std::unexpected(message.error());
    // A reply to no pending call is dropped; a timeout leaves the read outstanding.
  }
  Event event = std::move(events_.front());
  events_.pop_front();
  return std::optional<Event>(std::move(event));
}

}  // namespace engine::client
