// How fast the engine gets out of N open positions when every one crosses its stop loss at once,
// decided the old way (the 8 s price pass over Jupiter) and the new way (the node's account
// notifications of each held token's bonding curve, and optionally its trades on the stream), side
// by side in one run. The real krv_core runs live, with a throw-away key, against the sandbox's
// services: N open positions are written into a fresh journal before it starts (the wallet holds
// each token, bought on the token's curve), it restores them, and once every position has been
// priced, one sale by someone else on each curve, all at one moment, takes its price 70 % down.
//
//   node bench/exits_bench.mjs N [--engine build/bin/krv_core] [--modes poll,feed] [--limit-s 600]
//        [--delay-ms 50] [--jupiter-per-minute 30] [--sell-route auto] [--tick-s 5] [--slow-every 10]
//        [--dry-run] [--json FILE] [--keep DIR]
//   build/bin/krv_bench_exits N [options]     (the same, pointed at that build's engine)
//
// --modes         the ways of deciding measured, each with a fresh engine and sandbox on the same market:
//                 poll (the node refuses PubSub: only the 8 s pass prices), feed (curve notifications),
//                 trades (curve notifications and the stream's trades, with pump_api_key)
// --limit-s       how long after the crossing a mode may last; what is not sold by then is reported
// --delay-ms      how long every service (RPC node, Jupiter, DexScreener, trade service) takes to answer
// --jupiter-per-minute  Jupiter's rate limit over price, quote and swap together (30: the keyless
//                 tier's 0.5 a second, the engine keeps to it); 0 for none
// --sell-route    the engine's sell_route: auto (on the curve through the trade service) or jupiter
// --tick-s        a small trade on every curve every so many seconds before the crossing, as a live
//                 market has, so a feed is not silent; 0 for none (the passes then price every position)
// --slow-every    every so many positions the first sale transaction never lands and the second
//                 fails on chain; 0 for none
// --dry-run       the engine in dry run: only the decision ("[DRY-RUN SELL]") is measured
// --json FILE     every figure of every mode and each position's times, as JSON
// --keep DIR      a copy of each mode's engine directory (config, journal, logs/bot.log) in DIR/<mode>
//
// Needs the sqlite3 command (scripts/install-deps).
import { spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const USAGE = 'usage: node bench/exits_bench.mjs N [--engine FILE] [--modes poll,feed[,trades]] [--limit-s S] [--delay-ms MS] '
  + '[--jupiter-per-minute R] [--sell-route auto|jupiter] [--tick-s S] [--slow-every K] [--dry-run] [--json FILE] [--keep DIR]';
const FLAGS = ['dry-run'];
const VALUES = ['engine', 'modes', 'limit-s', 'delay-ms', 'jupiter-per-minute', 'sell-route', 'tick-s', 'slow-every', 'json', 'keep'];
const MODES = ['poll', 'feed', 'trades'];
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
const limitMs = number('limit-s', 600) * 1000;
const delayMs = number('delay-ms', 50);
const jupiterPerMinute = number('jupiter-per-minute', 30);
const tickMs = number('tick-s', 5) * 1000;
const slowEvery = number('slow-every', 10);
const sellRoute = options['sell-route'] ?? 'auto';
const dryRun = options['dry-run'] === true;
if (bad || !(Number.isInteger(N) && N > 0) || positional.length !== 1 || !modes.every((m) => MODES.includes(m))
  || new Set(modes).size !== modes.length || ![limitMs, delayMs, jupiterPerMinute, tickMs, slowEvery].every((v) => v >= 0)
  || !['auto', 'jupiter'].includes(sellRoute)) {
  console.error(USAGE);
  process.exit(2);
}
const engineFile = path.resolve(options.engine ?? 'build/bin/krv_core');
// The run starts a copy: a rebuild of the engine during a run of several minutes would not run.
const engineCopy = path.join(mkdtempSync(path.join(tmpdir(), 'krv-bench-')), 'krv_core');
copyFileSync(engineFile, engineCopy);
chmodSync(engineCopy, 0o755);
process.env.KRV_CORE = engineCopy;

const { Engine, configWith } = await import('../tests/functional/lib/engine.mjs');
const { startSandbox } = await import('../tools/sandbox/sandbox.mjs');
const { bs58, KeyMaker } = await import('../tools/sandbox/lib/keys.mjs');
const { tokensForSol, tradeToward } = await import('../tools/sandbox/lib/curve.mjs');

// 0.25 SOL bought each token on its curve at 0.00003 USD (150 USD a SOL): some 1.23 million tokens.
const ENTRY_USD = 0.00003;
const SOL_USD = 150;
const BUY_LAMPORTS = 250_000_000n;
// The engine's default stop loss sells at -60 %: the crossing takes the price to 30 % of where it stood.
const STOP_LOSS_FACTOR = 0.3;
const TICK_LAMPORTS = 10_000_000n;
const CHAIN = { landMs: 400, confirmMs: 800, finalizeMs: 12_000 };
const STREAM_KEY = 'exits-bench-key';
// How long after the last sale's confirmation the closes of the emptied accounts may take.
const CLOSE_WAIT_MS = 15_000;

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
const slow = (i) => slowEvery > 0 && i % slowEvery === slowEvery - 1;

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
async function runMode(mode) {
  const positions = mints.map((mint, i) => ({ i, mint, short: mint.slice(0, 6), slow: slow(i) }));
  const byMint = new Map(positions.map((p) => [p.mint, p]));
  const byShort = new Map(positions.map((p) => [p.short, p]));
  const services = ['trade', 'dexscreener', 'price', 'quote', 'swap', 'rpc', 'telegram'];
  const sb = await startSandbox({
    clock: 'start',
    seed: `exits-bench-${N}`,
    solUsd: SOL_USD,
    wallet: { lamports: 5_000_000_000 + N * 20_000_000 },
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
    sb.addToken({ mint: p.mint, name: `Exit ${p.i + 1}`, price: { start: ENTRY_USD } }, { announce: false });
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
  const run = { mode };
  let records = [];
  let peakKb = 0;
  let ticker = null;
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
      price: sb.state.price.requests.length, subscriptions: sb.state.rpcWs.subscriptions.length,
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
      // Every position priced once: by a price answer (a pass), or by a notification of its curve
      // after the engine subscribed to it; the feeds also watch every curve.
      const curveOf = new Map(positions.map((p) => [sb.token(p.mint).bondingCurve, p]));
      const priced = new Set();
      const watched = new Set();
      let seenPrices = mark.price;
      let seenNotes = mark.notifications;
      let seenSubs = mark.subscriptions;
      await until(() => {
        for (const r of sb.state.price.requests.slice(seenPrices)) {
          if (r.status === null) break;
          seenPrices++;
          if (r.status === 200) for (const m of r.mints) priced.add(m);
        }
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
      }
      run.crossMs = Math.min(...positions.map((p) => p.crossMs));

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
    } finally {
      clearInterval(memory);
      if (ticker) clearInterval(ticker);
    }
    await engine.interrupt();
    if (options.keep) cpSync(engine.dir, path.join(options.keep, mode), { recursive: true });
  } finally {
    await engine.kill();
    engine.cleanup();
    await sb.stop();
  }
  return figures(run, sb.state, mark, records, positions, byMint, byShort, peakKb);
}

// ---------------------------------------------------------------- figures
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (s) => (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2);
const p99 = (s) => s[Math.ceil(0.99 * s.length) - 1];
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
    positions: positions.map(({ mint, slow: s, crossPriceSol, decisionMs, sentMs, confirmedMs }) => ({ mint, slow: s, crossPriceSol, decisionMs, sentMs, confirmedMs })),
  };
}

const results = [];
try {
  for (const mode of modes) results.push(await runMode(mode));
} finally {
  rmSync(path.dirname(engineCopy), { recursive: true, force: true });
}

// ---------------------------------------------------------------- report
const s = (ms) => (ms === undefined ? '-' : `${(ms / 1000).toFixed(ms < 10_000 ? 2 : 1)} s`);
const out = [];
out.push(`krv_bench_exits ${N}: ${path.relative(process.cwd(), engineFile)}, ${dryRun ? 'dry run' : 'live'}, sell_route ${sellRoute}; `
  + `every service answers in ${delayMs} ms; chain lands in ${CHAIN.landMs} ms, confirms ${CHAIN.confirmMs} ms later; `
  + `Jupiter ${jupiterPerMinute > 0 ? `${jupiterPerMinute} requests/min over price, quote and swap` : 'without a rate limit'}; `
  + `${tickMs > 0 ? `a small trade on every curve every ${tickMs / 1000} s` : 'no trades'} before the crossing; `
  + `${slowEvery > 0 ? `every ${slowEvery}th sale slow` : 'no slow sales'}; limit ${limitMs / 1000} s`);
out.push(`  at the crossing one sale on each curve takes its price to ×${STOP_LOSS_FACTOR} (stop loss at -60 %)`);
// Two heading lines: what is measured, then the figure.
const head = ['', 'decision', 'decision', 'sent', 'sent', 'sold in', 'Jupiter after the crossing', '', '', '', 'peak'];
const sub = ['mode', 'median', 'p99', 'median', 'p99', 'the limit', 'price', 'quote', 'swap', '429', 'VmHWM'];
const widths = [8, 10, 10, 10, 10, 11, 8, 7, 7, 6, 10];
const rowText = (cells) => `  ${cells.map((c, i) => (i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join('')}`;
out.push(`${rowText(head.slice(0, 6))}   ${head[6]}`.replace(/ +$/, ''));
out.push(rowText(sub));
for (const r of results) {
  const j = r.jupiterAfterCrossing;
  out.push(rowText([r.mode, s(r.stages.decision.median), s(r.stages.decision.p99), s(r.stages.sent.median), s(r.stages.sent.p99),
    `${r.sold}/${N}`, j.price.requests, j.quote.requests, j.swap.requests, j.price.limited + j.quote.limited + j.swap.limited,
    `${(r.peakKb / 1024).toFixed(1)} MB`]));
}
for (const r of results) {
  const st = r.stages;
  out.push(`  ${r.mode}: ${N} restored in ${s(r.restoreMs)}, every one priced ${s(r.readyAfterRestoreMs)} later: the crossing; `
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
    n: N, delayMs, jupiterPerMinute, limitMs, tickMs, slowEvery, sellRoute, dryRun, chain: CHAIN, engine: engineFile,
    stopLossFactor: STOP_LOSS_FACTOR, modes: results,
  }, null, 2)}\n`);
}
