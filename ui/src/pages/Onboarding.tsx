import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../api";
import { Card, HotkeyCard, Kbd, PermissionRows, optionLabel } from "../components";
import { statusLabel } from "../status";
import type { PermissionsInfo, PlatformInfo, Settings, Status, UpdateSettings } from "../types";

export const ONBOARDING_STEPS = 3;
const STEP_TITLES = ["Velkommen til Murla", "Tillatelser", "Prøv en diktering"];

// The hotkey starts a dictation when the status is idle; in these it is one running.
const DICTATING = ["recording", "transcribing", "formatting", "pasting"];

export function Onboarding(props: {
  platform: PlatformInfo;
  settings: Settings;
  permissions: PermissionsInfo;
  status: Status;
  hotkeyError?: string | null;
  hasHistory: boolean;
  update: UpdateSettings;
}) {
  const [step, setStep] = useState(0);
  const finish = () => void props.update({ onboarded: true });
  const last = step === ONBOARDING_STEPS - 1;

  // A new step's heading takes the focus, so a screen reader reads where the user now is; the
  // first step is where the page starts anyway.
  const heading = useRef<HTMLHeadingElement>(null);
  const moved = useRef(false);
  useEffect(() => {
    if (moved.current) heading.current?.focus();
    moved.current = true;
  }, [step]);

  return (
    <main class="page">
      <div class="onboarding">
        <div class="steps" aria-hidden="true">
          {Array.from({ length: ONBOARDING_STEPS }, (_, i) => (
            <span key={i} class={i <= step ? "step-pip done" : "step-pip"} />
          ))}
        </div>
        {/* Hidden from sight like every page title, but a screen reader gets it, with the step
            count that the marks above show. */}
        <h1 class="page-title" tabIndex={-1} ref={heading}>
          {`Steg ${step + 1} av ${ONBOARDING_STEPS}: ${STEP_TITLES[step]}`}
        </h1>
        {step === 0 && (
          <>
            <p class="page-lead">Hold én tast, murla, slipp. Teksten havner der markøren står.</p>
            <HotkeyCard platform={props.platform} settings={props.settings} update={props.update} />
          </>
        )}
        {step === 1 && (
          <>
            <p class="page-lead">Alt skjer på denne maskinen. Lyd og tekst sendes ikke ut.</p>
            <Card>
              <PermissionRows platform={props.platform} permissions={props.permissions} />
            </Card>
          </>
        )}
        {step === 2 && (
          <>
            <p class="page-lead">Klikk i et tekstfelt i et annet program først, så vises teksten der.</p>
            <TryBox {...props} />
          </>
        )}
        <div class="onboarding-actions">
          <button type="button" class="button ghost" onClick={finish}>
            Hopp over
          </button>
          <button
            type="button"
            class="button primary"
            onClick={last ? finish : () => setStep(step + 1)}
          >
            {last ? "Ferdig" : "Neste"}
          </button>
        </div>
      </div>
    </main>
  );
}

// Holding the key does nothing until the speech model is loaded (or while the keyboard hook
// failed, or while paused): the box says so, with the status, until dictation can start.
function TryBox(props: {
  platform: PlatformInfo;
  settings: Settings;
  status: Status;
  hotkeyError?: string | null;
  hasHistory: boolean;
}) {
  const { status, hotkeyError } = props;
  const ready = !hotkeyError && (status.kind === "idle" || DICTATING.includes(status.kind));
  return (
    <div class="try-box">
      {ready ? (
        <>
          Hold <Kbd>{optionLabel(props.platform.hotkeys, props.settings.hotkey)}</Kbd> og si noe.
        </>
      ) : (
        <>
          <p>Diktering er ikke klar ennå.</p>
          <p class="try-status">
            <span class={`status-dot status-${hotkeyError ? "error" : status.kind}`} />
            <span>{hotkeyError ?? statusLabel(status)}</span>
          </p>
          {status.kind === "error" && !hotkeyError && (
            <button type="button" class="button small" onClick={() => api.retrySetup().catch(() => {})}>
              Prøv igjen
            </button>
          )}
        </>
      )}
      {/* Present from the start, so the line is announced when it comes. */}
      <div role="status">{ready && props.hasHistory && <p class="ok">Det funket.</p>}</div>
    </div>
  );
}
