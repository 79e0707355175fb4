// The display program knows the service only at 127.0.0.1:4700, so a test that puts a service
// there owns that port on this machine while it runs: it holds the lock file below with flock(2),
// the lock that `flock /tmp/orvek-port-4700.lock <command>` takes, and a second run waits for the
// first. A test started under that wrapper finds the lock held by one of its own ancestors and goes
// on without waiting for itself.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";

export const PORT_LOCK = "/tmp/orvek-port-4700.lock";

function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    // the command name in parentheses may hold blanks: the fields after it are fixed
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
  } catch {
    return 0;
  }
}

function deviceName(dev) {
  const major = Number((BigInt(dev) >> 8n) & 0xfffn) | Number((BigInt(dev) >> 32n) & ~0xfffn);
  const minor = Number(BigInt(dev) & 0xffn) | Number((BigInt(dev) >> 12n) & ~0xffn);
  return major.toString(16).padStart(2, "0") + ":" + minor.toString(16).padStart(2, "0");
}

// The processes holding a flock on `file`, as /proc/locks names them.
export function flockHolders(file) {
  let st;
  try {
    st = fs.statSync(file, { bigint: true });
  } catch {
    return [];
  }
  const want = deviceName(st.dev) + ":" + st.ino;
  const holders = [];
  for (const line of fs.readFileSync("/proc/locks", "utf8").split("\n")) {
    const f = line.trim().split(/\s+/);
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters are marked "->" and hold nothing
    if (f[1] !== "FLOCK" || f[4] === undefined || f[5] !== want) continue;
    holders.push(Number(f[4]));
  }
  return holders;
}

// This process or one of its ancestors holds the lock.
export function heldByUs(file) {
  const holders = new Set(flockHolders(file));
  for (let pid = process.pid; pid > 1; pid = parentOf(pid)) if (holders.has(pid)) return true;
  return false;
}

const taken = new Map(); // file -> { holder, users } of the locks this process holds

// Takes the port lock and resolves with its release; `onWait` is told once when another run holds it.
export async function takePortLock({ file = PORT_LOCK, onWait = () => {} } = {}) {
  if (heldByUs(file)) return async () => {};
  const mine = taken.get(file);
  if (mine) {
    mine.users++;
    return () => release(file);
  }
  if (spawnSync("flock", ["--nonblock", file, "true"]).status !== 0) {
    if (heldByUs(file)) return async () => {};
    onWait(`waiting for ${file}: another run uses 127.0.0.1:4700`);
  }
  // flock(1) holds the lock while its child reads standard input; closing it releases the lock,
  // and so does the end of this process.
  const holder = spawn("flock", [file, "sh", "-c", "echo locked; exec cat >/dev/null"], { stdio: ["pipe", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    let out = "";
    holder.stdout.on("data", (d) => {
      out += d;
      if (out.includes("locked\n")) resolve();
    });
    holder.once("error", reject);
    holder.once("exit", (code) => reject(new Error(`flock ${file} ended with ${code} before taking the lock`)));
  });
  taken.set(file, { holder, users: 1 });
  return () => release(file);
}

function release(file) {
  const mine = taken.get(file);
  if (!mine || --mine.users > 0) return Promise.resolve();
  taken.delete(file);
  return new Promise((resolve) => {
    if (mine.holder.exitCode !== null) return resolve();
    mine.holder.once("exit", () => resolve());
    mine.holder.stdin.end();
  });
}
