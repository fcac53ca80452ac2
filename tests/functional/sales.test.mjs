// Sales that must land while the price falls: a stop loss in a crash, an attempt that lands after
// its replacement went out, a partial sale that is replaced, and a sale the journal cannot take.
// The sandbox's chain fills each sale on the curve as it is when the sale lands.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { sellProceeds } from '../../tools/sandbox/lib/curve.mjs';
import { sleep, withFeed } from './lib/feed.mjs';

const short = (mint) => mint.slice(0, 6);
const ON_CURVE = 0.000012;
// A slot every 400 ms; a transaction lands 400 ms after it is taken and is confirmed 800 ms later.
const CHAIN = { slotMs: 400, landMs: 400, confirmMs: 800 };

const positionOf = (f, mint) => f.journal(`SELECT * FROM positions WHERE mint = '${mint}'`)[0];
const salesOf = (f) => f.journal('SELECT attempt, state, reason, tokens, partial, fee, sol_received FROM sale_attempts ORDER BY id');

// Bought live on its curve, its fill read.
async function bought(f) {
  const mint = await f.buy(ON_CURVE);
  await f.engine.waitFor(() => positionOf(f, mint)?.tokens_received, 15000, 'the fill');
  return mint;
}

// What selling `tokens` into the curve as it is now would bring, its fees out (lamports).
function valueNow(f, mint, tokens) {
  const c = f.sb.curve(mint, 'processed');
  return sellProceeds(c, tokens).net;
}

// The price falls `step` every `everyMs` until it stands at `floor` of where it started.
function crash(f, mint, startUsd, { step = 0.12, everyMs = 400, floor = 0.03 } = {}) {
  let usd = startUsd;
  const timer = setInterval(() => {
    usd = Math.max(usd * (1 - step), startUsd * floor);
    f.sb.setPrice(mint, usd);
  }, everyMs);
  return () => clearInterval(timer);
}

describe('sales that land while the price falls', { concurrency: true }, () => {
  test('a stop loss in a crash sells on its first attempts, far above what the ladder got', () => withFeed({
    live: true, config: { sell_route: 'auto' }, scenario: { chain: CHAIN },
  }, async (f) => {
    const mint = await bought(f);
    const held = f.held(mint);
    const crossing = ON_CURVE * 0.3;  // USD, past the 60 % stop loss
    f.sb.setPrice(mint, crossing);
    const atCrossing = valueNow(f, mint, held);
    const stop = crash(f, mint, crossing);
    try {
      await f.engine.waitForRecord(new RegExp(`^\\[SELL\\] Confirmed ${short(mint)} in \\d+ ms$`), 30000);
    } finally {
      stop();
    }
    assert.equal(f.held(mint), 0n);
    const landed = f.chainTxs('sell', mint).filter((x) => x.err === null && x.effect);
    assert.equal(landed.length, 1, 'sold once');
    const realised = BigInt(landed[0].effect.lamports);  // what it brought, its network fee apart
    const share = Number(realised) / Number(atCrossing);
    // The ladder's 2–6 % realised 8 % of this in the same crash; the floor 50 % below the
    // curve as it is read lets the sale land within a few steps of the fall.
    assert.ok(share > 0.3, `realised ${share.toFixed(3)} of the value at the crossing`);
    await f.engine.waitFor(() => positionOf(f, mint).state === 'closed', 10000, 'the close');
    const [sale] = salesOf(f).filter((s) => s.state === 'confirmed');
    assert.equal(sale.reason, 'SL');
  }));

  test('a replaced attempt that lands after its replacement went out sells once', () => withFeed({
    live: true, config: { sell_route: 'auto' },
    // The first sale lands 3 s after it is taken, past the 2 s after which it is replaced;
    // the replacement lands a second later still, on an emptied account.
    scenario: { chain: { ...CHAIN, transactions: [
      { kind: 'sell', nth: 1, outcome: 'slow', landMs: 3000 },
      { kind: 'sell', nth: 2, outcome: 'slow', landMs: 2500 }] } },
  }, async (f) => {
    const mint = await bought(f);
    f.sb.setPrice(mint, ON_CURVE * 0.3);
    await f.engine.waitForRecord(new RegExp(`^\\[SELL\\] Confirmed ${short(mint)} in \\d+ ms$`), 30000);
    await f.engine.waitFor(() => f.chainTxs('sell', mint).every((x) => x.err !== null || x.effect), 15000, 'both settled');
    const [first, second] = f.chainTxs('sell', mint);
    assert.equal(first.err, null, 'the replaced attempt sold');
    // Nothing left to sell: the account emptied (the token program's InsufficientFunds), or
    // already closed for its rent (the pump program's AccountNotInitialized).
    assert.ok([1, 3012].includes(second.err.InstructionError[1].Custom), JSON.stringify(second.err));
    assert.equal(f.held(mint), 0n);
    await f.engine.waitFor(() => salesOf(f).every((s) => !['intent', 'sent'].includes(s.state)), 20000, 'the journal settled');
    const sales = salesOf(f);
    assert.deepEqual(sales.map((s) => s.state), ['confirmed', 'failed']);
    assert.ok(sales[1].fee > 0, 'the failed replacement paid its fee, and the books have it');
    assert.ok(sales[1].fee > sales[0].fee, 'the replacement offered more');
    assert.equal(positionOf(f, mint).state, 'closed');
  }));

  test('a partial sale is replaced only once its attempt can no longer land: its part is sold once', () => withFeed({
    live: true,
    config: { sell_route: 'auto', partial_take_profit_percent: 50, partial_take_profit_fraction: 0.5, take_profit_percent: 1000 },
    // The first fails on chain and is replaced at once; the second lands slowly, past the
    // time a full sale would be replaced.
    scenario: { chain: { ...CHAIN, transactions: [
      { kind: 'sell', nth: 1, outcome: 'fail' },
      { kind: 'sell', nth: 2, outcome: 'slow', landMs: 5000 }] } },
  }, async (f) => {
    const mint = await bought(f);
    const held = f.held(mint);
    f.sb.setPrice(mint, ON_CURVE * 1.6);
    await f.engine.waitForRecord(new RegExp(`^\\[SELL\\] Confirmed ${short(mint)} in \\d+ ms$`), 30000);
    await sleep(3000);
    const sent = f.chainTxs('sell', mint);
    assert.equal(sent.length, 2, 'one replacement, none while the second was in flight');
    assert.equal(f.held(mint), held - held / 2n);
    const sales = salesOf(f);
    assert.deepEqual(sales.map((s) => [s.state, s.reason, s.partial]), [['failed', 'PARTIAL', 1], ['confirmed', 'PARTIAL', 1]]);
    assert.equal(sales[1].tokens, String(held / 2n));
    assert.equal(positionOf(f, mint).state, 'open');
  }));

  test('a sale whose intent the journal cannot take still goes out', () => withFeed({
    live: true, config: { sell_route: 'auto' },
  }, async (f) => {
    const mint = await bought(f);
    // Another process holds the journal's write lock past the engine's 5 s wait: every write
    // of the engine fails meanwhile, as on a full disk.
    const file = path.join(f.dir, 'data', 'journal.sqlite3');
    const locker = spawn('sqlite3', [file], { stdio: ['pipe', 'ignore', 'ignore'] });
    locker.stdin.write('BEGIN IMMEDIATE;\nUPDATE positions SET state = state WHERE 0;\n.shell sleep 12\nCOMMIT;\n');
    locker.stdin.end();
    await sleep(500);
    f.sb.setPrice(mint, ON_CURVE * 0.3);
    await f.engine.waitForRecord(new RegExp(`^\\[SELL\\] The journal cannot take the sale of ${short(mint)} \\(.*\\) – `
      + 'selling anyway; the next start settles it from the chain$'), 30000);
    await f.engine.waitForRecord(new RegExp(`^\\[SELL\\] Confirmed ${short(mint)} in \\d+ ms$`), 30000);
    assert.equal(f.held(mint), 0n);
    await new Promise((resolve) => { if (locker.exitCode !== null) resolve(); else locker.on('exit', resolve); });
  }));
});
