import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, newPage, FakeService, SERVICE, STORED, stepUntil, until } from "../lib/browser.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser && (await browser.close()));

// Every status text as it changes, with the page that showed it ({ page: "/bootstrap.html", text }):
// the stored display page has a status line of its own, which may change any number of times once
// it has opened.
async function watchStatus(page) {
  const seen = [];
  await page.exposeFunction("__statusSeen", (where, text) => seen.push({ page: where, text }));
  await page.addInitScript(() => {
    new MutationObserver(() => {
      const el = document.getElementById("status");
      if (el && window.__lastStatus !== el.textContent) {
        window.__lastStatus = el.textContent;
        window.__statusSeen(location.pathname, el.textContent);
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  return seen;
}
const texts = (seen, pageName) => seen.filter((s) => !pageName || s.page.endsWith(pageName)).map((s) => s.text);

test("start page moves to the service's display page when /healthz answers on the third attempt", async () => {
  const fake = new FakeService();
  let attempts = 0;
  fake.on("GET", "/healthz", () => (++attempts < 3 ? { status: 503, body: "starting" } : { status: 200, body: "ok" }));
  const page = await newPage(browser, fake);
  const seen = await watchStatus(page);
  await page.goto(STORED + "/bootstrap.html");
  const startedAt = await page.evaluate(() => Date.now());
  const historyBefore = await page.evaluate(() => history.length);
  await stepUntil(page, () => page.url() === SERVICE + "/display/index.html", { message: "display page" });
  assert.equal(attempts, 3);
  const elapsed = (await page.evaluate(() => Date.now())) - startedAt;
  assert.ok(elapsed >= 2000 && elapsed < 3000, `moved after ${elapsed} ms of page time`);
  assert.ok(texts(seen).includes("Connecting to service…"), texts(seen).join(" | "));
  assert.ok(!texts(seen).includes("Service offline — local fallback"));
  assert.equal(await page.evaluate(() => history.length), historyBefore, "the start page leaves no history entry");
  assert.deepEqual(fake.foreign, []);
  await page.context().close();
});

test("with no service the start page gives up after 45 attempts and opens the stored display page", async () => {
  const fake = new FakeService();
  fake.down = true;
  const page = await newPage(browser, fake);
  const seen = await watchStatus(page);
  await page.goto(STORED + "/bootstrap.html");
  const passed = await stepUntil(page, () => page.url() === STORED + "/index.html", { step: 250, max: 60000, message: "fallback" });
  assert.equal(fake.requests("GET", "/healthz").length, 45);
  assert.ok(passed >= 45000, `fell back after ${passed} ms of page time`);
  // the start page's last word before the stored page opened
  const onStart = texts(seen, "/bootstrap.html");
  assert.equal(onStart.at(-1), "Service offline — local fallback", onStart.join(" | "));
  // the stored copy then tells that the local service does not answer
  await until(() => page.isVisible("#link-panel-service-down"), { message: "service-down panel" });
  assert.equal(await page.isVisible("#link-overlay"), true);
  assert.match(await page.textContent("#link-panel-service-down"), /Локальный сервис Orvek Player не отвечает \(127\.0\.0\.1:4700\)/);
  assert.deepEqual(fake.foreign, []);
  await page.context().close();
});
