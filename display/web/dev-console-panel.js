/*
 * OrvekDevConsole: a small script console for non-production builds, as an overlay panel on the
 * display page and as the page dev-console.html. Typed text runs as page script in this page's
 * own context; running it is the tool's purpose, and only non-production builds reach it (the
 * chrome offers the overlay only there, the page checks the build itself).
 */
(function () {
  "use strict";

  function serviceFetch(path) {
    return "fetch('" + window.OrvekService.BASE + path + "').then(r => r.json())";
  }

  var PRESETS = [
    ["Pult tab class", "document.getElementById('screen-pult-code-tab')?.className"],
    ["hub-screen-session", serviceFetch("/devices/hub-screen-session")],
    ["Pult reconnect", "window.OrvekScreenPult?.reconnect?.()"],
    ["/state", serviceFetch("/state")],
    ["/config/public", serviceFetch("/config/public")],
  ];
  var PLACEHOLDER = "await " + serviceFetch("/devices/hub-screen-session");
  var COPIED_MS = 1400;

  var AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;

  var form = null; // { input, output, error, kind: "overlay" | "page" }
  var overlay = null;
  var overlayForm = null;
  var captured = null; // the browser's own console functions while captured
  var history = [];
  var historyPos = 0;
  var draft = "";

  function isNonProd(info) {
    if (!info) return false;
    if (info.debug === true) return true;
    var env = String(info.environment || info.buildEnvironment || "").toLowerCase();
    return env !== "" && env !== "prod" && env !== "production";
  }

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text != null) node.textContent = text;
    return node;
  }

  // --- output -------------------------------------------------------------------------------------

  function formatValue(v) {
    if (v === undefined) return "undefined";
    if (v === null) return "null";
    if (typeof v === "string") return v;
    if (v instanceof Error) return v.stack || v.message || String(v);
    try {
      var json = JSON.stringify(v, null, 2);
      return json === undefined ? String(v) : json;
    } catch (_) {
      return String(v);
    }
  }

  function errorText(e) {
    if (e && typeof e === "object") return e.stack || e.message || String(e);
    return String(e);
  }

  function print(kind, text) {
    if (!form || !form.output || text === "" || text == null) return;
    var line = el("div", "dev-console__line dev-console__line--" + kind, String(text));
    form.output.appendChild(line);
    form.output.scrollTop = form.output.scrollHeight;
  }

  function setError(text) {
    if (form && form.error) form.error.textContent = text;
  }

  // --- console capture ----------------------------------------------------------------------------

  function capture() {
    if (captured) return;
    var c = window.console;
    captured = { log: c.log, warn: c.warn, error: c.error };
    ["log", "warn", "error"].forEach(function (kind) {
      var own = captured[kind];
      c[kind] = function () {
        var args = Array.prototype.slice.call(arguments);
        print(kind, args.map(formatValue).join(" "));
        return own.apply(c, args);
      };
    });
  }

  function release() {
    if (!captured) return;
    var c = window.console;
    c.log = captured.log;
    c.warn = captured.warn;
    c.error = captured.error;
    captured = null;
  }

  // --- running ------------------------------------------------------------------------------------

  function isExpression(text) {
    return !/[\n;{}]/.test(text);
  }

  function execute(text) {
    try {
      var body = isExpression(text) ? "return (\n" + text + "\n);" : '"use strict";\n' + text;
      return Promise.resolve(new AsyncFunction(body).call(window));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function run(source) {
    var text = String(source == null ? "" : source).trim();
    if (!text) return Promise.resolve();
    setError("");
    history.push(text);
    historyPos = history.length;
    draft = "";
    print("cmd", "> " + text);
    return execute(text).then(
      function (value) {
        if (value !== undefined) print("result", formatValue(value));
      },
      function (err) {
        print("error", errorText(err));
      }
    );
  }

  function onInputKey(ev) {
    var input = ev.currentTarget;
    if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      run(input.value);
      return;
    }
    if (ev.key === "ArrowUp" && !ev.shiftKey && !ev.altKey) {
      if (!history.length) return;
      ev.preventDefault();
      if (historyPos >= history.length) draft = input.value;
      historyPos = Math.max(0, historyPos - 1);
      input.value = history[historyPos];
      return;
    }
    if (ev.key === "ArrowDown" && !ev.shiftKey && !ev.altKey) {
      if (historyPos >= history.length) return;
      ev.preventDefault();
      historyPos += 1;
      input.value = historyPos >= history.length ? draft : history[historyPos];
      return;
    }
    if (ev.key === "Escape" && form && form.kind === "overlay") {
      ev.preventDefault();
      close();
    }
  }

  // --- copy and clear -----------------------------------------------------------------------------

  function outputText() {
    if (!form || !form.output) return "";
    var lines = form.output.querySelectorAll(".dev-console__line");
    return Array.prototype.map
      .call(lines, function (l) {
        return l.textContent;
      })
      .join("\n")
      .trim();
  }

  function copyThroughField(text) {
    var field = el("textarea", "dev-console__copy-field");
    field.value = text;
    field.setAttribute("readonly", "");
    document.body.appendChild(field);
    field.select();
    var ok = false;
    try {
      ok = document.execCommand("copy");
    } catch (_) {
      ok = false;
    }
    field.remove();
    return ok ? Promise.resolve() : Promise.reject(new Error("copy refused"));
  }

  function writeClipboard(text) {
    var clip = navigator.clipboard;
    if (clip && typeof clip.writeText === "function") {
      return Promise.resolve()
        .then(function () {
          return clip.writeText(text);
        })
        .catch(function () {
          return copyThroughField(text);
        });
    }
    return copyThroughField(text);
  }

  function copy(button) {
    var text = outputText();
    if (!text) {
      setError("Нечего копировать");
      return Promise.resolve();
    }
    var label = button.getAttribute("data-label") || button.textContent;
    button.setAttribute("data-label", label);
    return writeClipboard(text).then(
      function () {
        setError("");
        button.textContent = "Скопировано";
        setTimeout(function () {
          button.textContent = label;
        }, COPIED_MS);
      },
      function () {
        setError("Не удалось скопировать");
      }
    );
  }

  function clearOutput() {
    if (form && form.output) form.output.textContent = "";
  }

  // --- building the forms -------------------------------------------------------------------------

  function presetBar(input) {
    var bar = el("div", "dev-console__presets");
    PRESETS.forEach(function (p) {
      var b = el("button", "dev-console__preset", p[0]);
      b.type = "button";
      b.addEventListener("click", function () {
        input.value = p[1];
        run(p[1]);
      });
      bar.appendChild(b);
    });
    return bar;
  }

  // The input, the buttons and the output, wired; the caller places them.
  function consoleParts(opts) {
    var input = el("textarea", "dev-console__input");
    input.spellcheck = false;
    input.setAttribute("autocomplete", "off");
    input.setAttribute("autocapitalize", "off");
    input.rows = 4;
    if (opts.inputId) input.id = opts.inputId;
    if (opts.placeholder) input.placeholder = opts.placeholder;
    input.addEventListener("keydown", onInputKey);

    var actions = el("div", "dev-console__actions");
    var runBtn = el("button", "setup__button", "Выполнить");
    var copyBtn = el("button", "setup__button setup__button--secondary", "Скопировать");
    var clearBtn = el("button", "setup__button setup__button--secondary", opts.clearLabel);
    [runBtn, copyBtn, clearBtn].forEach(function (b, i) {
      b.type = "button";
      if (opts.buttonIds) b.id = opts.buttonIds[i];
      actions.appendChild(b);
    });
    runBtn.addEventListener("click", function () {
      run(input.value);
    });
    copyBtn.addEventListener("click", function () {
      copy(copyBtn);
    });
    clearBtn.addEventListener("click", clearOutput);

    var output = el("div", "dev-console__output");
    output.setAttribute("aria-live", "polite");
    if (opts.outputId) output.id = opts.outputId;
    return { input: input, presets: presetBar(input), actions: actions, output: output };
  }

  function buildOverlay() {
    overlay = el("div", "dev-console-overlay hidden");
    overlay.id = "dev-console-overlay";
    var panel = el("div", "dev-console__panel");
    panel.setAttribute("role", "dialog");
    panel.setAttribute("aria-label", "Dev console");

    var head = el("div", "dev-console__head");
    head.appendChild(el("h2", "dev-console__title", "Консоль"));
    var closeBtn = el("button", "dev-console__close", "×");
    closeBtn.type = "button";
    closeBtn.id = "dev-console-close";
    closeBtn.setAttribute("aria-label", "Закрыть");
    closeBtn.addEventListener("click", close);
    head.appendChild(closeBtn);

    var parts = consoleParts({
      inputId: "dev-console-input",
      outputId: "dev-console-output",
      placeholder: PLACEHOLDER,
      clearLabel: "Очистить",
      buttonIds: ["dev-console-run", "dev-console-copy", "dev-console-clear"],
    });
    var error = el("p", "dev-console__error");
    error.id = "dev-console-error";
    error.setAttribute("role", "alert");

    panel.appendChild(head);
    panel.appendChild(el("p", "dev-console__hint", "Non-prod only. ↑/↓ — история. Ctrl+Enter — выполнить."));
    panel.appendChild(parts.presets);
    panel.appendChild(parts.input);
    panel.appendChild(parts.actions);
    panel.appendChild(parts.output);
    panel.appendChild(error);
    overlay.appendChild(panel);
    overlay.addEventListener("click", function (ev) {
      if (ev.target === overlay) close();
    });
    document.body.appendChild(overlay);
    overlayForm = { input: parts.input, output: parts.output, error: error, kind: "overlay" };
  }

  function isOpen() {
    return !!overlay && !overlay.classList.contains("hidden");
  }

  function open() {
    if (!overlay) buildOverlay();
    form = overlayForm;
    overlay.classList.remove("hidden");
    capture();
    overlayForm.input.focus();
  }

  function close() {
    if (!overlay) return;
    overlay.classList.add("hidden");
    release();
  }

  function toggle() {
    if (isOpen()) close();
    else open();
  }

  function initPageRoot(container) {
    if (!container) return;
    var body = container.querySelector(".settings__body") || container;
    var card = el("div", "settings__card dev-console__card");
    card.appendChild(el("p", "settings__card-desc", "Только non-prod. Выполняет JS в контексте display. ↑/↓ — история. Ctrl+Enter — выполнить."));
    var parts = consoleParts({ clearLabel: "Очистить вывод" });
    card.appendChild(parts.presets);
    card.appendChild(parts.input);
    card.appendChild(parts.actions);
    card.appendChild(parts.output);
    body.appendChild(card);
    form = { input: parts.input, output: parts.output, error: document.getElementById("dev-console-error"), kind: "page" };
    capture();
    window.addEventListener("pagehide", release);
    parts.input.focus();
  }

  function startPage() {
    var root = document.getElementById("dev-console-page");
    if (!root) return;
    var closeBtn = document.getElementById("dev-console-close-page");
    if (closeBtn) {
      closeBtn.addEventListener("click", function () {
        window.location.href = "index.html";
      });
    }
    var pageError = document.getElementById("dev-console-error");
    var D = window.OrvekDisplay;
    if (!D || typeof D.fetchPublicConfig !== "function") {
      if (pageError) pageError.textContent = "Сервис недоступен";
      return;
    }
    D.fetchPublicConfig().then(
      function (cfg) {
        if (!isNonProd(cfg)) {
          window.location.replace("index.html");
          return;
        }
        initPageRoot(root);
      },
      function () {
        if (pageError) pageError.textContent = "Не удалось проверить окружение";
      }
    );
  }

  window.OrvekDevConsole = {
    open: open,
    close: close,
    toggle: toggle,
    isOpen: isOpen,
    initPageRoot: initPageRoot,
    isNonProd: isNonProd,
  };

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", startPage);
  else startPage();
})();
