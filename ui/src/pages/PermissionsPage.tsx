import { Card, Page, PermissionRows } from "../components";
import type { PermissionsInfo, PlatformInfo } from "../types";

export function PermissionsPage(props: { platform: PlatformInfo; permissions: PermissionsInfo }) {
  return (
    <Page title="Tillatelser" lead="Alt skjer på denne maskinen. Lyd og tekst sendes ikke ut.">
      <Card>
        <PermissionRows {...props} />
      </Card>
    </Page>
  );
}
