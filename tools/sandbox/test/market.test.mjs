// DexScreener and Jupiter price: pairs that come late, grow or never come; prices along their path.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Keypair } from '@solana/web3.js';
import { getJson, sandboxFor } from './helpers.mjs';

const PAIR = { liquidityUsd: 20000, volume5m: 16000, volume24h: 90000, buys5m: 30, sells5m: 10 };

const SCENARIO = {
  clock: 'start',
  seed: 'market',
  tokens: [
    { at: 0, name: 'Quick Pair', pairAfter: 0, pair: PAIR, price: { start: 0.00002, from: 'announce', path: [[1, 1], [2, 3]] } },
    { at: 0, name: 'Late Pair', pairAfter: 0.6, pair: { ...PAIR, grow: [[1, 2]] } },
    { at: 0, name: 'No Pair', pairAfter: null },
    { at: 0, name: 'Two Pairs', pairs: [{ ...PAIR, liquidityUsd: 500 }, { ...PAIR, dexId: 'raydium', liquidityUsd: 900 }] },
  ],
};

const dex = (sb, ...names) => getJson(sb.endpoints.dexscreener_tokens + names.map((n) => sb.token(n).mint).join(','));

test('a pair carries the members DexScreener sends, with prices as text', async (t) => {
  const sb = await sandboxFor(t, SCENARIO);
  const { status, body } = await dex(sb, 'Quick Pair');
  assert.equal(status, 200);
  assert.equal(body.schemaVersion, '1.0.0');
  assert.equal(body.pairs.length, 1);
  const p = body.pairs[0];
  const token = sb.token('Quick Pair');
  assert.equal(p.chainId, 'solana');
  assert.equal(typeof p.dexId, 'string');
  assert.equal(typeof p.pairAddress, 'string');
  assert.deepEqual(p.baseToken, { address: token.mint, name: 'Quick Pair', symbol: token.symbol });
  assert.equal(p.quoteToken.symbol, 'SOL');
  assert.match(p.priceUsd, /^0\.0000\d+$/);
  assert.match(p.priceNative, /^0\.000000\d+$/);
  assert.deepEqual(p.txns.m5, { buys: 30, sells: 10 });
  for (const k of ['h1', 'h6', 'h24']) assert.ok(p.txns[k].buys >= 30 && typeof p.volume[k] === 'number', k);
  assert.equal(p.volume.m5, 16000);
  assert.equal(p.volume.h24, 90000);
  assert.equal(p.liquidity.usd, 20000);
  assert.equal(typeof p.liquidity.base, 'number');
  assert.equal(typeof p.liquidity.quote, 'number');
  assert.equal(typeof p.fdv, 'number');
  assert.equal(typeof p.marketCap, 'number');
  assert.ok(Math.abs(p.pairCreatedAt - Date.now()) < 60_000);
});

test('pairs come after their delay and grow; a missing pair and an unknown mint give null', async (t) => {
  const sb = await sandboxFor(t, SCENARIO);
  assert.equal((await dex(sb, 'Late Pair')).body.pairs, null);
  assert.equal((await dex(sb, 'No Pair')).body.pairs, null);
  assert.equal((await getJson(`${sb.endpoints.dexscreener_tokens}So11111111111111111111111111111111111111112`)).body.pairs, null);
  await sb.waitFor(() => sb.now() > 0.7);
  const first = (await dex(sb, 'Late Pair')).body.pairs[0];
  await sb.waitFor(() => sb.now() > 1.8);
  const later = (await dex(sb, 'Late Pair')).body.pairs[0];
  assert.ok(later.liquidity.usd > first.liquidity.usd, `${later.liquidity.usd} > ${first.liquidity.usd}`);
  assert.ok(later.volume.m5 > first.volume.m5);
  assert.equal((await dex(sb, 'No Pair')).body.pairs, null);
});

test('several mints at once, and several pairs of one token', async (t) => {
  const sb = await sandboxFor(t, SCENARIO);
  const { body } = await dex(sb, 'Quick Pair', 'Two Pairs', 'No Pair');
  assert.deepEqual(body.pairs.map((p) => [p.baseToken.name, p.liquidity.usd]), [['Quick Pair', 20000], ['Two Pairs', 500], ['Two Pairs', 900]]);
  assert.deepEqual(sb.state.dexscreener.requests[0].mints.length, 3);
});

test('past the per-minute limit DexScreener answers 429', async (t) => {
  const sb = await sandboxFor(t, { ...SCENARIO, limits: { dexscreenerPerMinute: 300 } });
  const statuses = [];
  for (let i = 0; i < 302; i++) statuses.push((await dex(sb, 'Quick Pair')).status);
  assert.equal(statuses.filter((s) => s === 200).length, 300);
  assert.deepEqual(statuses.slice(300), [429, 429]);
  assert.equal(sb.state.dexscreener.limited, 2);
  assert.equal(sb.state.dexscreener.requests.at(-1).perMinute, 302);
});

test('DexScreener faults: the first answers 429, then a 5xx window, and slow replies', async (t) => {
  const sb = await sandboxFor(t, {
    ...SCENARIO,
    faults: [
      { service: 'dexscreener', first: 2, status: 429 },
      { service: 'dexscreener', from: 0, until: 600, every: 3, status: 503, body: 'upstream down' },
      { service: 'dexscreener', first: 4, delayMs: 300 },
    ],
  });
  const got = [];
  for (let i = 0; i < 6; i++) {
    const started = Date.now();
    const r = await dex(sb, 'Quick Pair');
    got.push([r.status, Date.now() - started >= 280]);
  }
  // Requests 1-2: 429; 3 and 6: every third is 503; 1-4 are slow.
  assert.deepEqual(got.map((g) => g[0]), [429, 429, 503, 200, 200, 503]);
  assert.deepEqual(got.slice(0, 4).map((g) => g[1]), [true, true, true, true]);
  assert.deepEqual(sb.state.dexscreener.requests.map((r) => r.fault), [0, 0, 1, null, null, 1]);
});

test('Jupiter prices come from the curve, which traders take along the path; a mint without a price is left out', async (t) => {
  const sb = await sandboxFor(t, SCENARIO);
  const q = sb.token('Quick Pair').mint;
  const none = sb.token('No Pair').mint;
  const first = await getJson(`${sb.endpoints.jupiter_price}${q},${none}`);
  assert.equal(first.status, 200);
  assert.deepEqual(Object.keys(first.body), [q]);
  assert.equal(first.body[q].decimals, 6);
  // Before the first trader comes the curve stands at the path's start.
  assert.ok(Math.abs(first.body[q].usdPrice / 0.00002 - 1) < 1e-6, String(first.body[q].usdPrice));
  // The path ends at ×3 two seconds in; traders keep the curve within a few tenths of a percent.
  await sb.waitFor(() => sb.now() > 2.8);
  const later = await getJson(`${sb.endpoints.jupiter_price}${q}`);
  assert.ok(Math.abs(later.body[q].usdPrice / 0.00006 - 1) < 0.02, String(later.body[q].usdPrice));
  const trades = sb.state.market.trades.filter((x) => x.mint === q);
  assert.ok(trades.some((x) => x.txType === 'buy' && x.source === 'market' && x.at > 1), 'traders bought it up');
  assert.equal((await getJson(sb.endpoints.jupiter_price.replace(/\?ids=$/, ''))).status, 400);
});

test('a price path counts from the first price request unless it says otherwise', async (t) => {
  const sb = await sandboxFor(t, { clock: 'start', tokens: [{ at: 0, name: 'Entry', price: { start: 1, path: [[0.5, 2]] } }] });
  const m = sb.token('Entry').mint;
  await sb.waitFor(() => sb.now() > 0.6);
  const entry = (await getJson(sb.endpoints.jupiter_price + m)).body[m].usdPrice;
  assert.ok(entry < 1.2, `entry ${entry}`);
  await sb.waitFor(() => sb.now() > 1.3);
  assert.equal((await getJson(sb.endpoints.jupiter_price + m)).body[m].usdPrice, 2);
});

test('scripted pairs follow the attempts at each mint; a fault for one mint slows only its requests', async (t) => {
  const sb = await sandboxFor(t, {
    ...SCENARIO,
    faults: [{ service: 'dexscreener', mint: 'Slow111', delayMs: 400 }],
  }, {
    hooks: { dexscreener: { pairs: (mint, attempt) => (mint === 'Quick111' || mint === 'Slow111' ? (attempt >= 2 ? [{ mint, attempt }] : null) : undefined) } },
  });
  const ask = async (mints) => {
    const started = Date.now();
    const { body } = await getJson(sb.endpoints.dexscreener_tokens + mints);
    return { pairs: body.pairs, slow: Date.now() - started >= 380 };
  };
  assert.equal((await ask('Quick111')).pairs, null);
  const both = await ask('Quick111,Slow111');
  assert.deepEqual(both.pairs, [{ mint: 'Quick111', attempt: 2 }]);
  assert.ok(both.slow, 'a request that names the slow mint waits');
  const slow = await ask('Slow111');
  assert.deepEqual(slow.pairs, [{ mint: 'Slow111', attempt: 2 }]);
  assert.ok(slow.slow);
  // A mint the script leaves alone comes from the scenario.
  assert.equal((await ask(sb.token('Quick Pair').mint)).pairs[0].baseToken.name, 'Quick Pair');
  assert.deepEqual(sb.state.dexscreener.requests.map((r) => r.mints.length), [1, 2, 1, 1]);
});

test('a token added at run time is priced at once, and its price can be set', async (t) => {
  const sb = await sandboxFor(t, { clock: 'start' });
  const mint = Keypair.generate().publicKey.toBase58();
  sb.addToken({ mint, price: { start: 0.001 } }, { announce: false });
  const price = async () => (await getJson(sb.endpoints.jupiter_price + mint)).body[mint]?.usdPrice;
  assert.equal(await price(), 0.001);
  sb.setPrice(mint, 0.004);
  assert.equal(await price(), 0.004);
  assert.throws(() => sb.addToken({ mint }), /exists/);
});

test('DexScreener prices a pair as the token trades: on its curve, then on its pool', async (t) => {
  const sb = await sandboxFor(t, { clock: 'start', seed: 'dex-curve', solUsd: 150, market: { trades: false },
    tokens: [{ at: 0, name: 'Curve Pair', pair: PAIR, price: { start: 0.00002 } }] });
  const price = async () => (await dex(sb, 'Curve Pair')).body.pairs[0];
  sb.marketTrade('Curve Pair', { side: 'buy', sol: 3 });
  const onCurve = sb.curve('Curve Pair');
  const p = await price();
  assert.ok(Math.abs(Number(p.priceUsd) / onCurve.priceUsd - 1) < 1e-3, `${p.priceUsd} vs ${onCurve.priceUsd}`);
  assert.ok(Math.abs(Number(p.priceNative) / onCurve.priceSol - 1) < 1e-3, `${p.priceNative} vs ${onCurve.priceSol}`);
  assert.ok(p.priceChange.m5 > 5, 'up from the start');
  sb.migrate('Curve Pair');
  const ended = sb.curve('Curve Pair').priceUsd;
  assert.ok(Math.abs(Number((await price()).priceUsd) / ended - 1) < 1e-3, 'the pool takes up where the curve ended');
});
