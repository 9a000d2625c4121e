// The stand-in for the shell's script interface in a real browser: installed before any page
// script runs, as the shell injects its own. Commands answer from `answers` (changeable from the
// test through window.__standIn); events are sent with window.__standIn.emit.

export interface Answer {
  result?: unknown;
  error?: string;
  never?: boolean;
}

export interface StandInConfig {
  label: string;
  answers?: Record<string, Answer>;
  // Words per day, by days before today (0 is today); turned into statistics in the page's zone.
  wordsByDaysAgo?: Record<number, number>;
}

export const PLATFORM = {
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

export const SETTINGS = {
  hotkey: "right_control",
  language: "no",
  model: "large",
  formatter: "rules",
  vocabulary: "Vorn\nTrevik\nGranlet",
  use_gpu: true,
  play_sounds: true,
  paste_enabled: true,
  restore_clipboard: true,
  onboarded: true,
};

export const HISTORY = [
  {
    id: "6f1c2b7e-2d1a-4b8e-9a51-3c0d7e1f0a01",
    date: "2025-06-12T08:14:05.120Z",
    raw: "send rapporten til kari før lunsj punktum",
    formatted: "Send rapporten til Kari før lunsj.",
    app_name: null,
    audio_seconds: 3.25,
    transcribe_ms: 412,
    format_ms: 3,
  },
  {
    id: "6f1c2b7e-2d1a-4b8e-9a51-3c0d7e1f0a02",
    date: "2025-06-11T13:40:51Z",
    raw: "Møtet flyttes til torsdag klokka ti.",
    formatted: "Møtet flyttes til torsdag klokka ti.",
    app_name: null,
    audio_seconds: 2.5,
    transcribe_ms: 356,
    format_ms: 2,
  },
  {
    id: "6f1c2b7e-2d1a-4b8e-9a51-3c0d7e1f0a03",
    date: "2025-06-10T07:02:00Z",
    raw: "eh vi trenger en ny mp4 eksport ny linje og en kortere versjon",
    formatted: "Vi trenger en ny MP4-eksport.\nOg en kortere versjon.",
    app_name: null,
    audio_seconds: 6.04,
    transcribe_ms: 731,
    format_ms: 5,
  },
];

export function installStandIn(config: StandInConfig) {
  const dateKey = (d: Date) =>
    `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  const days: Record<string, { dictations: number; words: number; audio_seconds: number }> = {};
  let words = 0;
  let dictations = 0;
  const now = new Date();
  for (const [ago, w] of Object.entries(config.wordsByDaysAgo ?? {})) {
    const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - Number(ago), 12);
    const n = Math.max(1, Math.round(w / 40));
    days[dateKey(d)] = { dictations: n, words: w, audio_seconds: w / 2.4 };
    words += w;
    dictations += n;
  }
  const stats = { dictations, words, audio_seconds: words / 2.4, days };

  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: { command: string; args: unknown }[] = [];
  const answers: Record<string, Answer> = {
    get_stats: { result: stats },
    get_status: { result: { status: { kind: "idle" }, hotkey_error: null } },
    get_permissions: { result: { accessibility: null } },
    update_state: { result: { current: "0.3.2", available: null } },
    check_update: { result: { current: "0.3.2", available: null } },
    ...config.answers,
  };
  const standIn = {
    calls,
    answers,
    emit(event: string, payload: unknown = null) {
      for (const cb of listeners.get(event) ?? []) cb(payload);
    },
  };
  (window as unknown as { __standIn: typeof standIn }).__standIn = standIn;
  (window as unknown as { murla: unknown }).murla = {
    label: config.label,
    invoke(command: string, args: Record<string, unknown> = {}) {
      calls.push({ command, args });
      const answer = answers[command];
      if (command === "save_settings" && answer?.result !== undefined && !answer.error) {
        answers.get_settings = { result: args.settings };
      }
      if (command === "clear_history" && !answer?.error) answers.get_history = { result: [] };
      if (!answer || answer.never) return new Promise(() => {});
      if (answer.error !== undefined) return Promise.reject(answer.error);
      return Promise.resolve(structuredClone(answer.result));
    },
    listen(event: string, callback: (payload: unknown) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(callback);
      return Promise.resolve(() => listeners.get(event)!.delete(callback));
    },
  };
}

// A program that answers every command the main window sends at start.
export function answeringProgram(over: Record<string, Answer> = {}): Record<string, Answer> {
  const ok = { result: null };
  return {
    get_platform: { result: PLATFORM },
    get_settings: { result: SETTINGS },
    get_history: { result: HISTORY },
    save_settings: ok,
    clear_history: ok,
    set_paused: ok,
    request_accessibility: ok,
    open_microphone_settings: ok,
    test_paste: ok,
    retry_setup: ok,
    install_update: { never: true },
    ...over,
  };
}
