import { useEffect, useRef, useState } from "preact/hooks";
import type { UpdateSettings } from "../App";
import { Card, Kbd, optionLabel } from "../components";
import type { PermissionsInfo, PlatformInfo, Settings } from "../types";
import { HotkeyCard } from "./GeneralPage";
import { PermissionRows } from "./PermissionsPage";

export const ONBOARDING_STEPS = 3;
const STEP_TITLES = ["Velkommen til Murla", "Tillatelser", "Prøv en diktering"];

export function Onboarding(props: {
  platform: PlatformInfo;
  settings: Settings;
  permissions: PermissionsInfo;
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
            <div class="try-box">
              Hold <Kbd>{optionLabel(props.platform.hotkeys, props.settings.hotkey)}</Kbd> og si noe.
              {/* Present from the start, so the line is announced when it comes. */}
              <div role="status">{props.hasHistory && <p class="ok">Det funket.</p>}</div>
            </div>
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
