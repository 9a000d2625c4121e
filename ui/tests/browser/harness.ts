import { createReadStream, existsSync, mkdirSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { inject } from "vitest";
import { installStandIn, type StandInConfig } from "./stand-in";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
};

// Serves the built folder on the loopback address the way the program's asset table does: by
// exact path, "/" being the page.
export async function serveDist(dir: string): Promise<{ url: string; close: () => Promise<void> }> {
  const server: Server = createServer((req, res) => {
    const urlPath = new URL(req.url ?? "/", "http://x").pathname;
    const file = path.join(dir, urlPath === "/" ? "index.html" : urlPath);
    if (!file.startsWith(dir) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(res);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

export function chromiumPath(): string {
  return process.env.MURLA_CHROMIUM ?? "/usr/bin/chromium";
}

export async function launch(): Promise<Browser> {
  const args = ["--disable-gpu", "--font-render-hinting=none"];
  // Chromium's sandbox refuses to run as root (CI containers).
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: chromiumPath(), args });
}

export const artifactsDir = (() => {
  const dir = inject("artifacts");
  mkdirSync(dir, { recursive: true });
  return dir;
})();

export const distDir = () => inject("dist");

export interface ViewOptions {
  scheme?: "dark" | "light";
  reducedMotion?: boolean;
  size?: { width: number; height: number };
  deviceScaleFactor?: number;
}

export const MAIN_SIZE = { width: 760, height: 560 };
export const OVERLAY_SIZE = { width: 260, height: 60 };

export async function openView(
  browser: Browser,
  url: string,
  standIn: StandInConfig,
  opts: ViewOptions = {},
): Promise<{ context: BrowserContext; page: Page; errors: string[] }> {
  const context = await browser.newContext({
    viewport: opts.size ?? (standIn.label === "overlay" ? OVERLAY_SIZE : MAIN_SIZE),
    // The pill is small: its pictures are taken at twice the density.
    deviceScaleFactor: opts.deviceScaleFactor ?? (standIn.label === "overlay" ? 2 : 1),
    colorScheme: opts.scheme ?? "dark",
    reducedMotion: opts.reducedMotion ? "reduce" : "no-preference",
    locale: "nb-NO",
    timezoneId: "Europe/Oslo",
  });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // Missing files show as failed responses; the browser's own favicon request is not the page's.
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(m.text());
  });
  page.on("response", (r) => {
    if (r.status() >= 400 && new URL(r.url()).pathname !== "/favicon.ico") errors.push(`${r.status()} ${r.url()}`);
  });
  await page.addInitScript(installStandIn, standIn);
  await page.goto(url);
  return { context, page, errors };
}

export async function shot(page: Page, name: string, transparent = false) {
  // Let every transition and animation settle first, so the picture shows the end state.
  await settleAnimations(page);
  await page.screenshot({ path: path.join(artifactsDir, `${name}.png`), omitBackground: transparent });
}

export async function settleAnimations(page: Page) {
  await page.evaluate(async () => {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const finite = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
  });
}

export async function emit(page: Page, event: string, payload: unknown = null) {
  await page.evaluate(([e, p]) => (window as any).__standIn.emit(e, p), [event, payload] as const);
}

export async function commandCount(page: Page, command: string): Promise<number> {
  return page.evaluate((c) => (window as any).__standIn.calls.filter((x: any) => x.command === c).length, command);
}

// Elements whose content runs out of their box sideways: each one's tag, classes and widths. An
// element that clips its own overflow (an ellipsis) is not counted.
export async function overflows(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    for (const el of document.querySelectorAll<HTMLElement>("*")) {
      if (el.clientWidth === 0 || el.scrollWidth <= el.clientWidth) continue;
      if (getComputedStyle(el).overflowX === "hidden") continue;
      out.push(`${el.tagName.toLowerCase()}.${el.className} ${el.scrollWidth} > ${el.clientWidth}`);
    }
    return out;
  });
}

const CONTROL_ROLES = new Set(["button", "checkbox", "combobox", "link", "listbox", "radio", "searchbox", "slider", "spinbutton", "switch", "textbox"]);

// The controls in the browser's accessibility tree that have no name, or only their placeholder
// (which disappears once something is typed): each one's role.
export async function unnamedControls(page: Page): Promise<string[]> {
  const cdp = await page.context().newCDPSession(page);
  type Source = { value?: unknown; superseded?: boolean; type: string };
  type Node = { ignored: boolean; role?: { value: string }; name?: { value?: string; sources?: Source[] } };
  const { nodes } = (await cdp.send("Accessibility.getFullAXTree")) as { nodes: Node[] };
  await cdp.detach();
  return nodes
    .filter((n) => !n.ignored && CONTROL_ROLES.has(n.role?.value ?? ""))
    .filter((n) => {
      const used = n.name?.sources?.find((s) => s.value !== undefined && !s.superseded);
      return !n.name?.value || used?.type === "placeholder";
    })
    .map((n) => `${n.role!.value} ${n.name?.value ?? ""}`);
}

// The colour the page shows at one pixel of the viewport, as [r, g, b], read from a screenshot.
export async function pixel(page: Page, x: number, y: number): Promise<number[]> {
  await settleAnimations(page);
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 } });
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext("2d")!;
    ctx.drawImage(img, 0, 0);
    return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
  }, png.toString("base64"));
}
