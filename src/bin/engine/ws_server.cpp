#include "bin/engine/ws_server.hpp"

#include <malloc.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "bin/engine/console_page.hpp"
#include "bin/engine/handshake_decision.hpp"
#include "bin/engine/limits.hpp"
#include "lib/base/log.hpp"
#include "lib/base/log_rate_limiter.hpp"
#include "lib/base/text.hpp"

namespace engine::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::string_view kTarget = "engine::server";

// A log line that a client can make the daemon write as often as it likes (a refused or opened
// connection): at most `per_second` such lines a second are written, then, once that second is
// over, one summary line with the count of the rest (written by `summary`, on a timer so that
// it does not wait for the next line). Any thread.
class RateLimitedLog {
 public:
  RateLimitedLog(net::io_context& io, std::size_t per_second,
                 std::function<void(std::uint64_t held_back)> summary)
      : limiter_(per_second, std::chrono::seconds(1)),
        timer_(net::make_strand(io)),
        summary_(std::move(summary)) {}

  // Calls `write` when this line is to be written.
  template <class Write>
  void line(Write&& write) {
    std::lock_guard lock(mutex_);
    const auto admission = limiter_.admit(LogRateLimiter::Clock::now());
    if (admission.unreported > 0) summary_(admission.unreported);
    if (admission.write) write();
    if (admission.first_held_back) {
      timer_.expires_at(limiter_.window_end());
      timer_.async_wait([this](beast::error_code ec) {
        if (ec) return;
        std::lock_guard lock(mutex_);
        if (auto held_back = limiter_.flush(LogRateLimiter::Clock::now())) summary_(held_back);
      });
    }
  }

 private:
  std::mutex mutex_;
  LogRateLimiter limiter_;
  net::steady_timer timer_;
  std::function<void(std::uint64_t)> summary_;
};

// The warnings about refused connections (handshakes and connections past the limit). Any thread.
class RefusalLog {
 public:
  explicit RefusalLog(net::io_context& io)
      : log_(io, kRefusalsLoggedPerSecond, [](std::uint64_t held_back) {
          log::warn(kTarget,
                    "{} further refused connections were not logged (at most {} a second are)",
                    held_back, kRefusalsLoggedPerSecond);
        }) {}

  template <class... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) {
    log_.line([&] { log::warn(kTarget, format, std::forward<Args>(args)...); });
  }

 private:
  RateLimitedLog log_;
};

// The debug lines of each connection's opening and closing, rate-limited like the refusals:
// connecting and closing in a loop would otherwise fill the disk. Any thread.
class ConnectionLog {
 public:
  explicit ConnectionLog(net::io_context& io)
      : opened_(io, kConnectionLinesLoggedPerSecond,
                [](std::uint64_t held_back) { summary(held_back, "openings"); }),
        closed_(io, kConnectionLinesLoggedPerSecond,
                [](std::uint64_t held_back) { summary(held_back, "closings"); }) {}

  void opened(std::size_t open_now) {
    opened_.line([&] { log::debug(kTarget, "WebSocket connection opened ({} open)", open_now); });
  }
  void closed() {
    closed_.line([] { log::debug(kTarget, "WebSocket connection closed"); });
  }

 private:
  static void summary(std::uint64_t held_back, std::string_view what) {
    log::debug(kTarget, "{} further connection {} were not logged (at most {} a second are)",
               held_back, what, kConnectionLinesLoggedPerSecond);
  }

  RateLimitedLog opened_;
  RateLimitedLog closed_;
};

using Text = std::shared_ptr<const std::string>;

// A backlog at least this large is freed off the server threads, and a session that held one
// trims the heap when it ends.
constexpr std::size_t kReleaseMemoryAfterBytes = 4 * 1024 * 1024;

// Memory work on a thread of its own: freeing a full backlog of small texts and trimming the heap
// each take tens of milliseconds, which a server thread, and every connection it serves, would
// otherwise wait for. Any thread.
class MemoryReclaimer {
 public:
  void free(std::vector<Text> texts) {
    net::post(pool_, [texts = std::move(texts)]() mutable { texts.clear(); });
  }
  // Hands the heap's free pages back to the system. glibc keeps freed small blocks for reuse, so
  // without this a backlog of events would stay resident after its connection is gone.
  void trim() {
    net::post(pool_, [] { malloc_trim(0); });
  }

 private:
  net::thread_pool pool_{1};
};

// The connections whose handshake request (or plain request) has not all come in, oldest first. At
// most kMaxHandshakes are: a connection beyond that closes the one that has waited longest, so
// connections that never finish their handshake hold at most that many of the server's slots,
// and a client that handshakes at once still gets in. Any thread; one mutex.
class HandshakeSlots {
 public:
  // `evict` closes the connection `id`; it is called, outside the lock, for the oldest
  // connection when this one is one beyond the limit.
  void enter(std::uint64_t id, std::function<void()> evict) {
    std::function<void()> oldest;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.size() >= kMaxHandshakes) {
        oldest = std::move(waiting_.front().second);
        waiting_.pop_front();
      }
      waiting_.emplace_back(id, std::move(evict));
    }
    if (oldest) oldest();
  }
  // The connection's handshake is over (upgraded, answered or closed).
  void leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiting_, [id](const auto& entry) { return entry.first == id; });
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> waiting_;
};

struct Shared {
  Shared(net::io_context& io, ServerSettings settings, OriginPolicy policy,
         const JsonRpcDispatcher& dispatcher, std::function<void(ConnectionContext&)> on_close)
      : settings(std::move(settings)),
        policy(std::move(policy)),
        dispatcher(dispatcher),
        on_close(std::move(on_close)),
        refusals(io),
        connections(io),
        evictions(
            io, kRefusalsLoggedPerSecond,
            [](std::uint64_t held_back) {
              log::warn(
                  kTarget,
                  "{} further connections closed in their handshake were not logged (at most {} "
                  "a second are)",
                  held_back, kRefusalsLoggedPerSecond);
            }),
        idle_closes(io, kConnectionLinesLoggedPerSecond, [](std::uint64_t held_back) {
          log::info(kTarget,
                    "{} further idle connections were closed without a line (at most {} a second "
                    "are logged)",
                    held_back, kConnectionLinesLoggedPerSecond);
        }) {}

  ServerSettings settings;
  OriginPolicy policy;
  const JsonRpcDispatcher& dispatcher;
  std::function<void(ConnectionContext&)> on_close;
  RefusalLog refusals;
  ConnectionLog connections;
  // Connections closed in their handshake for a newer one; apart from the refusals, so that a
  // flood of half-open connections does not hide the other refusals.
  RateLimitedLog evictions;
  RateLimitedLog idle_closes;
  HandshakeSlots handshakes;
  MemoryReclaimer reclaimer;
  std::atomic<std::size_t> live_connections{0};
  std::atomic<std::uint64_t> next_connection_id{1};
};

// One connection. Everything but push() runs on the session's strand. Every text accepted for
// sending (a reply, or an event through push) is counted in unsent_bytes_ until it is written or
// dropped; that count is what the reading and the events are held against.
class Session : public OutgoingQueue, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Shared> shared)
      : ws_(std::move(socket)),
        close_timer_(ws_.get_executor()),
        idle_timer_(ws_.get_executor()),
        shared_(std::move(shared)) {
    ++shared_->live_connections;
    context_.id = shared_->next_connection_id.fetch_add(1);
  }
  ~Session() override {
    --shared_->live_connections;
    if (in_handshake_) shared_->handshakes.leave(context_.id);
    if (peak_unsent_ >= kReleaseMemoryAfterBytes) {
      outgoing_.clear();
      buffer_.clear();
      buffer_.shrink_to_fit();
      shared_->reclaimer.trim();
    }
  }

  void start() {
    shared_->handshakes.enter(context_.id, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        net::post(self->ws_.get_executor(), [self] { self->evict_from_handshake(); });
      }
    });
    net::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->read_handshake(); });
  }

  // Called by the event notifier. The backlog is read before the event is counted in, so an
  // event is always queued while the backlog is within the budget.
  bool push(Text text) override {
    if (closed_.load() || over_budget_.load()) return false;
    if (unsent_bytes_.load() > kMaxUnsentBytes) {
      if (!over_budget_.exchange(true)) {
        net::post(ws_.get_executor(), [self = shared_from_this()] { self->close_for_backlog(); });
      }
      return false;
    }
    unsent_bytes_ += text->size();
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->enqueue(std::move(text));
    });
    return true;
  }

 private:
  void read_handshake() {
    parser_.emplace();
    limit_request_parser(*parser_);
    // The deadline covers the whole handshake, up to the end of the reply.
    beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
    http::async_read(beast::get_lowest_layer(ws_), buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_handshake_request(ec);
                     });
  }

  void on_handshake_request(beast::error_code ec) {
    if (ec) return finish();
    // The whole request is in: what is left (the checks, the answer) is the daemon's part, so
    // the connection no longer waits for its client and cannot be evicted.
    leave_handshake();
    request_ = parser_->release();
    parser_.reset();

    HandshakeDecision decision =
        decide_handshake(request_, shared_->policy, shared_->settings.port);
    if (decision.warning) shared_->refusals.warn("{}", *decision.warning);
    if (decision.kind == HandshakeDecision::Kind::Answer) {
      return respond_and_close(std::make_shared<PlainResponse>(std::move(*decision.answer)));
    }
    ws_.set_option(websocket::stream_base::decorator(
        [port = shared_->settings.port](websocket::response_type& response) {
          decorate_handshake_response(response, port);
        }));
    ws_.async_accept(request_,
                     [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  // Sends `response` within the handshake's deadline and closes the connection.
  void respond_and_close(std::shared_ptr<PlainResponse> response) {
    http::async_write(beast::get_lowest_layer(ws_), *response,
                      [self = shared_from_this(), response](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        beast::get_lowest_layer(self->ws_).socket().shutdown(
                            tcp::socket::shutdown_send, ignored);
                        self->finish();
                      });
  }

  // More connections than kMaxHandshakes are in their handshake and this one has waited
  // longest: it is closed unanswered.
  void evict_from_handshake() {
    if (!in_handshake_ || finished_) return;
    shared_->evictions.line([] {
      log::warn(kTarget,
                "Handshake limit of {} reached; closing the connection that has waited longest",
                kMaxHandshakes);
    });
    beast::get_lowest_layer(ws_).close();
  }

  void leave_handshake() {
    if (!in_handshake_) return;
    in_handshake_ = false;
    shared_->handshakes.leave(context_.id);
  }

  // A connection without a subscription that sends nothing for the idle timeout only holds a
  // slot: it is closed (1001). Pings and pongs are answered by the stream and never reach here,
  // so they do not count; a subscriber that only listens is left alone.
  void arm_idle_timer() {
    if (shared_->settings.idle_timeout.count() <= 0) return;
    idle_timer_.expires_after(shared_->settings.idle_timeout);
    idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->on_idle();
    });
  }

  void on_idle() {
    if (finished_ || close_code_) return;
    if (!context_.subscriptions.empty() || !context_.state_subscriptions.empty()) {
      return arm_idle_timer();
    }
    shared_->idle_closes.line([&] {
      log::info(kTarget, "Closing connection {}: nothing received for {} s and no subscription",
                context_.id, shared_->settings.idle_timeout.count());
    });
    close_code_ = websocket::close_code::going_away;
    if (!writing_) close();
  }

  void on_accept(beast::error_code ec) {
    if (ec) return finish();
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(shared_->settings.max_message_size);
    context_.queue = std::weak_ptr<OutgoingQueue>(shared_from_this());
    shared_->connections.opened(shared_->live_connections.load());
    arm_idle_timer();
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
    // A connection on its way out serves no more requests.
    if (finished_ || close_code_) return;
    if (!ws_.got_text()) {
      // The protocol is JSON text; a binary message ends the connection.
      buffer_.consume(buffer_.size());
      close_code_ = websocket::close_code::unknown_data;
      if (!writing_) close();
      return;
    }
    arm_idle_timer();
    const std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (auto reply = shared_->dispatcher.handle_text(text, context_)) {
      unsent_bytes_ += reply->size();
      // Queued at once, ahead of any notification posted meanwhile: a subscription's reply comes
      // before its first event. (A reply that must follow a notification is a deferred method's,
      // which the notifier pushes after it.)
      enqueue(std::make_shared<const std::string>(std::move(*reply)));
    }
    // Back-pressure: while the client leaves too much unread, its next request waits.
    if (unsent_bytes_.load() > kMaxUnsentBytes) {
      reading_paused_ = true;
      return;
    }
    read_message();
  }

  // Queues a text already counted in unsent_bytes_.
  void enqueue(Text text) {
    if (closed_.load() || close_code_) return uncount(text->size());
    outgoing_.push_back(std::move(text));
    peak_unsent_ = std::max(peak_unsent_, unsent_bytes_.load());
    if (!writing_) write_next();
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(
        net::buffer(*outgoing_.front()),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    writing_ = false;
    uncount(outgoing_.front()->size());
    outgoing_.pop_front();
    if (ec || finished_) {
      drop_backlog();
      if (ec) {
        beast::get_lowest_layer(ws_).close();
        finish();
      }
      return;
    }
    if (reading_paused_ && !close_code_ && unsent_bytes_.load() <= kMaxUnsentBytes) {
      reading_paused_ = false;
      read_message();
    }
    if (!outgoing_.empty()) return write_next();
    if (close_code_) return close();
  }

  // An event came while the backlog was over the budget: the client does not keep up, so the
  // connection is closed (1008) rather than allowed to grow. Its queued texts are dropped; the
  // close frame follows the one being written, and if the client does not take them in time the
  // socket is closed under them.
  void close_for_backlog() {
    if (finished_ || close_code_) return;
    log::warn(kTarget, "Closing connection {}: its unsent backlog exceeded the {} MiB budget",
              context_.id, kMaxUnsentBytes / (1024 * 1024));
    close_code_ = websocket::close_code::policy_error;
    drop_backlog();
    close_timer_.expires_after(kBacklogCloseTimeout);
    close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->finished_) beast::get_lowest_layer(self->ws_).close();
    });
    if (!writing_) close();
  }

  void close() {
    ws_.async_close(*close_code_,
                    [self = shared_from_this()](beast::error_code) { self->finish(); });
  }

  // Forgets the queued texts, all but the one being written.
  void drop_backlog() {
    const auto first_queued = outgoing_.begin() + (writing_ ? 1 : 0);
    std::vector<Text> dropped(std::make_move_iterator(first_queued),
                              std::make_move_iterator(outgoing_.end()));
    outgoing_.erase(first_queued, outgoing_.end());
    std::size_t bytes = 0;
    for (const Text& text : dropped) bytes += text->size();
    uncount(bytes);
    if (bytes >= kReleaseMemoryAfterBytes) shared_->reclaimer.free(std::move(dropped));
  }

  void uncount(std::size_t bytes) { unsent_bytes_ -= bytes; }

  // The connection is over: forget its subscriptions (once).
  void finish() {
    if (finished_) return;
    finished_ = true;
    closed_ = true;
    leave_handshake();
    close_timer_.cancel();
    idle_timer_.cancel();
    drop_backlog();
    if (context_.queue.lock()) shared_->connections.closed();
    shared_->on_close(context_);
  }

  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer close_timer_;
  net::steady_timer idle_timer_;
  bool in_handshake_ = true;  // counted in shared_->handshakes
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<PlainRequestParser> parser_;
  PlainRequest request_;
  std::deque<Text> outgoing_;  // the front is being written
  bool writing_ = false;
  std::atomic<std::size_t> unsent_bytes_{0};
  std::size_t peak_unsent_ = 0;
  bool reading_paused_ = false;
  ConnectionContext context_;
  std::optional<websocket::close_code> close_code_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> over_budget_{false};  // a close for the backlog has been asked for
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
          self->shared->refusals.warn("Connection limit of {} reached; dropping a new connection",
                                      self->shared->settings.max_connections);
          beast::error_code ignored;
          socket.close(ignored);
        } else {
          // Replies go out as soon as they are written: a reply of several segments must not
          // wait for the client's delayed acknowledgement of the one before.
          beast::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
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

IdleTimeoutSetting idle_timeout_from(const char* text) {
  IdleTimeoutSetting setting;
  if (text == nullptr) return setting;
  const std::string_view value(text);
  long long seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error != std::errc() || end != value.data() + value.size() || seconds < 1) {
    setting.warning = fmt::format(
        "ENGINE_IDLE_TIMEOUT '{}' is not a whole number of seconds, at least 1; using {}",
        log_excerpt(value, kMaxLoggedChars), kIdleTimeout.count());
    return setting;
  }
  setting.timeout = std::chrono::seconds(seconds);
  return setting;
}

WsServer::WsServer(net::io_context& io, ServerSettings settings, OriginPolicy policy,
                   const JsonRpcDispatcher& dispatcher,
                   std::function<void(ConnectionContext&)> on_close)
    : listener_(std::make_shared<Listener>(
          io, std::make_shared<Shared>(io, std::move(settings), std::move(policy), dispatcher,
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
    std::string cause = fmt::format("cannot bind {}:{}: {}", s.address, s.port, ec.message());
    if (ec == net::error::address_in_use) {
      cause += fmt::format(
          "\nAnother engine daemon is probably running and holds port {}: use that one, or stop "
          "it first.",
          s.port);
    }
    return std::unexpected(std::move(cause));
  }
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return std::unexpected(ec.message());
  }
  listener_->accept();
  return {};
}

}  // namespace engine::server
