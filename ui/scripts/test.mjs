// npm test: type check, view tests in a DOM stand-in, then the tests in a real chromium. Every
// step runs even when an earlier one failed; the exit status is the worst of them.
import { spawnSync } from "node:child_process";

const steps = [
  ["tsc", ["--noEmit"]],
  ["vitest", ["run"]],
  ["vitest", ["run", "--config", "vitest.browser.config.ts"]],
];
let status = 0;
for (const [bin, args] of steps) {
  const r = spawnSync(`node_modules/.bin/${bin}`, args, { stdio: "inherit" });
  if (r.status !== 0) status = 1;
}
process.exit(status);
