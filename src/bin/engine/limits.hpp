// The bounds of the WebSocket/JSON-RPC front end: what one client can make the daemon hold or do.
//
// Every connection is bounded: its message size, its subscriptions, the length of its batches
// and the bytes queued for it and not yet sent. A client that reads what it is sent and keeps to
// these never meets any of them. Plain constants; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace engine::server {

// Simultaneous connections; a further one is closed unserved.
inline constexpr std::size_t kMaxConnections = 100;
// One incoming message; a longer one closes its connection (1009).
inline constexpr std::size_t kMaxMessageBytes = 5'242'880;
// The handshake request's line, and apart from it its header fields (the parser bounds each part
// by this); a longer one ends the connection unanswered.
inline constexpr std::uint32_t kMaxHandshakeHeaderBytes = 16 * 1024;
// Time from accepting a connection to the end of its WebSocket handshake.
inline constexpr std::chrono::seconds kHandshakeTimeout{5};
// Connections whose handshake request (or plain request) has not all come in, at once; one
// beyond closes the one that has waited longest, so half-open connections hold at most this
// many slots.
inline constexpr std::size_t kMaxHandshakes = 20;
// A connection without a subscription that sends no message for this long is closed (1001);
// ENGINE_IDLE_TIMEOUT (seconds) replaces it.
inline constexpr std::chrono::seconds kIdleTimeout{300};

// Deeper nesting than this is refused before parsing, so that no recursive step (parsing,
// copying, rendering) can exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 64;
// Requests in one batch; a longer batch is refused as a whole.
inline constexpr std::size_t kMaxBatchLength = 100;
// Live subscriptions made on one connection.
inline constexpr std::size_t kMaxSubscriptionsPerConnection = 1024;

// Bytes of text messages queued for one connection and not yet sent. Above it the connection's
// requests are not read, and an event for it closes it (1008).
inline constexpr std::size_t kMaxUnsentBytes = 16 * 1024 * 1024;
// After a close for that reason, the time the client has to take the close frame before its
// socket is closed under it.
inline constexpr std::chrono::seconds kBacklogCloseTimeout{5};

// Characters of a client-chosen text (a header, a method name) quoted in one log line.
inline constexpr std::size_t kMaxLoggedChars = 200;
// Refused connections logged per second; the rest are counted in one summary line.
inline constexpr std::size_t kRefusalsLoggedPerSecond = 5;
// Connection openings logged per second, and closings; the rest are counted in one summary line
// each.
inline constexpr std::size_t kConnectionLinesLoggedPerSecond = 5;

}  // namespace engine::server
