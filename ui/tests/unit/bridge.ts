// A stand-in for the shell's script interface: commands answer from handlers (or never, when a
// command has none), events are sent by the test.
import { act } from "@testing-library/preact";
import { vi } from "vitest";
import type { MurlaBridge } from "../../src/api";
import type { HistoryEntry, PlatformInfo, Settings, Stats } from "../../src/types";

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements MurlaBridge {
  calls: { command: string; args: Record<string, unknown> }[] = [];
  handlers: Record<string, Handler> = {};
  listeners = new Map<string, Set<(payload: unknown) => void>>();
  unlistened: string[] = [];

  constructor(public label = "main") {}

  invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ command, args });
    const handler = this.handlers[command];
    if (!handler) return new Promise(() => {});
    try {
      return Promise.resolve(handler(args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  listen(event: string, callback: (payload: unknown) => void): Promise<() => void> {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(callback);
    return Promise.resolve(() => {
      this.unlistened.push(event);
      this.listeners.get(event)!.delete(callback);
    });
  }

  emit(event: string, payload: unknown = null) {
    for (const cb of this.listeners.get(event) ?? []) cb(payload);
  }

  listenerCount(event: string) {
    return this.listeners.get(event)?.size ?? 0;
  }

  count(command: string) {
    return this.calls.filter((c) => c.command === command).length;
  }

  lastArgs(command: string) {
    return this.calls.filter((c) => c.command === command).at(-1)?.args;
  }

  install() {
    window.murla = this;
    return this;
  }
}

export const PLATFORM: PlatformInfo = {
  os: "Windows",
  gpu_backend: "Vulkan",
  version: "0.3.2",
  hotkeys: [
    { id: "right_control", label: "Høyre Ctrl" },
    { id: "right_alt", label: "Høyre Alt" },
  ],
  languages: [
    { id: "no", label: "Norsk bokmål" },
    { id: "nn", label: "Norsk nynorsk" },
    { id: "en", label: "Engelsk" },
  ],
  models: [
    { id: "large", label: "Large (1,1 GB, best)" },
    { id: "medium", label: "Medium (540 MB)" },
    { id: "small", label: "Small (175 MB, raskest)" },
  ],
  formatters: [
    { id: "rules", label: "Regler: tegnsetting og fyllord" },
    { id: "local", label: "Lokal språkmodell (Qwen3 4B, 2,5 GB nedlasting)" },
  ],
  hotkey_hint: "Tasten svelges mens Murla kjører, så høyre Ctrl kan ikke brukes til andre snarveier samtidig.",
};

export const SETTINGS: Settings = {
  hotkey: "right_control",
  language: "no",
  model: "large",
  formatter: "rules",
  vocabulary: "",
  use_gpu: true,
  play_sounds: true,
  paste_enabled: true,
  restore_clipboard: true,
  onboarded: true,
};

export function entry(over: Partial<HistoryEntry> = {}): HistoryEntry {
  return {
    id: "0b6c3f1e-2a4d-4c5e-9f00-000000000001",
    date: "2025-03-14T09:26:53.589Z",
    raw: "hei på deg",
    formatted: "Hei på deg.",
    app_name: null,
    audio_seconds: 3.25,
    transcribe_ms: 412,
    format_ms: 3,
    ...over,
  };
}

export const STATS: Stats = { dictations: 0, words: 0, audio_seconds: 0, days: {} };

// A program that answers every command.
export function answering(over: { settings?: Partial<Settings>; history?: HistoryEntry[]; stats?: Stats } = {}) {
  const bridge = new FakeBridge();
  let settings = { ...SETTINGS, ...over.settings };
  let history = over.history ?? [];
  bridge.handlers = {
    get_platform: () => PLATFORM,
    get_settings: () => settings,
    save_settings: (args) => {
      settings = args.settings as Settings;
      return null;
    },
    get_status: () => ({ status: { kind: "idle" }, hotkey_error: null }),
    get_history: () => history,
    clear_history: () => {
      history = [];
      return null;
    },
    get_stats: () => over.stats ?? STATS,
    set_paused: () => null,
    get_permissions: () => ({ accessibility: null }),
    request_accessibility: () => null,
    open_microphone_settings: () => null,
    test_paste: () => null,
    retry_setup: () => null,
    update_state: () => ({ current: "0.3.2", available: null }),
    check_update: () => ({ current: "0.3.2", available: null }),
    install_update: () => null,
  };
  return bridge.install();
}

export function useFakeClock(now = new Date("2025-06-12T10:00:00+02:00")) {
  vi.useFakeTimers({
    now,
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "requestAnimationFrame", "cancelAnimationFrame"],
  });
}

// Lets the clock run, with every render and effect that follows flushed.
export async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

export async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}
