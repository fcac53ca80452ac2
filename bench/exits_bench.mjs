// How fast the engine gets out of N open positions when every price crosses its exit at once.
// The real krv_core runs live, with a throw-away key, against the sandbox's services: N open
// positions are written into a fresh journal before it starts (the wallet holds each token), it
// restores them, and once its exit monitor has priced every position once, half the prices jump
// past the take profit and half fall past the stop loss. Every tenth token sells slowly: its
// first sale transaction never lands and its second fails on chain.
//
//   node bench/exits_bench.mjs N [--engine build/bin/krv_core] [--limit-s 600] [--delay-ms 50]
//                                [--jupiter-per-minute 30] [--json FILE] [--keep DIR]
//   build/bin/krv_bench_exits N [options]     (the same, pointed at that build's engine)
//
// --limit-s       how long after the crossing the run may last; what is not sold by then is reported
// --delay-ms      how long every service (RPC node, Jupiter, DexScreener, trade service) takes to answer
// --jupiter-per-minute  Jupiter's rate limit over price, quote and swap together (30: the keyless
//                 tier's 0.5 a second); 0 for none
// --json FILE     every figure and each position's times, as JSON
// --keep DIR      a copy of the engine's working directory (config, journal, logs/bot.log)
//
// It prints, from the crossing to each position's first "[SELL] Attempting LIVE SELL", its first
// "[SELL] LIVE SELL SENT!" and its "[SELL] Confirmed" (stamped as the engine writes them): median,
// p99 and max; how many positions were sold in time; price requests a minute and per monitor
// pass; and the engine's peak memory (VmHWM). Needs the sqlite3 command (scripts/install-deps).
import { spawnSync } from 'node:child_process';
import { cpSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const USAGE = 'usage: node bench/exits_bench.mjs N [--engine FILE] [--limit-s S] [--delay-ms MS] [--jupiter-per-minute R] [--json FILE] [--keep DIR]';
const args = process.argv.slice(2);
const options = {};
const positional = [];
for (let i = 0; i < args.length; i++) {
  if (args[i].startsWith('--')) options[args[i].slice(2)] = args[++i];
  else positional.push(args[i]);
}
const known = ['engine', 'limit-s', 'delay-ms', 'jupiter-per-minute', 'json', 'keep'];
const N = Number(positional[0]);
if (!(Number.isInteger(N) && N > 0) || positional.length !== 1 || Object.keys(options).some((k) => !known.includes(k) || options[k] === undefined)) {
  console.error(USAGE);
  process.exit(2);
}
process.env.KRV_CORE = path.resolve(options.engine ?? 'build/bin/krv_core');
const limitMs = Number(options['limit-s'] ?? 600) * 1000;
const delayMs = Number(options['delay-ms'] ?? 50);
const jupiterPerMinute = Number(options['jupiter-per-minute'] ?? 30);

const { Engine, configWith } = await import('../tests/functional/lib/engine.mjs');
const { startSandbox } = await import('../tools/sandbox/sandbox.mjs');
const { bs58, KeyMaker } = await import('../tools/sandbox/lib/keys.mjs');

// 0.25 SOL at 0.00003 USD a token and 150 USD a SOL: 1,250,000 tokens of 6 decimals.
const ENTRY_USD = 0.00003;
const BUY_LAMPORTS = 250_000_000;
const TOKENS_RAW = '1250000000000';
// The engine's defaults sell at +250 % and -60 %: these cross them well.
const TAKE_PROFIT_FACTOR = 4;
const STOP_LOSS_FACTOR = 0.3;
const SLOW_EVERY = 10;
const CHAIN = { landMs: 400, confirmMs: 800, finalizeMs: 12_000 };

// ---------------------------------------------------------------- set-up
// The same wallet and mints at every run of one N, so that runs of two engines compare.
const keys = new KeyMaker(`exits-bench-${N}`);
const walletKeys = keys.keypair('wallet');
const wallet = { address: walletKeys.publicKey.toBase58(), secret: bs58.encode(walletKeys.secretKey) };
// Records name a position by the first six characters of its mint: those must tell them apart.
const positions = [];
const shorts = new Map();
for (let k = 0; positions.length < N; k++) {
  const mint = keys.address(`mint/${k}`);
  if (shorts.has(mint.slice(0, 6))) continue;
  const i = positions.length;
  const p = { i, mint, short: mint.slice(0, 6), exit: i % 2 === 0 ? 'TP' : 'SL', slow: i % SLOW_EVERY === SLOW_EVERY - 1 };
  positions.push(p);
  shorts.set(p.short, p);
}
const byMint = new Map(positions.map((p) => [p.mint, p]));

const services = ['trade', 'dexscreener', 'price', 'quote', 'swap', 'rpc', 'telegram'];
const sb = await startSandbox({
  clock: 'start',
  seed: `exits-bench-${N}`,
  wallet: { lamports: 5_000_000_000 },
  limits: jupiterPerMinute > 0 ? { jupiterPerMinute } : {},
  chain: CHAIN,
  faults: delayMs > 0 ? services.map((service) => ({ service, delayMs })) : [],
}, {
  hooks: {
    rpc: {
      // A slow sale: its first transaction never lands (the blockhash runs out), its second fails on chain.
      transaction: (tx) => {
        if (tx.kind !== 'sell' || !byMint.get(tx.mint)?.slow) return undefined;
        if (tx.nth === 1) return { outcome: 'never' };
        if (tx.nth === 2) return { outcome: 'fail' };
        return undefined;
      },
    },
  },
});
for (const p of positions) {
  sb.addToken({ mint: p.mint, name: `Exit ${p.i + 1}`, price: { start: ENTRY_USD } }, { announce: false });
  sb.credit(wallet.address, p.mint, TOKENS_RAW);
}

const config = configWith(sb.endpoints, {
  dry_run: false, rpc: sb.endpoints.solana_rpc, private_key: wallet.secret,
  max_open_positions: N + 10, max_trades_per_hour: 10_000,
  // The engine keeps to the rate the service allows, as a user sets it for their plan.
  jupiter_requests_per_second: jupiterPerMinute > 0 ? jupiterPerMinute / 60 : 1000,
});

// Records as the engine writes them (to its standard error), stamped on arrival.
function watchRecords(engine) {
  const records = [];
  let partial = '';
  engine.proc.stderr.on('data', (chunk) => {
    const ms = Date.now();
    const lines = (partial + chunk).split('\n');
    partial = lines.pop();
    for (const line of lines) {
      const m = /^\d\d:\d\d:\d\d \| (INFO|WARNING|ERROR) \| (.*)$/.exec(line);
      if (m) records.push({ ms, level: m[1], message: m[2] });
    }
  });
  return records;
}

async function until(check, timeoutMs, what) {
  const start = Date.now();
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function sql(file, text) {
  const run = spawnSync('sqlite3', ['-bail', file], { input: text, encoding: 'utf8' });
  if (run.error) throw new Error(`sqlite3: ${run.error.message} (install it: scripts/install-deps)`);
  if (run.status !== 0) throw new Error(`sqlite3: ${run.stderr}`);
}

// The journal is the engine's own: a first start with nothing held makes it, then the positions go in.
const engine = new Engine({ config });
const journalFile = path.join(engine.dir, 'data', 'journal.sqlite3');
let records = [];
let peakKb = 0;
let crossMs = null;
let endMs = null;
let restoredMs = null;
let startMs = null;
let firstPassMs = null;
let run2 = {};
try {
  engine.start();
  records = watchRecords(engine);
  await until(() => records.some((r) => r.message.startsWith('[WS] Subscribed')), 30_000, 'the first start');
  await engine.interrupt();
  const opened = Date.now() / 1000 - 600;
  const rows = positions.map((p) => {
    const signature = keys.signature(`buy/${p.i}`);
    return `INSERT INTO buys (id, mint, sol_amount, created_at, state, state_at, signature) VALUES (${p.i + 1}, '${p.mint}', ${BUY_LAMPORTS}, ${opened}, 'confirmed', ${opened}, '${signature}');\n`
      + `INSERT INTO positions (buy_id, mint, entry_price, sol_spent, tokens_received, opened_at, state, state_at) VALUES (${p.i + 1}, '${p.mint}', ${ENTRY_USD}, ${BUY_LAMPORTS}, '${TOKENS_RAW}', ${opened}, 'open', ${opened});\n`;
  });
  sql(journalFile, `BEGIN;\n${rows.join('')}COMMIT;\n`);

  // What the services saw from here on is the run's.
  run2 = Object.fromEntries(['price', 'quote', 'swap', 'rpc'].map((s) => [s, sb.state[s].requests.length]));
  run2.transactions = sb.state.rpc.transactions.length;
  startMs = Date.now();
  engine.start();
  records = watchRecords(engine);
  const memory = setInterval(() => {
    try {
      const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${engine.proc.pid}/status`, 'utf8'));
      if (m) peakKb = Math.max(peakKb, Number(m[1]));
    } catch {
      // gone
    }
  }, 250);
  try {
    const restored = (r) => /^\[POS\] Position \S+ restored/.test(r.message);
    await until(() => records.filter(restored).length >= N, 60_000 + N * 2000, `${N} restored positions`);
    restoredMs = records.filter(restored).at(-1).ms;
    // The monitor is running: every position's price has been asked for and answered (or refused)
    // once, at the entry price.
    const asked = new Set();
    await until(() => {
      for (const r of sb.state.price.requests.slice(run2.price)) if (r.status !== null) for (const m of r.mints) asked.add(m);
      return positions.every((p) => asked.has(p.mint));
    }, limitMs, 'a first monitor pass over every position');
    firstPassMs = Date.now();
    crossMs = Date.now();
    for (const p of positions) sb.setPrice(p.mint, ENTRY_USD * (p.exit === 'TP' ? TAKE_PROFIT_FACTOR : STOP_LOSS_FACTOR));
    const confirmed = (r) => r.message.startsWith('[SELL] Confirmed ');
    await until(() => records.filter(confirmed).length >= N || Date.now() - crossMs > limitMs, limitMs + 60_000, 'the run');
    endMs = Date.now();
  } finally {
    clearInterval(memory);
  }
  await engine.interrupt();
  if (options.keep) cpSync(engine.dir, options.keep, { recursive: true });
} finally {
  await engine.kill();
  engine.cleanup();
  await sb.stop();
}

// ---------------------------------------------------------------- figures
const sentBySignature = new Map(sb.state.rpc.transactions.map((t) => [t.signature, t]));
for (const r of records) {
  if (r.ms < crossMs) continue;
  let m = /^\[SELL\] Attempting LIVE SELL for (\S+) /.exec(r.message);
  if (m && shorts.get(m[1])) shorts.get(m[1]).attemptMs ??= r.ms - crossMs;
  m = /^\[SELL\] LIVE SELL SENT! Tx: (\S+)/.exec(r.message);
  const tx = m && sentBySignature.get(m[1]);
  if (tx && byMint.get(tx.mint)) byMint.get(tx.mint).sentMs ??= r.ms - crossMs;
  m = /^\[SELL\] Confirmed (\S+) /.exec(r.message);
  if (m && shorts.get(m[1])) shorts.get(m[1]).confirmedMs ??= r.ms - crossMs;
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (s) => (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2);
const p99 = (s) => s[Math.ceil(0.99 * s.length) - 1];
function stage(key) {
  const s = sorted(positions.map((p) => p[key]).filter((v) => v !== undefined));
  return s.length ? { reached: s.length, median: median(s), p99: p99(s), max: s.at(-1) } : { reached: 0 };
}
const stages = { attempt: stage('attemptMs'), sent: stage('sentMs'), confirmed: stage('confirmedMs') };

// Requests a minute: the most in any 60 s, and the average from the run's first price request to its end.
function perMinute(list) {
  const times = list.map((r) => r.wallMs);
  let most = 0;
  for (let i = 0, j = 0; i < times.length; i++) {
    while (times[i] - times[j] >= 60_000) j++;
    most = Math.max(most, i - j + 1);
  }
  const span = times.length ? Math.max(endMs - times[0], 1) : 1;
  return { total: times.length, maxWindow: most, average: times.length / (span / 60_000) };
}
const prices = sb.state.price.requests.slice(run2.price);
const jupiter = [...prices, ...sb.state.quote.requests.slice(run2.quote), ...sb.state.swap.requests.slice(run2.swap)]
  .sort((a, b) => a.wallMs - b.wallMs);
const limited = (list) => list.filter((r) => r.limited).length;

// A monitor pass asks for each position once: a pass ends where a mint comes up again.
const passes = [];
let current = null;
for (const r of prices) {
  if (!current || r.mints.some((m) => current.mints.has(m))) {
    current = { startMs: r.wallMs, requests: 0, mints: new Set() };
    passes.push(current);
  }
  current.requests++;
  for (const m of r.mints) current.mints.add(m);
}
const after = passes.filter((p) => p.startMs >= crossMs);
const gaps = passes.slice(1).map((p, i) => p.startMs - passes[i].startMs);

const sold = positions.filter((p) => p.confirmedMs !== undefined);
const unsold = positions.filter((p) => p.confirmedMs === undefined);
const sales = sb.state.rpc.transactions.slice(run2.transactions).filter((t) => t.kind === 'sell');
const outcomes = (o) => sales.filter((t) => t.outcome === o).length;

const fmt = (ms) => (ms === undefined ? '-' : `${(ms / 1000).toFixed(1)} s`);
const row = (cells) => `  ${cells[0].padEnd(24)}${cells.slice(1).map((c) => c.padStart(10)).join('')}`;
const line = (name, s) => row([`  ${name}`, `${s.reached}/${N}`, fmt(s.median), fmt(s.p99), fmt(s.max)]);
const out = [];
out.push(`krv_bench_exits ${N}: ${path.relative(process.cwd(), process.env.KRV_CORE)}, live; every service answers in ${delayMs} ms; `
  + `chain lands in ${CHAIN.landMs} ms, confirms ${CHAIN.confirmMs} ms later; Jupiter ${jupiterPerMinute > 0 ? `${jupiterPerMinute} requests/min over price, quote and swap` : 'without a rate limit'}; `
  + `time limit ${limitMs / 1000} s`);
out.push(`  ${N} positions restored in ${fmt(restoredMs - startMs)}; first monitor pass over all of them ${fmt(firstPassMs - restoredMs)} later: the crossing`);
out.push(`  at the crossing ${positions.filter((p) => p.exit === 'TP').length} prices ×${TAKE_PROFIT_FACTOR} (take profit), ${positions.filter((p) => p.exit === 'SL').length} ×${STOP_LOSS_FACTOR} (stop loss); `
  + `${positions.filter((p) => p.slow).length} slow (first sale tx never lands, second fails on chain)`);
out.push(row(['from the crossing to', 'reached', 'median', 'p99', 'max']));
out.push(line('first sale attempt', stages.attempt));
out.push(line('sale sent', stages.sent));
out.push(line('sale confirmed', stages.confirmed));
out.push(`  sold within the limit: ${sold.length}/${N}${unsold.length ? `; unsold: ${unsold.filter((p) => p.attemptMs === undefined).length} never attempted, `
  + `${unsold.filter((p) => p.attemptMs !== undefined && p.sentMs === undefined).length} attempted but never sent, `
  + `${unsold.filter((p) => p.sentMs !== undefined).length} sent but not confirmed` : ''}; run ${fmt(endMs - crossMs)} after the crossing`);
const pm = perMinute(prices);
out.push(`  price requests: ${pm.total} (${limited(prices)} answered 429); a minute: max ${pm.maxWindow} in any 60 s, average ${pm.average.toFixed(1)}`);
out.push(`  monitor passes: ${passes.length}, requests per pass: first ${passes[0]?.requests ?? 0}, `
  + `after the crossing mean ${after.length ? (after.reduce((s, p) => s + p.requests, 0) / after.length).toFixed(1) : '-'} over ${after.length}; `
  + `pass to pass: median ${gaps.length ? fmt(median(sorted(gaps))) : '-'}`);
const jm = perMinute(jupiter);
out.push(`  Jupiter requests (price, quote, swap): ${jm.total} (${limited(jupiter)} answered 429); a minute: max ${jm.maxWindow}, average ${jm.average.toFixed(1)}`);
out.push(`  sale transactions sent: ${sales.length} (landed ${outcomes('land')}, failed on chain ${outcomes('fail')}, never landed ${outcomes('never')})`);
out.push(`  engine peak memory (VmHWM): ${(peakKb / 1024).toFixed(1)} MB`);
console.log(out.join('\n'));

if (options.json) {
  writeFileSync(options.json, `${JSON.stringify({
    n: N, delayMs, jupiterPerMinute, limitMs, chain: CHAIN, engine: process.env.KRV_CORE,
    restoreMs: restoredMs - startMs, stages, sold: sold.length,
    unsold: unsold.map((p) => ({ mint: p.mint, exit: p.exit, slow: p.slow, attemptMs: p.attemptMs, sentMs: p.sentMs })),
    prices: { ...pm, limited: limited(prices) }, jupiter: { ...jm, limited: limited(jupiter) },
    passes: passes.map((p) => ({ atMs: p.startMs - crossMs, requests: p.requests, mints: p.mints.size })),
    sales: { sent: sales.length, landed: outcomes('land'), failed: outcomes('fail'), never: outcomes('never') },
    peakKb,
    positions: positions.map(({ mint, exit, slow, attemptMs, sentMs, confirmedMs }) => ({ mint, exit, slow, attemptMs, sentMs, confirmedMs })),
  }, null, 2)}\n`);
}
