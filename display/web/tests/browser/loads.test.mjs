// Every page of the display web folder loads without a missing file, from the service and from the
// display program's stored copy alike.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { launch, newPage, FakeService, SERVICE, STORED, WEB_DIR, until } from "../lib/browser.mjs";
import { serveDisplay, LINKED } from "../lib/fixtures.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser && (await browser.close()));

const PAGES = fs.readdirSync(WEB_DIR).filter((f) => f.endsWith(".html")).sort();

test("no page asks for a file the folder does not have", async () => {
  assert.ok(PAGES.includes("index.html") && PAGES.includes("plugins.html") && PAGES.includes("plugin.html"), PAGES.join(" "));
  for (const origin of [SERVICE + "/display", STORED]) {
    for (const name of PAGES) {
      const fake = new FakeService({ realOutside: true });
      serveDisplay(fake, { cfg: { ...LINKED, environment: "stage" } });
      fake.json("GET", "/plugins/active", [{ system_name: "x", name: "X" }]);
      fake.json("GET", "/plugins/x", { system_name: "x", name: "X", config: {} });
      const page = await newPage(browser, fake, { clock: false });
      const missing = [];
      const pageFile = (url) => url.startsWith(SERVICE + "/display/") || url.startsWith(STORED + "/");
      page.on("response", (res) => {
        if (pageFile(res.url()) && res.status() >= 400) missing.push(res.status() + " " + res.url());
      });
      page.on("requestfailed", (req) => {
        // a page that replaces itself at once (setup-local.html, monitoring.html without monitoring)
        // aborts its own load and its requests still in flight (a heartbeat): no file is missing
        const aborted = /ERR_ABORTED/.test(req.failure()?.errorText || "");
        if (pageFile(req.url()) && !aborted) missing.push("failed " + req.url() + " " + req.failure()?.errorText);
      });
      await page.goto(`${origin}/${name}${name === "plugin.html" ? "?system_name=x" : ""}`);
      await page.waitForLoadState("load");
      // late loads (the QR renderer, scripts added by a page) get a moment too
      await new Promise((r) => setTimeout(r, 400));
      assert.deepEqual(missing, [], `${origin}/${name}`);
      assert.deepEqual(page.consoleErrors, [], `${origin}/${name}: page errors`);
      assert.deepEqual(fake.foreign, [], `${origin}/${name}: requests outside the machine`);
      await page.context().close();
    }
  }
});
