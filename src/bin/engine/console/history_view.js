// The History panel: the daemon's records of print jobs, newest first, a page at a time (More
// asks for the next page, before the last shown record), the totals over every kept record, and
// the shown records downloaded as a CSV file. It reads the history again when the state shows a
// print job start or end, and says why when the daemon keeps no history.
import { kInks } from "./checks.js";
import { call } from "./connection.js";
import { historyCsv } from "./history_csv.js";
import { clockTime, durationText, errorSentence, grouped } from "./words.js";

const $ = (id) => document.getElementById(id);

const kPage = 25;
const kMaxPage = 1000;

const view = {
  records: [],
  more: false,
  signature: null,  // what of the state the shown history reflects
  work: Promise.resolve(),  // the reads, one after another
};

// Runs `step` after the reads before it.
function queue(step) {
  view.work = view.work.then(step).catch((e) => showUnavailable(e.message));
  return view.work;
}

function showNote(text, kind) {
  const note = $("history-note");
  note.textContent = text;
  note.dataset.state = kind || "info";
}

function showUnavailable(message) {
  showNote(message.startsWith("Job history unavailable")
    ? message + "." : "The history could not be read: " + message + ".", "error");
  $("history-more").disabled = true;
}

function cell(row, text, value) {
  const td = document.createElement("td");
  td.textContent = text;
  if (value !== undefined) td.dataset.value = String(value);
  row.append(td);
  return td;
}

function recordRow(record) {
  const row = document.createElement("tr");
  row.dataset.id = record.id;
  row.dataset.status = record.status;
  const status = cell(row, record.status);
  if (record.error !== null && record.error !== undefined) {
    const why = document.createElement("span");
    why.className = "why";
    why.textContent = errorSentence(record.error, record.output_path || "");
    status.append(why);
  }
  cell(row, clockTime(record.finished_at || record.started_at || record.queued_at));
  const seconds = record.seconds;
  cell(row, Number.isFinite(seconds) ? durationText(seconds) : "–", seconds);
  cell(row, Number.isInteger(record.swaths) ? grouped(record.swaths) : "–", record.swaths);
  const dots = record.dots || {};
  for (const ink of kInks) {
    const td = cell(row, Number.isInteger(dots[ink]) ? grouped(dots[ink]) : "–", dots[ink]);
    td.dataset.ink = ink;
  }
  const output = cell(row, record.output_path || "–");
  output.className = "path";
  return row;
}

function showRecords() {
  $("history-table").tBodies[0].replaceChildren(...view.records.map(recordRow));
  $("history-more").disabled = !view.more;
  $("history-csv").disabled = view.records.length === 0;
  showNote(view.records.length === 0 ? "No print job has been recorded yet."
    : `The latest ${view.records.length} print job${view.records.length === 1 ? "" : "s"}` +
      (view.more ? "; More shows older ones." : ", all that are kept."));
}

function showTotals(totals) {
  const dl = $("totals");
  dl.replaceChildren();
  const row = (term, text, key, value) => {
    const dt = document.createElement("dt");
    dt.textContent = term;
    const dd = document.createElement("dd");
    dd.textContent = text;
    dd.dataset.key = key;
    dd.dataset.value = JSON.stringify(value);
    dl.append(dt, dd);
  };
  const counts = totals.counts || {};
  row("Jobs", Object.entries(counts).map(([status, n]) => `${grouped(n)} ${status}`).join(", "),
    "counts", counts);
  const done = totals.completed || {};
  const dots = done.dots || {};
  row("Dots of the completed", kInks.map((ink) => `${ink} ${grouped(dots[ink] || 0)}`).join(", "),
    "dots", dots);
  row("Container bytes", grouped(done.container_bytes || 0), "container_bytes",
    done.container_bytes);
  row("Print area", `${(done.print_area || 0).toFixed(4)} m²`, "print_area", done.print_area);
  row("Processing time", durationText(done.seconds || 0), "seconds", done.seconds);
}

// Reads the newest records again, as many as are shown (a page at least), and the totals.
async function reload() {
  const limit = Math.min(kMaxPage, Math.max(kPage, view.records.length));
  const page = await call("getJobHistory", { limit: limit });
  const totals = await call("getJobTotals");
  view.records = page.jobs;
  view.more = page.more;
  showRecords();
  showTotals(totals);
}

// More: the page of records before the last one shown.
export function showMore() {
  return queue(async () => {
    if (!view.more || view.records.length === 0) return;
    const last = view.records[view.records.length - 1];
    const page = await call("getJobHistory", { limit: kPage, before: last.id });
    const shown = new Set(view.records.map((r) => r.id));
    view.records.push(...page.jobs.filter((r) => !shown.has(r.id)));
    view.more = page.more;
    showRecords();
  });
}

// Each state of the daemon: reads the history again when a print job started or ended.
export function followHistory(daemon) {
  const history = daemon.history || {};
  const process = (job) => (job && job.kind === "process" ? job.id : "");
  const signature = JSON.stringify([history.available, process(daemon.running),
    daemon.last ? [process(daemon.last), daemon.last.status] : null]);
  if (signature === view.signature) return;
  view.signature = signature;
  if (history.available === false) {
    queue(() => {
      showUnavailable("Job history unavailable: " + history.reason);
      $("history-csv").disabled = view.records.length === 0;
    });
    return;
  }
  queue(reload);
}

// The connection closed: read everything again on the next.
export function historyLost() {
  view.signature = null;
  $("history-more").disabled = true;
}

// Downloads the shown records as CSV.
export function downloadCsv() {
  const blob = new Blob([historyCsv(view.records)], { type: "text/csv;charset=utf-8" });
  const link = document.createElement("a");
  link.href = URL.createObjectURL(blob);
  const day = new Date().toISOString().slice(0, 10);
  link.download = `engine-history-${day}.csv`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}
