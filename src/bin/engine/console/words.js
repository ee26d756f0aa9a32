// The console's words: the sentences for the daemon's errors and a print job's stages, from the
// request rules' table (src/rules/request_rules.json, which engine-client reads too), and times
// and counts in words.
import { fill } from "./checks.js";
import kTable from "./rules/request_rules.js";

const kFrontEnd = "console";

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
export function errorSentence(error, path) {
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
export function stageWords(stage) {
  if (Object.prototype.hasOwnProperty.call(kTable.stages, stage)) return kTable.stages[stage];
  const swath = /^slicing_swath_([^_]*)_(.*)$/.exec(stage);
  if (swath) return fill(kTable.stages.slicing_swath, { swath: swath[1], swaths: swath[2] });
  return stage.split("_").join(" ");
}

// A span of seconds as "0:07", "12:34" or "1:02:03".
export function durationText(seconds) {
  const total = Math.floor(Math.max(0, seconds) + 0.5);
  const two = (n) => String(n).padStart(2, "0");
  if (total >= 3600) {
    return Math.floor(total / 3600) + ":" + two(Math.floor(total / 60) % 60) + ":" + two(total % 60);
  }
  return Math.floor(total / 60) + ":" + two(total % 60);
}

// The time so far and, once the job is under way, the time left at the rate so far.
export function timingText(percent, elapsed) {
  let text = durationText(elapsed) + " elapsed";
  // The first percent covers the set-up, which says little about the rate of the rest.
  if (percent >= 2 && percent < 100 && elapsed >= 1) {
    text += ", about " + durationText(elapsed * (100 - percent) / percent) + " left";
  }
  return text;
}

// An RFC 3339 time as this computer's local time, "2026-12-16 05:13:48"; other text as it is.
export function clockTime(text) {
  const t = new Date(text);
  if (typeof text !== "string" || Number.isNaN(t.getTime())) return String(text);
  const two = (n) => String(n).padStart(2, "0");
  return `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())} ` +
    `${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}`;
}

export const grouped = (n) => Number(n).toLocaleString("en-US");
