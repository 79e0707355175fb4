/*
 * OrvekPlaybackGate: decides from the public configuration and the runtime state whether the
 * playback loop may run, and what the page should do about it.
 */
(function () {
  "use strict";

  function computePlaybackGate(cfg, state) {
    cfg = cfg || {};
    state = state || {};
    var ready = !!(cfg.linked || cfg.localMode);
    var playbackActive = state.playbackActive !== false;
    var planOk = !!state.planOk;
    var inventoryOk = !!state.inventoryOk;
    var allowed;
    var reason;
    if (!ready) {
      allowed = false;
      reason = "unlinked";
    } else if (!playbackActive) {
      allowed = false;
      reason = "schedule-idle";
    } else if (!planOk) {
      allowed = false;
      reason = "plan-not-ready";
    } else if (inventoryOk) {
      allowed = true;
      reason = "ok";
    } else {
      // a plan whose media are only partly downloaded still plays
      allowed = true;
      reason = "partial-inventory";
    }
    return {
      ready: ready,
      playbackActive: playbackActive,
      planOk: planOk,
      inventoryOk: inventoryOk,
      allowed: allowed,
      reason: reason,
    };
  }

  function flag(v) {
    return v ? "true" : "false";
  }

  function gateSnapshot(gate) {
    gate = gate || {};
    return (
      "allowed=" + flag(gate.allowed) +
      " reason=" + gate.reason +
      " planOk=" + flag(gate.planOk) +
      " inventoryOk=" + flag(gate.inventoryOk) +
      " playbackActive=" + flag(gate.playbackActive)
    );
  }

  function decideGateAction(gate, playback) {
    var running = !!(playback && playback.running);
    var stale = !!(playback && playback.stale);
    if (!gate || !gate.allowed) return running ? "stop" : "noop";
    if (!running) return "start";
    return stale ? "restart" : "noop";
  }

  window.OrvekPlaybackGate = {
    computePlaybackGate: computePlaybackGate,
    gateSnapshot: gateSnapshot,
    decideGateAction: decideGateAction,
  };
})();
