import { test } from "node:test";
import assert from "node:assert/strict";
import { makeWindow, FakeClock, flush } from "../lib/dom.mjs";

function consoleWindow({ clipboard } = {}) {
  const clock = new FakeClock();
  const browserConsole = { log: [], warn: [], error: [] };
  const window = makeWindow({
    clock,
    scripts: ["dev-console-panel.js"],
    before: (w) => {
      for (const kind of ["log", "warn", "error"]) w.console[kind] = (...args) => browserConsole[kind].push(args);
      if (clipboard) Object.defineProperty(w.navigator, "clipboard", { value: clipboard, configurable: true });
    },
  });
  const C = window.OrvekDevConsole;
  C.open();
  const $ = (id) => window.document.getElementById(id);
  const lines = () => Array.from(window.document.querySelectorAll(".dev-console__line")).map((l) => [l.className.split("--")[1], l.textContent]);
  const key = (name, opts = {}) => $("dev-console-input").dispatchEvent(new window.KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true, ...opts }));
  async function run(text) {
    $("dev-console-input").value = text;
    key("Enter", { ctrlKey: true });
    for (let i = 0; i < 5; i++) await flush();
  }
  return { window, clock, C, $, lines, key, run, browserConsole };
}

test("typed code: one line is an awaited expression, anything else an async strict body", async (t) => {
  const cases = [
    ["1 + 1", [["result", "2"]]],
    ["let a = 1; return a + 1", [["result", "2"]]],
    ["let a = 1; a + 1", []],
    ["void 0", []],
    ["null", [["result", "null"]]],
    ["'text'", [["result", "text"]]],
    ["[1, 'b']", [["result", '[\n  1,\n  "b"\n]']]],
    // braces make it a body, which returns nothing here
    ["({ a: 1 })", []],
    ["return { a: [1] }", [["result", '{\n  "a": [\n    1\n  ]\n}']]],
    ["await Promise.resolve(41) + 1", [["result", "42"]]],
    ["Math.max", [["result", "function max() { [native code] }"]]],
    ["x = 5; return this === window && x", [["error", /ReferenceError: x is not defined/]]],
    ["{ throw new Error('boom') }", [["error", /^Error: boom\n\s+at /]]],
    ["Promise.reject(new Error('late'))", [["error", /^Error: late/]]],
    ["Promise.reject('plain')", [["error", "plain"]]],
  ];
  for (const [code, want] of cases) {
    await t.test(code, async () => {
      const { lines, run } = consoleWindow();
      await run(code);
      const got = lines();
      assert.deepEqual(got[0], ["cmd", "> " + code]);
      assert.equal(got.length, want.length + 1, JSON.stringify(got));
      want.forEach(([kind, text], i) => {
        assert.equal(got[i + 1][0], kind);
        if (text instanceof RegExp) assert.match(got[i + 1][1], text);
        else assert.equal(got[i + 1][1], text);
      });
    });
  }
});

test("a rejection that settles later is printed when it settles; blank input runs nothing", async () => {
  const { lines, run, clock } = consoleWindow();
  await run("   ");
  assert.deepEqual(lines(), []);
  await run("new Promise((_, no) => setTimeout(() => no(new Error('slow')), 5000))");
  assert.equal(lines().length, 1);
  await clock.advance(5000);
  assert.equal(lines()[1][0], "error");
  assert.match(lines()[1][1], /^Error: slow/);
});

test("history: Up and Down walk the commands run and give back the unsent text", async () => {
  const { $, key, run } = consoleWindow();
  const input = $("dev-console-input");
  input.value = "draft";
  key("ArrowUp");
  assert.equal(input.value, "draft", "nothing to go back to");
  await run("1");
  await run("2");
  input.value = "unsent";
  const seen = [];
  for (const k of ["ArrowUp", "ArrowUp", "ArrowUp", "ArrowDown", "ArrowDown", "ArrowDown"]) {
    key(k);
    seen.push(input.value);
  }
  assert.deepEqual(seen, ["2", "1", "1", "2", "unsent", "unsent"]);
});

test("console calls show in the panel while it is open and still reach the browser's console", async () => {
  const { window, C, lines, browserConsole } = consoleWindow();
  window.console.warn("disk", { free: 3 });
  window.console.log("plain");
  window.console.error(new window.Error("bad"));
  assert.deepEqual(lines().slice(0, 2), [
    ["warn", 'disk {\n  "free": 3\n}'],
    ["log", "plain"],
  ]);
  assert.equal(lines()[2][0], "error");
  assert.deepEqual(browserConsole.warn, [["disk", { free: 3 }]]);
  // opening again captures nothing twice; closing gives the functions back
  C.open();
  C.close();
  window.console.warn("after");
  assert.equal(lines().length, 3);
  assert.deepEqual(browserConsole.warn.at(-1), ["after"]);
  C.close();
  window.console.warn("again");
  assert.equal(browserConsole.warn.length, 3);
});

test("copy: nothing to copy, copied for 1.4 s, and a refused clipboard", async () => {
  const written = [];
  let refuse = false;
  const clipboard = { writeText: (t) => (refuse ? Promise.reject(new Error("denied")) : (written.push(t), Promise.resolve())) };
  const { $, run, clock } = consoleWindow({ clipboard });
  const copyBtn = $("dev-console-copy");
  copyBtn.click();
  await flush();
  assert.equal($("dev-console-error").textContent, "Нечего копировать");

  await run("1 + 1");
  assert.equal($("dev-console-error").textContent, "", "running clears the error line");
  copyBtn.click();
  await flush();
  assert.deepEqual(written, ["> 1 + 1\n2"]);
  assert.equal(copyBtn.textContent, "Скопировано");
  await clock.advance(1399);
  assert.equal(copyBtn.textContent, "Скопировано");
  await clock.advance(1);
  assert.equal(copyBtn.textContent, "Скопировать");

  // the browser's copy command is the fallback; jsdom has none, so both ways fail here
  refuse = true;
  copyBtn.click();
  for (let i = 0; i < 4; i++) await flush();
  assert.equal($("dev-console-error").textContent, "Не удалось скопировать");

  $("dev-console-clear").click();
  assert.equal($("dev-console-output").children.length, 0);
});

test("the overlay closes with its button, a click on the backdrop and Escape, and toggles", () => {
  const { window, C, $, key } = consoleWindow();
  assert.equal(C.isOpen(), true);
  assert.equal(window.document.activeElement, $("dev-console-input"));
  key("Escape");
  assert.equal(C.isOpen(), false);
  C.toggle();
  assert.equal(C.isOpen(), true);
  $("dev-console-overlay").dispatchEvent(new window.MouseEvent("click", { bubbles: true }));
  assert.equal(C.isOpen(), false);
  C.toggle();
  $("dev-console-output").dispatchEvent(new window.MouseEvent("click", { bubbles: true }));
  assert.equal(C.isOpen(), true, "a click inside the panel keeps it");
  $("dev-console-close").click();
  assert.equal(C.isOpen(), false);
  assert.equal(window.document.querySelectorAll("#dev-console-overlay").length, 1, "made once");
  assert.equal(C.isNonProd({ environment: "", buildEnvironment: "Stage" }), true);
  assert.equal(C.isNonProd({ environment: "PROD", debug: false }), false);
  assert.equal(C.isNonProd(null), false);
});
