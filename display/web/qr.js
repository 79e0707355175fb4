/*
 * OrvekQr: QR codes drawn white on a transparent ground, for the display page's dark stages. The
 * renderer comes only from the pages' own vendor folder and is loaded once, on first use; a failed
 * load is remembered, so later codes fail at once instead of asking again. Loading this script
 * defines the global and nothing else.
 *
 *   OrvekQr.load()        -> Promise, resolved once the renderer can draw
 *   OrvekQr.painter(size) -> { paint(host, text) }: draws text as a size x size code into host in
 *                            place of what host held; call it only after load() has resolved
 */
(function () {
  "use strict";

  var RENDERER_SCRIPT = "vendor/qr-code-styling.js";

  var loading = null;

  function load() {
    if (typeof window.QRCodeStyling === "function") return Promise.resolve();
    if (!loading) {
      loading = new Promise(function (resolve, reject) {
        var script = document.createElement("script");
        script.src = RENDERER_SCRIPT;
        script.onload = function () {
          if (typeof window.QRCodeStyling === "function") resolve();
          else reject(new Error("QRCodeStyling missing in " + RENDERER_SCRIPT));
        };
        script.onerror = function () {
          reject(new Error("failed to load " + RENDERER_SCRIPT));
        };
        document.head.appendChild(script);
      });
    }
    return loading;
  }

  function options(text, size) {
    return {
      width: size,
      height: size,
      type: "svg",
      data: text,
      margin: 6,
      qrOptions: { errorCorrectionLevel: "M" },
      dotsOptions: { type: "rounded", color: "#FFFFFF", roundSize: true },
      cornersSquareOptions: { type: "extra-rounded", color: "#FFFFFF" },
      cornersDotOptions: { type: "rounded", color: "#FFFFFF" },
      backgroundOptions: { color: "transparent" },
    };
  }

  // One code per painter, updated in place for each new text.
  function painter(size) {
    var code = null;
    return {
      paint: function (host, text) {
        if (!code) code = new window.QRCodeStyling(options(text, size));
        else code.update(options(text, size));
        host.textContent = "";
        code.append(host);
      },
    };
  }

  window.OrvekQr = { load: load, painter: painter };
})();
