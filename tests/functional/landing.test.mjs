// The second landing route: with jito_url and jito_tip_sol each trade transaction tips one of the
// block engine's published tip accounts and goes to the block engine beside the node. It lands
// once, the books hold the tip as the chain moved it, and a block engine that answers 429
// slows no trade and loses none.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { TIP_ACCOUNTS } from '../../tools/sandbox/lib/block_engine.mjs';
import { MONITOR_WAIT, TAKE_PROFIT, buyOne, checkAgreement, short, withLive } from './lib/live.mjs';

const TIP_SOL = 0.0001;
const TIP = 100_000;
// Jito's docs, "Low Latency Transaction Send": the mainnet tip accounts getTipAccounts lists.
const PUBLISHED = [
  '96gYZGLnJYVFmbjzopPSU6QiEV5fGqZNyN9nmNhvrZU5', 'HFqU5x63VTqvQss8hp11i4wVV8bD44PvwucfZ2bU7gRe',
  'Cw8CFyM9FkoMi7K7Crf6HNQqf4uEMzpKw6QNghXLvLkY', 'ADaUMid9yfUytqMBgopwjb2DTLSokTSzL1zt6iGPaS49',
  'DfXygSm4jCyNCybVYYK6DwvWqjKee8pbDmJGcLWNDXjh', 'ADuUkR4vqLUMWXxW9gh6D6L8pMSawimctcNZ5pGwDcEt',
  'DttWaMuVvTiduZRnguLF7jNxTgiMBZ1hyAumKUiL2KRL', '3AVi9Tg9Uo68tJfuvoKvqKNWKkC5wPdSSdeBnizKZ6jT',
];

// The one tip a landed transaction paid: a transfer from the wallet to a published tip account.
function tipOf(t, x) {
  const tips = (x.effect.transfers ?? []).filter((m) => m.from === t.wallet.address && PUBLISHED.includes(m.to));
  assert.equal(tips.length, 1, `${x.kind} ${x.signature}: ${JSON.stringify(x.effect)}`);
  return tips[0];
}

// The transaction reached the block engine, which took it, and the node; it landed once.
function reachedBoth(t, x) {
  assert.ok(x.sends.some((s) => s.via === 'jito'), `${x.kind} ${x.signature}: ${JSON.stringify(x.sends)}`);
  assert.ok(x.sends.some((s) => s.via === undefined), `${x.kind} ${x.signature} went to the node too`);
  const taken = t.sb.state.jito.transactions.filter((j) => j.signature === x.signature);
  assert.equal(taken.length, 1);
  assert.equal(taken[0].tips.length, 1);
  assert.equal(t.sb.state.rpc.transactions.filter((y) => y.signature === x.signature).length, 1, 'landed once');
}

describe('the block engine beside the node', { concurrency: true }, () => {
  test('a buy tips one published tip account, reaches the block engine and the node, lands once, and its cost holds the tip',
    () => withLive({ jito: '/?uuid=sekrit-access-key', config: { jito_tip_sol: TIP_SOL } }, async (t) => {
      assert.deepEqual(TIP_ACCOUNTS, PUBLISHED);
      await t.startListening();
      await t.engine.waitForRecord(/^\[JITO\] The block engine lists 8 tip accounts, all published ones$/, 10000);
      const mint = await buyOne(t);
      const [buy] = t.chainTxs('buy', mint);
      assert.equal(buy.err, null);
      assert.equal(buy.edited, true, 'the trade service\'s buy, with the tip the wallet added');
      const tip = tipOf(t, buy);
      assert.equal(tip.lamports, TIP);
      await t.engine.waitForRecord(`[JITO] The block engine took tx ${buy.signature}`, 10000);
      reachedBoth(t, buy);
      // The block engine's address shows by scheme, host and port: its key never.
      const records = t.allMessages();
      assert.ok(records.some((m) => m.startsWith(`[JITO] Block engine ${t.endpoints.jito}: each trade tips ${TIP} lamports`)), records.join('\n'));
      assert.ok(!records.some((m) => m.includes('sekrit')), 'the access key is never written');
      // The books: what the position cost is the wallet's SOL change without the rent, the tip in it.
      const { positions } = await checkAgreement(t);
      assert.equal(positions[0].sol_spent, buy.fee - buy.effect.lamports - buy.effect.rent);
      const curveAndService = -buy.effect.lamports - buy.effect.rent - TIP;
      assert.equal(positions[0].sol_spent, buy.fee + curveAndService + TIP);
    }));

  test('a sale tips too, and the journal\'s profit counts both tips',
    () => withLive({ jito: '', config: { jito_tip_sol: TIP_SOL } }, async (t) => {
      await t.startListening();
      const mint = await buyOne(t);
      t.setPrice(mint, TAKE_PROFIT);
      await t.engine.waitForRecord(new RegExp(`^\\[SELL\\] Confirmed ${short(mint)} in \\d+ ms$`), MONITOR_WAIT);
      const [buy] = t.chainTxs('buy', mint);
      const sold = t.chainTxs('sell', mint).filter((x) => x.err === null);
      assert.equal(sold.length, 1);
      assert.equal(tipOf(t, sold[0]).lamports, TIP);
      reachedBoth(t, sold[0]);
      await t.engine.waitForRecord(new RegExp(`^\\[CLOSE\\] Closed the emptied token account of ${short(mint)} `), 20000);
      await checkAgreement(t);
      // The journal's profit is what the wallet's SOL did over the buy, the sale and the close,
      // every fee and both tips in it.
      const closes = t.sb.state.rpc.transactions.filter((x) => x.kind === 'other' && x.err === null);
      const moved = [buy, sold[0], ...closes].reduce((sum, x) => sum + x.effect.lamports - x.fee, 0);
      assert.deepEqual(t.journal('SELECT profit FROM trade_profits').map((r) => r.profit), [moved]);
    }));

  test('a block engine that answers 429 slows nothing and loses nothing: each trade lands through the node', () =>
    withLive({ jito: '', config: { jito_tip_sol: TIP_SOL }, faults: [{ service: 'jito', status: 429 }] }, async (t) => {
      await t.startListening();
      const first = await buyOne(t);
      const second = await buyOne(t);
      for (const mint of [first, second]) {
        const [buy] = t.chainTxs('buy', mint);
        assert.equal(buy.err, null);
        assert.equal(tipOf(t, buy).lamports, TIP, 'tipped whether or not the block engine took it');
        assert.deepEqual(buy.sends.map((s) => s.via ?? 'node').filter((v) => v === 'jito'), [], 'the block engine took nothing');
      }
      assert.equal(t.sb.state.jito.transactions.length, 0);
      assert.ok(t.sb.state.jito.requests.length >= 1, 'it was asked');
      // One warning each time it is not used, never an error.
      const records = t.allMessages();
      assert.ok(records.some((m) => /^\[JITO\] Not sent to the block engine \(.*(429|not asked now).*\) – the node carries it$/.test(m)), records.join('\n'));
      const { positions } = await checkAgreement(t);
      assert.deepEqual(positions.map((p) => p.state), ['open', 'open']);
    }));
});
