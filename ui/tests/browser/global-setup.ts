import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import type { TestProject } from "vitest/node";

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

declare module "vitest" {
  export interface ProvidedContext {
    dist: string;
    artifacts: string;
  }
}

// Uses the folder the CMake build made (MURLA_UI_DIST), or builds one of its own.
export default async function setup(project: TestProject) {
  let dist = process.env.MURLA_UI_DIST;
  let cleanup = () => {};
  if (!dist || !existsSync(path.join(dist, "index.html"))) {
    const { build } = await import("vite");
    dist = mkdtempSync(path.join(tmpdir(), "murla-ui-dist-"));
    const out = dist;
    await build({ root: ui, logLevel: "warn", build: { outDir: out, emptyOutDir: true } });
    cleanup = () => rmSync(out, { recursive: true, force: true });
  }
  project.provide("dist", path.resolve(dist));
  project.provide("artifacts", path.resolve(process.env.MURLA_UI_ARTIFACTS ?? path.join(ui, "../build/ui-artifacts")));
  return cleanup;
}
