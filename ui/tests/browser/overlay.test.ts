import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { distDir, emit, launch, openView, serveDist, settleAnimations, shot } from "./harness";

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

async function overlay(opts: Parameters<typeof openView>[3] = {}) {
  const view = await openView(browser, server.url, { label: "overlay" }, opts);
  await view.page.waitForSelector(".pill");
  return view;
}

const box = (page: Page) =>
  page.$eval(".pill", (el) => {
    const r = el.getBoundingClientRect();
    const s = getComputedStyle(el);
    return { w: r.width, h: r.height, cx: r.x + r.width / 2, cy: r.y + r.height / 2, opacity: s.opacity, bg: s.backgroundColor };
  });

// The properties whose transitions start on the pill from now on; read with transitionsRun.
const watchTransitions = (page: Page) =>
  page.$eval(".pill", (el) => {
    const seen: string[] = [];
    (window as any).__transitions = seen;
    el.addEventListener("transitionrun", (e) => {
      if (e.target === el) seen.push((e as TransitionEvent).propertyName);
    });
  });
const transitionsRun = (page: Page) => page.evaluate(() => [...new Set((window as any).__transitions as string[])].sort());

describe("overlay window", () => {
  it("draws only the pill on a transparent page, hidden until a status comes", async () => {
    const { context, page, errors } = await overlay();
    expect(await page.$eval("body", (b) => b.className)).toBe("overlay-body");
    expect(await page.$eval("body", (b) => getComputedStyle(b).backgroundColor)).toBe("rgba(0, 0, 0, 0)");
    expect(await page.$eval("html", (b) => getComputedStyle(b).backgroundColor)).toBe("rgba(0, 0, 0, 0)");
    expect(await page.$eval(".pill", (el) => el.className)).toBe("pill pill-hidden");
    expect((await box(page)).opacity).toBe("0");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("grows in, morphs between the modes and fades out", async () => {
    const { context, page } = await overlay();
    await watchTransitions(page);
    await emit(page, "status", { kind: "recording" });
    await page.waitForSelector(".pill.pill-recording:not(.pill-hidden)");
    await settleAnimations(page);
    expect(await transitionsRun(page)).toEqual(expect.arrayContaining(["opacity", "transform"]));
    expect(await box(page)).toMatchObject({ w: 60, h: 22, cx: 130, cy: 30, opacity: "1" });

    // In a 14 px row: 15 % up to -50 dBFS, full from -20 dBFS, linear in decibels between.
    const levels = [0.002, 0.01, 0.03, 0.1, 0.05, 0.004];
    for (const level of levels) await emit(page, "level", level);
    await settleAnimations(page);
    const bars = await page.$$eval(".wave-bar", (els) => els.map((e) => e.getBoundingClientRect().height));
    const db = (l: number) => 20 * Math.log10(l);
    const expected = levels.map((l) => (14 * (15 + 85 * Math.min(1, Math.max(0, (db(l) + 50) / 30)))) / 100);
    bars.forEach((h, i) => expect(h).toBeCloseTo(expected[i], 1));
    expect(bars[0]).toBeCloseTo(2.1, 1);
    expect(bars[3]).toBe(14);
    await shot(page, "pill-recording", true);

    // Caught right as the mode changes and held 60 ms into the morph, the capsule is between its
    // two sizes.
    const mid = await page.$eval(".pill", async (el) => {
      (window as any).__standIn.emit("status", { kind: "transcribing" });
      for (let i = 0; i < 100 && !el.classList.contains("pill-working"); i++) await Promise.resolve();
      getComputedStyle(el).width;
      const morph = el.getAnimations().filter((a) => (a as CSSTransition).transitionProperty === "width");
      for (const a of el.getAnimations()) {
        a.pause();
        a.currentTime = 60;
      }
      return morph.length === 1 ? el.getBoundingClientRect().width : -1;
    });
    expect(mid).toBeGreaterThan(22);
    expect(mid).toBeLessThan(60);
    await page.$eval(".pill", (el) => el.getAnimations().forEach((a) => a.finish()));
    await settleAnimations(page);
    expect(await box(page)).toMatchObject({ w: 22, h: 22, cx: 130, cy: 30, opacity: "1" });
    expect(await page.$eval(".spinner", (el) => getComputedStyle(el).opacity)).toBe("1");
    expect(await page.$eval(".wave", (el) => getComputedStyle(el).opacity)).toBe("0");
    await shot(page, "pill-working", true);

    await emit(page, "status", { kind: "pasting" });
    await settleAnimations(page);
    expect((await box(page)).bg).toBe("rgb(90, 174, 252)");
    expect(await page.$eval(".check", (el) => getComputedStyle(el).opacity)).toBe("1");
    expect(await page.$eval(".spinner", (el) => getComputedStyle(el).opacity)).toBe("0");
    await shot(page, "pill-done", true);

    await emit(page, "status", { kind: "error", message: "Fant ingen mikrofon." });
    await settleAnimations(page);
    expect((await box(page)).bg).toBe("rgb(122, 46, 40)");
    expect(await page.getByRole("status", { name: "Fant ingen mikrofon." }).count()).toBe(1);
    await shot(page, "pill-error", true);

    await emit(page, "status", { kind: "idle" });
    expect(await page.$eval(".pill", (el) => el.className)).toBe("pill pill-hidden");
    await settleAnimations(page);
    expect((await box(page)).opacity).toBe("0");
    await context.close();
  });

  it("changes modes without any motion when reduced motion is asked for", async () => {
    const { context, page } = await overlay({ reducedMotion: true });
    await emit(page, "status", { kind: "recording" });
    await page.waitForSelector(".pill.pill-recording:not(.pill-hidden)");
    expect(await page.evaluate(() => document.getAnimations().length)).toBe(0);
    expect(await box(page)).toMatchObject({ w: 60, h: 22, opacity: "1" });
    await emit(page, "status", { kind: "formatting" });
    await page.waitForSelector(".pill.pill-working");
    expect(await page.evaluate(() => document.getAnimations().length)).toBe(0);
    expect(await box(page)).toMatchObject({ w: 22, h: 22 });
    await shot(page, "pill-working-reduced-motion", true);
    await context.close();
  });

  it("follows a light system scheme with the light accent on the check mark", async () => {
    const { context, page } = await overlay({ scheme: "light" });
    await emit(page, "status", { kind: "pasting" });
    await settleAnimations(page);
    expect((await box(page)).bg).toBe("rgb(47, 134, 232)");
    await shot(page, "pill-done-light", true);
    await context.close();
  });
});
