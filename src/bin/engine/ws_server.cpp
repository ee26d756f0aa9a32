#include "bin/engine/ws_server.hpp"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <optional>

#include "lib/base/log.hpp"

namespace engine::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr std::uint32_t kMaxHandshakeHeader = 16 * 1024;
constexpr std::string_view kTarget = "engine::server";

struct Shared {
  ServerSettings settings;
  OriginPolicy policy;
  const JsonRpcDispatcher& dispatcher;
  std::function<void(ConnectionContext&)> on_close;
  std::atomic<std::size_t> live_connections{0};
  std::atomic<std::uint64_t> next_connection_id{1};
};

class Session : public OutgoingQueue, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Shared> shared)
      : ws_(std::move(socket)), shared_(std::move(shared)) {
    ++shared_->live_connections;
    context_.id = shared_->next_connection_id.fetch_add(1);
  }
  ~Session() override { --shared_->live_connections; }

  void start() {
    net::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->read_handshake(); });
  }

  bool push(std::shared_ptr<const std::string> text) override {
    if (closed_.load()) return false;
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->enqueue(std::move(text));
    });
    return true;
  }

 private:
  void read_handshake() {
    parser_.emplace();
    parser_->header_limit(kMaxHandshakeHeader);
    parser_->body_limit(0);
    beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
    http::async_read(beast::get_lowest_layer(ws_), buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_handshake_request(ec);
                     });
  }

  void on_handshake_request(beast::error_code ec) {
    if (ec) return finish();
    request_ = parser_->release();
    parser_.reset();

    auto header = [&](http::field field) -> std::optional<std::string_view> {
      auto it = request_.find(field);
      if (it == request_.end()) return std::nullopt;
      return std::string_view(it->value().data(), it->value().size());
    };
    if (auto refusal =
            shared_->policy.refusal(header(http::field::host), header(http::field::origin))) {
      log::warn(kTarget, "Refused WebSocket handshake: {}", *refusal);
      return respond_and_close(http::status::forbidden, "Forbidden\n");
    }
    if (!websocket::is_upgrade(request_)) {
      return respond_and_close(http::status::upgrade_required, "WebSocket upgrade required\n");
    }

    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(shared_->settings.max_message_size);
    ws_.async_accept(request_,
                     [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  void respond_and_close(http::status status, std::string body) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
    response->set(http::field::content_type, "text/plain");
    response->keep_alive(false);
    response->body() = std::move(body);
    response->prepare_payload();
    http::async_write(beast::get_lowest_layer(ws_), *response,
                      [self = shared_from_this(), response](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        beast::get_lowest_layer(self->ws_).socket().shutdown(
                            tcp::socket::shutdown_send, ignored);
                        self->finish();
                      });
  }

  void on_accept(beast::error_code ec) {
    if (ec) return finish();
    context_.queue = std::weak_ptr<OutgoingQueue>(shared_from_this());
    log::debug(kTarget, "WebSocket connection opened ({} open)", shared_->live_connections.load());
    read_message();
  }

  void read_message() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_message(ec);
    });
  }

  void on_message(beast::error_code ec) {
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        log::debug(log::kProtocolTarget, "closing a connection whose message exceeds {} bytes",
                   shared_->settings.max_message_size);
      }
      return finish();
    }
    if (!ws_.got_text()) {
      // The protocol is JSON text; a binary message ends the connection.
      buffer_.consume(buffer_.size());
      close_code_ = websocket::close_code::unknown_data;
      if (outgoing_.empty()) close();
      return;
    }
    const std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (auto reply = shared_->dispatcher.handle_text(text, context_)) {
      enqueue(std::make_shared<const std::string>(std::move(*reply)));
    }
    read_message();
  }

  void enqueue(std::shared_ptr<const std::string> text) {
    if (closed_.load() || close_code_) return;
    outgoing_.push_back(std::move(text));
    if (outgoing_.size() == 1) write_next();
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(
        net::buffer(*outgoing_.front()),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    if (ec) {
      outgoing_.clear();
      closed_ = true;
      return;
    }
    outgoing_.pop_front();
    if (!outgoing_.empty()) return write_next();
    if (close_code_) close();
  }

  void close() {
    ws_.async_close(*close_code_,
                    [self = shared_from_this()](beast::error_code) { self->finish(); });
  }

  // The connection is over: forget its subscriptions (once).
  void finish() {
    if (finished_) return;
    finished_ = true;
    closed_ = true;
    outgoing_.clear();
    if (context_.queue.lock()) log::debug(kTarget, "WebSocket connection closed");
    shared_->on_close(context_);
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::request<http::empty_body> request_;
  std::deque<std::shared_ptr<const std::string>> outgoing_;
  ConnectionContext context_;
  std::optional<websocket::close_code> close_code_;
  std::atomic<bool> closed_{false};
  bool finished_ = false;
};

}  // namespace

struct WsServer::Listener : std::enable_shared_from_this<WsServer::Listener> {
  Listener(net::io_context& io, std::shared_ptr<Shared> shared)
      : io(io), acceptor(io), shared(std::move(shared)) {}

  void accept() {
    acceptor.async_accept(net::make_strand(io), [self = shared_from_this()](beast::error_code ec,
                                                                            tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        if (self->shared->live_connections.load() >= self->shared->settings.max_connections) {
          log::warn(kTarget, "Connection limit of {} reached; dropping a new connection",
                    self->shared->settings.max_connections);
          beast::error_code ignored;
          socket.close(ignored);
        } else {
          std::make_shared<Session>(std::move(socket), self->shared)->start();
        }
      } else {
        log::warn(kTarget, "accept failed: {}", ec.message());
      }
      self->accept();
    });
  }

  net::io_context& io;
  tcp::acceptor acceptor;
  std::shared_ptr<Shared> shared;
};

WsServer::WsServer(net::io_context& io, ServerSettings settings, OriginPolicy policy,
                   const JsonRpcDispatcher& dispatcher,
                   std::function<void(ConnectionContext&)> on_close)
    : listener_(std::make_shared<Listener>(
          io, std::make_shared<Shared>(std::move(settings), std::move(policy), dispatcher,
                                       std::move(on_close)))) {}

WsServer::~WsServer() {
  beast::error_code ignored;
  listener_->acceptor.close(ignored);
}

std::expected<void, std::string> WsServer::start() {
  const ServerSettings& s = listener_->shared->settings;
  beast::error_code ec;
  const auto address = net::ip::make_address(s.address, ec);
  if (ec) return std::unexpected(ec.message());
  const tcp::endpoint endpoint(address, s.port);
  auto& acceptor = listener_->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(ec.message());
  if (acceptor.set_option(net::socket_base::reuse_address(true), ec); ec) {
    return std::unexpected(ec.message());
  }
  if (acceptor.bind(endpoint, ec); ec) {
    return std::unexpected(fmt::format("cannot bind {}:{}: {}", s.address, s.port, ec.message()));
  }
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return std::unexpected(ec.message());
  }
  listener_->accept();
  return {};
}

}  // namespace engine::server
