/*
 * OrvekSettings: what the scripts of the settings page (setup.html) share: the page's texts, the
 * local tab's editor and mode, the cloud tab's hooks, small helpers and the message lines.
 *
 * The page's scripts load in this order, each adding its section to the global:
 *   setup-settings-state.js    this file
 *   setup-settings-confirm.js  the confirmation dialog
 *   setup-settings-playlist.js the playlist's rows, their drawing and reordering by dragging
 *   setup-settings-add.js      adding media: files, attraction packages, streams
 *   setup-settings-save.js     window size, the save button and the save itself
 *   setup-settings.js          address, tabs, mode indicators, the service's answers, start-up
 * A script may use what earlier scripts defined when it loads; what later ones define it calls
 * through the global, only once the page runs. All state lives in this page; leaving it discards
 * unsaved rows and queued files.
 */
(function () {
  "use strict";

  var TEXT = {
    loading: "Загрузка…",
    modeOn: "Режим включён",
    modeTrouble: "Режим включён, есть проблемы",
    modeOff: "Режим не включён",
    save: "Сохранить",
    enable: "Включить локальный режим",
    saved: "Сохранено",
    saveFailed: "Не удалось сохранить",
    scheduleMissing: "Укажите расписание: часы и минуты",
    sizeMissing: "Укажите ширину и высоту окна",
    uploadFailed: "Не удалось загрузить файл",
    fileAdded: "Файл добавлен — нажмите «Сохранить»",
    fileQueued: "Файл в очереди — нажмите «Сохранить и включить»",
    attractionUnavailable: "Загрузка аттракционов недоступна в этой сборке",
    attractionExpected: "Выберите файл .attraction",
    streamHttps: "Укажите адрес потока по HTTPS",
    streamFailed: "Не удалось добавить поток",
    streamAdded: "Поток добавлен — нажмите «Сохранить»",
    serviceDown: "Сервис недоступен",
    initFailed: "Ошибка инициализации",
  };

  // The local tab's editor: the rows as shown, and files waiting for the save that uploads them.
  var editor = {
    items: [],
    mediaFiles: [],
    pendingFiles: [],
    pendingPaths: [],
    mediaLastDir: "",
    startTime: "",
    endTime: "",
  };

  var page = {
    localModeEnabled: false,
    cloudBindUnlocked: false,
    lastPublicConfig: null,
  };

  // The cloud tab's side of the page. Without the cloud tab's code these stay no-ops and the page
  // works as a local-mode editor alone.
  var cloud = {
    wire: function () {},
    load: function () {
      return Promise.resolve();
    },
    sync: function () {},
    enter: function () {},
    leave: function () {},
    forgetBind: function () {
      page.cloudBindUnlocked = false;
    },
  };

  function $(id) {
    return document.getElementById(id);
  }

  function str(v) {
    return v == null ? "" : String(v);
  }

  function trimmed(v) {
    return str(v).trim();
  }

  function lower(v) {
    return trimmed(v).toLowerCase();
  }

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text != null) node.textContent = text;
    return node;
  }

  function on(id, event, fn) {
    var node = $(id);
    if (node) node.addEventListener(event, fn);
  }

  // --- messages -----------------------------------------------------------------------------------

  function showSuccess(text) {
    var ok = $("settings-success");
    var err = $("settings-error");
    if (err) err.textContent = "";
    if (ok) ok.textContent = text;
  }

  function showError(text) {
    var ok = $("settings-success");
    var err = $("settings-error");
    if (ok) ok.textContent = "";
    if (err) err.textContent = text;
  }

  function clearMessages() {
    showSuccess("");
  }

  function clearError() {
    var err = $("settings-error");
    if (err) err.textContent = "";
  }

  // A command rejects with its plain text, a service call with an Error.
  function messageOf(err) {
    if (typeof err === "string") return err.trim();
    if (err && typeof err.message === "string") return err.message.trim();
    return "";
  }

  function formatError(err) {
    return messageOf(err) || TEXT.uploadFailed;
  }

  // --- build ----------------------------------------------------------------------------------------

  function isLocalAttractionAvailable(cfg) {
    cfg = cfg || page.lastPublicConfig;
    if (!cfg) return false;
    if (typeof cfg.localAttractionAvailable === "boolean") return cfg.localAttractionAvailable;
    var env = lower(cfg.buildEnvironment || cfg.environment);
    return env !== "" && env !== "prod" && env !== "production";
  }

  window.OrvekSettings = {
    D: window.OrvekDisplay,
    TEXT: TEXT,
    editor: editor,
    page: page,
    cloud: cloud,
    $: $,
    str: str,
    trimmed: trimmed,
    lower: lower,
    el: el,
    on: on,
    showSuccess: showSuccess,
    showError: showError,
    clearMessages: clearMessages,
    clearError: clearError,
    messageOf: messageOf,
    formatError: formatError,
    isLocalAttractionAvailable: isLocalAttractionAvailable,
  };
})();
