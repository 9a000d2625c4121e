import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { PlatformOption } from "./types";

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

export function Card(props: { title?: string; children?: ComponentChildren }) {
  return (
    <>
      {props.title && <h2 class="card-title">{props.title}</h2>}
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
  const [held, setHeld] = useState<string>();
  const keyDown = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const latest = useRef(props);
  latest.current = props;
  useEffect(() => () => clearTimeout(timer.current), []);

  const choose = (id: string) => {
    clearTimeout(timer.current);
    setHeld(undefined);
    if (id !== latest.current.value) latest.current.onChange(id);
  };

  return (
    <select
      class="select"
      value={held ?? props.value}
      onKeyDown={(e) => {
        if (!props.deliberate) return;
        if (e.key === "Enter" && held !== undefined) {
          // The choice is made; the list stays closed.
          e.preventDefault();
          choose(held);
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
        if (held !== undefined) choose(held);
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
