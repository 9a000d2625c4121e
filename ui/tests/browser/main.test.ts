import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  commandCount,
  distDir,
  emit,
  launch,
  openView,
  overflows,
  pixel,
  serveDist,
  settleAnimations,
  shot,
  unnamedControls,
} from "./harness";
import { answeringProgram, HISTORY, SETTINGS, type StandInConfig } from "./stand-in";

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;

beforeAll(async () => {
  server = await serveDist(distDir());
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const main = (over: Partial<StandInConfig> = {}): StandInConfig => ({
  label: "main",
  answers: answeringProgram(),
  wordsByDaysAgo: { 0: 412, 1: 960, 2: 135, 4: 1210, 5: 640, 8: 75, 12: 388, 20: 5000 },
  ...over,
});

async function open(config = main(), opts: Parameters<typeof openView>[3] = {}) {
  const view = await openView(browser, server.url, config, opts);
  return view;
}

const css = (page: Page, selector: string, prop: string) =>
  page.$eval(selector, (el, p) => getComputedStyle(el).getPropertyValue(p), prop);

const PAGES = [
  ["overview", "Oversikt"],
  ["general", "Innstillinger"],
  ["vocabulary", "Ordliste"],
  ["history", "Historikk"],
  ["permissions", "Tillatelser"],
] as const;

// The main window's smallest size, and a roomy one.
const SIZES = [
  { width: 640, height: 480 },
  { width: 1000, height: 700 },
];
// Windows scales a web view's page with the system's text size: at 200 % the smallest window
// lays the page out on 320 x 240 pixels.
const TEXT_200 = { width: 320, height: 240 };

const goTo = (page: Page, label: string) => page.getByRole("button", { name: label, exact: true }).click();

describe.each(["dark", "light"] as const)("main window, %s scheme", (scheme) => {
  it("shows every page at the smallest and a large size, nothing running out of it, every control named", async () => {
    const { context, page, errors } = await open(main(), { scheme, size: SIZES[0] });
    await page.waitForSelector(".app");
    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const [id, label] of PAGES) {
        await goTo(page, label);
        expect(await page.textContent(".content-header h1")).toBe(label);
        expect(await page.isVisible(".page .page-title")).toBe(false);
        expect(await overflows(page)).toEqual([]);
        if (scheme === "dark" && size === SIZES[0]) expect(await unnamedControls(page)).toEqual([]);
        await shot(page, `main-${id}-${scheme}-${size.width}x${size.height}`);
      }
    }
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("long content", () => {
  const error =
    "Kunne ikke laste ned modellen. error sending request for url (https://huggingface.co/NbAiLab/" +
    "nb-whisper-large/resolve/main/ggml-model-q5_0.bin): operation timed out";
  const url = `https://example.com/${"a".repeat(180)}`;

  it("stays inside the page at the smallest size, at 200 % text scale and in four columns", async () => {
    const answers = answeringProgram({
      get_status: { result: { status: { kind: "error", message: error }, hotkey_error: null } },
      get_stats: { result: { dictations: 12_345, words: 1_234_567, audio_seconds: 26.8 * 3600, days: {} } },
      get_history: { result: [{ ...HISTORY[0], formatted: `Se ${url} her.`, raw: url }, ...HISTORY] },
    });
    const { context, page } = await open(main({ answers }), { size: SIZES[0], deviceScaleFactor: 2 });
    await page.waitForSelector(".app");
    for (const [size, tag] of [
      [SIZES[0], "640x480"],
      [TEXT_200, "640x480-text-200"],
      // About the narrowest the statistics keep four columns at.
      [{ width: 880, height: 600 }, "880x600"],
    ] as const) {
      await page.setViewportSize(size);
      for (const [id, label] of PAGES) {
        await goTo(page, label);
        if (id === "history") await page.getByRole("button", { name: "Vis råtekst" }).first().click();
        expect(await overflows(page)).toEqual([]);
        // One line: the whole text is on the overview and in the tooltip.
        expect(await page.$eval(".content-header", (el) => el.getBoundingClientRect().height)).toBeLessThan(56);
        // A number never breaks inside, nor leaves its unit on a line of its own.
        const wrapped = await page.$$eval(".stat-value", (els) =>
          els
            .filter((el) => el.getBoundingClientRect().height > 1.5 * parseFloat(getComputedStyle(el).lineHeight))
            .map((el) => el.textContent),
        );
        expect(wrapped).toEqual([]);
        await shot(page, `long-${id}-${tag}`);
      }
    }
    await goTo(page, "Oversikt");
    expect(await page.textContent(".status-text strong")).toBe(error);
    expect(await page.getAttribute(".status-text-line", "title")).toBe(error);
    // Nothing can start while the engines failed: the pause switch looks as disabled as it is.
    expect(await page.$eval(".status-card .switch", (el) => getComputedStyle(el, "::after").backgroundColor)).toBe(
      "rgb(108, 108, 107)",
    );
    await context.close();
  });
});

describe("drop-downs that start a download", () => {
  it("save a choice stepped to with the arrow keys on the closed list only once it is made", async () => {
    const { context, page } = await open(main());
    await goTo(page, "Innstillinger");
    const saved = () =>
      page.evaluate(() =>
        (window as any).__standIn.calls
          .filter((c: any) => c.command === "save_settings")
          .map((c: any) => [c.args.settings.model, c.args.settings.formatter]),
      );
    const model = page.getByRole("combobox", { name: "Modell" });
    await model.focus();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    expect(await model.inputValue()).toBe("small");
    expect(await saved()).toEqual([]);
    await page.keyboard.press("Enter");
    expect(await saved()).toEqual([["small", "rules"]]);

    const tidying = page.getByRole("combobox", { name: "Rydding" });
    await tidying.focus();
    await page.keyboard.press("ArrowDown");
    expect(await tidying.inputValue()).toBe("local");
    expect(await saved()).toHaveLength(1);
    // A pause makes it the choice.
    await page.waitForFunction(
      () => (window as any).__standIn.calls.filter((c: any) => c.command === "save_settings").length === 2,
    );
    expect(await saved()).toEqual([
      ["small", "rules"],
      ["small", "local"],
    ]);
    await context.close();
  });
});

describe("theme", () => {
  it("is dark by default and switches the light tokens on a light system scheme, keeping the others", async () => {
    const tokens = ["--bg", "--panel", "--text", "--accent", "--line", "--ok", "--danger", "--tile-blue", "--radius"];
    const read = (page: Page) =>
      page.evaluate((names) => {
        const s = getComputedStyle(document.documentElement);
        return Object.fromEntries(names.map((n) => [n, s.getPropertyValue(n).trim()]));
      }, tokens);
    const dark = await open(main(), { scheme: "dark" });
    const light = await open(main(), { scheme: "light" });
    expect(await read(dark.page)).toEqual({
      "--bg": "#1e1e20",
      "--panel": "#2e2e31",
      "--text": "#ececea",
      "--accent": "#5aaefc",
      "--line": "#ffffff12",
      "--ok": "#58c17d",
      "--danger": "#e0685b",
      "--tile-blue": "#3b82f6",
      "--radius": "12px",
    });
    expect(await read(light.page)).toEqual({
      "--bg": "#f2f2f4",
      "--panel": "#fff",
      "--text": "#1c1c1e",
      "--accent": "#2f86e8",
      "--line": "#00000012",
      "--ok": "#58c17d",
      "--danger": "#e0685b",
      "--tile-blue": "#3b82f6",
      "--radius": "12px",
    });
    expect(await css(dark.page, "body", "background-color")).toBe("rgb(30, 30, 32)");
    expect(await css(light.page, "body", "background-color")).toBe("rgb(242, 242, 244)");
    expect(await css(dark.page, ":root", "color-scheme")).toBe("dark");
    expect(await css(light.page, ":root", "color-scheme")).toBe("light");
    await dark.context.close();
    await light.context.close();
  });

  it("draws the pulse on the recording dot, and no motion at all when reduced motion is asked for", async () => {
    for (const reducedMotion of [false, true]) {
      const { context, page } = await open(main(), { reducedMotion });
      await page.waitForSelector(".app");
      await emit(page, "status", { kind: "recording" });
      await page.evaluate(() => ((window as any).__standIn.answers.get_status.result.status = { kind: "recording" }));
      await page.waitForSelector(".content-header .status-recording");
      // The colour's transition may still run beside the pulse.
      const running = await page.$eval(".content-header .status-dot", (el) =>
        el.getAnimations().map((a) => (a instanceof CSSAnimation ? a.animationName : "transition")),
      );
      if (reducedMotion) expect(running).toEqual([]);
      else expect(running).toContain("pulse");
      expect(await css(page, ".nav-item", "transition-duration")).toBe(reducedMotion ? "0s" : "0.18s");
      expect(await css(page, ".switch", "transition-duration")).toBe(reducedMotion ? "0s" : "0.18s");
      await shot(page, `main-recording${reducedMotion ? "-reduced-motion" : ""}`);
      await context.close();
    }
  });

  it("shows the ok line of the onboarding in the accent colour, not the ok colour", async () => {
    const { context, page } = await open(main({ answers: answeringProgram({ get_settings: { result: { ...SETTINGS, onboarded: false } } }) }));
    await page.getByRole("button", { name: "Neste" }).click();
    await page.getByRole("button", { name: "Neste" }).click();
    expect(await css(page, ".ok", "color")).toBe("rgb(90, 174, 252)");
    await context.close();
  });
});

describe("overview", () => {
  it("stands every bar of the chart on the chart's base line", async () => {
    const { context, page } = await open(main());
    await page.waitForSelector(".activity-bar");
    const bottoms = await page.$$eval(".activity-bar", (els) => els.map((e) => e.getBoundingClientRect().bottom));
    const base = await page.$eval(".activity-bars", (e) => e.getBoundingClientRect().bottom);
    expect(bottoms).toEqual(Array(14).fill(base));
    const heights = await page.$$eval(".activity-bar", (els) => els.map((e) => e.getBoundingClientRect().height));
    expect(Math.max(...heights)).toBe(56);
    expect(heights.filter((h) => h === 3).length).toBeGreaterThan(0);
    await context.close();
  });
});

describe("keyboard focus", () => {
  it("outlines the focused control in the accent colour, 2 px off it", async () => {
    for (const scheme of ["dark", "light"] as const) {
      const { context, page } = await open(main(), { scheme });
      await page.waitForSelector(".app");
      await page.keyboard.press("Tab");
      const focused = () =>
        page.evaluate(() => {
          const el = document.activeElement as HTMLElement;
          const s = getComputedStyle(el);
          return { text: el.textContent, outline: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`, offset: s.outlineOffset };
        });
      const accent = scheme === "dark" ? "rgb(90, 174, 252)" : "rgb(47, 134, 232)";
      expect(await focused()).toEqual({ text: "Oversikt", outline: `solid 2px ${accent}`, offset: "2px" });
      await shot(page, `focus-nav-${scheme}`);
      await page.getByRole("button", { name: "Innstillinger", exact: true }).click();
      await page.getByRole("combobox", { name: "Hold inne" }).focus();
      await page.keyboard.press("Tab");
      await page.keyboard.press("Tab");
      await page.keyboard.press("Tab");
      expect(await page.evaluate(() => document.activeElement!.getAttribute("aria-label"))).toBe("Bruk skjermkortet (Vulkan)");
      expect((await focused()).outline).toBe(`solid 2px ${accent}`);
      await shot(page, `focus-switch-${scheme}`);
      await context.close();
    }
  });

  it("marks a focused input with its border instead of an outline", async () => {
    const { context, page } = await open(main());
    await page.getByRole("button", { name: "Historikk" }).click();
    await page.getByRole("searchbox").focus();
    expect(await css(page, ".toolbar .input", "outline-style")).toBe("none");
    expect(await css(page, ".toolbar .input", "border-top-color")).toBe("rgb(90, 174, 252)");
    await context.close();
  });

  it("shows no outline after a mouse click", async () => {
    const { context, page } = await open(main());
    await page.getByRole("button", { name: "Ordliste" }).click();
    expect(await page.$eval(".nav-item.active", (el) => getComputedStyle(el).outlineStyle)).toBe("none");
    await context.close();
  });
});

describe("pages in the browser", () => {
  it("copies a dictation to the system clipboard", async () => {
    const { context, page } = await open(main());
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
    await page.getByRole("button", { name: "Historikk" }).click();
    const first = page.locator(".history li").first();
    await first.getByRole("button", { name: "Kopier" }).click();
    await first.getByRole("button", { name: "Kopiert" }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(HISTORY[0].formatted);
    await first.getByRole("button", { name: "Vis råtekst" }).click();
    await shot(page, "history-raw-and-copied");
    await context.close();
  });

  it("turns spell checking off in the vocabulary", async () => {
    const { context, page } = await open(main());
    await page.getByRole("button", { name: "Ordliste" }).click();
    expect(await page.$eval("textarea.vocabulary", (el) => (el as HTMLTextAreaElement).spellcheck)).toBe(false);
    await context.close();
  });

  it("shows the update card while an update downloads, sweeping until progress arrives", async () => {
    for (const reducedMotion of [false, true]) {
      const answers = answeringProgram({ check_update: { result: { current: "0.3.2", available: "0.4.0" } } });
      const { context, page } = await open(main({ answers }), { reducedMotion });
      await page.getByRole("button", { name: "Innstillinger", exact: true }).click();
      await page.getByRole("button", { name: "Oppdater til 0.4.0" }).click();
      const fill = ".update-progress-fill";
      await page.waitForSelector(".update-progress-indeterminate");
      const sweeps = await page.$eval(fill, (el) =>
        el.getAnimations().filter((a) => a instanceof CSSAnimation && a.animationName === "sweep").length,
      );
      expect(sweeps).toBe(reducedMotion ? 0 : 1);
      if (reducedMotion) expect(await page.$eval(fill, (el) => el.getAnimations().length)).toBe(0);
      expect(await css(page, fill, "opacity")).toBe(reducedMotion ? "0.35" : "1");
      const widths = await page.$eval(fill, (el) => [el.getBoundingClientRect().width, el.parentElement!.getBoundingClientRect().width]);
      expect(widths[0] / widths[1]).toBeCloseTo(reducedMotion ? 1 : 0.4, 2);
      await page.locator(".page").evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await shot(page, `update-installing${reducedMotion ? "-reduced-motion" : ""}`);
      await emit(page, "update-progress", 0.62);
      await page.waitForSelector(".update-progress:not(.update-progress-indeterminate)");
      await settleAnimations(page);
      const ratio = await page.$eval(fill, (el) => el.getBoundingClientRect().width / el.parentElement!.getBoundingClientRect().width);
      expect(ratio).toBeCloseTo(0.62, 2);
      if (!reducedMotion) await shot(page, "update-progress");
      await context.close();
    }
  });
});

describe("start-up view", () => {
  it("waits, then tells that the program does not answer, and reloads on request", async () => {
    const { context, page } = await open(main({ answers: {} }));
    await page.waitForSelector(".startup");
    expect(await page.textContent(".startup")).toBe("Starter Murla…");
    await shot(page, "startup-waiting");
    await context.close();

    // The clock runs ahead so the 15 s deadline passes at once.
    const ctx2 = await browser.newContext({ viewport: { width: 760, height: 560 }, colorScheme: "dark" });
    const page2 = await ctx2.newPage();
    await page2.clock.install();
    await page2.addInitScript(
      (await import("./stand-in")).installStandIn,
      main({ answers: {} }),
    );
    await page2.addInitScript(() => {
      sessionStorage.setItem("loads", String(Number(sessionStorage.getItem("loads") ?? 0) + 1));
    });
    await page2.goto(server.url);
    await page2.waitForSelector(".startup");
    await page2.clock.runFor(17_000);
    await page2.getByText("Murla svarer ikke.").waitFor();
    expect(await page2.textContent(".startup .faint")).toBe("Error: tidsavbrudd");
    expect(await page2.evaluate(() => getComputedStyle(document.querySelector(".startup .faint")!).fontSize)).toBe("11px");
    await shot(page2, "startup-no-answer");
    await page2.getByRole("button", { name: "Last på nytt" }).click();
    await page2.waitForFunction(() => sessionStorage.getItem("loads") === "2");
    await page2.getByText("Starter Murla…").waitFor();
    await ctx2.close();
  });
});

describe("onboarding", () => {
  it("walks through its steps in both schemes", async () => {
    for (const scheme of ["dark", "light"] as const) {
      const answers = answeringProgram({
        get_settings: { result: { ...SETTINGS, onboarded: false } },
        get_history: { result: [] },
      });
      const { context, page, errors } = await open(main({ answers }), { scheme, size: SIZES[0] });
      await page.waitForSelector(".onboarding");
      const titles = ["Steg 1 av 3: Velkommen til Murla", "Steg 2 av 3: Tillatelser", "Steg 3 av 3: Prøv en diktering"];
      for (const [i, title] of titles.entries()) {
        if (i > 0) await page.getByRole("button", { name: "Neste" }).click();
        // Out of sight, but a heading with the step count for a screen reader.
        const heading = page.getByRole("heading", { level: 1, name: title });
        expect((await heading.boundingBox())!.width).toBeLessThanOrEqual(1);
        if (i > 0) expect(await heading.evaluate((el) => el === document.activeElement)).toBe(true);
        expect(await overflows(page)).toEqual([]);
        await shot(page, `onboarding-${i}-${scheme}`);
        if (scheme === "dark") {
          expect(await unnamedControls(page)).toEqual([]);
          await page.setViewportSize(TEXT_200);
          expect(await overflows(page)).toEqual([]);
          await page.setViewportSize(SIZES[0]);
        }
      }
      await page.evaluate((h) => ((window as any).__standIn.answers.get_history = { result: h }), HISTORY);
      await emit(page, "history");
      await page.getByText("Det funket.").waitFor();
      await shot(page, `onboarding-2-done-${scheme}`);
      await page.getByRole("button", { name: "Ferdig" }).click();
      await page.waitForSelector(".app");
      expect(await commandCount(page, "save_settings")).toBe(1);
      expect(errors).toEqual([]);
      await context.close();
    }
  });
});

describe("disabled switches", () => {
  // The pause switch, enabled while idle and disabled while the model loads: its knob and the free
  // end of its track, as the screen shows them.
  const look = async (page: Page) => {
    const box = (await page.locator(".status-card .switch").boundingBox())!;
    const y = Math.floor(box.y + box.height / 2);
    return { knob: await pixel(page, Math.floor(box.x + 11), y), track: await pixel(page, Math.floor(box.x + 30), y) };
  };
  const apart = (a: number[], b: number[]) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));

  it.each(["dark", "light"] as const)("look disabled in the %s scheme", async (scheme) => {
    const { context, page } = await open(main(), { scheme });
    await page.waitForSelector(".status-card .switch:not(:disabled)");
    const enabled = await look(page);
    await page.evaluate(() => ((window as any).__standIn.answers.get_status.result.status = { kind: "loading" }));
    await emit(page, "status", { kind: "loading" });
    await page.waitForSelector(".status-card .switch:disabled");
    const disabled = await look(page);
    await shot(page, `switch-disabled-overview-${scheme}`);
    // The knob is no longer the white one of a switch that can be used, and the track differs too.
    expect(apart(enabled.knob, disabled.knob)).toBeGreaterThanOrEqual(60);
    expect(apart(enabled.track, disabled.track)).toBeGreaterThanOrEqual(12);

    // On the settings page, a disabled row's switch, on and off.
    await page.getByRole("button", { name: "Innstillinger", exact: true }).click();
    await page.getByRole("switch", { name: "Lim inn der markøren står" }).click();
    await page.waitForSelector(".row.disabled .switch:disabled");
    await page.getByRole("switch", { name: "Legg tilbake det som lå på utklippstavlen" }).scrollIntoViewIfNeeded();
    await shot(page, `switch-disabled-settings-${scheme}`);
    await context.close();
  });
});

describe("onboarding before dictation can start", () => {
  const failed =
    "Kunne ikke laste ned modellen. error sending request for url (https://huggingface.co/NbAiLab/" +
    "nb-whisper-large/resolve/main/ggml-model-q5_0.bin): operation timed out";

  it.each([
    ["dark", { kind: "error", message: failed }, failed],
    ["light", { kind: "downloading", progress: 0.37, file: "ggml-model-q5_0.bin" }, "Laster ned talemodell, 37\u00a0%"],
  ] as const)("says so on the last step in the %s scheme, then asks for the try when ready", async (scheme, status, line) => {
    const answers = answeringProgram({
      get_settings: { result: { ...SETTINGS, onboarded: false } },
      get_history: { result: [] },
      get_status: { result: { status, hotkey_error: null } },
    });
    const { context, page, errors } = await open(main({ answers }), { scheme, size: SIZES[0] });
    await page.getByRole("button", { name: "Neste" }).click();
    await page.getByRole("button", { name: "Neste" }).click();
    await page.getByText("Diktering er ikke klar ennå.").waitFor();
    expect(await page.textContent(".try-box .try-status")).toBe(line);
    expect(await page.getByRole("button", { name: "Prøv igjen" }).count()).toBe(status.kind === "error" ? 1 : 0);
    expect(await overflows(page)).toEqual([]);
    await shot(page, `onboarding-2-not-ready-${status.kind}-${scheme}`);
    if (status.kind === "error") {
      await page.getByRole("button", { name: "Prøv igjen" }).click();
      expect(await commandCount(page, "retry_setup")).toBe(1);
    }
    await page.evaluate(() => ((window as any).__standIn.answers.get_status.result.status = { kind: "idle" }));
    await emit(page, "status", { kind: "idle" });
    await page.getByText("og si noe.").waitFor();
    expect(await page.textContent(".try-box")).toBe("Hold Høyre Ctrl og si noe.");
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("update card texts", () => {
  it("shows, when the tray asks for it, that this copy is not updated automatically", async () => {
    const line =
      "Denne kopien av Murla oppdateres ikke automatisk: /home/kari/murla was not installed from a release " +
      "package (no .update-tree in it)";
    const answers = answeringProgram({
      check_update: { result: { current: "0.3.2", available: null, not_automatic: line } },
    });
    const { context, page, errors } = await open(main({ answers }), { size: SIZES[0] });
    await page.waitForSelector(".app");
    await emit(page, "navigate", "update");
    await page.getByText(line).waitFor();
    expect(await page.textContent(".content-header h1")).toBe("Innstillinger");
    // The card's title and its row are in sight without scrolling.
    await settleAnimations(page);
    const view = (await page.locator(".page").boundingBox())!;
    const title = (await page.getByRole("heading", { name: "Oppdatering" }).boundingBox())!;
    const row = (await page.locator(".card").last().boundingBox())!;
    expect(title.y).toBeGreaterThanOrEqual(view.y);
    expect(row.y + row.height).toBeLessThanOrEqual(view.y + view.height);
    expect(await page.getByText("Du har den nyeste versjonen.").count()).toBe(0);
    expect(await overflows(page)).toEqual([]);
    await shot(page, "update-not-automatic");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("tells why an install was refused", async () => {
    const refused = "Oppdateringen ble avvist fordi signaturen ikke stemmer. Ingenting er endret.";
    const answers = answeringProgram({
      check_update: { result: { current: "0.3.2", available: "0.4.0" } },
      install_update: { error: refused },
    });
    const { context, page } = await open(main({ answers }), { size: SIZES[0] });
    await page.getByRole("button", { name: "Innstillinger", exact: true }).click();
    await page.getByRole("button", { name: "Oppdater til 0.4.0" }).click();
    await page.getByText(refused).waitFor();
    await page.getByRole("heading", { name: "Oppdatering" }).scrollIntoViewIfNeeded();
    await page.locator(".page").evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await shot(page, "update-install-refused");
    await context.close();
  });
});
