// The console's jobs: the one request of its own that the page follows at a time (a load with
// its thumbnail, or a print job), from the button that sends it to the events that end it.
//
// The daemon sends every client's events to every subscriber. The page tells its own from the
// daemon's state: the state that shows its newly queued job comes before the method's reply (so
// the page learns the job's id), the one that shows a job running comes before that job's first
// event, and the one that shows it ended after its last. So the events are this page's only while
// the state shows its job running; a job that ends without an event of its own here (one dropped
// from the queue) ends by the state. Without a state (before the first one) the page reads the
// events as before: a load by its file name, then the job's progress and its statistics or error.
import { call, isConnected } from "./connection.js";
import { showFacts, showStatistics, showThumbnail } from "./results.js";
import { firstRefused, processingParameters, showChecks } from "./settings.js";
import { durationText, errorSentence, stageWords, timingText } from "./words.js";

const $ = (id) => document.getElementById(id);

const kThumbnailWidth = 256;

const state = {
  image: null,  // the facts of the image this page loaded last
  job: null,    // the request the page follows: {kind, path, id, ...}
  tick: null,
  daemon: null,  // the daemon's last state, or null before the first one and after a loss
};

// The ids of the jobs a daemon state names: running, waiting and the one that ended last.
function jobIds(daemon) {
  if (!daemon) return new Set();
  const jobs = [daemon.running, ...daemon.queue, daemon.last].filter(Boolean);
  return new Set(jobs.map((job) => job.id));
}

// The id of the job the page follows, once the state has shown it; otherwise null.
export function followedJobId() {
  return state.job ? state.job.id : null;
}

// The image the daemon holds, as its state shows it (after a reload or another client's load).
export function setLoadedImage(image) {
  state.image = image ? Object.assign({}, image) : null;
  showChecks(state.image);
}

// The facts of the image this page loaded last, or null.
export function loadedImage() {
  return state.image;
}

export function setStatus(text, kind) {
  const p = $("status");
  p.textContent = text;
  p.dataset.state = kind || "info";
}

function describeJob(job) {
  if (job.kind === "load") return "loading " + job.path;
  if (job.kind === "thumbnail") return "making the thumbnail";
  return "processing into " + job.path;
}

export function updateButtons() {
  const busy = state.job !== null;
  const connected = isConnected();
  $("load").disabled = busy || !connected;
  $("process").disabled = busy || !connected;
  $("cancel").disabled = !busy || !connected || (state.job && state.job.cancelling);
}

function startJob(job) {
  state.job = Object.assign({
    started: false, cancelling: false, sentAt: Date.now(), id: null, replied: false,
    known: jobIds(state.daemon),
  }, job);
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

// The connection closed: a job in flight is no longer followed.
export function connectionLost() {
  state.daemon = null;
  if (!state.job) return;
  const job = state.job;
  endJob();
  setStatus(`The connection to the daemon was lost while ${describeJob(job)}. If the daemon ` +
    "still runs, the job goes on there and writes its output; this page no longer follows it.",
    "error");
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
  const sent = state.job;
  try {
    await call(method, params);
  } catch (e) {
    if (state.job === sent) endJob();
    setStatus(`The daemon refused ${method}: ${e.message}.`, "error");
    return false;
  }
  sent.replied = true;
  return true;
}

export async function loadImage(event) {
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

export async function processImage(event) {
  event.preventDefault();
  const { values, refusals } = showChecks(state.image);
  const first = firstRefused(refusals);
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

export async function cancelJob() {
  const job = state.job;
  if (!job) return;
  job.cancelling = true;
  updateButtons();
  setStatus(`Cancelling: asking the daemon to stop ${describeJob(job)}…`, "busy");
  try {
    const any = job.id !== null ? await call("cancelJob", { id: job.id })
      : await call("cancelProcessing");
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

// Whether the events arriving now are those of the job the page follows (see the top).
function eventsAreOurs(job) {
  if (state.daemon === null) return true;
  if (job.id !== null) return state.daemon.running !== null && state.daemon.running.id === job.id;
  // Its state comes before its first event: until it has come, the events are another job's. A
  // reply without one means the daemon showed no such job; the events alone decide then.
  return job.replied;
}

// A job that left the daemon's state without its events ending it here: `status` is its end
// as the state has it ("completed", "cancelled", "failed"), or null if the state did not say.
function endedByState(job, status) {
  if (status === "cancelled") {
    failJob(job, { runtimeError: "Cancelled" });
    return;
  }
  endJob();
  if (status === "completed") {
    setStage("finished");
    setStatus(`The daemon finished ${describeJob(job)}.`, "done");
  } else {
    setStage(status === "failed" ? "failed" : "idle");
    setStatus(`The daemon ended ${describeJob(job)}` +
      (status === "failed" ? " with an error." : "."), "error");
  }
}

// Each state of the daemon: learns the id of the job the page sent, and ends the job that the
// state shows ended when its events did not.
export function followState(daemon) {
  state.daemon = daemon;
  const job = state.job;
  if (!job) return;
  if (job.id === null) {
    const mine = [daemon.running, ...daemon.queue, daemon.last].find((j) =>
      j && j.mine && j.kind === job.kind && !job.known.has(j.id));
    if (!mine) return;
    job.id = mine.id;
  }
  if ([daemon.running, ...daemon.queue].some((j) => j && j.id === job.id)) return;
  endedByState(job, daemon.last && daemon.last.id === job.id ? daemon.last.status : null);
}

// One event of the daemon, for the job the page follows (if it is this job's).
export function onEvent(type, data) {
  const job = state.job;
  if (!job) return;
  if (job.kind === "process" && type === "image-loading" && !job.started) {
    setStatus("Warning: another client loaded an image after this page's; the daemon processes " +
      "the image it holds when the job starts.", "busy");
    return;
  }
  if (!eventsAreOurs(job)) return;
  if (job.kind === "load") {
    if (type === "image-loading") {
      job.started = true;
      job.startedAt = Date.now();
      setStage("loading the image");
    } else if (type === "image-loaded" && data && data.file_name === job.name) {
      endJob();
      state.image = Object.assign({ path: job.path }, data);
      showFacts(state.image);
      showChecks(state.image);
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
      showThumbnail(data.thumbnail, kThumbnailWidth);
      setStage("ready");
      setStatus(`Loaded ${state.image.path}. Choose the settings and the output file, then Process.`,
        "done");
    } else if (type === "thumbnail-error") {
      failJob(job, data);
    }
  } else if (job.kind === "process") {
    if (type === "image-processing" && data) {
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
