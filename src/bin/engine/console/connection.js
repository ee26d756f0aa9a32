// The console's one connection to the daemon that served the page: JSON-RPC over its own
// WebSocket. On each connect it says who it is (a client id that this browser keeps, so that the
// daemon knows the page again after a reload) and subscribes to the event and state topics. It
// reconnects by itself (with a growing pause) when the daemon restarts, and tells the page
// through the handlers given to connect().
const $ = (id) => document.getElementById(id);

const kClientName = "console";
const kClientIdKey = "engine-console-client-id";

// Reconnection: the first retry after this, then twice as long each time up to the maximum.
const kRetryFirstMs = 500;
const kRetryMaxMs = 8000;

const connection = {
  ws: null,
  connected: false,
  nextId: 1,
  replies: new Map(),  // id -> {resolve, reject}
  retryMs: kRetryFirstMs,
  // What the page does on each change: changed() after every connect or loss, failed(message)
  // when the daemon does not answer as expected, lost() when an open connection closes,
  // event(type, data) for each event notification, state(state) for each state notification.
  handlers: null,
};

// This browser's client id: made once, then kept (every tab of the console is the same client).
function clientId() {
  let id = null;
  try {
    id = localStorage.getItem(kClientIdKey);
  } catch (e) {
    // Storage may be turned off; the id then lasts as long as the page.
  }
  if (!id) {
    id = typeof crypto.randomUUID === "function" ? crypto.randomUUID()
      : Array.from(crypto.getRandomValues(new Uint8Array(16)),
        (b) => b.toString(16).padStart(2, "0")).join("");
    try {
      localStorage.setItem(kClientIdKey, id);
    } catch (e) {
      // As above.
    }
  }
  return id;
}

export function isConnected() {
  return connection.connected;
}

function setConnection(text, kind) {
  const p = $("connection");
  p.textContent = text;
  p.dataset.state = kind;
}

// Opens the connection and keeps it open; `handlers` as described above.
export function connect(handlers) {
  connection.handlers = handlers;
  open();
}

function open() {
  const url = "ws://" + location.host + "/";
  let ws;
  try {
    ws = new WebSocket(url);
  } catch (e) {
    scheduleReconnect();
    return;
  }
  connection.ws = ws;
  ws.onopen = async () => {
    connection.connected = true;
    connection.retryMs = kRetryFirstMs;
    setConnection("Connected to the daemon at " + location.host, "connected");
    connection.handlers.changed();
    try {
      await call("identify", { client_name: kClientName, client_id: clientId() });
      const version = await call("getVersion");
      $("version").textContent = String(version);
      await call("subscribe");
      await call("subscribeState");
    } catch (e) {
      connection.handlers.failed(e.message);
    }
  };
  ws.onmessage = (event) => onMessage(event.data);
  ws.onclose = () => {
    const wasConnected = connection.connected;
    connection.connected = false;
    connection.ws = null;
    for (const { reject } of connection.replies.values()) reject(new Error("the connection closed"));
    connection.replies.clear();
    connection.handlers.lost();
    if (wasConnected) $("version").textContent = "unknown";
    scheduleReconnect();
  };
}

function scheduleReconnect() {
  const wait = connection.retryMs;
  connection.retryMs = Math.min(kRetryMaxMs, connection.retryMs * 2);
  setConnection(`Not connected to the daemon: trying again in ${Math.round(wait / 100) / 10} s ` +
    "(start it with scripts/run.sh if it is not running)", "reconnecting");
  connection.handlers.changed();
  setTimeout(open, wait);
}

// Sends a request; resolves with its result, rejects with its error or a lost connection.
export function call(method, params) {
  return new Promise((resolve, reject) => {
    if (!connection.connected) {
      reject(new Error("not connected to the daemon"));
      return;
    }
    const id = connection.nextId++;
    connection.replies.set(id, { resolve, reject });
    const request = { jsonrpc: "2.0", id: id, method: method };
    if (params !== undefined) request.params = params;
    connection.ws.send(JSON.stringify(request));
  });
}

function onMessage(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch (e) {
    return;
  }
  if (message.method === "event" && message.params && message.params.result) {
    connection.handlers.event(message.params.result.event_type, message.params.result.event_data);
    return;
  }
  if (message.method === "state" && message.params && message.params.result) {
    connection.handlers.state(message.params.result);
    return;
  }
  const waiting = connection.replies.get(message.id);
  if (!waiting) return;
  connection.replies.delete(message.id);
  if (message.error) waiting.reject(new Error(message.error.message));
  else waiting.resolve(message.result);
}
