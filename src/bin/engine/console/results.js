// What the page shows of a job's outcome: the loaded image's facts and thumbnail, and a print
// job's ink per swath as a bar chart with the totals per ink.
import { kInks } from "./checks.js";
import kTable from "./rules/request_rules.js";
import { grouped } from "./words.js";

const $ = (id) => document.getElementById(id);

// The facts of a loaded image, and the thumbnail's place made ready for it.
export function showFacts(facts) {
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
  const ppi = kTable.pixels_per_inch;
  row("Image", `${facts.file_name}`);
  row("Pixels", `${grouped(facts.width)} × ${grouped(facts.height)}`);
  // The daemon's print_width and print_height are whole centimetres; a tenth says more.
  const cm = (pixels) => (pixels / ppi * 2.54).toFixed(1);
  row("On paper", `${cm(facts.width)} × ${cm(facts.height)} cm at ${ppi} pixels per inch`);
  row("Colour", colour[facts.color_type] || String(facts.color_type));
  row("File size", `${grouped(facts.file_size)} bytes`);
  $("thumbnail").hidden = true;
  $("thumbnail").removeAttribute("src");
  $("thumbnail-caption").textContent = "Making the thumbnail…";
}

// No image loaded: the facts and the thumbnail's place as on a first visit.
export function showNoImage() {
  const dt = document.createElement("dt");
  dt.textContent = "Image";
  const dd = document.createElement("dd");
  dd.textContent = "none loaded yet";
  $("facts").replaceChildren(dt, dd);
  $("thumbnail").hidden = true;
  $("thumbnail").removeAttribute("src");
  $("thumbnail-caption").textContent = "The thumbnail appears once an image is loaded.";
}

// A thumbnail (a data URI) `width` pixels on the longer side.
export function showThumbnail(uri, width) {
  const img = $("thumbnail");
  img.src = uri;
  img.hidden = false;
  $("thumbnail-caption").textContent = `Thumbnail, ${width} pixels on the longer side`;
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
export function showStatistics(records) {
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
  const body = $("ink-totals").tBodies[0];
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
