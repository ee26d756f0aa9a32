// The operator console: drives the daemon that served this page over its own JSON-RPC WebSocket,
// the way engine-client does from the command line. One connection, subscribed to the event
// topic; it reconnects by itself (with a growing pause) when the daemon restarts.
//
// The daemon sends every client's events to every subscriber, so, like engine-client, the page
// follows one request of its own at a time and reads the events that belong to it: a load by its
// file name, then the job's progress and its statistics or error.
"use strict";

// The sentences for the daemon's errors and for the settings checked before a job is sent: the
// table that engine-client compiles in too (tools/engine_client/error_sentences.json), put here
// by the build.
const kTable = /* error_sentences.json */ null;

const kFrontEnd = "console";
const kInks = ["cyan", "magenta", "yellow", "black"];
const kImagePixelsPerInch = 370;
const kInt32Min = -2147483648;
const kInt32Max = 2147483647;
const kThumbnailWidth = 256;
// Reconnection: the first retry after this, then twice as long each time up to the maximum.
const kRetryFirstMs = 500;
const kRetryMaxMs = 8000;

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------------------------
// Words

// Replaces each {name} in `text` by values[name]; names without a value stay as they are.
function fill(text, values) {
  return text.replace(/\{([a-z_]+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
}

function sentenceFor(key) {
  const s = kTable.sentences[key];
  return typeof s === "string" ? s : null;
}

// A thumbnail's colour-management error has the colour-management error's sentence.
const kThumbnailIcc = "thumbnailError/IccError/";

function knownKey(key) {
  if (key.startsWith(kThumbnailIcc)) {
    return sentenceFor("iccError/" + key.slice(kThumbnailIcc.length)) !== null;
  }
  return sentenceFor(key) !== null;
}

// The key of an error value and the texts it carries: member names and known string values
// make the key; the last unknown string is the daemon's detail, a [role, text] pair gives both.
// (engine-client's error_sentences.cpp reads the table the same way.)
function errorParts(error) {
  const parts = { key: "", detail: "", role: "" };
  let value = error;
  for (;;) {
    if (value !== null && typeof value === "object" && !Array.isArray(value) &&
        Object.keys(value).length === 1) {
      const name = Object.keys(value)[0];
      parts.key += parts.key === "" ? name : "/" + name;
      value = value[name];
    } else if (typeof value === "string") {
      const candidate = parts.key === "" ? value : parts.key + "/" + value;
      if (knownKey(candidate)) parts.key = candidate;
      else parts.detail = value;
      return parts;
    } else if (Array.isArray(value) && value.length === 2 && typeof value[0] === "string" &&
               typeof value[1] === "string") {
      parts.role = value[0];
      parts.detail = value[1];
      return parts;
    } else {
      parts.detail = JSON.stringify(value);
      return parts;
    }
  }
}

// An error value in one line: {"loadError":{"Io":"No such file"}} reads "loadError: Io: No such
// file".
function errorText(error) {
  if (typeof error === "string") return error;
  if (error !== null && typeof error === "object" && !Array.isArray(error) &&
      Object.keys(error).length === 1) {
    const name = Object.keys(error)[0];
    return name + ": " + errorText(error[name]);
  }
  if (Array.isArray(error)) return error.map(errorText).join(": ");
  return JSON.stringify(error);
}

// The sentence for an error event's data; `path` is the file the request named.
function errorSentence(error, path) {
  const parts = errorParts(error);
  let lead = "";
  if (parts.key.startsWith(kThumbnailIcc)) {
    lead = sentenceFor("thumbnailError/IccError") + " ";
    parts.key = "iccError/" + parts.key.slice(kThumbnailIcc.length);
  }
  const sentence = sentenceFor(parts.key);
  if (sentence === null) return "The daemon reported an error: " + errorText(error) + ".";
  const detail = parts.detail.replace(/[. ]+$/, "");
  const role = Object.prototype.hasOwnProperty.call(kTable.roles, parts.role)
    ? kTable.roles[parts.role] : parts.role;
  // {detail} last: the daemon's text is shown as it is, whatever braces it holds.
  const words = fill(lead + sentence, Object.assign(
    { path: path === "" ? "The file" : path, role: role }, kTable.front_ends[kFrontEnd]));
  return words.split("{detail}").join(detail);
}

// The daemon's progress label in the table's words: "slicing_swath_3_4" reads "swath 3 of 4".
function stageWords(stage) {
  if (Object.prototype.hasOwnProperty.call(kTable.stages, stage)) return kTable.stages[stage];
  const swath = /^slicing_swath_([^_]*)_(.*)$/.exec(stage);
  if (swath) return fill(kTable.stages.slicing_swath, { swath: swath[1], swaths: swath[2] });
  return stage.split("_").join(" ");
}

// A span of seconds as "0:07", "12:34" or "1:02:03".
function durationText(seconds) {
  const total = Math.floor(Math.max(0, seconds) + 0.5);
  const two = (n) => String(n).padStart(2, "0");
  if (total >= 3600) {
    return Math.floor(total / 3600) + ":" + two(Math.floor(total / 60) % 60) + ":" + two(total % 60);
  }
  return Math.floor(total / 60) + ":" + two(total % 60);
}

// The time so far and, once the job is under way, the time left at the rate so far.
function timingText(percent, elapsed) {
  let text = durationText(elapsed) + " elapsed";
  // The first percent covers the set-up, which says little about the rate of the rest.
  if (percent >= 2 && percent < 100 && elapsed >= 1) {
    text += ", about " + durationText(elapsed * (100 - percent) / percent) + " left";
  }
  return text;
}

const grouped = (n) => Number(n).toLocaleString("en-US");

// ---------------------------------------------------------------------------------------------
// Settings: read from the form, checked as engine-client checks them, sent as processImage's
// `parameters`.

// Each field's id, the parameter it fills and how its text is read.
const kFields = [
  ...kInks.map((ink) => ({ id: "intensities." + ink, group: "intensities", name: ink, kind: "i32" })),
  ...kInks.map((ink) => ({ id: "offsets." + ink, group: "offsets", name: ink, kind: "i32" })),
  { id: "voffset", group: "offsets", name: "voffset", kind: "i32" },
  { id: "hcalibration", group: "general", name: "hcalibration", kind: "f64" },
  { id: "vdpi", group: "general", name: "vdpi", kind: "i32" },
  { id: "dpi", group: "general", name: "dpi", kind: "i32" },
  { id: "passes", group: "general", name: "passes", kind: "i32" },
  { id: "bidirectional", group: "general", name: "bidirectional", kind: "bool" },
  { id: "input_profile", group: "general", name: "input_profile", kind: "string" },
  { id: "output_profile", group: "general", name: "output_profile", kind: "string" },
  { id: "icc_transformation", group: "general", name: "icc_transformation", kind: "bool" },
  { id: "no_filter", group: "general", name: "no_filter", kind: "u8" },
];

// The field's name in sentences: its label without the unit.
function fieldName(id) {
  const label = document.querySelector(`label[for="${CSS.escape(id)}"]`);
  const words = label ? label.firstChild.textContent.trim() : id;
  const group = id.startsWith("intensities.") ? " ink amount" : id.startsWith("offsets.") ? " offset" : "";
  return words + group;
}

// The form's values, each with the refusal that keeps it from being sent (a value that is not
// one the parameter's type can hold).
function readFields() {
  const values = {};
  const refusals = {};
  for (const f of kFields) {
    const input = $(f.id);
    if (f.kind === "bool") {
      values[f.id] = input.checked;
    } else if (f.kind === "string") {
      values[f.id] = input.value;
    } else {
      const text = input.value.trim();
      if (f.kind === "f64") {
        const n = Number(text);
        if (text === "" || !Number.isFinite(n)) {
          refusals[f.id] = `${fieldName(f.id)}: "${input.value}" is not a number`;
        }
        values[f.id] = n;
      } else {
        const [low, high] = f.kind === "u8" ? [0, 255] : [kInt32Min, kInt32Max];
        const n = /^[-+]?\d+$/.test(text) ? Number(text) : NaN;
        if (!Number.isInteger(n) || n < low || n > high) {
          refusals[f.id] =
            `${fieldName(f.id)}: "${input.value}" is not a whole number from ${low} to ${high}`;
        }
        values[f.id] = n;
      }
    }
  }
  return { values, refusals };
}

// What the daemon would refuse and what it accepts with a surprising effect, by field id, in the
// shared table's sentences. `image` is the loaded image's facts, when there are any.
function checkSettings(values, refusals, image) {
  const warnings = {};
  const check = (id, key, extra) => fill(kTable.checks[key],
    Object.assign({ option: fieldName(id), value: values[id] }, extra || {}));
  const refuse = (id, key, extra) => { if (!refusals[id]) refusals[id] = check(id, key, extra); };
  if (!refusals.passes && !kTable.pass_counts.includes(values.passes)) refuse("passes", "passes");
  if (!refusals.dpi && values.dpi <= 0) refuse("dpi", "dpi");
  if (!refusals.vdpi && values.vdpi <= 0) refuse("vdpi", "vdpi");
  if (!refusals.hcalibration && !(values.hcalibration > 0)) refuse("hcalibration", "hcalibration");
  const offsets = kInks.map((ink) => values["offsets." + ink]);
  if (kInks.every((ink) => !refusals["offsets." + ink])) {
    const spread = Math.max(...offsets) - Math.min(...offsets);
    if (spread > kInt32Max) {
      const id = "offsets." + kInks[offsets.indexOf(Math.max(...offsets))];
      refusals[id] = fill(kTable.checks.offsets,
        { option: "Ink offsets", spread: spread, max: kInt32Max });
    }
  }
  if (image && !refusals.dpi && !refusals.vdpi && !refusals.hcalibration) {
    // The daemon's print size: pixels times dots per pixel (dpi / 370), truncated.
    const width = image.width * ((values.dpi / kImagePixelsPerInch) * values.hcalibration);
    const height = image.height * (values.vdpi / kImagePixelsPerInch);
    if (width < 1) {
      refuse("dpi", "raster_width", {
        dpi_option: fieldName("dpi"), dpi: values.dpi,
        hcalibration_option: fieldName("hcalibration"), hcalibration: values.hcalibration,
        width: image.width,
      });
    }
    if (height < 1) refuse("vdpi", "raster_height", { height: image.height });
  }
  if (!refusals.no_filter && values.no_filter > 2) warnings.no_filter = check("no_filter", "no_filter");
  for (const ink of kInks) {
    const id = "intensities." + ink;
    if (refusals[id]) continue;
    const amount = values[id];
    if (amount > 100) {
      warnings[id] = check(id, "intensity_above_100",
        { option: "Ink amounts", ink: ink, threshold: Math.trunc(10000 / amount) });
    } else if (amount < 0) {
      warnings[id] = check(id, "intensity_below_0", { option: "Ink amounts", ink: ink });
    }
  }
  return warnings;
}

// Shows each field's refusal or warning beside it; returns the refusals.
function showChecks() {
  const { values, refusals } = readFields();
  const warnings = checkSettings(values, refusals, state.image);
  for (const f of kFields) {
    const input = $(f.id);
    const field = input.closest(".field");
    let note = field.querySelector(".note");
    const text = refusals[f.id] || warnings[f.id] || "";
    if (!note) {
      note = document.createElement("p");
      note.className = "note";
      note.id = f.id + "-note";
      note.setAttribute("aria-live", "polite");
      field.appendChild(note);
    }
    note.textContent = text;
    note.classList.toggle("refusal", Boolean(refusals[f.id]));
    note.classList.toggle("warning", !refusals[f.id] && Boolean(warnings[f.id]));
    input.setAttribute("aria-invalid", refusals[f.id] ? "true" : "false");
    if (text) input.setAttribute("aria-describedby", note.id);
    else input.removeAttribute("aria-describedby");
  }
  return { values, refusals };
}

// The settings and both paths are kept in this browser's storage, so that a reload or the next
// visit starts where the operator left off. A browser that keeps nothing just starts from the
// defaults.
const kStorageKey = "engine-console";
const kKeptPaths = ["image-path", "output-path"];

function keepSettings() {
  const kept = {};
  for (const id of [...kFields.map((f) => f.id), ...kKeptPaths]) {
    const input = $(id);
    kept[id] = input.type === "checkbox" ? input.checked : input.value;
  }
  try {
    localStorage.setItem(kStorageKey, JSON.stringify(kept));
  } catch (e) {
    // Storage off or full: nothing is kept.
  }
}

function restoreSettings() {
  let kept;
  try {
    kept = JSON.parse(localStorage.getItem(kStorageKey) || "{}");
  } catch (e) {
    return;
  }
  if (kept === null || typeof kept !== "object") return;
  for (const id of [...kFields.map((f) => f.id), ...kKeptPaths]) {
    const input = $(id);
    const value = kept[id];
    if (input.type === "checkbox") {
      if (typeof value === "boolean") input.checked = value;
    } else if (typeof value === "string") {
      input.value = value;
    }
  }
}

// Every setting back to the value the page starts with (engine-client's defaults).
function restoreDefaults() {
  for (const f of kFields) {
    const input = $(f.id);
    if (input.type === "checkbox") input.checked = input.defaultChecked;
    else input.value = input.defaultValue;
  }
  keepSettings();
  showChecks();
}

function processingParameters(values) {
  const parameters = { intensities: {}, offsets: {}, general: {} };
  for (const f of kFields) parameters[f.group][f.name] = values[f.id];
  return parameters;
}

// ---------------------------------------------------------------------------------------------
// The connection

const state = {
  ws: null,
  connected: false,
  nextId: 1,
  replies: new Map(),  // id -> {resolve, reject}
  retryMs: kRetryFirstMs,
  image: null,         // the facts of the image this page loaded last
  job: null,           // the request the page follows: {kind, path, ...}
  tick: null,
};

function setConnection(text, kind) {
  const p = $("connection");
  p.textContent = text;
  p.dataset.state = kind;
}

function connect() {
  const url = "ws://" + location.host + "/";
  let ws;
  try {
    ws = new WebSocket(url);
  } catch (e) {
    scheduleReconnect();
    return;
  }
  state.ws = ws;
  ws.onopen = async () => {
    state.connected = true;
    state.retryMs = kRetryFirstMs;
    setConnection("Connected to the daemon at " + location.host, "connected");
    updateButtons();
    try {
      const version = await call("getVersion");
      $("version").textContent = String(version);
      await call("subscribe");
    } catch (e) {
      setStatus("The daemon did not answer as expected: " + e.message, "error");
    }
  };
  ws.onmessage = (event) => onMessage(event.data);
  ws.onclose = () => {
    const wasConnected = state.connected;
    state.connected = false;
    state.ws = null;
    for (const { reject } of state.replies.values()) reject(new Error("the connection closed"));
    state.replies.clear();
    if (state.job) {
      const job = state.job;
      endJob();
      setStatus(`The connection to the daemon was lost while ${describeJob(job)}. If the daemon ` +
        "still runs, the job goes on there and writes its output; this page no longer follows it.",
        "error");
    }
    if (wasConnected) $("version").textContent = "unknown";
    scheduleReconnect();
  };
}

function scheduleReconnect() {
  const wait = state.retryMs;
  state.retryMs = Math.min(kRetryMaxMs, state.retryMs * 2);
  setConnection(`Not connected to the daemon: trying again in ${Math.round(wait / 100) / 10} s ` +
    "(start it with scripts/run.sh if it is not running)", "reconnecting");
  updateButtons();
  setTimeout(connect, wait);
}

function call(method, params) {
  return new Promise((resolve, reject) => {
    if (!state.connected) {
      reject(new Error("not connected to the daemon"));
      return;
    }
    const id = state.nextId++;
    state.replies.set(id, { resolve, reject });
    const request = { jsonrpc: "2.0", id: id, method: method };
    if (params !== undefined) request.params = params;
    state.ws.send(JSON.stringify(request));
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
    onEvent(message.params.result.event_type, message.params.result.event_data);
    return;
  }
  const waiting = state.replies.get(message.id);
  if (!waiting) return;
  state.replies.delete(message.id);
  if (message.error) waiting.reject(new Error(message.error.message));
  else waiting.resolve(message.result);
}

// ---------------------------------------------------------------------------------------------
// Jobs

function setStatus(text, kind) {
  const p = $("status");
  p.textContent = text;
  p.dataset.state = kind || "info";
}

function describeJob(job) {
  if (job.kind === "load") return "loading " + job.path;
  if (job.kind === "thumbnail") return "making the thumbnail";
  return "processing into " + job.path;
}

function updateButtons() {
  const busy = state.job !== null;
  $("load").disabled = busy || !state.connected;
  $("process").disabled = busy || !state.connected;
  $("cancel").disabled = !busy || !state.connected || (state.job && state.job.cancelling);
}

function startJob(job) {
  state.job = Object.assign({ started: false, cancelling: false, sentAt: Date.now() }, job);
  updateButtons();
  clearInterval(state.tick);
  state.tick = setInterval(showTiming, 500);
}

function endJob() {
  state.job = null;
  clearInterval(state.tick);
  state.tick = null;
  $("timing").textContent = "";
  updateButtons();
}

function showTiming() {
  const job = state.job;
  if (!job) return;
  if (!job.started) {
    const waited = (Date.now() - job.sentAt) / 1000;
    $("timing").textContent = durationText(waited) +
      (waited >= 5 ? " (the daemon may be busy with another client's job)" : "");
    return;
  }
  const elapsed = (Date.now() - job.startedAt) / 1000;
  $("timing").textContent = job.kind === "process"
    ? timingText(job.percent || 0, elapsed) : durationText(elapsed) + " elapsed";
}

function setStage(words) {
  $("stage").textContent = words;
}

function basename(path) {
  return path.replace(/\/+$/, "").split("/").pop();
}

async function send(method, params, job) {
  startJob(job);
  try {
    await call(method, params);
  } catch (e) {
    endJob();
    setStatus(`The daemon refused ${method}: ${e.message}.`, "error");
    return false;
  }
  return true;
}

async function loadImage(event) {
  event.preventDefault();
  const path = $("image-path").value.trim();
  if (path === "") {
    setStatus("Give the image file's full path on the daemon's computer, then Load.", "error");
    $("image-path").focus();
    return;
  }
  if (!path.startsWith("/")) {
    setStatus(`${path} is not a full path: the daemon runs in a directory of its own, so give ` +
      "the path from / (for example /data/wall.tif).", "error");
    $("image-path").focus();
    return;
  }
  $("progress").value = 0;
  setStage("waiting for the daemon");
  setStatus("Loading " + path + "…", "busy");
  await send("loadImage", { image_path: path }, { kind: "load", path: path, name: basename(path) });
}

async function makeThumbnail() {
  setStage("waiting for the daemon");
  await send("generateThumbnail", { thumbnail_width: kThumbnailWidth },
    { kind: "thumbnail", path: "" });
}

async function processImage(event) {
  event.preventDefault();
  const { values, refusals } = showChecks();
  const first = kFields.find((f) => refusals[f.id]);
  if (first) {
    setStatus("Not sent: " + refusals[first.id] + ".", "error");
    $(first.id).focus();
    return;
  }
  const output = $("output-path").value.trim();
  if (!output.startsWith("/")) {
    setStatus(output === ""
      ? "Give the container file's full path on the daemon's computer, then Process."
      : `${output} is not a full path: give the path from / (for example /data/out/wall.zvc).`,
    "error");
    $("output-path").focus();
    return;
  }
  if (!state.image) {
    setStatus(errorSentence({ runtimeError: "NoImageLoaded" }, output), "error");
    $("image-path").focus();
    return;
  }
  $("results").hidden = true;
  $("progress").value = 0;
  setStage("waiting for the daemon");
  setStatus("Processing " + state.image.file_name + " into " + output + "…", "busy");
  await send("processImage", {
    image_path: state.image.path, output_path: output, parameters: processingParameters(values),
  }, { kind: "process", path: output, percent: 0, stage: "" });
}

async function cancelJob() {
  const job = state.job;
  if (!job) return;
  job.cancelling = true;
  updateButtons();
  setStatus(`Cancelling: asking the daemon to stop ${describeJob(job)}…`, "busy");
  try {
    const any = await call("cancelProcessing");
    if (any !== true && state.job === job) {
      setStatus("The daemon had no job of this page to stop; waiting for the job's outcome.",
        "busy");
    }
  } catch (e) {
    setStatus("The daemon did not take the cancel request: " + e.message +
      "; waiting for the job's outcome.", "busy");
  }
}

function failJob(job, error) {
  const elapsed = job.started ? (Date.now() - job.startedAt) / 1000 : 0;
  endJob();
  if (job.started) $("timing").textContent = "after " + durationText(elapsed);
  const sentence = errorSentence(error, job.path);
  if (error && error.runtimeError === "Cancelled") {
    const where = job.kind === "process" && job.stage
      ? ` (stopped at ${job.percent}%, ${job.stage})` : "";
    setStatus(`Cancelled: ${describeJob(job)}${where}. ${sentence}`, "cancelled");
    setStage("cancelled");
  } else {
    setStatus(sentence, "error");
    setStage("failed");
  }
}

function onEvent(type, data) {
  const job = state.job;
  if (!job) return;
  if (job.kind === "load") {
    if (type === "image-loading") {
      job.started = true;
      job.startedAt = Date.now();
      setStage("loading the image");
    } else if (type === "image-loaded" && data && data.file_name === job.name) {
      endJob();
      showFacts(Object.assign({ path: job.path }, data));
      setStage("image loaded");
      setStatus(`Loaded ${job.path}. Making its thumbnail…`, "busy");
      makeThumbnail();
    } else if (type === "image-load-error" && (job.started || job.cancelling)) {
      failJob(job, data);
    }
  } else if (job.kind === "thumbnail") {
    if (type === "thumbnail-processing") {
      job.started = true;
      job.startedAt = Date.now();
      setStage("making the thumbnail");
    } else if (type === "thumbnail-done" && data && typeof data.thumbnail === "string") {
      endJob();
      const img = $("thumbnail");
      img.src = data.thumbnail;
      img.hidden = false;
      $("thumbnail-caption").textContent = `Thumbnail, ${kThumbnailWidth} pixels on the longer side`;
      setStage("ready");
      setStatus(`Loaded ${state.image.path}. Choose the settings and the output file, then Process.`,
        "done");
    } else if (type === "thumbnail-error") {
      failJob(job, data);
    }
  } else if (job.kind === "process") {
    if (type === "image-loading" && !job.started) {
      setStatus("Warning: another client loaded an image after this page's; the daemon processes " +
        "the image it holds when the job starts.", "busy");
    } else if (type === "image-processing" && data) {
      if (!job.started) {
        job.started = true;
        job.startedAt = Date.now();
      }
      if (Number.isInteger(data.progress_int)) job.percent = data.progress_int;
      if (typeof data.progress_msg === "string") job.stage = stageWords(data.progress_msg);
      $("progress").value = job.percent;
      $("progress").textContent = job.percent + "%";
      setStage(`${job.percent}% ${job.stage}`);
      showTiming();
    } else if (type === "processing-error") {
      failJob(job, data);
    } else if (type === "image-stats" && Array.isArray(data)) {
      const elapsed = job.started ? (Date.now() - job.startedAt) / 1000 : 0;
      endJob();
      $("progress").value = 100;
      setStage("100% finished");
      $("timing").textContent = durationText(elapsed) + " in all";
      showStatistics(data);
      setStatus(`Wrote ${job.path}: ${data.length} swath${data.length === 1 ? "" : "s"} in ` +
        `${durationText(elapsed)}.`, "done");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// What the page shows

function showFacts(facts) {
  state.image = facts;
  const dl = $("facts");
  dl.replaceChildren();
  const row = (term, value) => {
    const dt = document.createElement("dt");
    dt.textContent = term;
    const dd = document.createElement("dd");
    dd.textContent = value;
    dl.append(dt, dd);
  };
  const colour = { RGB: "RGB", RGBA: "RGB with transparency (RGBA)", CMYK: "CMYK" };
  row("Image", `${facts.file_name}`);
  row("Pixels", `${grouped(facts.width)} × ${grouped(facts.height)}`);
  // The daemon's print_width and print_height are whole centimetres; a tenth says more.
  const cm = (pixels) => (pixels / kImagePixelsPerInch * 2.54).toFixed(1);
  row("On paper", `${cm(facts.width)} × ${cm(facts.height)} cm at ${kImagePixelsPerInch} ` +
    "pixels per inch");
  row("Colour", colour[facts.color_type] || String(facts.color_type));
  row("File size", `${grouped(facts.file_size)} bytes`);
  $("thumbnail").hidden = true;
  $("thumbnail").removeAttribute("src");
  $("thumbnail-caption").textContent = "Making the thumbnail…";
  showChecks();
}

const kSvg = "http://www.w3.org/2000/svg";

function svg(name, attributes, text) {
  const element = document.createElementNS(kSvg, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  if (text !== undefined) element.textContent = text;
  return element;
}

// Dots as "1.2 M", "350 k" or "9,518".
function shortCount(n) {
  if (n >= 1e9) return (n / 1e9).toFixed(1) + " G";
  if (n >= 1e6) return (n / 1e6).toFixed(1) + " M";
  if (n >= 1e4) return Math.round(n / 1e3) + " k";
  return grouped(n);
}

// The ink used per swath as grouped bars (one group of four per swath), and the totals.
function showStatistics(records) {
  const counts = records.map((r) => kInks.map((_, k) =>
    Array.isArray(r.ink_counts) && Number.isFinite(r.ink_counts[k]) ? r.ink_counts[k] : 0));
  const most = Math.max(1, ...counts.flat());
  const width = 720;
  const height = 240;
  const left = 56;
  const bottom = 28;
  const top = 12;
  const plotWidth = width - left - 8;
  const plotHeight = height - top - bottom;
  const step = plotWidth / Math.max(1, counts.length);
  const bar = Math.max(0.5, (step * 0.8) / kInks.length);
  const chart = svg("svg", {
    viewBox: `0 0 ${width} ${height}`, role: "img", class: "swath-chart",
    "aria-label": `Dots of each ink in each of the ${counts.length} swaths`,
  });
  chart.append(svg("title", {}, "Ink used per swath"));
  for (const fraction of [0, 0.5, 1]) {
    const y = top + plotHeight * (1 - fraction);
    chart.append(svg("line", { x1: left, x2: width - 8, y1: y, y2: y, class: "grid" }));
    chart.append(svg("text", { x: left - 6, y: y + 4, class: "axis", "text-anchor": "end" },
      shortCount(Math.round(most * fraction))));
  }
  const labelEvery = Math.max(1, Math.ceil(counts.length / 12));
  counts.forEach((inks, swath) => {
    const group = svg("g", { class: "swath", "data-swath": swath });
    group.append(svg("title", {}, `Swath ${swath}: ` +
      kInks.map((ink, k) => `${ink} ${grouped(inks[k])}`).join(", ")));
    const x0 = left + step * swath + step * 0.1;
    inks.forEach((dots, k) => {
      const h = (dots / most) * plotHeight;
      group.append(svg("rect", {
        x: x0 + bar * k, y: top + plotHeight - h, width: bar, height: h, class: "ink " + kInks[k],
      }));
    });
    chart.append(group);
    if (swath % labelEvery === 0) {
      chart.append(svg("text", { x: x0 + bar * 2, y: height - bottom + 16, class: "axis",
        "text-anchor": "middle" }, String(swath)));
    }
  });
  chart.append(svg("text", { x: left + plotWidth / 2, y: height - 2, class: "axis",
    "text-anchor": "middle" }, "swath"));
  $("chart").replaceChildren(chart);

  const totals = kInks.map((_, k) => counts.reduce((sum, inks) => sum + inks[k], 0));
  const all = totals.reduce((a, b) => a + b, 0);
  const body = $("totals").tBodies[0];
  body.replaceChildren();
  kInks.forEach((ink, k) => {
    const tr = document.createElement("tr");
    tr.dataset.ink = ink;
    const name = document.createElement("th");
    name.scope = "row";
    const swatch = document.createElement("span");
    swatch.className = "swatch " + ink;
    name.append(swatch, ink);
    const dots = document.createElement("td");
    dots.textContent = grouped(totals[k]);
    const share = document.createElement("td");
    share.textContent = all > 0 ? (100 * totals[k] / all).toFixed(1) + "%" : "–";
    tr.append(name, dots, share);
    body.append(tr);
  });
  $("results").hidden = false;
}

// ---------------------------------------------------------------------------------------------

document.addEventListener("DOMContentLoaded", () => {
  $("load-form").addEventListener("submit", loadImage);
  $("job-form").addEventListener("submit", processImage);
  $("cancel").addEventListener("click", cancelJob);
  $("job-form").addEventListener("input", () => {
    showChecks();
    keepSettings();
  });
  for (const id of kKeptPaths) $(id).addEventListener("input", keepSettings);
  $("defaults").addEventListener("click", restoreDefaults);
  restoreSettings();
  showChecks();
  updateButtons();
  connect();
});
