// Every new token assessed: market data on the retry schedule, the risk record and
// notice, the filters, tokens side by side, and Ctrl+C in the middle of it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Engine, configWith } from './lib/engine.mjs';
import { startStream, startDexScreener, startPrices, startRpc, deadAddress } from './lib/services.mjs';

// Base58 text, distinct in their first six characters.
const MINT = '7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr';
const THIRD = '9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin';
const NEVER = 'EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v';
const BROKEN = 'Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB';
const OTHER = 'So11111111111111111111111111111111111111112';

const WORKED_REASON = 'Liq $25,000 | Vol5m $15,000 | Buys/Sells 5m: 40/12 | CreatorScore 80.0 | BotDensity 23.3% | EngineRiskMult x1.05';

// A DexScreener pair of `mint` with the given figures (the worked example by default).
function dexPair(mint, { liquidity = 25000, m5 = 15000, h24 = 250000, buys = 40, sells = 12, ...rest } = {}) {
  return {
    chainId: 'solana', dexId: 'pumpswap', pairAddress: `pair-${mint.slice(0, 6)}-${liquidity}`,
    baseToken: { address: mint, name: 'Coin', symbol: 'COIN' },
    quoteToken: { address: 'So11111111111111111111111111111111111111112', name: 'Wrapped SOL', symbol: 'SOL' },
    priceNative: '0.0000001', priceUsd: '0.00002',
    txns: { m5: { buys, sells }, h1: { buys, sells }, h24: { buys, sells } },
    volume: { m5, h1: m5, h6: m5, h24 },
    liquidity: { usd: liquidity, base: 1, quote: 1 },
    fdv: 20000, marketCap: 20000, pairCreatedAt: Date.now(),
    ...rest,
  };
}

// A node with the tests' mint accounts, none naming a freeze authority.
let rpc;

async function startEngine(stream, dex, extra = {}) {
  const endpoints = { pump_ws: stream.url, dexscreener_tokens: dex.url + '/latest/dex/tokens/', solana_rpc: rpc.url };
  const engine = new Engine({ config: configWith(endpoints, extra) }).start();
  const before = stream.connections.length;
  await engine.waitForRecord('[WS] Subscribed to Pump.fun new tokens.');
  await stream.waitForConnections(before + 1);
  return engine;
}

// The messages of one token's records, in order (the short form names it in most).
function recordsOf(engine, mint) {
  return engine.messages().filter((m) => m.includes(mint) || m.includes(mint.slice(0, 6)));
}

function requestsFor(dex, mint) {
  return dex.requests.filter((r) => r.mints?.includes(mint));
}

describe('assessment', () => {
  let stream;
  before(async () => {
    stream = await startStream();
    rpc = await startRpc({ tokens: [MINT, THIRD, BROKEN].map((mint) => ({ at: 0, mint })) });
  });
  after(async () => {
    await stream.stop();
    await rpc.stop();
  });

  test('a listed token: its own most liquid pair, the risk record and notice, the confidence filter', async () => {
    // The answer also lists a far more liquid pair of another token, as a shared request would.
    const dex = await startDexScreener(
      (mint) => (mint === MINT ? [dexPair(MINT, { liquidity: 9000, m5: 100 }), dexPair(MINT), dexPair(OTHER, { liquidity: 9e9 })] : null),
    );
    const engine = await startEngine(stream, dex);
    try {
      const sentAt = Date.now();
      stream.send({ mint: MINT, txType: 'create' });
      await engine.waitForRecord(/^\[FILTER\]/);
      assert.deepEqual(recordsOf(engine, MINT), [
        `\n🚀 NEW TOKEN: ${MINT}`,
        `[TG-OFF] 🚀 NEW PUMPFUN TOKEN: ${MINT}`,
        `[RISK] 7GCihg | Conf 62.0 | ${WORKED_REASON}`,
        `[TG-OFF] 📊 RISK 7GCihg | Conf 62.0\n${WORKED_REASON}`,
        '[FILTER] Confidence 62.0 < 67.0 – Skipped 7GCihg',
      ]);
      // Alone under light load, after the first wait of 0.5 s, with the mint in the path.
      assert.equal(dex.requests.length, 1);
      assert.equal(dex.requests[0].url, `/latest/dex/tokens/${MINT}`);
      assert.ok(dex.requests[0].at - sentAt >= 450, `asked after ${dex.requests[0].at - sentAt} ms`);
    } finally {
      await engine.kill();
      engine.cleanup();
      await dex.stop();
    }
  });

  test('a token that passes every filter goes on to the buy', async () => {
    const dex = await startDexScreener((mint) => [dexPair(mint)]);
    const price = await startPrices({ [MINT]: 0.00002 });
    // min_confidence_score 64 gives a minimum of 61.0, below the worked example's 61.95.
    const engine = await startEngine(stream, dex, { min_confidence_score: 64, endpoints: { jupiter_price: price.url + '/price/v3?ids=' } });
    try {
      stream.send({ mint: MINT });
      await engine.waitForRecord(/^\[DRY-RUN BUY\] 7GCihg/);
      assert.equal(engine.countRecords(/^\[FILTER\]/), 0);
      const own = recordsOf(engine, MINT);
      assert.ok(own.indexOf(`[RISK] 7GCihg | Conf 62.0 | ${WORKED_REASON}`) < own.findIndex((m) => m.startsWith('[DRY-RUN BUY]')));
    } finally {
      await engine.kill();
      engine.cleanup();
      await dex.stop();
      await price.stop();
    }
  });

  test('the retry schedule: a pair at the third attempt, a token never listed, an unreadable value retried', async () => {
    const dex = await startDexScreener((mint, n) => {
      if (mint === THIRD && n >= 3) return [dexPair(THIRD, { liquidity: 5000 })];
      if (mint === BROKEN && n === 2) return [dexPair(BROKEN, { volume: null })];
      return null;
    });
    const engine = await startEngine(stream, dex);
    try {
      const sentAt = Date.now();
      for (const mint of [THIRD, NEVER, BROKEN]) stream.send({ mint });
      await engine.waitForRecord('[DEX] No data for EPjFWd even after 13.0s total wait – skipping.', 30000);
      await new Promise((r) => setTimeout(r, 1500)); // room for any attempt too many

      // Listed at the third attempt: 4.0 s of waiting, then the record.
      assert.deepEqual(recordsOf(engine, THIRD).slice(2), [
        `[DEX] No pairs found for ${THIRD}`,
        `[DEX] No pairs found for ${THIRD}`,
        '[RISK] 9xQeWv | Conf 8.4 | Liq $5,000 | Vol5m $15,000 | Buys/Sells 5m: 40/12 | CreatorScore 60.0 | BotDensity 23.3% | EngineRiskMult x1.05',
        '[TG-OFF] 📊 RISK 9xQeWv | Conf 8.4\nLiq $5,000 | Vol5m $15,000 | Buys/Sells 5m: 40/12 | CreatorScore 60.0 | BotDensity 23.3% | EngineRiskMult x1.05',
        '[FILTER] Low liquidity – Skipped 9xQeWv | Liq $5,000',
      ]);
      const third = requestsFor(dex, THIRD);
      assert.equal(third.length, 3);
      const thirdAfter = third[2].at - sentAt;
      assert.ok(thirdAfter >= 3900 && thirdAfter < 8000, `third attempt after ${thirdAfter} ms`);

      // Never listed: six attempts after 0.5, 2.0, 4.0, 7.0, 10.0 and 13.0 s of waiting.
      const never = recordsOf(engine, NEVER);
      assert.deepEqual(never.slice(2), [
        ...Array(6).fill(`[DEX] No pairs found for ${NEVER}`),
        '[DEX] No data for EPjFWd even after 13.0s total wait – skipping.',
      ]);
      const attempts = requestsFor(dex, NEVER).map((r) => r.at - sentAt);
      assert.equal(attempts.length, 6);
      [500, 2000, 4000, 7000, 10000, 13000].forEach((due, i) => {
        assert.ok(attempts[i] >= due - 100 && attempts[i] < due + 2500, `attempt ${i + 1} after ${attempts[i]} ms`);
      });

      // An unreadable value at the second attempt is no pair: a warning naming the token and
      // the member, and the schedule goes on as for a token not listed yet.
      const broken = recordsOf(engine, BROKEN);
      assert.deepEqual(broken.slice(2, 4), [`[DEX] No pairs found for ${BROKEN}`, broken[3]]);
      assert.ok(broken[3].startsWith(`[DEX] Unusable pair for ${BROKEN}: `), broken[3]);
      assert.match(broken[3], /volume/);
      assert.deepEqual(broken.slice(4), [
        ...Array(4).fill(`[DEX] No pairs found for ${BROKEN}`),
        '[DEX] No data for Es9vMF even after 13.0s total wait – skipping.',
      ]);
      assert.equal(requestsFor(dex, BROKEN).length, 6);
      const warning = engine.records().find((r) => r.message.startsWith(`[DEX] Unusable pair for ${BROKEN}: `));
      assert.equal(warning.level, 'WARNING');
      assert.equal(engine.countRecords(/^\[ASSESS\] Error assessing /), 0);
    } finally {
      await engine.kill();
      engine.cleanup();
      await dex.stop();
    }
  });

  test('the freeze test: an authority forces confidence 0; read at confirmed', async () => {
    const AUTH = 'FrzAuth1111111111111111111111111111111111111';
    // A node with both mint accounts, with and without a freeze authority.
    const chain = await startRpc({ tokens: [{ at: 0, mint: MINT, freezeAuthority: AUTH }, { at: 0, mint: THIRD, freezeAuthority: null }] });
    const dex = await startDexScreener((mint) => [dexPair(mint)]);
    const engine = await startEngine(stream, dex, { endpoints: { solana_rpc: chain.url } });
    try {
      stream.send({ mint: MINT });
      stream.send({ mint: THIRD });
      await engine.waitFor((e) => e.countRecords(/^\[FILTER\]/) === 2, 10000, 'both filter lines');
      assert.deepEqual(recordsOf(engine, MINT).slice(2), [
        `[RUG-CHECK] ⚠️ Freeze Authority DETECTED for 7GCihg! (Auth: ${AUTH})`,
        '[RISK] 7GCihg Rejected: Freeze Authority Enabled',
        `[RISK] 7GCihg | Conf 0.0 | ${WORKED_REASON} | FREEZE_AUTH_DETECTED`,
        `[TG-OFF] 📊 RISK 7GCihg | Conf 0.0\n${WORKED_REASON} | FREEZE_AUTH_DETECTED`,
        '[FILTER] Confidence 0.0 < 67.0 – Skipped 7GCihg',
      ]);
      assert.equal(engine.records().find((r) => r.message.startsWith('[RISK] 7GCihg Rejected')).level, 'WARNING');
      // A null authority: no text, the model's confidence.
      assert.deepEqual(recordsOf(engine, THIRD).slice(2), [
        `[RISK] 9xQeWv | Conf 62.0 | ${WORKED_REASON}`,
        `[TG-OFF] 📊 RISK 9xQeWv | Conf 62.0\n${WORKED_REASON}`,
        '[FILTER] Confidence 62.0 < 67.0 – Skipped 9xQeWv',
      ]);
      // At confirmed: a mint seconds old is not finalized yet. (The recording's follow of
      // each assessed token reads its curve too: those reads are not the freeze test's.)
      const asked = chain.requests.map((r) => r.call).filter((c) => c.method === 'getAccountInfo');
      assert.deepEqual(asked.map((c) => [c.method, ...c.params]).sort(), [
        ['getAccountInfo', MINT, { encoding: 'jsonParsed', commitment: 'confirmed' }],
        ['getAccountInfo', THIRD, { encoding: 'jsonParsed', commitment: 'confirmed' }],
      ].sort());
    } finally {
      await engine.kill();
      engine.cleanup();
      await chain.stop();
      await dex.stop();
    }
  });

  test('the freeze test fails closed: a node whose getAccountInfo always fails is asked on the look-up plan, then the token is rejected', async () => {
    const failing = await startRpc({
      tokens: [{ at: 0, mint: MINT }],
      faults: [{ service: 'rpc', method: 'getAccountInfo', status: 500 }],
    });
    const dex = await startDexScreener((mint) => [dexPair(mint)]);
    // With a minimum of 0 only the freeze authority's filter can stop the token.
    const engine = await startEngine(stream, dex, { min_confidence_score: 0, endpoints: { solana_rpc: failing.url } });
    try {
      stream.send({ mint: MINT });
      await engine.waitForRecord(/^\[FILTER\]/, 30000);
      const own = recordsOf(engine, MINT).slice(2);
      const failed = own.filter((m) => m.startsWith(`[RUG-CHECK] Failed to check freeze auth for ${MINT}: `));
      assert.equal(failed.length, 7, own.join('\n'));
      assert.deepEqual(own.slice(7), [
        '[RISK] 7GCihg Rejected: the freeze authority could not be read',
        `[RISK] 7GCihg | Conf 0.0 | ${WORKED_REASON} | FREEZE_AUTH_UNREAD`,
        `[TG-OFF] 📊 RISK 7GCihg | Conf 0.0\n${WORKED_REASON} | FREEZE_AUTH_UNREAD`,
        '[FILTER] Freeze authority – Skipped 7GCihg',
      ]);
      assert.equal(engine.countRecords(/^\[DRY-RUN BUY\]/), 0);
      // The first read at once, the others after the waits of the DexScreener plan: 0.5, 1.5, 2, 3, 3 and 3 s.
      const reads = failing.requests.filter((r) => r.call?.method === 'getAccountInfo').map((r) => r.at);
      assert.equal(reads.length, 7);
      const gaps = reads.slice(1).map((at, i) => at - reads[i]);
      [500, 1500, 2000, 3000, 3000, 3000].forEach((wait, i) => {
        assert.ok(gaps[i] >= wait - 50 && gaps[i] < wait + 1500, `wait ${i + 1}: ${gaps[i]} ms`);
      });
    } finally {
      await engine.kill();
      engine.cleanup();
      await failing.stop();
      await dex.stop();
    }
  });

  test('tokens are assessed side by side: a slow assessment holds back no other token', async () => {
    // The first token's look-up takes 2 s to answer; the second token arrives meanwhile.
    const dex = await startDexScreener((mint) => [dexPair(mint)], [{ service: 'dexscreener', mint: MINT, delayMs: 2000 }]);
    const engine = await startEngine(stream, dex);
    try {
      stream.send({ mint: MINT });
      await engine.waitFor(() => dex.requests.length >= 1, 5000, 'the first look-up');
      stream.send({ mint: THIRD });
      await engine.waitFor((e) => e.countRecords(/^\[FILTER\]/) === 2, 10000, 'both assessments');
      const messages = engine.messages();
      const firstEnd = Math.min(
        messages.indexOf('[FILTER] Confidence 62.0 < 67.0 – Skipped 7GCihg'),
        messages.indexOf('[FILTER] Confidence 62.0 < 67.0 – Skipped 9xQeWv'),
      );
      assert.ok(messages.indexOf(`\n🚀 NEW TOKEN: ${MINT}`) < firstEnd);
      assert.ok(messages.indexOf(`\n🚀 NEW TOKEN: ${THIRD}`) < firstEnd);
      // The later token, not held back, finishes first.
      assert.ok(messages.indexOf('[FILTER] Confidence 62.0 < 67.0 – Skipped 9xQeWv') < messages.indexOf('[FILTER] Confidence 62.0 < 67.0 – Skipped 7GCihg'));
    } finally {
      await engine.kill();
      engine.cleanup();
      await dex.stop();
    }
  });

  test('a burst of tokens shares requests of at most 30 mints, and every look-up is answered', async () => {
    const dex = await startDexScreener(() => null);
    const engine = await startEngine(stream, dex);
    // Addresses (base58 of 32 bytes), each with its own two characters after "Burst".
    const mints = Array.from({ length: 40 }, (_, i) => `Burst${'ABCD'[Math.floor(i / 10)]}${'123456789A'[i % 10]}` + 'x'.repeat(36));
    try {
      for (const mint of mints) stream.send({ mint });
      await engine.waitFor((e) => e.countRecords(/^\[DEX\] No data for Burst/) === 40, 30000, 'every token skipped');
      for (const mint of mints) assert.equal(dex.attempts.get(mint), 6, mint);
      assert.ok(dex.requests.every((r) => r.mints.length <= 30));
      assert.ok(dex.requests.length < 120, `${dex.requests.length} requests for 240 look-ups`);
    } finally {
      await engine.kill();
      engine.cleanup();
      await dex.stop();
    }
  });

  test('Ctrl+C in the middle of assessments stops them at once, exit status 0', async () => {
    const dex = await startDexScreener(() => null);
    const engine = await startEngine(stream, dex);
    stream.send({ mint: NEVER });
    stream.send({ mint: MINT });
    await engine.waitFor((e) => e.countRecords(/^\[DEX\] No pairs found/) >= 2, 5000, 'first attempts');
    const stoppedAt = Date.now();
    const { code } = await engine.interrupt();
    assert.equal(code, 0);
    assert.ok(Date.now() - stoppedAt < 1500, `stopped after ${Date.now() - stoppedAt} ms`);
    assert.equal(engine.messages().at(-1), '🛑 Bot stopped by user (Ctrl+C).');
    engine.cleanup();
    await dex.stop();
  });
});
