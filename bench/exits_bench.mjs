// How fast the engine gets out of N open positions when every one crosses its stop loss at once,
// decided the old way (the 8 s price pass over Jupiter) and the new way (the node's account
// notifications of each held token's bonding curve, and optionally its trades on the stream), side
// by side in one run. The real krv_core runs live, with a throw-away key, against the sandbox's
// services: N open positions are written into a fresh journal before it starts (the wallet holds
// each token, bought on the token's curve), it restores them, and once every position has been
// priced, one sale by someone else on each curve, all at one moment, takes its price 70 % down.
// In the crash mode the curves go on falling after that, and what the sales brought is measured.
//
//   node bench/exits_bench.mjs N [--engine build/bin/krv_core | --engines NAME=FILE,NAME=FILE]
//        [--modes poll,feed] [--limit-s 600] [--delay-ms 50] [--jupiter-per-minute 30] [--sell-route auto]
//        [--tick-s 5] [--slow-every 10] [--crash-step 0.12] [--crash-every-ms 400] [--crash-floor 0.03]
//        [--crash-entry-usd 0.00006] [--dry-run] [--json FILE] [--keep DIR]
//   build/bin/krv_bench_exits N [options]     (the same, pointed at that build's engine)
//
// --engines       several engines, each run through every mode with a fresh sandbox on the same
//                 market, one row each: ladder=/path/krv_core,new=/other/krv_core
// --modes         the ways of deciding measured, each with a fresh engine and sandbox on the same market:
//                 poll (the node refuses PubSub: only the 8 s pass prices), feed (curve notifications),
//                 trades (curve notifications and the stream's trades, with pump_api_key),
//                 crash (as feed; after the crossing every curve keeps falling, see below)
// --limit-s       how long after the crossing a mode may last; what is not sold by then is reported
//                 (600; 120 in the crash mode)
// --delay-ms      how long every service (RPC node, Jupiter, DexScreener, trade service) takes to answer
// --jupiter-per-minute  Jupiter's rate limit over price, quote and swap together (30: the keyless
//                 tier's 0.5 a second, the engine keeps to it); 0 for none
// --sell-route    the engine's sell_route: auto (on the curve through the trade service) or jupiter
// --tick-s        a small trade on every curve every so many seconds before the crossing, as a live
//                 market has, so a feed is not silent; 0 for none (the passes then price every position)
// --slow-every    every so many positions the first sale transaction never lands and the second
//                 fails on chain; 0 for none (10; 0 in the crash mode)
// --crash-step, --crash-every-ms, --crash-floor   crash mode: after the crossing someone sells on
//                 every curve, all at one moment, so that each price falls by that share every so
//                 many ms, down to that share of its price just after the crossing, then stays
//                 (never taking more SOL out of a curve than it really holds)
// --crash-entry-usd  crash mode: the positions' entry price; high on the curve, so that it can fall far
// --dry-run       the engine in dry run: only the decision ("[DRY-RUN SELL]") is measured
// --json FILE     every figure of every mode and each position's times, as JSON
// --keep DIR      a copy of each mode's engine directory (config, journal, logs/bot.log) in DIR/<mode>
//                 (DIR/<engine>/<mode> with several engines)
//
// Needs the sqlite3 command (scripts/install-deps).
import { spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const USAGE = 'usage: node bench/exits_bench.mjs N [--engine FILE | --engines NAME=FILE,…] [--modes poll,feed[,trades][,crash]] [--limit-s S] '
  + '[--delay-ms MS] [--jupiter-per-minute R] [--sell-route auto|jupiter] [--tick-s S] [--slow-every K] '
  + '[--crash-step F] [--crash-every-ms MS] [--crash-floor F] [--crash-entry-usd USD] [--dry-run] [--json FILE] [--keep DIR]';
const FLAGS = ['dry-run'];
const VALUES = ['engine', 'engines', 'modes', 'limit-s', 'delay-ms', 'jupiter-per-minute', 'sell-route', 'tick-s', 'slow-every',
  'crash-step', 'crash-every-ms', 'crash-floor', 'crash-entry-usd', 'json', 'keep'];
const MODES = ['poll', 'feed', 'trades', 'crash'];
const args = process.argv.slice(2);
const options = {};
const positional = [];
let bad = false;
for (let i = 0; i < args.length; i++) {
  const name = args[i].startsWith('--') ? args[i].slice(2) : null;
  if (name === null) positional.push(args[i]);
  else if (FLAGS.includes(name)) options[name] = true;
  else if (VALUES.includes(name) && i + 1 < args.length) options[name] = args[++i];
  else bad = true;
}
const N = Number(positional[0]);
const modes = (options.modes ?? 'poll,feed').split(',');
const number = (name, fallback) => Number(options[name] ?? fallback);
const delayMs = number('delay-ms', 50);
const jupiterPerMinute = number('jupiter-per-minute', 30);
const tickMs = number('tick-s', 5) * 1000;
const sellRoute = options['sell-route'] ?? 'auto';
const dryRun = options['dry-run'] === true;
const crash = {
  step: number('crash-step', 0.12), everyMs: number('crash-every-ms', 400), floor: number('crash-floor', 0.03),
  entryUsd: number('crash-entry-usd', 0.00006),
};
// A crash is measured on its first minutes: once the curves lie at their floor nothing moves them.
const limitMsOf = (mode) => number('limit-s', mode === 'crash' ? 120 : 600) * 1000;
// The crash measures what the sales bring when nothing but the market stands in their way.
const slowEveryOf = (mode) => number('slow-every', mode === 'crash' ? 0 : 10);
const engines = enginesOf(options);
if (bad || !(Number.isInteger(N) && N > 0) || positional.length !== 1 || !modes.every((m) => MODES.includes(m))
  || new Set(modes).size !== modes.length
  || ![...modes.map(limitMsOf), delayMs, jupiterPerMinute, tickMs, ...modes.map(slowEveryOf)].every((v) => v >= 0)
  || !(crash.step > 0 && crash.step < 1 && crash.everyMs > 0 && crash.floor > 0 && crash.floor < 1 && crash.entryUsd > 0)
  || !['auto', 'jupiter'].includes(sellRoute) || !engines) {
  console.error(USAGE);
  process.exit(2);
}

// The engines to measure: `--engines name=file,…`, or the one `--engine` (build/bin/krv_core).
function enginesOf(given) {
  if (given.engines === undefined) {
    const file = path.resolve(given.engine ?? 'build/bin/krv_core');
    return [{ name: path.basename(file), file }];
  }
  if (given.engine !== undefined) return null;
  const list = given.engines.split(',').map((part) => {
    const at = part.indexOf('=');
    return at > 0 && at < part.length - 1 ? { name: part.slice(0, at), file: path.resolve(part.slice(at + 1)) } : null;
  });
  if (list.some((e) => e === null) || new Set(list.map((e) => e.name)).size !== list.length) return null;
  return list;
}

// The run starts a copy: a rebuild of an engine during a run of several minutes would not run.
// One path for every engine, each copied there before its modes run.
const engineCopy = path.join(mkdtempSync(path.join(tmpdir(), 'krv-bench-')), 'krv_core');
function useEngine(file) {
  rmSync(engineCopy, { force: true });
  copyFileSync(file, engineCopy);
  chmodSync(engineCopy, 0o755);
}
process.env.KRV_CORE = engineCopy;

const { Engine, configWith } = await import('../tests/functional/lib/engine.mjs');
const { startSandbox } = await import('../tools/sandbox/sandbox.mjs');
const { bs58, KeyMaker } = await import('../tools/sandbox/lib/keys.mjs');
const { sellProceeds, tokensForSol, tradeToward } = await import('../tools/sandbox/lib/curve.mjs');

// 0.25 SOL bought each token on its curve at 0.00003 USD (150 USD a SOL): some 1.23 million tokens.
// A crash starts higher (--crash-entry-usd): a curve cannot fall below where it was made.
const ENTRY_USD = 0.00003;
const entryUsdOf = (mode) => (mode === 'crash' ? crash.entryUsd : ENTRY_USD);
const SOL_USD = 150;
const BUY_LAMPORTS = 250_000_000n;
// The engine's default stop loss sells at -60 %: the crossing takes the price to 30 % of where it stood.
const STOP_LOSS_FACTOR = 0.3;
const TICK_LAMPORTS = 10_000_000n;
const CHAIN = { landMs: 400, confirmMs: 800, finalizeMs: 12_000 };
const STREAM_KEY = 'exits-bench-key';
// How long after the last sale's confirmation the closes of the emptied accounts may take.
const CLOSE_WAIT_MS = 15_000;
// A crash's sales may take many attempts, each paying up to the engine's priority fee.
const CRASH_FEES_LAMPORTS_EACH = 500_000_000;
const SIGNATURE_FEE = 5000;

// ---------------------------------------------------------------- set-up
// The same wallet and mints at every run of one N, so that modes and engines meet the same positions.
const keys = new KeyMaker(`exits-bench-${N}`);
const walletKeys = keys.keypair('wallet');
const wallet = { address: walletKeys.publicKey.toBase58(), secret: bs58.encode(walletKeys.secretKey) };
// Records name a position by the first six characters of its mint: those must tell them apart.
const mints = [];
const shortSeen = new Set();
for (let k = 0; mints.length < N; k++) {
  const mint = keys.address(`mint/${k}`);
  if (shortSeen.has(mint.slice(0, 6))) continue;
  shortSeen.add(mint.slice(0, 6));
  mints.push(mint);
}
const slowIn = (mode) => (i) => slowEveryOf(mode) > 0 && i % slowEveryOf(mode) === slowEveryOf(mode) - 1;

function sql(file, text) {
  const run = spawnSync('sqlite3', ['-bail', file], { input: text, encoding: 'utf8' });
  if (run.error) throw new Error(`sqlite3: ${run.error.message} (install it: scripts/install-deps)`);
  if (run.status !== 0) throw new Error(`sqlite3: ${run.stderr}`);
}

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

// CPU time a process has used, user and system, in ms (the kernel counts it in hundredths of a second).
function engineCpuMs(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) * 10;
  } catch {
    return 0;
  }
}

// One mode: its own sandbox (the same seed, tokens and wallet) and its own engine.
async function runMode(mode, engineName) {
  const slow = slowIn(mode);
  const limitMs = limitMsOf(mode);
  const positions = mints.map((mint, i) => ({ i, mint, short: mint.slice(0, 6), slow: slow(i) }));
  const byMint = new Map(positions.map((p) => [p.mint, p]));
  const byShort = new Map(positions.map((p) => [p.short, p]));
  const services = ['trade', 'dexscreener', 'price', 'quote', 'swap', 'rpc', 'telegram'];
  const sb = await startSandbox({
    clock: 'start',
    seed: `exits-bench-${N}`,
    solUsd: SOL_USD,
    wallet: { lamports: 5_000_000_000 + N * 20_000_000 + (mode === 'crash' ? N * CRASH_FEES_LAMPORTS_EACH : 0) },
    limits: jupiterPerMinute > 0 ? { jupiterPerMinute } : {},
    chain: CHAIN,
    // Curves move only by the bench's trades and the engine's sales.
    market: { trades: false },
    stream: mode === 'trades' ? { apiKeys: [STREAM_KEY] } : {},
    faults: [
      ...(delayMs > 0 ? services.map((service) => ({ service, delayMs })) : []),
      // The node turns every WebSocket handshake away: no notification ever comes.
      ...(mode === 'poll' ? [{ service: 'rpc_ws', refuse: true }] : []),
    ],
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
  // Each position as bought on its curve: its tokens what 0.25 SOL bought there, its entry that
  // SOL over those tokens, as the engine reads a landed buy.
  for (const p of positions) {
    sb.addToken({ mint: p.mint, name: `Exit ${p.i + 1}`, price: { start: entryUsdOf(mode) } }, { announce: false });
    p.tokens = tokensForSol(sb.curve(p.mint), BUY_LAMPORTS);
    p.entrySol = Number(BUY_LAMPORTS) / 1e9 / (Number(p.tokens) / 1e6);
    sb.credit(wallet.address, p.mint, p.tokens.toString());
  }

  const config = configWith(sb.endpoints, {
    dry_run: dryRun, rpc: sb.endpoints.solana_rpc, private_key: wallet.secret,
    max_open_positions: N + 10, max_trades_per_hour: 10_000,
    sell_route: sellRoute,
    ...(mode === 'trades' ? { pump_api_key: STREAM_KEY } : {}),
    // The engine keeps to the rate the service allows, as a user sets it for their plan.
    jupiter_requests_per_second: jupiterPerMinute > 0 ? jupiterPerMinute / 60 : 1000,
  });

  // The journal is the engine's own: a first start with nothing held makes it, then the positions go in.
  const engine = new Engine({ config });
  const journalFile = path.join(engine.dir, 'data', dryRun ? 'journal-dry.sqlite3' : 'journal.sqlite3');
  const run = { mode, engine: engineName };
  let records = [];
  let peakKb = 0;
  let ticker = null;
  let crashing = null;
  let mark = {};
  try {
    engine.start();
    records = watchRecords(engine);
    await until(() => records.some((r) => r.message.startsWith('[WS] Subscribed')), 30_000, 'the first start');
    await engine.interrupt();
    const opened = Date.now() / 1000 - 600;
    const rows = positions.map((p) => {
      const signature = keys.signature(`buy/${p.i}`);
      return `INSERT INTO buys (id, mint, sol_amount, created_at, state, state_at, signature) VALUES (${p.i + 1}, '${p.mint}', ${BUY_LAMPORTS}, ${opened}, 'confirmed', ${opened}, '${signature}');\n`
        + 'INSERT INTO positions (buy_id, mint, entry_price, entry_sol, sol_spent, tokens_received, opened_at, state, state_at) '
        + `VALUES (${p.i + 1}, '${p.mint}', ${p.entrySol * SOL_USD}, ${p.entrySol}, ${BUY_LAMPORTS}, '${p.tokens}', ${opened}, 'open', ${opened});\n`;
    });
    sql(journalFile, `BEGIN;\n${rows.join('')}COMMIT;\n`);

    // What the services saw from here on is the run's.
    mark = {
      price: sb.state.price.requests.length, calls: sb.state.rpc.calls.length, subscriptions: sb.state.rpcWs.subscriptions.length,
      notifications: sb.state.rpcWs.notifications.length,
    };
    run.startMs = Date.now();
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
    // A live market: a small buy on every curve, then its sale, all at one moment.
    let tickSide = 'buy';
    const tick = () => {
      for (const p of positions) {
        const curve = sb.curve(p.mint);
        if (tickSide === 'buy') p.tickTokens = tokensForSol(curve, TICK_LAMPORTS);
        if (p.tickTokens > 0n) sb.marketTrade(p.mint, { side: tickSide, tokens: p.tickTokens.toString(), trader: keys.address(`ticker/${p.i}`) });
      }
      tickSide = tickSide === 'buy' ? 'sell' : 'buy';
    };
    if (tickMs > 0) ticker = setInterval(tick, tickMs);
    try {
      const restored = (r) => /^\[POS\] Position \S+ restored/.test(r.message);
      await until(() => records.filter(restored).length >= N, 60_000 + N * 2000, `${N} restored positions`);
      run.restoredMs = records.filter(restored).at(-1).ms;
      // Every position priced once: by a price answer or, in poll, a read of its curve (a pass), or
      // by a notification of its curve after the engine subscribed to it; the feeds also watch every curve.
      const curveOf = new Map(positions.map((p) => [sb.token(p.mint).bondingCurve, p]));
      const priced = new Set();
      const watched = new Set();
      let seenPrices = mark.price;
      let seenCalls = mark.calls;
      let seenNotes = mark.notifications;
      let seenSubs = mark.subscriptions;
      await until(() => {
        for (const r of sb.state.price.requests.slice(seenPrices)) {
          if (r.status === null) break;
          seenPrices++;
          if (r.status === 200) for (const m of r.mints) priced.add(m);
        }
        if (mode === 'poll') for (const account of curvesRead(sb.state.rpc.calls.slice(seenCalls))) if (curveOf.has(account)) priced.add(curveOf.get(account).mint);
        seenCalls = sb.state.rpc.calls.length;
        for (const s of sb.state.rpcWs.subscriptions.slice(seenSubs)) if (s.id !== undefined && curveOf.has(s.account)) watched.add(s.account);
        seenSubs = sb.state.rpcWs.subscriptions.length;
        for (const n of sb.state.rpcWs.notifications.slice(seenNotes)) if (curveOf.has(n.account)) priced.add(curveOf.get(n.account).mint);
        seenNotes = sb.state.rpcWs.notifications.length;
        return positions.every((p) => priced.has(p.mint)) && (mode === 'poll' || watched.size === N);
      }, limitMs, 'every position priced once');
      run.readyMs = Date.now();

      // The crossing: one sale by someone else on each curve, all at one moment.
      clearInterval(ticker);
      ticker = null;
      mark.crossing = {
        price: sb.state.price.requests.length, quote: sb.state.quote.requests.length, swap: sb.state.swap.requests.length,
        trade: sb.state.trade.requests.length, calls: sb.state.rpc.calls.length, transactions: sb.state.rpc.transactions.length,
        notifications: sb.state.rpcWs.notifications.length, records: records.length,
      };
      for (const p of positions) {
        const curve = sb.curve(p.mint);
        const move = tradeToward(curve, curve.priceSol * STOP_LOSS_FACTOR);
        sb.marketTrade(p.mint, { side: 'sell', tokens: move.tokens.toString() });
        p.crossMs = sb.state.market.trades.at(-1).wallMs;
        p.crossPriceSol = sb.curve(p.mint).priceSol;
        // What selling the whole holding would bring on the curve as the crossing left it.
        p.crossValueLamports = sellProceeds(sb.curve(p.mint), p.tokens).net;
      }
      run.crossMs = Math.min(...positions.map((p) => p.crossMs));
      if (mode === 'crash') crashing = startCrash(sb, positions, run.crossMs);

      // CPU from the crossing until every position's sale was sent: the engine's, and this process's
      // (the sandbox's services, and the bench's own little).
      const cpuFrom = { engine: engineCpuMs(engine.proc.pid), sandbox: process.cpuUsage(), ms: Date.now() };
      const sentAll = dryRun ? (r) => r.message.startsWith('[DRY-RUN SELL] ') : (r) => r.message.startsWith('[SELL] LIVE SELL SENT! ');
      const done = dryRun ? sentAll : (r) => r.message.startsWith('[SELL] Confirmed ');
      await until(() => {
        if (!run.cpu && (records.filter(sentAll).length >= N || Date.now() - run.crossMs > limitMs)) {
          const used = process.cpuUsage(cpuFrom.sandbox);
          run.cpu = { wallMs: Date.now() - cpuFrom.ms, engineMs: engineCpuMs(engine.proc.pid) - cpuFrom.engine, sandboxMs: (used.user + used.system) / 1000 };
        }
        return records.filter(done).length >= N || Date.now() - run.crossMs > limitMs;
      }, limitMs + 60_000, 'the run');
      run.soldMs = Date.now();
      // What each exit costs is counted up to the close of its emptied token account.
      const closed = (r) => r.message.startsWith('[CLOSE] ');
      if (!dryRun) await until(() => records.filter(closed).length >= records.filter(done).length || Date.now() - run.soldMs > CLOSE_WAIT_MS, CLOSE_WAIT_MS + 5000, 'the closes');
      run.endMs = Date.now();
      for (const p of positions) p.endPriceSol = sb.curve(p.mint).priceSol;
    } finally {
      clearInterval(memory);
      if (ticker) clearInterval(ticker);
      crashing?.stop();
    }
    await engine.interrupt();
    if (options.keep) cpSync(engine.dir, path.join(options.keep, ...(engines.length > 1 ? [engineName] : []), mode), { recursive: true });
  } finally {
    await engine.kill();
    engine.cleanup();
    await sb.stop();
  }
  return figures(run, sb.state, mark, records, positions, byMint, byShort, peakKb);
}

// The accounts the node's answers gave (getAccountInfo, getMultipleAccounts): a pass that prices
// on the curves reads them.
function curvesRead(calls) {
  const read = [];
  for (const call of calls) {
    if (call.method === 'getAccountInfo' && call.result?.value) read.push(call.params?.[0]);
    if (call.method === 'getMultipleAccounts' && Array.isArray(call.result?.value)) {
      call.result.value.forEach((account, i) => { if (account) read.push(call.params?.[0]?.[i]); });
    }
  }
  return read;
}

// ---------------------------------------------------------------- the crash
// After the crossing, someone sells on every curve, all at one moment every crash.everyMs, so
// that step k leaves each price at (1 - crash.step)^k of its price just after the crossing, down
// to crash.floor of it; then the curves stay. The steps keep to the crossing's clock, so a late
// timer makes a step late, never the fall slower.
function startCrash(sb, positions, crossMs) {
  const steps = Math.ceil(Math.log(crash.floor) / Math.log(1 - crash.step));
  let step = 0;
  let timer = null;
  const next = () => {
    step++;
    for (const p of positions) fallTo(sb, p, p.crossPriceSol * Math.max(crash.floor, (1 - crash.step) ** step));
    if (step < steps) timer = setTimeout(next, Math.max(0, crossMs + (step + 1) * crash.everyMs - Date.now()));
  };
  timer = setTimeout(next, Math.max(0, crossMs + crash.everyMs - Date.now()));
  return { stop: () => clearTimeout(timer) };
}

// One curve's fall to `targetSol` a token: a sale by someone else, as far as the curve's real SOL
// allows once what the wallet still holds could be sold too (its tokens came off this curve).
function fallTo(sb, p, targetSol) {
  const curve = sb.curve(p.mint);
  if (!curve || curve.state !== 'curve' || curve.priceSol <= targetSol) return;
  const want = tradeToward(curve, targetSol);
  if (want.side !== 'sell') return;
  const most = mostOthersCanSell(curve, sb.tokenBalance(wallet.address, p.mint));
  const tokens = want.tokens < most ? want.tokens : most;
  if (tokens <= 0n) return;
  sb.marketTrade(p.mint, { side: 'sell', tokens: tokens.toString(), trader: keys.address(`crash/${p.i}`) });
}

// The tokens whose sale takes out of the curve its real SOL less what selling `held` would take.
function mostOthersCanSell(curve, held) {
  const reserved = held > 0n ? sellProceeds(curve, held).sol : 0n;
  const free = curve.realSol - reserved;
  if (free <= 0n) return 0n;
  return (free * curve.virtualTokens) / (curve.virtualSol - free);
}

// ---------------------------------------------------------------- figures
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (s) => (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2);
const p99 = (s) => s[Math.ceil(0.99 * s.length) - 1];
// The nearest-rank percentile of sorted values (p10: the bad tail of what sales brought).
const percentile = (s, q) => s[Math.max(0, Math.ceil(q * s.length) - 1)];
const count = (list, key) => list.reduce((m, x) => m.set(key(x), (m.get(key(x)) ?? 0) + 1), new Map());

function figures(run, state, mark, records, positions, byMint, byShort, peakKb) {
  const c = mark.crossing;
  const sales = new Map(state.rpc.transactions.map((t) => [t.signature, t]));
  for (const r of records.slice(c.records)) {
    let m = /^\[SELL\] Attempting LIVE SELL for (\S+) /.exec(r.message) ?? /^\[DRY-RUN SELL\] (\S+) /.exec(r.message);
    let p = m && byShort.get(m[1]);
    if (p) p.decisionMs ??= r.ms - p.crossMs;
    m = /^\[SELL\] LIVE SELL SENT! Tx: (\S+)/.exec(r.message);
    p = m && byMint.get(sales.get(m[1])?.mint);
    if (p) p.sentMs ??= r.ms - p.crossMs;
    m = /^\[SELL\] Confirmed (\S+) /.exec(r.message);
    p = m && byShort.get(m[1]);
    if (p) p.confirmedMs ??= r.ms - p.crossMs;
  }
  if (dryRun) for (const p of positions) p.confirmedMs = p.decisionMs;
  const stage = (key) => {
    const s = sorted(positions.map((p) => p[key]).filter((v) => v !== undefined));
    return s.length ? { reached: s.length, median: median(s), p99: p99(s), max: s.at(-1) } : { reached: 0 };
  };
  const after = (list, from) => list.slice(from).filter((r) => r.wallMs <= run.endMs);
  const jupiter = Object.fromEntries(['price', 'quote', 'swap'].map((s) => {
    const list = after(state[s].requests, c[s]);
    return [s, { requests: list.length, limited: list.filter((r) => r.limited).length }];
  }));
  const allPrices = state.price.requests.slice(mark.price);
  const calls = after(state.rpc.calls, c.calls);
  const trades = after(state.trade.requests, c.trade);
  const txs = state.rpc.transactions.slice(c.transactions);
  const saleTxs = txs.filter((t) => t.kind === 'sell');
  const outcome = (o) => saleTxs.filter((t) => t.outcome === o).length;
  const sold = positions.filter((p) => p.confirmedMs !== undefined);
  const unsold = positions.filter((p) => p.confirmedMs === undefined);
  // What was asked after the crossing, for each position sold.
  const per = (n) => (sold.length ? n / sold.length : null);
  const byMethod = Object.fromEntries([...count(calls, (x) => x.method)].sort((a, b) => b[1] - a[1]));
  // Token accounts the node listed in its answers: a check that lists the wallet's every account
  // costs more with each position held.
  const listed = calls.filter((x) => x.method === 'getTokenAccountsByOwner').reduce((n, x) => n + (x.result?.value?.length ?? 0), 0);
  // No position may be sold before its price crossed.
  const early = records.slice(0, c.records).filter((r) => /^\[SELL\] Attempting LIVE SELL |^\[DRY-RUN SELL\] /.test(r.message)).length;
  // Records told apart by what they say, not by the mint or transaction they name.
  const shorts = new RegExp(`\\b(${positions.map((p) => p.short).join('|')})\\b`, 'g');
  const general = (text) => text.replace(/[1-9A-HJ-NP-Za-km-z]{32,}/g, '…').replace(shorts, '…').slice(0, 120);
  const notices = records.slice(c.records).filter((r) => r.level !== 'INFO');
  return {
    mode: run.mode,
    engine: run.engine,
    restoreMs: run.restoredMs - run.startMs,
    readyAfterRestoreMs: run.readyMs - run.restoredMs,
    runMs: run.endMs - run.crossMs,
    cpuUntilSent: run.cpu ?? null,
    stages: { decision: stage('decisionMs'), sent: stage('sentMs'), confirmed: stage('confirmedMs') },
    sold: sold.length,
    unsold: unsold.map((p) => ({ mint: p.mint, slow: p.slow, decisionMs: p.decisionMs, sentMs: p.sentMs })),
    jupiterAfterCrossing: jupiter,
    priceRequestsInRun: { total: allPrices.length, limited: allPrices.filter((r) => r.limited).length },
    rpcAfterCrossing: { calls: calls.length, byMethod },
    tradeServiceAfterCrossing: { requests: trades.length, sells: trades.filter((r) => r.body?.action === 'sell').length },
    exitsBeforeCrossing: early,
    tokenAccountsListedAfterCrossing: listed,
    perSale: {
      rpc: per(calls.length), tradeService: per(trades.length), tokenAccountsListed: per(listed),
      engineCpuMs: run.cpu ? per(run.cpu.engineMs) : null,
      jupiter: per(jupiter.price.requests + jupiter.quote.requests + jupiter.swap.requests),
      quoteAndSwap: per(jupiter.quote.requests + jupiter.swap.requests),
      transactions: per(txs.length),
      byMethod: Object.fromEntries(Object.entries(byMethod).map(([k, v]) => [k, per(v)])),
    },
    transactions: {
      sales: saleTxs.length, landed: outcome('land'), failed: outcome('fail'), never: outcome('never'),
      other: txs.filter((t) => t.kind === 'other').length,
    },
    pubsub: {
      subscriptions: state.rpcWs.subscriptions.slice(mark.subscriptions).filter((s) => s.id !== undefined).length,
      refused: state.rpcWs.refused,
      notificationsAfterCrossing: state.rpcWs.notifications.length - c.notifications,
    },
    warnings: Object.fromEntries(count(notices, (r) => `${r.level} ${general(r.message)}`)),
    peakKb,
    ...(run.mode === 'crash' ? { crash: crashFigures(state, c, positions, run.endMs) } : {}),
    positions: positions.map(({ mint, slow: s, crossPriceSol, decisionMs, sentMs, confirmedMs }) => ({ mint, slow: s, crossPriceSol, decisionMs, sentMs, confirmedMs })),
  };
}

// The signatures a sent transaction carries, by its signature, from the node's sendTransaction
// calls: the wire's first field counts them (a compact u16).
function signatureCounts(calls) {
  const counts = new Map();
  for (const call of calls) {
    if (call.method !== 'sendTransaction' || typeof call.result !== 'string' || typeof call.params?.[0] !== 'string') continue;
    const encoding = call.params[1]?.encoding ?? 'base58';
    const wire = encoding === 'base64' ? Buffer.from(call.params[0], 'base64') : Buffer.from(bs58.decode(call.params[0]));
    counts.set(call.result, wire[0] & 0x80 ? (wire[0] & 0x7f) | (wire[1] << 7) : wire[0]);
  }
  return counts;
}

// What each position's sale transactions did after the crossing, by the sandbox's records: a
// landed one that did not fail brought its effect (the wallet's SOL in: the curve's fees and the
// trade service's out, the network fee not); every one that landed paid its fee, whose part past
// 5000 lamports a signature is the priority fee.
function saleLedger(state, fromTransaction, p, endMs, signatures, builds) {
  const txs = state.rpc.transactions.slice(fromTransaction).filter((t) => t.kind === 'sell' && t.mint === p.mint);
  const landedBy = (t) => t.processedMs !== null && t.processedMs <= endMs;
  const landed = txs.filter(landedBy);
  const sold = landed.filter((t) => t.err === null);
  const fees = landed.reduce((sum, t) => sum + (t.fee ?? 0), 0);
  const priority = landed.reduce((sum, t) => sum + Math.max(0, (t.fee ?? 0) - SIGNATURE_FEE * (signatures.get(t.signature) ?? 1)), 0);
  const brought = sold.reduce((sum, t) => sum + Number(t.effect?.lamports ?? 0), 0);
  const first = sold.reduce((a, t) => (!a || t.processedMs < a.processedMs ? t : a), null);
  return {
    attempts: builds.get(p.mint) ?? 0,
    transactions: txs.length,
    sends: txs.reduce((sum, t) => sum + t.sends.length, 0),
    landed: sold.length,
    failed: landed.length - sold.length,
    neverLanded: txs.length - landed.length,
    broughtLamports: brought,
    feesLamports: fees,
    priorityLamports: priority,
    landingMs: first ? first.processedMs - p.crossMs : undefined,
  };
}

// The sales built for each mint after the crossing: the trade service's, and Jupiter's swaps.
function salesBuilt(state, from) {
  const builds = new Map();
  const add = (mint) => builds.set(mint, (builds.get(mint) ?? 0) + 1);
  for (const r of state.trade.requests.slice(from.trade)) if (r.body?.action === 'sell' && r.status === 200) add(r.body.mint);
  for (const r of state.swap.requests.slice(from.swap)) if (r.status === 200 && r.body?.quoteResponse?.inputMint) add(r.body.quoteResponse.inputMint);
  return builds;
}

function crashFigures(state, from, positions, endMs) {
  const signatures = signatureCounts(state.rpc.calls);
  const builds = salesBuilt(state, from);
  const each = positions.map((p) => {
    const ledger = saleLedger(state, from.transactions, p, endMs, signatures, builds);
    const value = Number(p.crossValueLamports);
    return {
      mint: p.mint,
      valueAtCrossingLamports: value,
      realised: ledger.broughtLamports / value,
      realisedAfterFees: (ledger.broughtLamports - ledger.feesLamports) / value,
      fell: p.endPriceSol / p.crossPriceSol,
      ...ledger,
    };
  });
  const spread = (key, qs) => {
    const s = sorted(each.map((x) => x[key]).filter((v) => v !== undefined));
    return s.length ? { count: s.length, median: median(s), ...Object.fromEntries(qs.map(([name, q]) => [name, percentile(s, q)])), max: s.at(-1) } : { count: 0 };
  };
  const total = (key) => each.reduce((sum, x) => sum + x[key], 0);
  return {
    step: crash.step, everyMs: crash.everyMs, floor: crash.floor, entryUsd: crash.entryUsd,
    realised: spread('realised', [['p10', 0.1]]),
    realisedAfterFees: spread('realisedAfterFees', [['p10', 0.1]]),
    attemptsPerPosition: spread('attempts', []),
    transactionsPerPosition: spread('transactions', []),
    sendsPerPosition: spread('sends', []),
    transactions: { sent: total('transactions'), landed: total('landed'), failed: total('failed'), neverLanded: total('neverLanded') },
    priorityFeeSol: { perPosition: spread('priorityLamports', []), total: total('priorityLamports') / 1e9 },
    networkFeeSol: { total: total('feesLamports') / 1e9 },
    landingMs: spread('landingMs', [['p90', 0.9]]),
    fell: spread('fell', []),
    valueAtCrossingSol: total('valueAtCrossingLamports') / 1e9 / each.length,
    positions: each,
  };
}

const results = [];
try {
  for (const engine of engines) {
    useEngine(engine.file);
    for (const mode of modes) results.push(await runMode(mode, engine.name));
  }
} finally {
  rmSync(path.dirname(engineCopy), { recursive: true, force: true });
}

// ---------------------------------------------------------------- report
const s = (ms) => (ms === undefined ? '-' : `${(ms / 1000).toFixed(ms < 10_000 ? 2 : 1)} s`);
// A setting that may differ by mode, as one text: "every 10th sale slow (crash: none)".
const byMode = (valueOf, text) => {
  const first = text(valueOf(modes[0]));
  const others = modes.filter((m) => text(valueOf(m)) !== first);
  return others.length ? `${first} (${others.map((m) => `${m}: ${text(valueOf(m))}`).join(', ')})` : first;
};
const label = (r) => (engines.length > 1 ? `${r.engine} ${r.mode}` : r.mode);
const out = [];
out.push(`krv_bench_exits ${N}: ${engines.map((e) => `${engines.length > 1 ? `${e.name}=` : ''}${path.relative(process.cwd(), e.file)}`).join(', ')}, `
  + `${dryRun ? 'dry run' : 'live'}, sell_route ${sellRoute}; `
  + `every service answers in ${delayMs} ms; chain lands in ${CHAIN.landMs} ms, confirms ${CHAIN.confirmMs} ms later; `
  + `Jupiter ${jupiterPerMinute > 0 ? `${jupiterPerMinute} requests/min over price, quote and swap` : 'without a rate limit'}; `
  + `${tickMs > 0 ? `a small trade on every curve every ${tickMs / 1000} s` : 'no trades'} before the crossing; `
  + `${byMode(slowEveryOf, (k) => (k > 0 ? `every ${k}th sale slow` : 'no slow sales'))}; limit ${byMode(limitMsOf, (ms) => `${ms / 1000} s`)}`);
out.push(`  at the crossing one sale on each curve takes its price to ×${STOP_LOSS_FACTOR} (stop loss at -60 %)`);
// Two heading lines: what is measured, then the figure.
const head = ['', 'decision', 'decision', 'sent', 'sent', 'sold in', 'Jupiter after the crossing', '', '', '', 'peak'];
const sub = ['mode', 'median', 'p99', 'median', 'p99', 'the limit', 'price', 'quote', 'swap', '429', 'VmHWM'];
const widths = [Math.max(8, ...results.map((r) => label(r).length + 2)), 10, 10, 10, 10, 11, 8, 7, 7, 6, 10];
const rowText = (cells) => `  ${cells.map((c, i) => (i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join('')}`;
out.push(`${rowText(head.slice(0, 6))}   ${head[6]}`.replace(/ +$/, ''));
out.push(rowText(sub));
for (const r of results) {
  const j = r.jupiterAfterCrossing;
  out.push(rowText([label(r), s(r.stages.decision.median), s(r.stages.decision.p99), s(r.stages.sent.median), s(r.stages.sent.p99),
    `${r.sold}/${N}`, j.price.requests, j.quote.requests, j.swap.requests, j.price.limited + j.quote.limited + j.swap.limited,
    `${(r.peakKb / 1024).toFixed(1)} MB`]));
}
const crashed = results.filter((r) => r.crash);
if (crashed.length) out.push(...crashTable(crashed));

// The crash mode's figures, one row an engine: what the sales brought over what the holding was
// worth just after the crossing, what they cost and how long they took to land.
function crashTable(rows) {
  const c = rows[0].crash;
  const lines = [`  crash: after the crossing each curve falls ${c.step * 100} % every ${c.everyMs} ms, down to ${c.floor * 100} % of its price then, `
    + `never below what its real SOL allows; positions entered at ${c.entryUsd} USD, each worth ${c.valueAtCrossingSol.toFixed(4)} SOL `
    + `at the crossing; the curves ended at ×${rows.map((r) => r.crash.fell.median.toFixed(3)).join(' / ×')} of their crossing price (median)`];
  const sol = (lamports) => (lamports / 1e9).toFixed(6);
  const columns = [
    ['', 'engine', Math.max(8, ...rows.map((r) => r.engine.length + 2)), (x, r) => r.engine],
    ['realised', 'median', 9, (x) => x.realised.median.toFixed(3)],
    ['realised', 'p10', 9, (x) => x.realised.p10.toFixed(3)],
    ['net of fees', 'p10', 12, (x) => x.realisedAfterFees.p10.toFixed(3)],
    ['attempts', 'med/max', 10, (x) => `${x.attemptsPerPosition.median}/${x.attemptsPerPosition.max}`],
    ['txs a pos', 'med/max', 11, (x) => `${x.transactionsPerPosition.median}/${x.transactionsPerPosition.max}`],
    ['sale txs', 'sent', 10, (x) => x.transactions.sent],
    ['', 'landed', 7, (x) => x.transactions.landed],
    ['', 'failed', 7, (x) => x.transactions.failed],
    ['', 'never', 6, (x) => x.transactions.neverLanded],
    ['priority', 'med/pos', 11, (x) => sol(x.priorityFeeSol.perPosition.median)],
    ['fee SOL', 'total', 9, (x) => x.priorityFeeSol.total.toFixed(4)],
    ['network', 'fees SOL', 10, (x) => x.networkFeeSol.total.toFixed(4)],
    ['landing', 'median', 9, (x) => s(x.landingMs.median)],
    ['landing', 'p90', 9, (x) => s(x.landingMs.p90)],
    ['', 'sold', 9, (x) => `${x.landingMs.count}/${N}`],
  ];
  const line = (cells) => `  ${cells.map((x, i) => (i === 0 ? String(x).padEnd(columns[i][2]) : String(x).padStart(columns[i][2]))).join('')}`.replace(/ +$/, '');
  lines.push(line(columns.map((k) => k[0])));
  lines.push(line(columns.map((k) => k[1])));
  for (const r of rows) lines.push(line(columns.map((k) => k[3](r.crash, r))));
  lines.push('  realised: what the landed sales brought (the wallet\'s SOL in, network fee not counted) over the holding\'s sale value on the curve '
    + 'just after the crossing, 0 unsold; net of fees: less every network fee its sale transactions paid; attempts: sales the trade '
    + 'service built (and Jupiter swaps); landing: from the crossing to the landing of the sale that sold');
  return lines;
}

for (const r of results) {
  const st = r.stages;
  out.push(`  ${label(r)}: ${N} restored in ${s(r.restoreMs)}, every one priced ${s(r.readyAfterRestoreMs)} later: the crossing; `
    + `PubSub ${r.pubsub.subscriptions} subscriptions (${r.pubsub.refused} handshakes refused), ${r.pubsub.notificationsAfterCrossing} notifications after the crossing`);
  out.push(`    reached: decision ${st.decision.reached}, sent ${st.sent.reached ?? 0}, confirmed ${st.confirmed.reached} (median ${s(st.confirmed.median)}, `
    + `p99 ${s(st.confirmed.p99)}, max ${s(st.confirmed.max)}); run ${s(r.runMs)} after the crossing`
    + `${r.unsold.length ? `; unsold: ${r.unsold.filter((p) => p.decisionMs === undefined).length} never decided, ${r.unsold.filter((p) => p.decisionMs !== undefined && p.sentMs === undefined).length} decided but not sent, ${r.unsold.filter((p) => p.sentMs !== undefined).length} sent but not confirmed` : ''}`);
  const t = r.transactions;
  const f = (v) => (v === null ? '-' : v.toFixed(2));
  const methods = Object.entries(r.perSale.byMethod).map(([k, v]) => `${k} ${f(v)}`).join(', ');
  out.push(`    per sale after the crossing: RPC ${f(r.perSale.rpc)} calls (${methods}); trade service ${f(r.perSale.tradeService)}; `
    + `Jupiter ${f(r.perSale.jupiter)} (quote and swap ${f(r.perSale.quoteAndSwap)}); transactions ${f(r.perSale.transactions)}; `
    + `token accounts listed by the node ${f(r.perSale.tokenAccountsListed)}`);
  out.push(`    sale transactions ${t.sales} (landed ${t.landed}, failed on chain ${t.failed}, never landed ${t.never}), other ${t.other}; `
    + `Jupiter price requests over the run ${r.priceRequestsInRun.total} (${r.priceRequestsInRun.limited} answered 429)`);
  if (r.cpuUntilSent) out.push(`    CPU from the crossing until every sale was sent (${s(r.cpuUntilSent.wallMs)}): engine ${s(r.cpuUntilSent.engineMs)} `
    + `(${f(r.perSale.engineCpuMs)} ms a sale), sandbox and bench ${s(r.cpuUntilSent.sandboxMs)}`);
  if (r.exitsBeforeCrossing) out.push(`    ${r.exitsBeforeCrossing} sales started BEFORE the crossing: the exit rules fired on an unmoved price`);
  const warned = Object.entries(r.warnings);
  if (warned.length) out.push(`    warnings and errors after the crossing: ${warned.map(([k, v]) => `${v}× ${k}`).join('; ')}`);
}
console.log(out.join('\n'));

if (options.json) {
  writeFileSync(options.json, `${JSON.stringify({
    n: N, delayMs, jupiterPerMinute, limitMs: limitMsOf(modes[0]), tickMs, slowEvery: slowEveryOf(modes[0]), sellRoute, dryRun, chain: CHAIN,
    limitMsByMode: Object.fromEntries(modes.map((m) => [m, limitMsOf(m)])),
    slowEveryByMode: Object.fromEntries(modes.map((m) => [m, slowEveryOf(m)])),
    engine: engines[0].file, engines, stopLossFactor: STOP_LOSS_FACTOR, crash, modes: results,
  }, null, 2)}\n`);
}
