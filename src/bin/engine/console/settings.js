// The job's settings on the page: read from the form, checked by the request rules (checks.js)
// with each refusal or warning shown beside its field, kept in this browser's storage, and sent
// as processImage's `parameters`. The fields start at the table's defaults, which the page puts
// in at start-up, with the rules its hints state.
import { checkSettings, kInks, kInt32Max, kInt32Min, passCountsText } from "./checks.js";
import kTable from "./rules/request_rules.js";

const $ = (id) => document.getElementById(id);

// Each field's id, the parameter it fills and how its text is read.
export const kFields = [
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

// Shows each field's refusal or warning beside it; returns the values and the refusals. `image`
// is the loaded image's facts, when there are any.
export function showChecks(image) {
  const { values, refusals } = readFields();
  const warnings = checkSettings(kTable, values, refusals, image, fieldName);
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

// The first field, in the form's order, that a refusal keeps from being sent.
export function firstRefused(refusals) {
  return kFields.find((f) => refusals[f.id]);
}

// The table's default of a group of parameters in words: "100" when every member has it.
function groupDefault(group) {
  const values = [...new Set(Object.values(kTable.defaults[group]).map(String))];
  return values.join(", ");
}

// Each field starts at the table's default; the hints state the table's rules and defaults.
export function applyDefaults() {
  for (const f of kFields) {
    const input = $(f.id);
    const value = kTable.defaults[f.group][f.name];
    if (f.kind === "bool") input.defaultChecked = value;
    else input.defaultValue = String(value);
  }
  for (const span of document.querySelectorAll("[data-default]")) {
    const [group, name] = span.dataset.default.split(".");
    span.textContent = name === undefined ? groupDefault(group) : String(kTable.defaults[group][name]);
  }
  for (const span of document.querySelectorAll("[data-rule]")) {
    const rule = span.dataset.rule;
    span.textContent = rule === "pass_counts" ? passCountsText(kTable, "or") : String(kTable[rule]);
  }
  $("passes").min = String(Math.min(...kTable.pass_counts));
  $("passes").max = String(Math.max(...kTable.pass_counts));
}

// The settings and both paths are kept in this browser's storage, so that a reload or the next
// visit starts where the operator left off. A browser that keeps nothing just starts from the
// defaults.
const kStorageKey = "engine-console";
export const kKeptPaths = ["image-path", "output-path"];

export function keepSettings() {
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

export function restoreSettings() {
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

// Every setting back to the value the page starts with (the table's defaults, engine-client's
// too).
export function restoreDefaults(image) {
  for (const f of kFields) {
    const input = $(f.id);
    if (input.type === "checkbox") input.checked = input.defaultChecked;
    else input.value = input.defaultValue;
  }
  keepSettings();
  showChecks(image);
}

export function processingParameters(values) {
  const parameters = { intensities: {}, offsets: {}, general: {} };
  for (const f of kFields) parameters[f.group][f.name] = values[f.id];
  return parameters;
}
