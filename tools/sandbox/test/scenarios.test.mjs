// The shipped scenarios, the scenario checks, and the command line.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { factorAt, readScenario } from '../lib/scenario.mjs';
import { pairsAt } from '../lib/market.mjs';
import { buyCost, completionPriceSol, freshCurve, moved, tokensForSol } from '../lib/curve.mjs';
import { getJson, StreamClient } from './helpers.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SANDBOX = path.join(HERE, '..', 'sandbox.mjs');
const SCENARIOS = path.join(HERE, '..', 'scenarios');

// The engine's risk model and filters, with the settings a scenario is made for.
function verdict(pair, config) {
  const minLiq = config.min_liquidity_usd ?? 8000;
  const minVol = config.min_volume_5m ?? 15000;
  const minConf = (config.min_confidence_score ?? 70) - 3;
  const liq = pair.liquidity.usd;
  const vol = pair.volume.m5;
  const { buys, sells } = pair.txns.m5;
  const creator = 40 + (liq > 20000 ? 20 : liq > 10000 ? 10 : 0) + (pair.volume.h24 > 200000 ? 20 : pair.volume.h24 > 50000 ? 10 : 0);
  const bots = buys + sells === 0 ? 0 : Math.min(100, Math.max(0, (buys / Math.max(sells, 1) - 1) * 10));
  const honeypot = (buys >= 20 && sells === 0) || (liq < 2000 && vol > 5 * liq);
  let conf = (liq >= minLiq ? 25 : liq >= 0.7 * minLiq ? 10 : -20) + (vol >= minVol ? 25 : vol >= 0.7 * minVol ? 10 : -15)
    + (creator - 50) * 0.3 - (bots > 80 ? 30 : bots > 50 ? 15 : 0) - (honeypot ? 40 : 0);
  conf = Math.min(100, Math.max(0, conf * 1.05));
  const withConf = (c) => {
    if (liq < minLiq) return 'liquidity';
    if (vol < minVol) return 'volume';
    if (honeypot) return 'honeypot';
    if (bots > 85) return 'bot density';
    if (c < minConf) return 'confidence';
    return 'pass';
  };
  return { seen: withConf(conf), frozen: withConf(0) };
}

function exitOf(token) {
  const points = token.price.path;
  const end = points.length ? points.at(-1)[0] : 0;
  for (let t = 0; t <= end + 1; t += 0.25) {
    const m = factorAt(points, t);
    if (m >= 3.5) return 'take profit';
    if (m <= 0.4) return 'stop loss';
  }
  return 'held';
}

for (const file of ['demo.json', 'faults.json', 'chain.json', 'hostile.json', 'curve.json']) {
  test(`${file}: every token meets the outcome it is written for`, () => {
    const s = readScenario(path.join(SCENARIOS, file));
    for (const token of s.tokens) {
      const expect = token.raw === undefined ? JSON.parse(readFileSync(path.join(SCENARIOS, file), 'utf8')).tokens[token.index].expect : undefined;
      if (expect === 'no pair') {
        assert.equal(token.pairAfter, null, token.name);
        continue;
      }
      token.announcedAt = 0;
      token.firstPriceAt = null;
      const [pair] = pairsAt(token, token.pairAfter, { solUsd: s.solUsd, wallMs: Date.now() });
      const v = verdict(pair, s.config);
      if (expect === 'freeze') {
        assert.ok(token.freezeAuthority, token.name);
        assert.deepEqual([v.seen, v.frozen], ['pass', 'confidence'], token.name);
      } else if (['take profit', 'stop loss', 'held'].includes(expect)) {
        assert.equal(v.seen, 'pass', token.name);
        assert.equal(token.freezeAuthority, null, token.name);
        assert.equal(exitOf(token), expect, token.name);
      } else {
        assert.equal(v.seen, expect, token.name);
      }
    }
  });
}

test('demo.json shows every outcome within about twenty seconds of tokens', () => {
  const raw = JSON.parse(readFileSync(path.join(SCENARIOS, 'demo.json'), 'utf8'));
  const outcomes = new Set(raw.tokens.map((t) => t.expect));
  for (const o of ['take profit', 'stop loss', 'liquidity', 'volume', 'honeypot', 'bot density', 'confidence', 'freeze', 'no pair']) assert.ok(outcomes.has(o), o);
  assert.ok(Math.max(...raw.tokens.map((t) => t.at)) <= 20);
});

// The factor of a token's start at which its curve completes (the creator's buy made).
function completesAt(token, solUsd) {
  const fresh = freshCurve(token.creator);
  const bought = tokensForSol(fresh, BigInt(Math.round(token.creatorBuy * 1e9)));
  const c = moved(fresh, { tokens: bought, sol: buyCost(fresh, bought).sol });
  return completionPriceSol(c) * solUsd / token.price.start;
}

test('demo.json and curve.json play the curve: a creator who sells all, a token that migrates, trades for the key the settings carry', () => {
  for (const file of ['demo.json', 'curve.json']) {
    const s = readScenario(path.join(SCENARIOS, file));
    assert.ok(s.stream.apiKeys.includes(s.config.pump_api_key), `${file}: the engine's key opens the trades`);
    const dumped = s.tokens.find((t) => t.creatorSells.length);
    assert.equal(dumped.creatorSells.at(-1)[1], 1, `${file}: the creator sells the rest`);
    assert.ok(dumped.creatorBuy >= 5, `${file}: a creator holding enough to hurt`);
    // The one that migrates: its path passes the price of a complete curve after its take profit.
    const migrating = s.tokens.filter((t) => t.price && Math.max(...t.price.path.map((p) => p[1])) > completesAt(t, s.solUsd));
    assert.equal(migrating.length, 1, file);
    // Every other priced token stays on its curve.
    for (const t of s.tokens.filter((x) => x.price && x !== migrating[0])) assert.ok(Math.max(1, ...t.price.path.map((p) => p[1])) < completesAt(t, s.solUsd), `${file}: ${t.name}`);
  }
  // In the demo the one that migrates takes profit on its curve first.
  const demo = readScenario(path.join(SCENARIOS, 'demo.json'));
  const cat = demo.tokens.find((t) => t.name === 'Moon Cat');
  assert.ok(completesAt(cat, demo.solUsd) > 3.5);
});

test('scenario mistakes are named with where they are', () => {
  const cases = [
    [{ tokens: {} }, /tokens must be a list/],
    [{ tokens: [{ name: 'x' }] }, /tokens\[0\]\.at is missing/],
    [{ tokens: [{ at: 1, mint: 'abc' }] }, /tokens\[0\]\.mint must be a base58 address/],
    [{ tokens: [{ at: 1, price: { start: 1, path: [[1]] } }] }, /tokens\[0\]\.price\.path\[0\] must be \[seconds, factor\]/],
    [{ tokens: [{ at: 1, pair: { liquidityUsd: 'lots' } }] }, /tokens\[0\]\.pair\.liquidityUsd must be a number/],
    [{ faults: [{ service: 'moon' }] }, /faults\[0\]\.service must be one of/],
    [{ faults: [{ service: 'rpc', first: 1 }] }, /faults\[0\] does nothing/],
    [{ faults: [{ service: 'rpc', drop: 'reset', at: 1 }] }, /faults\[0\]\.drop is for the stream and rpc_ws/],
    [{ faults: [{ service: 'rpc', down: true, from: 1 }] }, /needs from and until/],
    [{ faults: [{ service: 'rpc', mint: 'x', delayMs: 1 }] }, /faults\[0\]\.mint is for dexscreener and price/],
    [{ clock: 'later' }, /clock must be/],
    [{ chain: { transactions: [{ outcome: 'explode' }] } }, /chain\.transactions\[0\]\.outcome must be one of land, fail, never, slow, timeout/],
    [{ chain: { transactions: [{ mint: 'Nobody', outcome: 'fail' }] } }, /chain\.transactions\[0\]\.mint names no token/],
    [{ chain: { transactions: [{ kind: 'swap' }] } }, /chain\.transactions\[0\]\.kind must be one of buy, sell, other/],
    [{ chain: { simulations: [{ nth: 0 }] } }, /chain\.simulations\[0\]\.nth must be at least 1/],
    [{ chain: { slotMs: 0 } }, /chain\.slotMs must be at least 1/],
    [{ chain: { transactions: {} } }, /chain\.transactions must be a list/],
    [{ tokens: [{ at: 1, hostile: { trade: 'steal' } }] }, /tokens\[0\]\.hostile\.trade must be one of feePayer, secondSigner, drain, noReturn, assign, allocate, approve, setAuthority, transferOther, nonce, unknownProgram/],
    [{ tokens: [{ at: 1, hostile: { quote: ['wrongMint', 'lie'] } }] }, /tokens\[0\]\.hostile\.quote must be one of wrongMint, wrongAmount, zeroThreshold, noOutAmount/],
    [{ chain: { transactions: [{ outcome: 'drop', drops: 0 }] } }, /chain\.transactions\[0\]\.drops must be at least 1/],
    [{ chain: { genesisHash: 'mainnet' } }, /chain\.genesisHash must be a base58 hash of 32 bytes/],
    [{ faults: [{ service: 'dexscreener', params: [], delayMs: 1 }] }, /faults\[0\]\.params is for the rpc/],
    [{ tokens: [{ at: 1, creatorSells: [[2, 1.5]] }] }, /tokens\[0\]\.creatorSells\[0\]\[1\] must be a fraction above 0 and at most 1/],
    [{ tokens: [{ at: 1, creatorSells: [[2]] }] }, /tokens\[0\]\.creatorSells\[0\] must be \[seconds, factor\]/],
    [{ tokens: [{ at: 1, migrateAt: -1 }] }, /tokens\[0\]\.migrateAt must be at least 0/],
    [{ stream: { apiKeys: 'key' } }, /stream\.apiKeys must be a list of keys/],
    [{ market: { intervalMs: [500, 200] } }, /market\.intervalMs must be \[least, most\] milliseconds/],
    [{ faults: [{ service: 'rpc_ws', status: 500 }] }, /faults\[0\] of rpc_ws can drop, refuse or silence only/],
    [{ faults: [{ service: 'dexscreener', silent: true }] }, /faults\[0\]\.silent is for the stream and rpc_ws/],
    [{ faults: [{ service: 'rpc_ws', silent: true, mint: 'Nobody' }] }, /faults\[0\]\.mint names no token of the scenario/],
    [{ faults: [{ service: 'telegram', drop: 'reset', at: 1 }] }, /faults\[0\]\.drop is for the stream and rpc_ws/],
    // What only one service does is refused for the other.
    [{ tokens: [{ at: 1, hostile: { trade: 'routeNotQuote' } }] }, /tokens\[0\]\.hostile\.trade must be one of .*exactSolIn/],
    [{ tokens: [{ at: 1, hostile: { swap: 'feeGrab' } }] }, /tokens\[0\]\.hostile\.swap must be one of .*unwrapHeld/],
    [{ chain: { frontRuns: [{ kind: 'buy', sol: 0 }] } }, /chain\.frontRuns\[0\]\.sol must be above 0 \(a buy\) or below 0 \(a sale\)/],
    [{ chain: { frontRuns: [{ sol: 1, at: 'land' }] } }, /chain\.frontRuns\[0\]\.at must be "send" or "simulate"/],
    [{ chain: { frontRuns: [{ mint: 'Nobody', sol: 1 }] } }, /chain\.frontRuns\[0\]\.mint names no token/],
    [{ fees: { tiers: [] } }, /fees\.tiers must be a list of 1 to 50 tiers/],
    [{ fees: { tiers: [{ protocolBps: 95, creatorBps: 30 }] } }, /fees\.tiers\[0\] needs one of marketCapLamports and marketCapSol/],
    [{ fees: { tiers: [{ marketCapSol: 10, protocolBps: 95, creatorBps: 30 }, { marketCapSol: 10, protocolBps: 50, creatorBps: 5 }] } }, /fees\.tiers\[1\] must start above the tier before it/],
    [{ fees: { tiers: [{ marketCapLamports: 1.5, protocolBps: 95, creatorBps: 30 }] } }, /fees\.tiers\[0\]\.marketCapLamports must be a whole number/],
    [{ fees: { tiers: [{ marketCapSol: 0, protocolBps: 9000, creatorBps: 1000 }] } }, /fees\.tiers\[0\] takes the whole trade in fees/],
    [{ wallet: { wrappedSol: -1 } }, /wallet\.wrappedSol must be at least 0/],
  ];
  for (const [s, message] of cases) assert.throws(() => readScenario(s), message);
});

test('chain.json plays each way a transaction can go wrong on its own token', () => {
  const s = readScenario(path.join(SCENARIOS, 'chain.json'));
  const mintOf = (name) => s.tokens.find((t) => t.name === name).mint;
  assert.deepEqual(s.chain.transactions.map((r) => [r.mint, r.kind, r.outcome]), [
    [mintOf('Rug Dog'), 'sell', 'fail'],
    [mintOf('Lost Buy'), 'buy', 'never'],
    [mintOf('Late Reply'), 'buy', 'timeout'],
    [mintOf('Slow Lander'), 'buy', 'slow'],
  ]);
  assert.deepEqual(s.tokens.filter((t) => t.hostile.trade.length || t.hostile.swap.length).map((t) => [t.name, t.hostile.trade, t.hostile.swap]),
    [['Drain Coin', ['drain'], []], ['Empty Swap', [], ['noReturn']]]);
  // A trader ahead of a buy as it is sent, and behind a sale's simulation.
  assert.deepEqual(s.chain.frontRuns.map((r) => [r.mint, r.kind, r.at, r.sol, r.nth]), [
    [mintOf('Sandwich'), 'buy', 'send', 3, [1]], [mintOf('Second Look'), 'sell', 'simulate', -4, [1]],
  ]);
  // Finalized lags the way a real cluster's does, so a read at the default commitment is stale.
  assert.ok(s.chain.confirmMs < 2000 && s.chain.finalizeMs >= 10000);
});

test('hostile.json plays the new hostile modes, quotes and node faults, each on its own token', () => {
  const s = readScenario(path.join(SCENARIOS, 'hostile.json'));
  const modes = s.tokens.flatMap((t) => [...t.hostile.trade, ...t.hostile.swap, ...t.hostile.quote]);
  for (const m of ['assign', 'allocate', 'approve', 'setAuthority', 'transferOther', 'nonce', 'unknownProgram', 'wrongMint', 'wrongAmount', 'zeroThreshold',
    'unboundedBuy', 'noMinimum', 'otherAmount', 'feeGrab', 'exactSolIn', 'routeNotQuote', 'unwrapHeld']) {
    assert.equal(modes.filter((x) => x === m).length, 1, m);
  }
  // The wrapped SOL that Unwrapper's swap unwraps; the modes that take the wallet itself come last.
  assert.ok(s.wallet.wrappedSol > 0);
  const byTime = s.tokens.filter((t) => t.hostile.trade.length || t.hostile.swap.length || t.hostile.quote.length).sort((a, b) => a.at - b.at);
  assert.deepEqual(byTime.slice(-2).map((t) => t.hostile.trade[0]), ['allocate', 'assign']);
  assert.deepEqual(s.chain.transactions.map((r) => r.outcome), ['drop', 'forkFail', 'land']);
  assert.equal(s.chain.transactions[2].replyStatus, 502);
  // A token the wallet holds before the modes that aim at another account of its own.
  const at = (name) => s.tokens.find((t) => t.name === name).at;
  assert.ok(at('Moon Cat') < Math.min(at('Delegate Trap'), at('Sweeper'), at('Account Thief')));
  assert.equal(s.config.min_confidence_score, 3);
});

test('the chain settings: defaults that land and finalize at once, and rules that name tokens', () => {
  assert.deepEqual(readScenario({}).chain, { slotMs: 400, landMs: 0, confirmMs: 0, finalizeMs: 0, statusCacheSlots: 300, transactions: [], simulations: [], frontRuns: [] });
  const s = readScenario({
    seed: 'rules',
    tokens: [{ at: 0, name: 'Moon Cat', symbol: 'MCAT', hostile: { swap: ['noReturn', 'drain'] } }],
    chain: {
      transactions: [
        { mint: 'Moon Cat', outcome: 'slow' }, { mint: 'MCAT', kind: 'sell', nth: [2, 4], outcome: 'timeout', replyMs: 9000 },
        { outcome: 'drop', drops: 3 }, { kind: 'buy', outcome: 'forkFail', forkMs: 800, replyStatus: 502, replyBody: '<html>Bad Gateway</html>' },
      ],
    },
  });
  const mint = s.tokens[0].mint;
  assert.deepEqual(s.chain.transactions.map((r) => [r.mint, r.outcome, r.landMs, r.nth, r.replyMs]), [
    [mint, 'slow', 10000, undefined, undefined], [mint, 'timeout', undefined, [2, 4], 9000], [undefined, 'drop', undefined, undefined, undefined], [undefined, 'forkFail', undefined, undefined, undefined],
  ]);
  assert.deepEqual([s.chain.transactions[2].drops, s.chain.transactions[3].forkMs, s.chain.transactions[3].replyStatus, s.chain.transactions[3].replyBody], [3, 800, 502, '<html>Bad Gateway</html>']);
  assert.deepEqual(s.tokens[0].hostile, { trade: [], swap: ['noReturn', 'drain'], quote: [], drainLamports: 100_000_000 });
});

test('the command line writes the endpoints and the settings, serves, and records on SIGTERM', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'krv-sandbox-'));
  const endpointsFile = path.join(dir, 'endpoints.json');
  const configFile = path.join(dir, 'run', 'config.json');
  const recordFile = path.join(dir, 'record.json');
  const child = spawn(process.execPath, [SANDBOX, '--scenario', path.join(SCENARIOS, 'demo.json'), '--write-endpoints', endpointsFile,
    '--config', configFile, '--live', '--record', recordFile], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  try {
    const start = Date.now();
    while (!out.includes('endpoints written into')) {
      if (Date.now() - start > 15_000) throw new Error(`no start-up line; output:\n${out}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    const endpoints = JSON.parse(readFileSync(endpointsFile, 'utf8'));
    assert.deepEqual(Object.keys(endpoints).sort(), ['dexscreener_tokens', 'jupiter_price', 'jupiter_swap', 'pump_api', 'pump_ws', 'solana_rpc', 'telegram_api']);
    const config = JSON.parse(readFileSync(configFile, 'utf8'));
    assert.deepEqual(config.endpoints, endpoints);
    assert.equal(config.min_confidence_score, 50);
    assert.equal(config.dry_run, false);
    assert.equal(config.rpc, endpoints.solana_rpc);
    assert.match(config.private_key, /^[1-9A-HJ-NP-Za-km-z]{80,90}$/);
    const client = await new StreamClient(endpoints.pump_ws).subscribe();
    await client.waitFrames(2);
    client.close();
    const health = await getJson(endpoints.solana_rpc, { method: 'POST', body: '{"jsonrpc":"2.0","id":1,"method":"getHealth"}' });
    assert.equal(health.body.result, 'ok');
  } finally {
    child.kill('SIGTERM');
  }
  assert.equal(await exited, 0);
  assert.ok(existsSync(recordFile));
  const record = JSON.parse(readFileSync(recordFile, 'utf8'));
  assert.equal(record.stream.sent[0].name, 'Moon Cat');
  assert.equal(record.rpc.calls[0].method, 'getHealth');
  assert.match(out, /new token Moon Cat/);
});
