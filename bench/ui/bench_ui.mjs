// Front-end benchmark: the built files' sizes, raw and Brotli-compressed as the program embeds
// them, and the time from navigation start to the first render of each window's view in
// Debian's chromium with a stand-in bridge that answers at once.
//   node bench/ui/bench_ui.mjs [runs]      (MURLA_UI_DIST: the built folder, default build/ui/dist)
import { readFileSync, readdirSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const dist = path.resolve(process.env.MURLA_UI_DIST ?? path.join(root, "build/ui/dist"));
const runs = Number(process.argv[2] ?? 25);
const { chromium } = createRequire(path.join(root, "ui/package.json"))("playwright-core");

// The sizes of the asset table this front end replaces.
const REFERENCE = { html: [402, 183], js: [261_977, 73_435], css: [10_761, 3_100] };

function files(dir, prefix = "") {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    return statSync(full).isDirectory() ? files(full, `${prefix}/${name}`) : [[`${prefix}/${name}`, full]];
  });
}

const brotli = (bytes) =>
  zlib.brotliCompressSync(bytes, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: zlib.constants.BROTLI_MAX_QUALITY,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  }).length;

const fmt = (n) => n.toLocaleString("en-US");
console.log(`== bundle (${dist})`);
console.log("file".padEnd(32), "bytes".padStart(9), "brotli".padStart(9), "  reference bytes / brotli", "  share");
const table = new Map();
for (const [url, full] of files(dist)) {
  const bytes = readFileSync(full);
  table.set(url, bytes);
  const kind = path.extname(url).slice(1);
  const ref = REFERENCE[kind];
  const raw = bytes.length;
  const br = brotli(bytes);
  const share = ref ? `${((100 * raw) / ref[0]).toFixed(1)} % / ${((100 * br) / ref[1]).toFixed(1)} %` : "";
  console.log(
    url.padEnd(32),
    fmt(raw).padStart(9),
    fmt(br).padStart(9),
    ref ? `  ${fmt(ref[0]).padStart(9)} / ${fmt(ref[1]).padStart(6)}` : "",
    share ? `   ${share}` : "",
  );
}

// A floor to compare with: the same page whose script only puts one element into the root.
const indexHtml = table.get("/index.html").toString();
table.set("/floor.js", Buffer.from('document.getElementById("root").append(document.createElement("div"));'));
table.set("/floor/index.html", Buffer.from(indexHtml.replace(/src="[^"]+\.js"/, 'src="/floor.js"')));

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };
const server = createServer((req, res) => {
  const pathname = new URL(req.url, "http://x").pathname;
  const url = pathname.endsWith("/") ? `${pathname}index.html` : pathname;
  const bytes = table.get(url);
  if (!bytes) return res.writeHead(404).end();
  res.writeHead(200, { "content-type": TYPES[path.extname(url)] ?? "application/octet-stream" });
  res.end(bytes);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}/`;

function standIn(label) {
  const platform = {
    os: "Windows", gpu_backend: "Vulkan", version: "0.3.2",
    hotkeys: [{ id: "right_control", label: "Høyre Ctrl" }], languages: [{ id: "no", label: "Norsk bokmål" }],
    models: [{ id: "large", label: "Large (1,1 GB, best)" }], formatters: [{ id: "rules", label: "Regler" }],
    hotkey_hint: "",
  };
  const settings = {
    hotkey: "right_control", language: "no", model: "large", formatter: "rules", vocabulary: "",
    use_gpu: true, play_sounds: true, paste_enabled: true, restore_clipboard: true, onboarded: true,
  };
  const answers = {
    get_platform: platform, get_settings: settings, get_history: [], get_permissions: { accessibility: null },
    get_stats: { dictations: 0, words: 0, audio_seconds: 0, days: {} },
    get_status: { status: { kind: "idle" }, hotkey_error: null },
  };
  window.murla = {
    label,
    invoke: (command) => Promise.resolve(answers[command] ?? null),
    listen: () => Promise.resolve(() => {}),
  };
  // When the root first gets content (the view's first render) and when the main window's pages
  // stand (all start-up loads answered).
  window.__marks = {};
  new MutationObserver((_, observer) => {
    const rootEl = document.getElementById("root");
    if (rootEl?.firstChild && !window.__marks.first) window.__marks.first = performance.now();
    const done = { main: ".app", overlay: ".pill", floor: "#root > div" }[label];
    if (document.querySelector(done) && !window.__marks.ready) {
      window.__marks.ready = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

const args = process.getuid?.() === 0 ? ["--no-sandbox"] : [];
const browser = await chromium.launch({ executablePath: process.env.MURLA_CHROMIUM ?? "/usr/bin/chromium", args });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p90 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.9))];

console.log(`\n== first render in chromium (${runs} runs each, ms from navigation start; median / p90)`);
console.log(`   load average ${(await import("node:os")).loadavg().map((x) => x.toFixed(1)).join(" ")}`);
for (const [label, at] of [["main", ""], ["overlay", ""], ["floor", "floor/"]]) {
  const first = [];
  const ready = [];
  const afterScript = [];
  const context = await browser.newContext({
    viewport: label === "overlay" ? { width: 260, height: 60 } : { width: 760, height: 560 },
  });
  await context.addInitScript(standIn, label);
  for (let i = 0; i < runs + 1; i++) {
    const page = await context.newPage();
    await page.goto(base + at);
    await page.waitForFunction(() => window.__marks.ready !== undefined);
    const marks = await page.evaluate(() => {
      const script = performance.getEntriesByType("resource").find((e) => e.name.endsWith(".js"));
      return { ...window.__marks, scriptLoaded: script.responseEnd };
    });
    await page.close();
    if (i === 0) continue; // the first run warms the browser's own start-up
    first.push(marks.first);
    ready.push(marks.ready);
    afterScript.push(marks.first - marks.scriptLoaded);
  }
  await context.close();
  const line = (name, xs) => `${name} ${median(xs).toFixed(1)} / ${p90(xs).toFixed(1)}`;
  console.log(
    label.padEnd(8),
    line("first render", first),
    `   ${line("of which after the script arrived", afterScript)}`,
    label === "main" ? `   ${line("pages shown", ready)}` : "",
  );
}
await browser.close();
server.close();
