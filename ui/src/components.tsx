import type { ComponentChildren, Ref } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "./api";
import type { PermissionsInfo, PlatformInfo, PlatformOption, Settings, UpdateSettings } from "./types";

// How long a choice stepped to with the keys on a closed drop-down stands before it is saved.
export const SELECT_SETTLE_MS = 1_500;

export function Page(props: { title: string; lead?: string; leadId?: string; children?: ComponentChildren }) {
  return (
    <main class="page">
      <h1 class="page-title">{props.title}</h1>
      {props.lead && (
        <p class="page-lead" id={props.leadId}>
          {props.lead}
        </p>
      )}
      {props.children}
    </main>
  );
}

export function Card(props: { title?: string; titleRef?: Ref<HTMLHeadingElement>; children?: ComponentChildren }) {
  return (
    <>
      {props.title && (
        <h2 class="card-title" ref={props.titleRef}>
          {props.title}
        </h2>
      )}
      <section class="card">{props.children}</section>
    </>
  );
}

function RowLabel(props: { label: ComponentChildren; hint?: ComponentChildren }) {
  return (
    <span class="row-label">
      <span>{props.label}</span>
      {props.hint && <span class="hint">{props.hint}</span>}
    </span>
  );
}

// A label element, so a click on the text reaches the control.
export function FieldRow(props: { label: string; hint?: string; children: ComponentChildren }) {
  return (
    <label class="row">
      <RowLabel label={props.label} hint={props.hint} />
      {props.children}
    </label>
  );
}

export function SwitchRow(props: {
  label: string;
  hint?: string;
  on: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
}) {
  return (
    <div class={props.disabled ? "row disabled" : "row"}>
      <RowLabel label={props.label} hint={props.hint} />
      <Switch label={props.label} on={props.on} disabled={props.disabled} onChange={props.onChange} />
    </div>
  );
}

export function Switch(props: {
  label: string;
  on: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      aria-checked={props.on ? "true" : "false"}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.on)}
    />
  );
}

// A closed drop-down steps through its list with the arrow keys or a typed letter, with a change
// at every step. With `deliberate`, such a step is held (and shown) until Enter, leaving the list or
// a pause makes it the choice; a choice in the open list counts at once.
export function Select(props: {
  options: PlatformOption[];
  value: string;
  onChange: (id: string) => void;
  deliberate?: boolean;
}) {
  const [held, setHeldState] = useState<string>();
  const heldRef = useRef<string>();
  const setHeld = (id: string | undefined) => {
    heldRef.current = id;
    setHeldState(id);
  };
  const keyDown = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const latest = useRef(props);
  latest.current = props;

  const choose = (id: string) => {
    clearTimeout(timer.current);
    setHeld(undefined);
    if (id !== latest.current.value) latest.current.onChange(id);
  };
  // The page can go while a step is held (the tray opens another page, with the list still
  // focused): the step shown is the choice then, as when the list loses the focus.
  useEffect(
    () => () => {
      clearTimeout(timer.current);
      const id = heldRef.current;
      heldRef.current = undefined;
      if (id !== undefined && id !== latest.current.value) latest.current.onChange(id);
    },
    [],
  );

  return (
    <select
      class="select"
      value={held ?? props.value}
      onKeyDown={(e) => {
        if (!props.deliberate) return;
        if (e.key === "Enter" && heldRef.current !== undefined) {
          // The choice is made; the list stays closed.
          e.preventDefault();
          choose(heldRef.current);
          return;
        }
        // The change a key causes comes within the same task as the key.
        keyDown.current = true;
        setTimeout(() => (keyDown.current = false), 0);
      }}
      onChange={(e) => {
        const id = (e.currentTarget as HTMLSelectElement).value;
        if (!props.deliberate) return props.onChange(id);
        if (!keyDown.current) return choose(id);
        setHeld(id);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => choose(id), SELECT_SETTLE_MS);
      }}
      onBlur={() => {
        if (heldRef.current !== undefined) choose(heldRef.current);
      }}
    >
      {props.options.map((o) => (
        <option key={o.id} value={o.id}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

// The label of the option with that id, or the raw id when none matches.
export function optionLabel(options: PlatformOption[], id: string): string {
  return options.find((o) => o.id === id)?.label ?? id;
}

export function Kbd(props: { children: ComponentChildren }) {
  return <span class="kbd">{props.children}</span>;
}

// The hotkey swallows its key, so the hint names the key chosen.
export function hotkeyHint(label: string): string {
  const key = label.charAt(0).toLowerCase() + label.slice(1);
  return `Tasten svelges mens Murla kjører, så ${key} kan ikke brukes til andre snarveier samtidig.`;
}

export function HotkeyCard(props: { platform: PlatformInfo; settings: Settings; update: UpdateSettings }) {
  return (
    <Card title="Hurtigtast">
      <FieldRow label="Hold inne">
        <Select
          options={props.platform.hotkeys}
          value={props.settings.hotkey}
          onChange={(hotkey) => props.update({ hotkey })}
        />
      </FieldRow>
      <p class="hint">{hotkeyHint(optionLabel(props.platform.hotkeys, props.settings.hotkey))}</p>
    </Card>
  );
}

// What the user checks when the microphone stays silent, on the platform the program runs on.
function microphoneCheck(os: string): string | undefined {
  if (os === "Windows") return "Sjekk at Windows tillater mikrofon for skrivebordsapper.";
  if (os === "Linux") return "Sjekk at lydserveren bruker riktig mikrofon som inngang, og at inngangsvolumet er skrudd opp.";
  return undefined;
}

export function PermissionRows(props: { platform: PlatformInfo; permissions: PermissionsInfo }) {
  const check = microphoneCheck(props.platform.os);
  return (
    <div class="row">
      <span class="row-label">
        <span>Mikrofon</span>
        <span class="hint">
          {check ? `Tar opp stemmen din mens du holder tasten. ${check}` : "Tar opp stemmen din mens du holder tasten."}
        </span>
      </span>
      <button type="button" class="button" onClick={() => api.openMicrophoneSettings().catch(() => {})}>
        Åpne innstillinger
      </button>
    </div>
  );
}
