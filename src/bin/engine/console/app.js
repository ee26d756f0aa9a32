// The operator console: drives the daemon that served this page over its own JSON-RPC WebSocket,
// the way engine-client does from the command line. This module starts the page; the others
// hold its parts:
//
//   connection.js  the WebSocket to the daemon, its requests and events, reconnection
//   jobs.js        the request the page follows, from its button to the events that end it
//   settings.js    the job's settings: defaults, checks beside each field, kept in the browser
//   checks.js      the request rules the settings must meet (pure, run under node by the tests)
//   words.js       the daemon's errors and stages in sentences, times and counts in words
//   results.js     the loaded image's facts and a print job's chart and totals
//   state_view.js  the daemon's state: its image, the job it runs (whoever's), the queue
//   history_view.js  the History panel: the job records, their totals, the CSV download
//   history_csv.js   the records as CSV (pure, as engine-client writes it)
//
// The rules, defaults and sentences come from the request rules' table that the daemon and
// engine-client read too, served as the module rules/request_rules.js.
import { connect } from "./connection.js";
import { downloadCsv, followHistory, historyLost, showMore } from "./history_view.js";
import {
  cancelJob, connectionLost, followState, followedJobId, loadImage, loadedImage, onEvent,
  processImage, setStatus, updateButtons,
} from "./jobs.js";
import {
  applyDefaults, kKeptPaths, keepSettings, restoreDefaults, restoreSettings, showChecks,
} from "./settings.js";
import { cancelShownJob, showState, stateLost } from "./state_view.js";

const $ = (id) => document.getElementById(id);

function start() {
  $("load-form").addEventListener("submit", loadImage);
  $("job-form").addEventListener("submit", processImage);
  $("cancel").addEventListener("click", cancelJob);
  $("state-cancel").addEventListener("click", cancelShownJob);
  $("history-more").addEventListener("click", showMore);
  $("history-csv").addEventListener("click", downloadCsv);
  $("job-form").addEventListener("input", () => {
    showChecks(loadedImage());
    keepSettings();
  });
  for (const id of kKeptPaths) $(id).addEventListener("input", keepSettings);
  $("defaults").addEventListener("click", () => restoreDefaults(loadedImage()));
  applyDefaults();
  restoreSettings();
  showChecks(loadedImage());
  updateButtons();
  connect({
    changed: updateButtons,
    failed: (message) => setStatus("The daemon did not answer as expected: " + message, "error"),
    lost: () => {
      connectionLost();
      stateLost();
      historyLost();
    },
    event: onEvent,
    state: (daemon) => {
      followState(daemon);
      showState(daemon, followedJobId());
      followHistory(daemon);
    },
  });
}

// A module runs once the page is parsed, before DOMContentLoaded.
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
