// A stop at any instant loses nothing and doubles nothing: the real engine trades live against
// one sandbox that keeps running while the engine is killed (SIGKILL) and started again on the
// same directory. After each restart its journal, its records and the sandbox's chain must agree.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { newMint } from './lib/trading.mjs';
import {
  ENTRY, MONITOR_WAIT, STOP_LOSS, TAKE_PROFIT, buyOne, checkAgreement, sellByHand, setupLive as setup, short, sleep, utcText, withLive,
} from './lib/live.mjs';

const restoredRecord = (position) =>
  `[POS] Position ${position.mint} restored | entry ${position.entry_price === null ? 'none yet' : position.entry_price.toFixed(8)} | opened at ${utcText(position.opened_at)}`;

// mulberry32: a small seeded generator, so that a failing schedule can be played again.
function seededRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let x = Math.imul(a ^ (a >>> 15), a | 1);
    x ^= x + Math.imul(x ^ (x >>> 7), x | 61);
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
}

// The start's record of how a transaction left pending ended. One the chain has no word on
// yet is followed while the engine trades, so the record may come a little later, and
// its text (the chain's error) is known only then.
function settlement(run, expected) {
  return run.waitFor((e) => e.records().find((r) => r.message === expected()), 15000, 'the settlement record');
}

// Each case has its own sandbox, wallet and directory: they all run at once.
describe('the engine killed and started again', { concurrency: true }, () => {
  describe('a kill during a buy', { concurrency: true }, () => {
    const cases = [
      {
        name: 'while the trade service builds it: never sent, nothing bought',
        faults: [{ service: 'trade', delayMs: 5000 }],
        killWhen: (t) => t.market.trades.length === 1,
        sends: 0,
        restore: (mint) => `[RESTORE] Buy of ${short(mint)} was not sent before the stop – nothing bought.`,
        state: 'failed',
        cause: /^not sent: /,
      },
      {
        name: 'after its send, confirmed while stopped',
        chain: { transactions: [{ kind: 'buy', landMs: 1000 }] },
        beforeRestart: (t, x) => t.sb.waitFor(() => t.sb.transaction(x.signature).commitment === 'finalized', 10000, 'the landing'),
        restore: (mint, x) => `[RESTORE] Buy of ${short(mint)} confirmed | tx ${x.signature}`,
        state: 'confirmed',
      },
      {
        name: 'after its send, landing once started again',
        chain: { transactions: [{ kind: 'buy', landMs: 3000 }] },
        restore: (mint, x) => `[RESTORE] Buy of ${short(mint)} confirmed | tx ${x.signature}`,
        state: 'confirmed',
      },
      {
        // The node's recent status cache no longer has it: only a history search finds it.
        name: 'after its send, landed long before the restart',
        chain: { statusCacheSlots: 2, transactions: [{ kind: 'buy', landMs: 1000 }] },
        beforeRestart: (t, x) => t.sb.waitFor(() => {
          const landed = t.sb.transaction(x.signature);
          return landed.commitment === 'finalized' && t.sb.slot() - landed.slot > 4;
        }, 10000, 'the landing to leave the status cache'),
        restore: (mint, x) => `[RESTORE] Buy of ${short(mint)} confirmed | tx ${x.signature}`,
        state: 'confirmed',
      },
      {
        name: 'after its send, failing on chain',
        chain: { transactions: [{ kind: 'buy', outcome: 'fail', landMs: 1500 }] },
        restore: (mint, x) => `[RESTORE] Buy of ${short(mint)} did not land: ${JSON.stringify(x.err)}`,
        state: 'failed',
        cause: /^\{"InstructionError":\[\d+,\{"Custom":6001\}\]\}$/,
      },
      {
        name: 'after its send, never landing: its blockhash expires while stopped',
        chain: { transactions: [{ kind: 'buy', outcome: 'never' }] },
        beforeRestart: (t) => t.sb.advanceSlots(400),
        restore: (mint) => `[RESTORE] Buy of ${short(mint)} did not land: its blockhash expired before it landed`,
        state: 'expired',
        cause: /^its blockhash expired before it landed$/,
      },
    ];
    for (const c of cases) {
      test(c.name, async () => {
        const t = await setup({ chain: c.chain, faults: c.faults });
        try {
          await t.startListening();
          const mint = newMint();
          t.launch(mint, ENTRY);
          const killWhen = c.killWhen ?? ((s) => s.chainTxs('buy', mint).length === 1);
          await t.engine.waitFor(() => killWhen(t), 10000, 'the kill point');
          await t.kill();
          const sent = t.chainTxs('buy', mint)[0];
          const sendsAtKill = sent?.sends.length ?? 0;
          assert.equal(t.engine.countRecords(/^\[(BUY\] (LIVE BUY|Confirmed)|POS\])/), 0, 'killed before the buy was settled');
          await c.beforeRestart?.(t, sent);

          const run = await t.restart();
          const restore = await settlement(run, () => c.restore(mint, sent && t.sb.transaction(sent.signature)));
          // The position's row follows the record, held before its price is read: its entry comes after.
          await run.waitFor(() => t.journal(`SELECT 1 FROM buys WHERE state IN ('intent', 'sent')`).length === 0
            && (c.state !== 'confirmed' || t.journal('SELECT 1 FROM positions WHERE entry_price IS NOT NULL').length === 1),
          10000, 'the buy settled in the journal');
          assert.equal(restore.level, 'INFO');
          const [buy, ...more] = t.journal('SELECT * FROM buys');
          assert.deepEqual(more, []);
          assert.equal(buy.mint, mint);
          assert.equal(buy.state, c.state);
          const positions = t.journal('SELECT * FROM positions');
          if (c.state === 'confirmed') {
            assert.equal(buy.signature, sent.signature);
            assert.equal(positions.length, 1);
            assert.equal(positions[0].state, 'open');
            assert.equal(positions[0].entry_price, ENTRY);
            // Opened by the start that settled its buy: one record, the tracking one, and no "restored" besides.
            const m = run.messages();
            assert.equal(m[m.indexOf(restore.message) + 1], `[POS] Tracking position ${short(mint)} | entry 0.00100000 | amount 0.25 SOL`);
            assert.equal(run.countRecords(restoredRecord(positions[0])), 0);
          } else {
            assert.match(buy.cause, c.cause);
            assert.deepEqual(positions, []);
            assert.equal(t.allMessages().filter((x) => x.startsWith('[POS]')).length, 0);
          }
          assert.equal(t.chainTxs('buy', mint).length, c.sends ?? 1);
          // A buy left in flight is followed after the restart, never sent again: its decision is long past.
          if (sent) assert.equal(t.sb.transaction(sent.signature).sends.length, sendsAtKill, 'the buy sent again after the restart');
          assert.equal(t.market.trades.length, 1);
          await checkAgreement(t);
          t.passed = true;
        } finally {
          await t.close();
        }
      });
    }
  });

  describe('a kill during a sale', { concurrency: true }, () => {
    const cases = [
      {
        name: 'while Jupiter builds the swap: never sent, still held, sold after the restart',
        faults: [{ service: 'swap', first: 1, delayMs: 5000 }],
        killWhen: (t) => t.market.swaps.length === 1,
        restore: (mint) => `[RESTORE] Sale of ${short(mint)} was not sent before the stop – still held.`,
        first: { state: 'failed', cause: /^not sent: / },
      },
      {
        name: 'after its send, confirmed while stopped: closed, not sold again',
        chain: { transactions: [{ kind: 'sell', landMs: 1000 }] },
        beforeRestart: (t, x) => t.sb.waitFor(() => t.sb.transaction(x.signature).commitment === 'finalized', 10000, 'the landing'),
        restore: (mint, x) => `[RESTORE] Sale of ${short(mint)} (TP) confirmed | tx ${x.signature}`,
      },
      {
        name: 'after its send, failing on chain: still held, sold after the restart',
        chain: { transactions: [{ kind: 'sell', nth: 1, outcome: 'fail', landMs: 1500 }] },
        restore: (mint, x) => `[RESTORE] Sale of ${short(mint)} did not land: ${JSON.stringify(x.err)} – still held.`,
        first: { state: 'failed', cause: /^\{"InstructionError":\[\d+,\{"Custom":6001\}\]\}$/ },
      },
      {
        name: 'after its send, never landing: expired while stopped, still held, sold after the restart',
        chain: { transactions: [{ kind: 'sell', nth: 1, outcome: 'never' }] },
        beforeRestart: (t) => t.sb.advanceSlots(400),
        restore: (mint) => `[RESTORE] Sale of ${short(mint)} did not land: its blockhash expired before it landed – still held.`,
        first: { state: 'expired', cause: /^its blockhash expired before it landed$/ },
      },
    ];
    for (const c of cases) {
      test(c.name, async () => {
        const t = await setup({ chain: c.chain, faults: c.faults });
        try {
          await t.startListening();
          const mint = await buyOne(t);
          t.setPrice(mint, TAKE_PROFIT);
          const killWhen = c.killWhen ?? ((s) => s.chainTxs('sell', mint).length === 1);
          await t.engine.waitFor(() => killWhen(t), MONITOR_WAIT, 'the kill point');
          await t.kill();
          const sent = t.chainTxs('sell', mint)[0];
          assert.equal(t.engine.countRecords(/^\[SELL\] (Confirmed|Attempt 1 failed)/), 0, 'killed before the sale was settled');
          await c.beforeRestart?.(t, sent);

          const run = await t.restart();
          await settlement(run, () => c.restore(mint, sent && t.sb.transaction(sent.signature)));
          const [position] = t.journal('SELECT * FROM positions');
          if (c.first) {
            // Held again: restored, watched, and sold at the next pass as a new ladder.
            assert.equal(run.countRecords(restoredRecord(position)), 1);
            await run.waitForRecord(new RegExp(`^\\[SELL\\] Confirmed ${short(mint)} in \\d+ ms$`), MONITOR_WAIT);
            await run.waitFor(() => t.journal(`SELECT 1 FROM positions WHERE state = 'closed'`).length === 1, 5000, 'the close');
            assert.ok(run.messages().includes('[SELL] Attempt 1/10 | Slippage 2.0% | Priority fee 0.001 SOL'));
            const attempts = t.journal('SELECT attempt, state, cause FROM sale_attempts ORDER BY id');
            assert.equal(attempts.length, 2);
            assert.deepEqual(attempts.map((a) => [a.attempt, a.state]), [[1, c.first.state], [2, 'confirmed']]);
            assert.match(attempts[0].cause, c.first.cause);
          } else {
            assert.equal(position.state, 'closed');
            assert.equal(run.countRecords(/^\[POS\] Position /), 0);
            // A monitor pass later nothing more was asked for or sent.
            await sleep(9000);
            assert.equal(t.market.quotes.length, 1);
            assert.equal(t.chainTxs('sell', mint).length, 1);
            assert.deepEqual(t.journal('SELECT attempt, state FROM sale_attempts'), [{ attempt: 1, state: 'confirmed' }]);
          }
          const [closed] = t.journal('SELECT * FROM positions');
          assert.equal(closed.close_reason, 'TP');
          assert.equal(t.held(mint), 0n);
          await checkAgreement(t);
          t.passed = true;
        } finally {
          await t.close();
        }
      });
    }
  });

  describe('an open position across a restart', { concurrency: true }, () => {
    test('is restored and watched: the stream giving its mint again buys nothing, take profit sells it', () => withLive({}, async (t) => {
      await t.startListening();
      const mint = await buyOne(t);
      const run = await t.restart();
      const [position] = t.journal('SELECT * FROM positions');
      const restored = await run.waitForRecord(restoredRecord(position), 2000);
      assert.equal(restored.level, 'INFO');
      assert.equal(run.countRecords(/^\[RESTORE\]/), 0);

      t.sb.stream.send({ signature: 'sig', mint, txType: 'create', pool: 'pump' });
      await run.waitForRecord(`[BUY] ${short(mint)} is already held or being bought – not buying again`);
      assert.equal(t.market.trades.length, 1);

      t.setPrice(mint, TAKE_PROFIT);
      await run.waitForRecord(new RegExp(`^\\[SELL\\] Confirmed ${short(mint)} in \\d+ ms$`), MONITOR_WAIT);
      await run.waitFor(() => t.journal(`SELECT 1 FROM positions WHERE state = 'closed' AND close_reason = 'TP'`).length === 1,
        5000, 'the close');
      await checkAgreement(t);
    }));

    // A sale the journal could not take (a full disk) leaves no row: the chain still shows it
    // among the token account's transactions, and what it brought reaches the books.
    test('whose tokens were sold while stopped is closed with that sale found on the chain, without selling', () => withLive({}, async (t) => {
      await t.startListening();
      const mint = await buyOne(t);
      await t.kill();
      const hand = await sellByHand(t, mint);

      const run = await t.restart();
      const found = await run.waitForRecord(new RegExp(`^\\[RESTORE\\] Sale of ${short(mint)} found on the chain, not in the journal \\| [0-9.]+ SOL \\| tx ${hand} – booked, position closed$`), 5000);
      assert.equal(found.level, 'WARNING');
      assert.equal(run.countRecords(/^\[POS\] Position .* restored/), 0);
      const [position] = t.journal('SELECT * FROM positions');
      assert.equal(position.state, 'closed');
      assert.equal(position.close_reason, 'FOUND');
      const [sale, ...more] = t.journal('SELECT * FROM sale_attempts');
      assert.deepEqual(more, []);
      assert.deepEqual([sale.reason, sale.state, sale.signature, sale.sol_received, sale.fee],
        ['FOUND', 'confirmed', hand, t.sb.transaction(hand).effect.lamports, t.sb.transaction(hand).fee]);
      assert.equal(t.market.quotes.length, 1); // the hand sale's
      await checkAgreement(t);
    }));
  });

  describe('what a held position had seen, and nodes that lag', { concurrency: true }, () => {
    // Trailing 25 % below the peak, take profit out of reach: 3× then 2.2× is 27 % off the peak.
    test('killed at a trailing peak of 3×, it sells on the trailing stop at 2.2× after the restart', () => withLive({ config: { trailing_stop_percent: 25, take_profit_percent: 2000 } }, async (t) => {
      await t.startListening();
      const mint = await buyOne(t);
      t.setPrice(mint, ENTRY * 3);
      // The peak is journaled as it rises (within 1 % of the value); 3× of 0.25 SOL, every fee out.
      await t.engine.waitFor(() => (t.journal('SELECT peak_value FROM positions')[0]?.peak_value ?? 0) > 0.6e9,
        MONITOR_WAIT, 'the peak journaled');
      await t.kill();
      // It falls while the engine is down: the restart first sees 2.2×, which only the kept peak makes a fall.
      t.setPrice(mint, ENTRY * 2.2);

      const run = await t.startListening();
      const [position] = t.journal('SELECT * FROM positions');
      await run.waitForRecord(restoredRecord(position), 5000);
      await run.waitForRecord(/^\[SELL\] Attempting LIVE SELL for /, MONITOR_WAIT);
      await run.waitFor(() => t.journal('SELECT 1 FROM sale_attempts').length > 0, 5000, 'the sale journaled');
      assert.deepEqual([...new Set(t.journal('SELECT reason FROM sale_attempts').map((r) => r.reason))], ['TRAIL']);
      assert.equal(run.countRecords(/reason=TP|\(TP\)/), 0);
    }));

    test('a node whose token list lags does not close a restored position: it is watched and sold', () => withLive({}, async (t) => {
      await t.startListening();
      const mint = await buyOne(t);
      await t.kill();
      // The node now lists no token account of the wallet at all.
      const lagging = {
        index: t.sb.scenario.faults.length, service: 'rpc', method: 'getTokenAccountsByOwner', seen: 0, hits: 0, status: 200,
        body: { jsonrpc: '2.0', id: 1, result: { context: { apiVersion: '2.2.7', slot: 1 }, value: [] } },
      };
      t.sb.scenario.faults.push(lagging);

      const run = await t.startListening();
      const [position] = t.journal('SELECT * FROM positions');
      await run.waitForRecord(restoredRecord(position), 5000);
      assert.ok(lagging.hits > 0, 'the token list was read');
      assert.equal(run.countRecords(/has no tokens left in the wallet/), 0);
      assert.equal(t.journal('SELECT state FROM positions')[0].state, 'open');
      t.sb.scenario.faults.splice(t.sb.scenario.faults.indexOf(lagging), 1);
      t.setPrice(mint, TAKE_PROFIT);
      await run.waitForRecord(/^\[SELL\] Attempting LIVE SELL for /, MONITOR_WAIT);
    }));

    test('a buy decided and not landed within 5 s is no longer sent, only followed', () => withLive({ chain: { transactions: [{ kind: 'buy', outcome: 'never' }] } }, async (t) => {
      await t.startListening();
      const mint = newMint();
      t.launch(mint, ENTRY);
      await t.engine.waitFor(() => t.chainTxs('buy', mint).length === 1, 10000, 'the send');
      await sleep(9000);
      const [buy] = t.chainTxs('buy', mint);
      const sends = buy.sends.map((x) => x.wallMs - buy.sends[0].wallMs);
      assert.ok(sends.length >= 2, `sent again while fresh: ${sends}`);
      assert.ok(sends.every((ms) => ms <= 5000), `sent again past 5 s of its decision: ${sends}`);
      assert.equal(t.engine.countRecords(/^\[BUY\] (LIVE BUY|Error executing)/), 0, 'still followed');
      // Its blockhash runs out: it settles as expired, never having been sent again.
      t.sb.advanceSlots(400);
      await t.engine.waitForRecord(new RegExp(`^\\[BUY\\] Error executing LIVE buy for ${mint}: the transaction did not land`), 15000);
      assert.equal(t.chainTxs('buy', mint)[0].sends.length, sends.length);
    }));
  });

  describe('kills at random instants', () => {
    // Most kills come within 1.5 s of a start (the restore, the stream, an assessment, a buy and
    // its confirmation); the others come around the monitor's first pass, 8 s after the restore,
    // so that sales are cut too. Tokens are launched while a run listens, and each held one is priced to
    // take profit, stop loss or neither once its entry is journaled.
    test('of a busy run: nothing is lost, doubled or left unwatched', async (tc) => {
      const seed = Number(process.env.KRV_RESTART_SEED ?? Math.floor(Math.random() * 2 ** 32));
      tc.diagnostic(`seed ${seed} (KRV_RESTART_SEED=${seed} plays the same schedule again)`);
      const random = seededRandom(seed);
      const mints = Array.from({ length: 6 }, () => newMint());
      const factors = mints.map(() => [TAKE_PROFIT / ENTRY, STOP_LOSS / ENTRY, 1][Math.floor(random() * 3)]);
      const t = await setup({
        chain: {
          slotMs: 100, landMs: 300, confirmMs: 300,
          transactions: [{ mint: mints[1], kind: 'buy', outcome: 'fail' }, { mint: mints[2], kind: 'sell', nth: 1, outcome: 'fail' }],
        },
      });
      const priced = new Set();
      const priceHeld = () => {
        if (!existsSync(path.join(t.dir, 'data', 'journal.sqlite3'))) return;
        for (const { mint } of t.journal('SELECT mint FROM positions')) {
          if (priced.has(mint)) continue;
          priced.add(mint);
          t.setPrice(mint, ENTRY * factors[mints.indexOf(mint)]);
        }
      };
      const pricer = setInterval(priceHeld, 250);
      const schedule = [];
      try {
        let launched = 0;
        // Ten kills, four of them late.
        const late = new Set();
        while (late.size < 4) late.add(Math.floor(random() * 10));
        for (let round = 0; round < 10; round++) {
          const long = late.has(round);
          const delay = Math.round(long ? 8000 + random() * 2500 : 100 + random() * 1400);
          schedule.push(long ? `${delay} ms after the subscription` : `${delay} ms after the start`);
          const run = t.start();
          const launching = run.listening.then((listening) => {
            if (listening && launched < mints.length && run.proc.exitCode === null && run.proc.signalCode === null) {
              t.launch(mints[launched++], ENTRY);
            }
          });
          if (long) await run.listening;
          await sleep(delay);
          await t.kill();
          await launching;
        }
        tc.diagnostic(`kills: ${schedule.join('; ')}`);
        clearInterval(pricer);

        // A last run with no exit in sight only settles what the kills left.
        for (const mint of mints) if (t.sb.token(mint)) t.setPrice(mint, ENTRY);
        const last = await t.startListening();
        await last.waitFor(() => t.sb.state.rpc.transactions.every((x) => x.processedMs !== null || x.expiredMs !== null)
          && t.journal(`SELECT 1 FROM buys WHERE state IN ('intent', 'sent')
                        UNION ALL SELECT 1 FROM sale_attempts WHERE state IN ('intent', 'sent')
                        UNION ALL SELECT 1 FROM account_closes WHERE state IN ('intent', 'sent')`).length === 0,
        20000, 'every transaction settled');
        await t.kill();

        const { buys, positions, sales } = await checkAgreement(t);
        const all = t.allMessages();
        const count = (text) => all.filter((m) => m.startsWith(text)).length;
        for (const p of positions) {
          const buy = buys.find((b) => b.id === p.buy_id);
          assert.ok(count(`[BUY] LIVE BUY ${short(p.mint)} @ 0.25 SOL | txid=${buy.signature}`) +
            count(`[RESTORE] Buy of ${short(p.mint)} confirmed | tx ${buy.signature}`) > 0,
          `${p.mint}: no record of its buy`);
          assert.ok(count(`[BUY] LIVE BUY ${short(p.mint)} `) <= 1, `${p.mint}: two buy records`);
          assert.ok(count(`[SELL] Confirmed ${short(p.mint)} `) <= 1, `${p.mint}: two sale records`);
          const sale = sales.find((s) => s.position_id === p.id && s.state === 'confirmed');
          if (sale) {
            assert.ok(count(`[SELL] Confirmed ${short(p.mint)} `) +
              count(`[RESTORE] Sale of ${short(p.mint)} (${sale.reason}) confirmed | tx ${sale.signature}`) > 0,
            `${p.mint}: no record of its sale`);
          }
          // Watched by the last run: restored, or opened by it when it settled the buy.
          if (p.state !== 'closed') {
            const opened = last.countRecords(`[RESTORE] Buy of ${short(p.mint)} confirmed | tx ${buy.signature}`);
            assert.equal(last.countRecords(restoredRecord(p)) + opened, 1, `${p.mint}: not watched by the last run`);
          }
        }
        tc.diagnostic(`${launched} tokens launched, ${buys.length} buys journaled, ${positions.length} positions, `
          + `${positions.filter((p) => p.state === 'closed').length} closed, ${sales.length} sale attempts; `
          + `settled at a restart: ${count('[RESTORE] Buy of ')} buys, ${count('[RESTORE] Sale of ')} sales`);
        t.passed = true;
      } finally {
        clearInterval(pricer);
        if (!t.passed) process.stderr.write(`restart test: seed ${seed}, kills ${schedule.join('; ')}\n`);
        await t.close();
      }
    });
  });
});
