// The job history as CSV, as engine-client's `history --csv` writes it: a header of the record's
// member names (the dots as dots_cyan ... dots_black), then one line a record; RFC 4180 quoting,
// objects as JSON text, a missing or null member as an empty field, lines ending in CRLF.
//
// Pure functions of their arguments: no page, no connection.
import { kInks } from "./checks.js";

const kRecordMembers = [
  "id", "client", "status", "image_path", "file_name", "width", "height", "color_type",
  "output_path", "parameters", "queued_at", "started_at", "finished_at", "seconds", "swaths",
];

export function csvField(value) {
  if (value === null || value === undefined) return "";
  const text = typeof value === "string" ? value : JSON.stringify(value);
  return /[,"\r\n]/.test(text) ? '"' + text.split('"').join('""') + '"' : text;
}

function csvLine(record) {
  const dots = record.dots !== null && typeof record.dots === "object" ? record.dots : {};
  return [
    ...kRecordMembers.map((member) => record[member]), ...kInks.map((ink) => dots[ink]),
    record.container_bytes, record.error,
  ].map(csvField).join(",") + "\r\n";
}

export function historyCsv(records) {
  const header = [...kRecordMembers, ...kInks.map((ink) => "dots_" + ink), "container_bytes",
    "error"].join(",") + "\r\n";
  return header + records.map(csvLine).join("");
}
