#!/usr/bin/env node
// Runs the engine against the sandbox in a fresh working directory, so anyone can watch it work
// without a wallet or internet.
//
//   node tools/sandbox/run-demo.mjs [--live] [--no-restart] [--scenario FILE] [--dir DIR] [--engine PATH] [--seconds N]
//
// The engine's log shows on the console (and in DIR/logs/bot.log); the sandbox's own events go to
// DIR/sandbox.log. Ctrl+C stops both; --seconds N stops them after N seconds. Live, once the engine
// holds its first position it is killed (SIGKILL) and started again in the same directory, to show
// that it takes its positions back from its journal (--no-restart leaves it running).
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { mergeConfig, startSandbox } from './sandbox.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..');

function parseArgs(argv) {
  const o = { live: false, restart: true, scenario: path.join(HERE, 'scenarios', 'demo.json'), dir: path.join(ROOT, 'demo'), engine: path.join(ROOT, 'build', 'bin', 'krv_core'), seconds: 0 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--live') o.live = true;
    else if (a === '--no-restart') o.restart = false;
    else if (a === '--scenario') o.scenario = path.resolve(value());
    else if (a === '--dir') o.dir = path.resolve(value());
    else if (a === '--engine') o.engine = path.resolve(value());
    else if (a === '--seconds') o.seconds = Number(value());
    else if (a === '--verbose') o.verbose = true;
    else throw new Error(`unknown option ${a}`);
  }
  return o;
}

function summary(sb) {
  const s = sb.state;
  const kinds = (k) => s.rpc.transactions.filter((t) => t.kind === k).length;
  return [
    'sandbox summary:',
    `  tokens sent on the stream: ${s.stream.sent.length} (subscriptions: ${s.stream.subscriptions}, drops: ${s.stream.drops.length})`,
    `  DexScreener requests: ${s.dexscreener.requests.length} (429 for the rate limit: ${s.dexscreener.limited})`,
    `  price requests: ${s.price.requests.length}; quotes: ${s.quote.requests.length}; swaps: ${s.swap.requests.length}; trade-local: ${s.trade.requests.length}`,
    `  RPC calls: ${s.rpc.calls.length}; transactions accepted: ${s.rpc.transactions.length} (buys ${kinds('buy')}, sells ${kinds('sell')})`,
    `  trades on the curves: ${s.market.trades.length} (the creators' ${s.market.trades.filter((t) => t.source === 'creator').length}, migrations: ${s.market.migrations.length}); `
      + `trade messages sent: ${s.stream.trades.length}`,
    `  RPC WebSocket: ${s.rpcWs.connections} connections, ${s.rpcWs.subscriptions.filter((x) => x.id !== undefined).length} subscriptions, ${s.rpcWs.notifications.length} notifications`,
    `  Telegram messages received: ${s.telegram.messages.length}`,
  ].join('\n');
}

// The session recorded itself: how to replay it with other settings.
function replayHint(o) {
  const folder = path.join(o.dir, 'data', 'recordings');
  if (!existsSync(folder)) return '';
  const days = readdirSync(folder).filter((name) => /^\d{4}-\d{2}-\d{2}\.sqlite3$/.test(name)).sort();
  if (days.length === 0) return '';
  const backtest = path.join(path.dirname(o.engine), 'krv_backtest');
  const file = path.relative(process.cwd(), path.join(folder, days[days.length - 1]));
  return `\nrun-demo: the session is recorded in ${file}; replay it with other settings:\n`
    + `  ${path.relative(process.cwd(), backtest)} ${file} --sweep take_profit_percent=50,100,250\n`;
}

// The engine in DIR with the console, started again at will; `exited` is the current run's end.
class EngineRuns {
  constructor(o) {
    this.o = o;
    this.stopping = false;
    this.start();
  }

  start() {
    const proc = spawn(this.o.engine, [], { cwd: this.o.dir, stdio: 'inherit' });
    this.proc = proc;
    this.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  }

  stop() {
    this.stopping = true;
    this.proc.kill('SIGINT');
  }

  // Live: once the log shows an open position, kills the engine as a crash would and starts it
  // again in the same directory; its journal gives the position back (`[POS] Position … restored`).
  async restartOnceHolding() {
    const log = path.join(this.o.dir, 'logs', 'bot.log');
    const holding = () => existsSync(log) && /\| \[POS\] Tracking position /.test(readFileSync(log, 'utf8'));
    let running = true;
    this.exited.then(() => { running = false; });
    while (running && !this.stopping && !holding()) await new Promise((r) => setTimeout(r, 200));
    if (!running || this.stopping) return;
    process.stdout.write('\nrun-demo: the engine holds a position – killing it (SIGKILL) and starting it again in the same folder.\n\n');
    this.proc.kill('SIGKILL');
    await this.exited;
    if (!this.stopping) this.start();
  }
}

async function main() {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`run-demo: ${e.message}\n`);
    process.exit(2);
  }
  if (!existsSync(o.engine)) {
    process.stderr.write(`run-demo: no engine at ${o.engine} (build it first, or give --engine)\n`);
    process.exit(1);
  }
  rmSync(o.dir, { recursive: true, force: true });
  mkdirSync(o.dir, { recursive: true });
  const sandboxLog = path.join(o.dir, 'sandbox.log');
  writeFileSync(sandboxLog, '');
  const log = (service, text, t) => {
    const line = `[sandbox ${t === null ? '   --  ' : `${t.toFixed(1).padStart(6)}s`}] ${service.padEnd(11)} ${text}\n`;
    appendFileSync(sandboxLog, line);
    if (o.verbose) process.stdout.write(line);
  };
  const sb = await startSandbox(o.scenario, { log });
  const config = mergeConfig(path.join(o.dir, 'config.json'), sb, { live: o.live });
  writeFileSync(path.join(o.dir, 'endpoints.json'), `${JSON.stringify(sb.endpoints, null, 2)}\n`);
  process.stdout.write(`run-demo: sandbox up (${sb.scenario.name || o.scenario}); engine in ${o.dir}, ${config.dry_run === false ? 'LIVE against the sandbox with a throw-away key' : 'dry run'}; Ctrl+C stops.\n`);
  process.stdout.write(`run-demo: the sandbox's events go to ${sandboxLog}\n`);

  const engine = new EngineRuns(o);
  let timer = null;
  if (o.seconds > 0) timer = setTimeout(() => engine.stop(), o.seconds * 1000);
  // Ctrl+C reaches the engine from the terminal too; a SIGTERM is passed on as an interrupt.
  process.on('SIGINT', () => { engine.stopping = true; });
  process.on('SIGTERM', () => engine.stop());
  if (o.live && o.restart) await engine.restartOnceHolding();
  const { code, signal } = await engine.exited;
  if (timer) clearTimeout(timer);
  await sb.stop();
  process.stdout.write(`\nrun-demo: engine ended (${signal ?? `exit ${code}`}).\n${summary(sb)}\n${replayHint(o)}`);
  process.exit(code ?? 0);
}

main();
