// The settings page's confirmation dialog, on the page's own markup.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makeWindow, readWebFile } from "../lib/dom.mjs";

function dialogWindow() {
  const html = readWebFile("setup.html").replace(/<script[\s\S]*?<\/script>/g, "");
  return makeWindow({ html, scripts: ["setup.js", "setup-settings-state.js", "setup-settings-confirm.js"] });
}

test("the confirmation dialog answers true only for its confirm button", async () => {
  const window = dialogWindow();
  const doc = window.document;
  const dlg = doc.getElementById("settings-confirm");
  const answers = [
    ["confirm button", () => doc.getElementById("settings-confirm-ok").click(), true],
    ["cancel button", () => doc.getElementById("settings-confirm-cancel").click(), false],
    ["backdrop", () => dlg.dispatchEvent(new window.MouseEvent("click", { bubbles: true })), false],
    ["Escape", () => doc.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape", bubbles: true })), false],
  ];
  for (const [name, act, want] of answers) {
    const answer = window.OrvekSettings.confirmAction("Отвязать плеер?", "Отвязать");
    assert.equal(dlg.classList.contains("hidden"), false, name);
    assert.equal(doc.getElementById("settings-confirm-message").textContent, "Отвязать плеер?");
    assert.equal(doc.getElementById("settings-confirm-ok").textContent, "Отвязать");
    assert.equal(doc.activeElement, doc.getElementById("settings-confirm-cancel"), name);
    // a click inside the card is not the backdrop
    doc.querySelector(".settings-confirm__card").dispatchEvent(new window.MouseEvent("click", { bubbles: true }));
    act();
    assert.equal(await answer, want, name);
    assert.equal(dlg.classList.contains("hidden"), true, name);
  }
  // Without a label of its own the confirm button reads "Да".
  const next = window.OrvekSettings.confirmAction("Продолжить?");
  assert.equal(doc.getElementById("settings-confirm-ok").textContent, "Да");
  doc.getElementById("settings-confirm-ok").click();
  assert.equal(await next, true);
});
