// The rules a processImage request must meet, the settings the console starts from and the
// sentences it says: src/rules/request_rules.json, which the daemon and engine-client read too,
// put here by the build.
export default /* request_rules.json */ null;
