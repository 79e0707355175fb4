/*
 * The settings page's confirmation dialog (OrvekSettings.confirmAction), for actions an operator
 * must not start by a stray click.
 */
(function () {
  "use strict";

  var S = window.OrvekSettings;
  var $ = S.$;

  // Answers true only for the confirm button; cancel, the backdrop and Escape answer false.
  function confirmAction(message, okLabel) {
    var dlg = $("settings-confirm");
    var msg = $("settings-confirm-message");
    var ok = $("settings-confirm-ok");
    var cancel = $("settings-confirm-cancel");
    if (!dlg || !msg || !ok || !cancel) return Promise.resolve(!!window.confirm(message));
    msg.textContent = message;
    ok.textContent = okLabel || "Да";
    dlg.classList.remove("hidden");
    cancel.focus();
    return new Promise(function (resolve) {
      function finish(answer) {
        ok.removeEventListener("click", onOk);
        cancel.removeEventListener("click", onCancel);
        dlg.removeEventListener("click", onBackdrop);
        document.removeEventListener("keydown", onKey, true);
        dlg.classList.add("hidden");
        resolve(answer);
      }
      function onOk() {
        finish(true);
      }
      function onCancel() {
        finish(false);
      }
      function onBackdrop(ev) {
        if (ev.target === dlg) finish(false);
      }
      function onKey(ev) {
        if (ev.key !== "Escape") return;
        ev.preventDefault();
        ev.stopPropagation();
        finish(false);
      }
      ok.addEventListener("click", onOk);
      cancel.addEventListener("click", onCancel);
      dlg.addEventListener("click", onBackdrop);
      document.addEventListener("keydown", onKey, true);
    });
  }

  S.confirmAction = confirmAction;
})();
