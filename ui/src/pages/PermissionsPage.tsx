import { api } from "../api";
import { Card, Page } from "../components";
import type { PermissionsInfo, PlatformInfo } from "../types";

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

export function PermissionsPage(props: { platform: PlatformInfo; permissions: PermissionsInfo }) {
  return (
    <Page title="Tillatelser" lead="Alt skjer på denne maskinen. Lyd og tekst sendes ikke ut.">
      <Card>
        <PermissionRows {...props} />
      </Card>
    </Page>
  );
}
