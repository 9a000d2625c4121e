import path from "node:path";

// With MURLA_UI_REPORTS set, each run also writes a JSON report there for the test script's counts.
export function reporters(name: string) {
  const dir = process.env.MURLA_UI_REPORTS;
  if (!dir) return {};
  return {
    reporters: ["default", "json"],
    outputFile: { json: path.join(dir, `${name}.json`) },
  };
}
