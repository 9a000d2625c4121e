import { api } from "../api";
import type { UpdateSettings } from "../App";
import { Card, FieldRow, Page, Select, SwitchRow } from "../components";
import type { PlatformInfo, Settings } from "../types";
import { UpdateCard } from "./UpdateCard";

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
      <p class="hint">{props.platform.hotkey_hint}</p>
    </Card>
  );
}

// A build without a GPU backend reports its speech recognition as running on the CPU.
export function hasGpuBackend(platform: PlatformInfo): boolean {
  return platform.gpu_backend !== "" && platform.gpu_backend !== "CPU";
}

// The processor's line when the latest load found no graphics card it could use.
export const GPU_FALLBACK_HINT = "Fant ikke et skjermkort som kan brukes, så talemodellen kjører på prosessoren.";

export function GeneralPage(props: {
  platform: PlatformInfo;
  settings: Settings;
  update: UpdateSettings;
  gpuFallback?: boolean;
}) {
  const { platform, settings, update } = props;
  // Both models use the graphics card only where the build has a backend, the user allows it
  // and the latest load found a card.
  const onGpu = hasGpuBackend(platform) && settings.use_gpu && !props.gpuFallback;
  return (
    <Page title="Innstillinger">
      <HotkeyCard {...props} />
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
            {settings.use_gpu && props.gpuFallback && <p class="hint">{GPU_FALLBACK_HINT}</p>}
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
          {onGpu
            ? "Den lokale språkmodellen laster ned llama.cpp og Qwen3 4B første gang, og bruker skjermkortet ved siden av talemodellen."
            : "Den lokale språkmodellen laster ned llama.cpp og Qwen3 4B første gang."}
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
      <UpdateCard os={platform.os} version={platform.version} />
    </Page>
  );
}
