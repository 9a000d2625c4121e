import { render } from "preact";
import { App } from "./App";
import { OverlayPill } from "./OverlayPill";
import "./styles.css";

const root = document.getElementById("root")!;
if (window.murla?.label === "overlay") {
  document.body.classList.add("overlay-body");
  render(<OverlayPill />, root);
} else {
  document.body.classList.remove("overlay-body");
  render(<App />, root);
}
