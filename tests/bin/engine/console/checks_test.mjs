// The console's request rules (src/bin/engine/console/checks.js) under node, against the table
// of request cases that the daemon's and engine-client's tests run too: each case's verdict, and
// the sentences of the refusals the table words for the console.
//
//   node tests/bin/engine/console/checks_test.mjs
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { checkSettings, kInks, passCountsText } from "../../../../src/bin/engine/console/checks.js";

const read = (path) => JSON.parse(readFileSync(new URL(path, import.meta.url), "utf8"));
const table = read("../../../../src/rules/request_rules.json");
const cases = read("../../../data/rules/request_cases.json").cases;

// The form's values for the table's defaults changed by `parameters`, by field id, as the page
// reads them.
function formValues(parameters) {
  const values = {};
  for (const [group, members] of Object.entries(table.defaults)) {
    for (const [name, value] of Object.entries(members)) {
      const changed = parameters[group] && name in parameters[group];
      const id = group === "general" || name === "voffset" ? name : group + "." + name;
      values[id] = changed ? parameters[group][name] : value;
    }
  }
  return values;
}

// The fields the console refuses, as a case names them.
function refusedFields(refusals) {
  return [...new Set(Object.keys(refusals).map((id) => id.startsWith("offsets.") ? "offsets" : id))];
}

function check(parameters, image) {
  const refusals = {};
  const warnings = checkSettings(table, formValues(parameters), refusals,
    { width: image[0], height: image[1] }, (id) => id);
  return { refusals, warnings };
}

test("every request case gets its verdict", () => {
  assert.ok(cases.length > 0);
  for (const c of cases) {
    const { refusals } = check(c.parameters, c.image);
    const fields = refusedFields(refusals);
    if (c.verdict === "accepted") {
      assert.deepEqual(fields, [], `${c.name}: ${JSON.stringify(refusals)}`);
    } else {
      assert.ok(fields.includes(c.verdict.refused),
        `${c.name}: expected a refusal of ${c.verdict.refused}, got ${JSON.stringify(refusals)}`);
    }
  }
});

test("the refusals read in the table's words", () => {
  const cases = [
    [{ general: { passes: 3 } }, [1000, 800], "passes",
      "passes 3: accepted values are 1, 2, 4, 8, 16, 32 and 64"],
    [{ general: { dpi: -740, hcalibration: -1 } }, [1000, 800], "dpi",
      "dpi -740: the print raster would be 0 dots wide; give a positive dpi"],
    [{ general: { dpi: -740, hcalibration: -1 } }, [1000, 800], "hcalibration",
      "hcalibration -1: the print raster would be 0 dots wide; give a positive scale"],
    [{ general: { hcalibration: 1e300 } }, [1000, 800], "dpi",
      "dpi 370 with hcalibration 1e+300 makes the job (print width plus ink offset spread) " +
      "18446744073709551615 dots wide; at most 9223372036854775807 dots are accepted"],
    [{ general: { bidirectional: true }, offsets: { voffset: -3 } }, [10, 67108860], "vdpi",
      "vdpi 370 makes the job (print height, plus |voffset| when bidirectional) 67108863 rows " +
      "high; at most 67108862 rows are accepted"],
    [{ offsets: { cyan: -1, magenta: 2147483647 } }, [1000, 800], "offsets.magenta",
      "Ink offsets: the ink offsets spread over 2147483648 dots; the largest minus the smallest " +
      "must be at most 2147483647"],
  ];
  for (const [parameters, image, id, words] of cases) {
    assert.equal(check(parameters, image).refusals[id], words);
  }
});

test("without an image only the settings themselves are checked", () => {
  const refusals = {};
  checkSettings(table, formValues({ general: { vdpi: 1 } }), refusals, null, (id) => id);
  assert.deepEqual(refusals, {});
});

test("warnings are not refusals", () => {
  const { refusals, warnings } = check(
    { general: { no_filter: 7 }, intensities: { magenta: 300, black: -1 } }, [1000, 800]);
  assert.deepEqual(refusals, {});
  assert.deepEqual(Object.keys(warnings).sort(),
    ["intensities.black", "intensities.magenta", "no_filter"]);
});

test("the pass counts in words", () => {
  assert.equal(passCountsText(table, "or"), "1, 2, 4, 8, 16, 32 or 64");
  assert.equal(passCountsText({ pass_counts: [1] }, "and"), "1");
  assert.deepEqual(kInks, Object.keys(table.defaults.intensities));
});
