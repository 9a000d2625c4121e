import { describe, expect, it, vi } from "vitest";
import { api } from "../../src/api";
import { FakeBridge } from "./bridge";

const commands: [keyof typeof api, unknown[], string, Record<string, unknown>][] = [
  ["getPlatform", [], "get_platform", {}],
  ["getSettings", [], "get_settings", {}],
  ["saveSettings", [{ hotkey: "right_alt" }], "save_settings", { settings: { hotkey: "right_alt" } }],
  ["getStatus", [], "get_status", {}],
  ["getHistory", [], "get_history", {}],
  ["clearHistory", [], "clear_history", {}],
  ["getStats", [], "get_stats", {}],
  ["setPaused", [true], "set_paused", { paused: true }],
  ["setPaused", [false], "set_paused", { paused: false }],
  ["getPermissions", [], "get_permissions", {}],
  ["requestAccessibility", [], "request_accessibility", {}],
  ["openMicrophoneSettings", [], "open_microphone_settings", {}],
  ["testPaste", [], "test_paste", {}],
  ["retrySetup", [], "retry_setup", {}],
  ["updateState", [], "update_state", {}],
  ["checkUpdate", [], "check_update", {}],
  ["installUpdate", [], "install_update", {}],
];

describe("api commands", () => {
  it.each(commands)("%s calls its command with its arguments", async (method, params, command, args) => {
    const bridge = new FakeBridge().install();
    bridge.handlers[command] = (a) => ({ echoed: a });
    const fn = api[method] as (...p: unknown[]) => Promise<unknown>;
    await expect(fn(...params)).resolves.toEqual({ echoed: args });
    expect(bridge.calls).toEqual([{ command, args }]);
  });

  it("covers all sixteen commands", () => {
    expect(new Set(commands.map((c) => c[2])).size).toBe(16);
  });

  it("rejects with the program's error text", async () => {
    const bridge = new FakeBridge().install();
    bridge.handlers.check_update = () => {
      throw "Murla er ikke klar.";
    };
    await expect(api.checkUpdate()).rejects.toBe("Murla er ikke klar.");
  });

  it("rejects instead of throwing when there is no bridge", async () => {
    const p = api.getSettings();
    expect(p).toBeInstanceOf(Promise);
    await expect(p).rejects.toBeInstanceOf(TypeError);
  });
});

describe("api events", () => {
  const events: [keyof typeof api, string, unknown, unknown[]][] = [
    ["onStatus", "status", { kind: "idle" }, [{ kind: "idle" }]],
    ["onLevel", "level", 0.25, [0.25]],
    ["onHistory", "history", null, []],
    ["onStats", "stats", null, []],
    ["onPermissions", "permissions", { accessibility: null }, [{ accessibility: null }]],
    ["onUpdate", "update", { current: "0.3.2", available: "0.4.0" }, [{ current: "0.3.2", available: "0.4.0" }]],
    ["onUpdateProgress", "update-progress", 0.5, [0.5]],
    ["onNavigate", "navigate", "general", ["general"]],
  ];

  it.each(events)("%s listens to %s and hands on what the page needs", async (method, event, payload, received) => {
    const bridge = new FakeBridge().install();
    const cb = vi.fn();
    const unlisten = await (api[method] as (cb: unknown) => Promise<() => void>)(cb);
    bridge.emit(event, payload);
    expect(cb).toHaveBeenCalledTimes(1);
    expect(cb.mock.calls[0]).toEqual(received);
    unlisten();
    bridge.emit(event, payload);
    expect(cb).toHaveBeenCalledTimes(1);
  });
});
