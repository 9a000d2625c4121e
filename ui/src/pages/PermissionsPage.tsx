import { api } from "../api";
import { Card, Page } from "../components";
import type { PermissionsInfo, PlatformInfo } from "../types";

export function PermissionRows(_props: { platform: PlatformInfo; permissions: PermissionsInfo }) {
  return (
    <div class="row">
      <span class="row-label">
        <span>Mikrofon</span>
        <span class="hint">
          {"Tar opp stemmen din mens du holder tasten. Sjekk at Windows tillater mikrofon for skrivebordsapper."}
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
