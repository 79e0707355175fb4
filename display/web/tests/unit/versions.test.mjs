import { test } from "node:test";
import assert from "node:assert/strict";
import { makeWindow, readWebFile } from "../lib/dom.mjs";

// The service reads each component's version from its VERSION file; the page script of the same
// folder must say the same.
test("each version script states its folder's VERSION", () => {
  const window = makeWindow({ scripts: ["engine/version.js", "mo/newspaper/version.js", "mo/playlist/version.js"] });
  for (const [folder, key] of [
    ["engine", "engine"],
    ["mo/newspaper", "newspaper"],
    ["mo/playlist", "playlist"],
  ]) {
    const version = readWebFile(folder + "/VERSION").trim();
    assert.match(version, /^\d+\.\d+\.\d+$/, folder);
    assert.equal(window.OrvekDisplayVersions[key], version, folder);
  }
});
