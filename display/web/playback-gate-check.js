/*
 * Stand-alone check of the playback gate's rule tables. No page loads it; load it after
 * playback-gate.js (in a page's console, or in the page tests) and call OrvekPlaybackGateCheck.run().
 */
(function () {
  "use strict";

  // [allowed, running, stale, action]
  var ACTIONS = [
    [false, true, false, "stop"],
    [false, true, true, "stop"],
    [false, false, false, "noop"],
    [true, false, false, "start"],
    // a loop that stayed on through a frozen night is restarted
    [true, true, true, "restart"],
    [true, true, false, "noop"],
  ];

  // [configuration, state, allowed, reason]
  var GATES = [
    [{}, { playbackActive: true, planOk: true, inventoryOk: true }, false, "unlinked"],
    [{ linked: true }, { playbackActive: false, planOk: true, inventoryOk: true }, false, "schedule-idle"],
    [{ localMode: true }, { planOk: false, inventoryOk: true }, false, "plan-not-ready"],
    [{ linked: true }, { planOk: true, inventoryOk: true }, true, "ok"],
    // a missing playbackActive counts as active, a missing inventoryOk as a partial inventory
    [{ linked: true }, { planOk: true }, true, "partial-inventory"],
    [{ localMode: true }, { playbackActive: true, planOk: true, inventoryOk: false }, true, "partial-inventory"],
  ];

  var SNAPSHOTS = [
    [
      { linked: true },
      { planOk: true },
      "allowed=true reason=partial-inventory planOk=true inventoryOk=false playbackActive=true",
    ],
    [{}, {}, "allowed=false reason=unlinked planOk=false inventoryOk=false playbackActive=true"],
  ];

  function run(gateApi) {
    var g = gateApi || window.OrvekPlaybackGate;
    var failures = [];
    var total = 0;
    function check(name, got, want) {
      total++;
      if (got !== want) failures.push(name + ": got " + got + ", want " + want);
    }
    if (!g) return { total: 0, failures: ["OrvekPlaybackGate not loaded"] };
    ACTIONS.forEach(function (row) {
      var got = g.decideGateAction({ allowed: row[0] }, { running: row[1], stale: row[2] });
      check("decide allowed=" + row[0] + " running=" + row[1] + " stale=" + row[2], got, row[3]);
    });
    GATES.forEach(function (row) {
      var gate = g.computePlaybackGate(row[0], row[1]);
      var name = "gate " + JSON.stringify(row[0]) + " " + JSON.stringify(row[1]);
      check(name + " allowed", gate.allowed, row[2]);
      check(name + " reason", gate.reason, row[3]);
    });
    SNAPSHOTS.forEach(function (row) {
      check("snapshot " + row[2], g.gateSnapshot(g.computePlaybackGate(row[0], row[1])), row[2]);
    });
    if (failures.length) console.warn("[OrvekPlaybackGateCheck]", failures);
    return { total: total, failures: failures };
  }

  window.OrvekPlaybackGateCheck = { run: run };
})();
