// Runs the real krv_core in a temporary working directory and reads what it writes.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { chmodSync, mkdtempSync, writeFileSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const KRV_CORE = process.env.KRV_CORE ?? path.resolve('build/bin/krv_core');

export function makeWorkDir() {
  return mkdtempSync(path.join(tmpdir(), 'krv-'));
}

// Settings with every service pointed at local fakes, which do not hold Jupiter to its
// keyless pace (a test of the pace sets its own), buying at every hour (the default
// window stops at 23:00 UTC, and a run may fall in the last hour of the day).
export function configWith(endpoints, extra = {}) {
  return {
    dry_run: true, jupiter_requests_per_second: 1000, session_start_hour_utc: 0, session_end_hour_utc: 0,
    ...extra, endpoints: { ...endpoints, ...(extra.endpoints ?? {}) },
  };
}

export class Engine {
  // `launcher`: a command and arguments that start krv_core (given as their last argument) in a shell of their own.
  // `config`/`configText` are written owner-only, as a key in them must be (a live start refuses
  // a config.json with a key that others may read); `configMode` writes them otherwise.
  constructor({ dir = makeWorkDir(), config, configText, configMode = 0o600, env = {}, launcher } = {}) {
    this.dir = dir;
    const text = configText ?? (config === undefined ? undefined : JSON.stringify(config, null, 2));
    if (text !== undefined) {
      const file = path.join(dir, 'config.json');
      writeFileSync(file, text, { mode: configMode });
      chmodSync(file, configMode); // the mode above applies only to a new file, and the umask trims it
    }
    this.stderr = '';
    this.stdout = '';
    this.env = env;
    this.launcher = launcher;
  }

  start() {
    const [command, ...args] = this.launcher ? [...this.launcher, KRV_CORE] : [KRV_CORE];
    this.proc = spawn(command, args, { cwd: this.dir, env: { ...process.env, ...this.env }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stderr.setEncoding('utf8');
    this.proc.stdout.setEncoding('utf8');
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.proc.stdout.on('data', (d) => { this.stdout += d; });
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => resolve({ code, signal }));
    });
    return this;
  }

  // Runs to its own end (for start-up failures).
  async runToEnd(timeoutMs = 10000) {
    this.start();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), timeoutMs);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }

  log() {
    const file = path.join(this.dir, 'logs', 'bot.log');
    return existsSync(file) ? readFileSync(file, 'utf8') : '';
  }

  // The messages of the log's records, continuation lines joined back to their record.
  records() {
    const out = [];
    for (const line of this.log().split('\n')) {
      const m = /^(\d\d:\d\d:\d\d) \| (INFO|WARNING|ERROR) \| (.*)$/.exec(line);
      if (m) out.push({ time: m[1], level: m[2], message: m[3] });
      else if (out.length) out[out.length - 1].message += '\n' + line;
    }
    if (out.length) out[out.length - 1].message = out[out.length - 1].message.replace(/\n$/, '');
    return out;
  }

  messages() {
    return this.records().map((r) => r.message);
  }

  async waitFor(predicate, timeoutMs = 10000, what = 'condition') {
    const start = Date.now();
    for (;;) {
      const found = predicate(this);
      if (found) return found;
      if (Date.now() - start > timeoutMs) {
        throw new Error(`timed out waiting for ${what}; log so far:\n${this.log()}`);
      }
      await new Promise((r) => setTimeout(r, 25));
    }
  }

  // Waits until the log holds a record whose message matches.
  waitForRecord(match, timeoutMs = 10000) {
    const test = typeof match === 'string' ? (m) => m === match : (m) => match.test(m);
    return this.waitFor((e) => e.records().find((r) => test(r.message)), timeoutMs, `record ${match}`);
  }

  countRecords(match) {
    const test = typeof match === 'string' ? (m) => m === match : (m) => match.test(m);
    return this.records().filter((r) => test(r.message)).length;
  }

  async interrupt(timeoutMs = 10000, signal = 'SIGINT') {
    this.proc.kill(signal);
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), timeoutMs);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }

  async kill() {
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
  }

  cleanup() {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// One command line to the control socket; the answer read until the engine closes.
export function control(dir, line) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ path: path.join(dir, 'data', 'control.sock') });
    let data = '';
    socket.setEncoding('utf8');
    socket.on('connect', () => socket.write(`${line}\n`));
    socket.on('data', (d) => { data += d; });
    socket.on('end', () => resolve(data));
    socket.on('error', reject);
  });
}
