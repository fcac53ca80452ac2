#!/usr/bin/env node
// Runs the engine against the sandbox in a fresh working directory, so anyone can watch it work
// without a wallet or internet.
//
//   node tools/sandbox/run-demo.mjs [--live] [--scenario FILE] [--dir DIR] [--engine PATH] [--seconds N]
//
// The engine's log shows on the console (and in DIR/logs/bot.log); the sandbox's own events go to
// DIR/sandbox.log. Ctrl+C stops both; --seconds N stops them after N seconds.
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { mergeConfig, startSandbox } from './sandbox.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..');

function parseArgs(argv) {
  const o = { live: false, scenario: path.join(HERE, 'scenarios', 'demo.json'), dir: path.join(ROOT, 'demo'), engine: path.join(ROOT, 'build', 'bin', 'krv_core'), seconds: 0 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--live') o.live = true;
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
    `  Telegram messages received: ${s.telegram.messages.length}`,
  ].join('\n');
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

  const engine = spawn(o.engine, [], { cwd: o.dir, stdio: 'inherit' });
  const exited = new Promise((resolve) => engine.on('exit', (code, signal) => resolve({ code, signal })));
  let timer = null;
  if (o.seconds > 0) timer = setTimeout(() => engine.kill('SIGINT'), o.seconds * 1000);
  // Ctrl+C reaches the engine from the terminal too; a SIGTERM is passed on as an interrupt.
  process.on('SIGINT', () => {});
  process.on('SIGTERM', () => engine.kill('SIGINT'));
  const { code, signal } = await exited;
  if (timer) clearTimeout(timer);
  await sb.stop();
  process.stdout.write(`\nrun-demo: engine ended (${signal ?? `exit ${code}`}).\n${summary(sb)}\n`);
  process.exit(code ?? 0);
}

main();
