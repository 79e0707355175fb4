// Every page the display window can show posts the display's heartbeat as the display page does,
// so an operator in the settings is never restarted away by the service's watchdog.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, newPage, FakeService, SERVICE, until } from "../lib/browser.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser && (await browser.close()));

const PAGES = [
  "index.html",
  "setup.html",
  "setup.html?tab=cloud",
  "about.html",
  "monitoring.html",
  "plugins.html",
  "plugin.html?name=meter-energy",
  "dev-console.html",
];

test("each page of the display window posts the heartbeat at once and every 30 s, and keeps doing so for hours", async (t) => {
  for (const name of PAGES) {
    await t.test(name, async () => {
      const fake = new FakeService();
      // a non-production build, so the monitoring and console pages stay
      fake.json("GET", "/config/public", { environment: "stage", debug: true, monitoringAvailable: true });
      const page = await newPage(browser, fake);
      await page.goto(SERVICE + "/display/" + name);
      const beats = () => fake.requests("POST", "/display/heartbeat");
      await until(() => beats().length === 1, { message: "a heartbeat at once" });
      await page.clock.runFor(29000);
      assert.equal(beats().length, 1, "none before 30 s");
      await page.clock.runFor(31000);
      await until(() => beats().length === 3, { message: "two more within a minute" });
      await page.clock.runFor(3 * 60 * 60 * 1000);
      await until(() => beats().length === 3 + 360, { message: "one every 30 s for three hours" });
      assert.deepEqual(new Set(fake.bodies("POST", "/display/heartbeat").map(JSON.stringify)), new Set(['{"processId":0}']));
      assert.ok(page.url().endsWith("/display/" + name), "the page stayed: " + page.url());
      assert.deepEqual(page.consoleErrors, []);
      await page.context().close();
    });
  }
});
