import { api } from "../api";
import { Card, FieldRow, HotkeyCard, Page, Select, SwitchRow } from "../components";
import type { PlatformInfo, Settings, UpdateSettings } from "../types";
import { UpdateCard } from "./UpdateCard";

// A build without a GPU backend reports its speech recognition as running on the CPU.
export function hasGpuBackend(platform: PlatformInfo): boolean {
  return platform.gpu_backend !== "" && platform.gpu_backend !== "CPU";
}

export function GeneralPage(props: {
  platform: PlatformInfo;
  settings: Settings;
  update: UpdateSettings;
  revealUpdate?: number;
}) {
  const { platform, settings, update } = props;
  return (
    <Page title="Innstillinger">
      <HotkeyCard platform={platform} settings={settings} update={update} />
      <Card title="Tale">
        <FieldRow label="Du murlaer">
          <Select options={platform.languages} value={settings.language} onChange={(language) => update({ language })} />
        </FieldRow>
        <FieldRow label="Modell">
          <Select
            options={platform.models}
            value={settings.model}
            onChange={(model) => update({ model })}
            deliberate
          />
        </FieldRow>
        {hasGpuBackend(platform) ? (
          <>
            <SwitchRow
              label={`Bruk skjermkortet (${platform.gpu_backend})`}
              hint="Large trenger et skjermkort for å være rask."
              on={settings.use_gpu}
              onChange={(use_gpu) => update({ use_gpu })}
            />
            <p class="hint">Bytte av modell eller skjermkort laster modellen på nytt.</p>
          </>
        ) : (
          // The setting stays as it is: a build with a GPU backend reads it again.
          <p class="hint">
            Denne utgaven av Murla kan ikke bruke skjermkortet, så talemodellen kjører på prosessoren. Bytte av modell
            laster modellen på nytt.
          </p>
        )}
      </Card>
      <Card title="Tekst">
        <FieldRow label="Rydding">
          <Select
            options={platform.formatters}
            value={settings.formatter}
            onChange={(formatter) => update({ formatter })}
            deliberate
          />
        </FieldRow>
        <p class="hint">
          Den lokale språkmodellen laster ned llama.cpp og Qwen3 4B første gang, og bruker skjermkortet ved siden av
          talemodellen.
        </p>
        <SwitchRow
          label="Lim inn der markøren står"
          on={settings.paste_enabled}
          onChange={(paste_enabled) => update({ paste_enabled })}
        />
        <SwitchRow
          label="Legg tilbake det som lå på utklippstavlen"
          on={settings.restore_clipboard}
          disabled={!settings.paste_enabled}
          onChange={(restore_clipboard) => update({ restore_clipboard })}
        />
        <SwitchRow
          label="Lyd ved start og stopp"
          on={settings.play_sounds}
          onChange={(play_sounds) => update({ play_sounds })}
        />
        <div class="row">
          <span class="row-label">
            <span>Test innliming</span>
            <span class="hint">Trykk, klikk deg inn i et tekstfelt i et annet program, og vent.</span>
          </span>
          <button type="button" class="button" onClick={() => api.testPaste().catch(() => {})}>
            Lim inn om 3 sekunder
          </button>
        </div>
      </Card>
      <UpdateCard os={platform.os} version={platform.version} reveal={props.revealUpdate} />
    </Page>
  );
}
