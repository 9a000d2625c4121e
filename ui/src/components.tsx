import type { ComponentChildren } from "preact";
import type { PlatformOption } from "./types";

export function Page(props: { title: string; lead?: string; children?: ComponentChildren }) {
  return (
    <main class="page">
      <h1 class="page-title">{props.title}</h1>
      {props.lead && <p class="page-lead">{props.lead}</p>}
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

export function Select(props: {
  options: PlatformOption[];
  value: string;
  onChange: (id: string) => void;
}) {
  return (
    <select
      class="select"
      value={props.value}
      onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}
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
