import { useState } from "preact/hooks";
import type { UpdateSettings } from "../App";
import { Card, Kbd, optionLabel } from "../components";
import type { PermissionsInfo, PlatformInfo, Settings } from "../types";
import { HotkeyCard } from "./GeneralPage";
import { PermissionRows } from "./PermissionsPage";

export const ONBOARDING_STEPS = 3;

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

  return (
    <main class="page">
      <div class="onboarding">
        <div class="steps" aria-hidden="true">
          {Array.from({ length: ONBOARDING_STEPS }, (_, i) => (
            <span key={i} class={i <= step ? "step-pip done" : "step-pip"} />
          ))}
        </div>
        {step === 0 && (
          <>
            <h1 class="page-title">Velkommen til Murla</h1>
            <p class="page-lead">Hold én tast, murla, slipp. Teksten havner der markøren står.</p>
            <HotkeyCard platform={props.platform} settings={props.settings} update={props.update} />
          </>
        )}
        {step === 1 && (
          <>
            <h1 class="page-title">Tillatelser</h1>
            <p class="page-lead">Alt skjer på denne maskinen. Lyd og tekst sendes ikke ut.</p>
            <Card>
              <PermissionRows platform={props.platform} permissions={props.permissions} />
            </Card>
          </>
        )}
        {step === 2 && (
          <>
            <h1 class="page-title">Prøv en diktering</h1>
            <p class="page-lead">Klikk i et tekstfelt i et annet program først, så vises teksten der.</p>
            <div class="try-box">
              Hold <Kbd>{optionLabel(props.platform.hotkeys, props.settings.hotkey)}</Kbd> og si noe.
              {props.hasHistory && <p class="ok">Det funket.</p>}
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
