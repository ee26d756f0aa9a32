// The daemon's state as the page shows it, kept live by the state topic: the image the daemon
// holds (its facts and kept thumbnail, so a reload or another client's load shows it without a
// new job), the job it runs with whose it is and how far it got, the jobs waiting, and the job
// that ended last. A running job that this page does not follow (another client's, or one this
// browser started before a reload) can be stopped from here, after a question.
import { call } from "./connection.js";
import { setLoadedImage } from "./jobs.js";
import { showFacts, showNoImage, showThumbnail } from "./results.js";
import { clockTime, stageWords } from "./words.js";

const $ = (id) => document.getElementById(id);

const view = {
  imageKey: undefined,      // the shown image's path and load time; null for none
  thumbnailKey: undefined,  // the shown thumbnail's image and width; null for none
  running: null,            // the running job that Cancel here would stop
  followed: null,           // the id of the job the page follows
};

function whose(job) {
  if (job.id === view.followed) return "this page's job";
  return job.mine ? "this browser's job" : "another client's job";
}

function basename(path) {
  return String(path).replace(/\/+$/, "").split("/").pop();
}

function runningWords(job) {
  if (job.kind === "load") return "loading " + (job.image_path || "an image");
  if (job.kind === "thumbnail") return "making the thumbnail";
  if (job.kind === "process") {
    return "processing " + (job.image_path ? basename(job.image_path) + " " : "") +
      (job.output_path ? "into " + job.output_path : "");
  }
  return String(job.kind);
}

const kWaitingWords = { load: "an image load", thumbnail: "a thumbnail", process: "a print job" };

function showImage(daemon) {
  const image = daemon.image;
  const imageKey = image ? image.path + "\n" + image.loaded_at : null;
  if (imageKey !== view.imageKey) {
    view.imageKey = imageKey;
    view.thumbnailKey = undefined;
    setLoadedImage(image);
    if (image) showFacts(image);
    else showNoImage();
  }
  if (!image) return;
  const thumbnailKey = daemon.thumbnail ? imageKey + "\n" + daemon.thumbnail.width : null;
  if (thumbnailKey === view.thumbnailKey) return;
  view.thumbnailKey = thumbnailKey;
  if (thumbnailKey === null) {
    const making = [daemon.running, ...daemon.queue].some((j) => j && j.kind === "thumbnail");
    if (!making) $("thumbnail-caption").textContent = "The daemon holds no thumbnail of this image.";
    return;
  }
  // The kept thumbnail, without a job; shown if the image is still the same when it comes.
  call("getThumbnail").then((kept) => {
    if (kept && view.thumbnailKey === thumbnailKey) showThumbnail(kept.thumbnail, kept.width);
  }, () => {});
}

function showRunning(job) {
  view.running = job;
  const line = $("state-running");
  if (!job) {
    line.textContent = "The daemon runs no job.";
    line.dataset.whose = "";
    $("state-job").hidden = true;
    return;
  }
  let words = `Running ${whose(job)}: ${runningWords(job)}`;
  if (Number.isInteger(job.progress)) {
    words += `, ${job.progress}%` + (job.stage ? " " + stageWords(job.stage) : "");
  }
  if (job.started_at) words += `, started ${clockTime(job.started_at)}`;
  line.textContent = words + ".";
  line.dataset.whose = job.id === view.followed ? "page" : job.mine ? "browser" : "other";
  const progress = $("state-progress");
  if (Number.isInteger(job.progress)) {
    progress.value = job.progress;
    progress.textContent = job.progress + "%";
  } else {
    progress.removeAttribute("value");
    progress.textContent = "";
  }
  $("state-cancel").hidden = job.id === view.followed;
  $("state-cancel").disabled = false;
  $("state-job").hidden = false;
}

function showQueue(queue) {
  const list = $("state-queue");
  list.replaceChildren();
  for (const job of queue) {
    const item = document.createElement("li");
    item.dataset.id = job.id;
    item.textContent = `${kWaitingWords[job.kind] || job.kind}, ${whose(job)}, queued ` +
      clockTime(job.queued_at);
    list.append(item);
  }
  $("state-waiting").textContent = queue.length === 0 ? "No job is waiting."
    : `${queue.length} job${queue.length === 1 ? "" : "s"} waiting:`;
}

function showLast(last) {
  $("state-last").textContent = last
    ? `Ended last: ${kWaitingWords[last.kind] || last.kind}, ${whose(last)}, ${last.status} at ` +
      `${clockTime(last.finished_at)}.`
    : "";
}

// Shows a state of the daemon; `followed` is the id of the job the page follows, or null.
export function showState(daemon, followed) {
  view.followed = followed;
  showImage(daemon);
  showRunning(daemon.running);
  showQueue(daemon.queue);
  showLast(daemon.last);
}

// The connection closed: the state shown is no longer the daemon's.
export function stateLost() {
  view.running = null;
  $("state-running").textContent = "Not connected: the daemon's state is unknown.";
  $("state-running").dataset.whose = "";
  $("state-job").hidden = true;
  $("state-queue").replaceChildren();
  $("state-waiting").textContent = "";
  $("state-last").textContent = "";
}

// Stops the running job shown here, whoever started it, once the operator has said yes.
export async function cancelShownJob() {
  const job = view.running;
  if (!job) return;
  const question = `Stop ${whose(job)}: ${runningWords(job)}?` +
    (job.mine ? "" : " Its client will see it cancelled.");
  if (!window.confirm(question)) return;
  $("state-cancel").disabled = true;
  try {
    const stopped = await call("cancelJob", { id: job.id });
    $("state-running").textContent = stopped
      ? `Asked the daemon to stop ${whose(job)}; waiting for it to end.`
      : "That job had already ended.";
  } catch (e) {
    $("state-running").textContent = "The daemon did not take the cancel request: " + e.message;
    $("state-cancel").disabled = false;
  }
}
