// The console's rules for a print job's settings: what the daemon would refuse, and what it
// accepts with a surprising effect, checked before a job is sent. The rules and their sentences
// are the request rules' table (src/rules/request_rules.json), which the daemon and engine-client
// check against too; the table is an argument, so that the same checks run under node against
// the shared table of request cases.
//
// Pure functions of their arguments: no page, no connection.

export const kInks = ["cyan", "magenta", "yellow", "black"];
export const kInt32Min = -2147483648;
export const kInt32Max = 2147483647;

// Replaces each {name} in `text` by values[name]; names without a value stay as they are.
export function fill(text, values) {
  return text.replace(/\{([a-z_]+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
}

// The accepted pass counts in words, the last joined by `joint`: "1, 2, 4, 8, 16, 32 and 64".
export function passCountsText(table, joint) {
  const counts = table.pass_counts.map(String);
  if (counts.length < 2) return counts.join("");
  return counts.slice(0, -1).join(", ") + " " + joint + " " + counts[counts.length - 1];
}

// A count of dots as the daemon truncates it: negative and NaN give 0.
function dots(value) {
  return value >= 1 ? Math.trunc(value) : 0;
}

// The job width as the daemon adds it, in unsigned 64-bit integers: the print width (2^64 − 1 at
// most) plus the offset spread, saturating. A BigInt, exact where a Number would round.
const kU64Max = 2n ** 64n - 1n;
function jobWidth(width, spread) {
  const sum = (width >= 2 ** 64 ? kU64Max : BigInt(width)) + BigInt(spread);
  return sum > kU64Max ? kU64Max : sum;
}

// Checks `values` (the settings by field id: "dpi", "offsets.cyan", "voffset", ...) against
// `table`'s rules. Adds what the daemon would refuse to `refusals` (by field id; a field refused
// already, for a value its type cannot hold, keeps its refusal) and returns the warnings by field
// id. `image` is the loaded image's facts ({width, height}) or null: the print raster and the
// job's size need it. `nameOf(id)` is the field's name in sentences.
export function checkSettings(table, values, refusals, image, nameOf) {
  const warnings = {};
  const check = (id, key, extra) => fill(table.checks[key],
    Object.assign({ option: nameOf(id), value: values[id] }, extra || {}));
  const refuse = (id, key, extra) => { if (!refusals[id]) refusals[id] = check(id, key, extra); };
  if (!refusals.passes && !table.pass_counts.includes(values.passes)) {
    refuse("passes", "passes", { accepted: passCountsText(table, "and") });
  }
  for (const id of table.positive) {
    if (!refusals[id] && !(values[id] > 0)) refuse(id, id);
  }
  const offsets = kInks.map((ink) => values["offsets." + ink]);
  const offsetsRead = kInks.every((ink) => !refusals["offsets." + ink]);
  const spread = Math.max(...offsets) - Math.min(...offsets);
  if (offsetsRead && spread > table.limits.max_offset_spread) {
    const id = "offsets." + kInks[offsets.indexOf(Math.max(...offsets))];
    refusals[id] = fill(table.checks.offsets,
      { option: "Ink offsets", spread: spread, max: table.limits.max_offset_spread });
  }
  if (image && !refusals.dpi && !refusals.vdpi && !refusals.hcalibration) {
    // The daemon's print size: pixels times dots per pixel (dpi / 370), truncated.
    const ppi = table.pixels_per_inch;
    const width = dots(image.width * ((values.dpi / ppi) * values.hcalibration));
    const height = dots(image.height * (values.vdpi / ppi));
    const hcalibration = {
      dpi_option: nameOf("dpi"), dpi: values.dpi,
      hcalibration_option: nameOf("hcalibration"), hcalibration: values.hcalibration,
    };
    if (width === 0) {
      refuse("dpi", "raster_width", Object.assign({ width: image.width }, hcalibration));
    } else if (offsetsRead) {
      const job = jobWidth(width, spread);
      const max = 2n ** BigInt(table.limits.job_width_bits) - 1n;
      if (job > max) {
        refuse("dpi", "job_width", Object.assign({ width: job, max: max }, hcalibration));
      }
    }
    const gap = values.bidirectional ? Math.abs(values.voffset) : 0;
    if (height === 0) {
      refuse("vdpi", "raster_height", { height: image.height });
    } else if (!refusals.voffset && height + gap > table.limits.max_job_height) {
      refuse("vdpi", "job_height", { height: height + gap, max: table.limits.max_job_height });
    }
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
