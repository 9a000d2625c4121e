import { useEffect, useState } from "preact/hooks";
import { Page } from "../components";
import type { Settings, UpdateSettings } from "../types";

export function VocabularyPage(props: { settings: Settings; update: UpdateSettings }) {
  const saved = props.settings.vocabulary;
  const [text, setText] = useState(saved);
  // A change from outside replaces the text being edited.
  useEffect(() => setText(saved), [saved]);

  return (
    <Page
      title="Ordliste"
      leadId="vocabulary-lead"
      lead="Navn, kunder, fagord og forkortelser, ett per linje. Talegjenkjenningen får lista som kontekst."
    >
      <textarea
        class="input vocabulary"
        aria-label="Ordliste"
        aria-describedby="vocabulary-lead"
        spellcheck={false}
        placeholder={"Vorn\nTrevik\nGranlet"}
        value={text}
        onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)}
        onBlur={() => {
          if (text !== props.settings.vocabulary) void props.update({ vocabulary: text });
        }}
      />
      <p class="hint">Lagres når du klikker utenfor.</p>
    </Page>
  );
}
