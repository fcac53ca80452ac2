// A stop at any instant loses nothing and doubles nothing: the real engine trades live against
// one sandbox that keeps running while the engine is killed (SIGKILL) and started again on the
// same directory. After each restart its journal, its records and the sandbox's chain must agree.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { VersionedTransaction } from '@solana/web3.js';
import { Engine, configWith, makeWorkDir } from './lib/engine.mjs';
import { WALLET_LAMPORTS, WSOL, newMint, newWallet, startTradingServices } from './lib/trading.mjs';

const short = (mint) => mint.slice(0, 6);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const MONITOR_WAIT = 25000; // a pass every 8 s, plus the sale
const ENTRY = 0.001;
const TAKE_PROFIT = 0.004; // ×4, past the 250% take profit
const STOP_LOSS = 0.0003; // ×0.3, past the 60% stop loss

// One run of the engine in a directory earlier runs used: its records are the ones it wrote.
class Run extends Engine {
  start() {
    this.from = super.log().length;
    return super.start();
  }

  log() {
    return super.log().slice(this.from ?? 0);
  }
}

// The journal as the sqlite3 shell reads it, one object per row; it may read while an engine writes.
function query(dir, sql) {
  const file = path.join(dir, 'data', 'journal.sqlite3');
  const out = execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', file, sql], { encoding: 'utf8' });
  return out.trim() === '' ? [] : JSON.parse(out);
}

// "2026-12-17 10:04:05 UTC", as the engine writes a time.
const utcText = (seconds) => `${new Date(Math.floor(seconds) * 1000).toISOString().slice(0, 19).replace('T', ' ')} UTC`;

// The sandbox's trading services, a fresh live wallet and one working directory for every run.
// Token balances come from the chain's ledger: a landed buy credits them, a landed sale takes them.
async function setup({ chain, faults } = {}) {
  const services = await startTradingServices({ chain, faults, ledgerBalances: true });
  const { sb } = services;
  const wallet = newWallet();
  const dir = makeWorkDir();
  const config = configWith(services.endpoints,
    { min_confidence_score: 3, rpc: services.rpc.url, dry_run: false, private_key: wallet.secret });
  const subscriptions = () => sb.state.stream.received.length;
  let engine = null;
  const t = {
    ...services,
    wallet,
    dir,
    passed: false,
    get engine() {
      return engine;
    },
    // A run on the directory; its promise `listening` resolves once it subscribes to the stream,
    // which it does only after the restore.
    start() {
      const before = subscriptions();
      engine = new Run({ dir, config: engine ? undefined : config }).start();
      const run = engine;
      run.listening = run.waitFor(() => subscriptions() > before || run.proc.exitCode !== null || run.proc.signalCode !== null,
        30000, 'the stream subscription').then(() => subscriptions() > before);
      run.listening.catch(() => {});
      return run;
    },
    async startListening() {
      const run = t.start();
      assert.ok(await run.listening, 'the engine subscribed to the stream');
      return run;
    },
    kill: () => engine?.kill(),
    async restart() {
      await t.kill();
      return t.startListening();
    },
    journal: (sql) => query(dir, sql),
    // Every record of every run, in order.
    allMessages: () => new Engine({ dir }).messages(),
    chainTxs: (kind, mint) => sb.state.rpc.transactions.filter((x) => x.kind === kind && (mint === undefined || x.mint === mint)),
    held: (mint) => sb.tokenBalance(wallet.address, mint),
    async close() {
      await t.kill();
      await services.stop();
      if (t.passed) engine?.cleanup();
      else if (engine) process.stderr.write(`restart test: working directory kept in ${dir}\n`);
    },
  };
  return t;
}

// Launches a token at the entry price and waits until the engine tracks it.
async function buyOne(t, mint = newMint()) {
  t.launch(mint, ENTRY);
  await t.engine.waitForRecord(`[POS] Tracking position ${short(mint)} | entry 0.00100000 | amount 0.25 SOL`);
  return mint;
}

// Sells the wallet's whole holding of a mint through the sandbox's Jupiter, signed here: tokens that
// leave the wallet while the engine is stopped. Gives the signature.
async function sellByHand(t, mint) {
  const base = t.endpoints.jupiter_swap;
  const amount = t.held(mint);
  const quote = await (await fetch(`${base}/quote?inputMint=${mint}&outputMint=${WSOL}&amount=${amount}&slippageBps=200`)).json();
  const built = await (await fetch(`${base}/swap`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ quoteResponse: quote, userPublicKey: t.wallet.address, wrapAndUnwrapSol: true }),
  })).json();
  const tx = VersionedTransaction.deserialize(Buffer.from(built.swapTransaction, 'base64'));
  tx.sign([t.wallet.keypair]);
  const reply = await (await fetch(t.rpc.url, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'sendTransaction',
      params: [Buffer.from(tx.serialize()).toString('base64'), { encoding: 'base64', skipPreflight: true }] }),
  })).json();
  assert.equal(typeof reply.result, 'string', JSON.stringify(reply));
  await t.sb.waitFor(() => t.sb.transaction(reply.result)?.commitment === 'finalized', 10000, 'the hand sale');
  assert.equal(t.held(mint), 0n);
  return reply.result;
}

// The journal, the chain and the engine agree, with nothing in flight:
// - the file is sound and no buy or sale is left pending;
// - every transaction the engine sent was journaled with its signature, and each journaled one
//   ended as the chain says (confirmed: landed without error; failed: refused or landed with one;
//   expired: never landed);
// - no mint was bought twice, none is held twice, no position was sold twice;
// - a confirmed buy's position and a confirmed sale hold the chain's amounts;
// - every token in the wallet is watched by a position, and every position holds tokens.
// `foreign`: signatures the engine did not send (a sale by hand).
async function checkAgreement(t, { foreign = [] } = {}) {
  // What follows a settled trade (reading its fill, closing its emptied account) may still be under way.
  const pending = "SELECT count(*) AS n FROM (SELECT id FROM buys WHERE state IN ('intent', 'sent') UNION ALL "
    + "SELECT id FROM sale_attempts WHERE state IN ('intent', 'sent') UNION ALL "
    + "SELECT id FROM account_closes WHERE state IN ('intent', 'sent') UNION ALL "
    + "SELECT id FROM positions WHERE buy_id IS NOT NULL AND tokens_received IS NULL)";
  for (const start = Date.now(); t.journal(pending)[0].n > 0 && Date.now() - start < 20000;) await sleep(100);
  assert.deepEqual(t.journal('PRAGMA integrity_check'), [{ integrity_check: 'ok' }]);
  const buys = t.journal('SELECT * FROM buys ORDER BY id');
  const positions = t.journal('SELECT * FROM positions ORDER BY id');
  const sales = t.journal('SELECT s.*, p.mint FROM sale_attempts s JOIN positions p ON p.id = s.position_id ORDER BY s.id');
  const closes = t.journal('SELECT c.*, p.mint FROM account_closes c JOIN positions p ON p.id = c.position_id ORDER BY c.id');
  const onChain = new Map(t.sb.state.rpc.transactions.map((x) => [x.signature, x]));
  const landed = (x) => x && x.processedMs !== null && x.processedMs <= Date.now();

  assert.deepEqual(buys.filter((b) => b.state === 'intent' || b.state === 'sent'), [], 'no buy left pending');
  assert.deepEqual(sales.filter((s) => s.state === 'intent' || s.state === 'sent'), [], 'no sale left pending');
  assert.deepEqual(closes.filter((c) => c.state === 'intent' || c.state === 'sent'), [], 'no account close left pending');

  const journaled = new Set([...buys, ...sales, ...closes].map((r) => r.signature).filter(Boolean));
  for (const x of t.sb.state.rpc.transactions) {
    if (foreign.includes(x.signature)) continue;
    assert.ok(journaled.has(x.signature), `${x.kind} ${x.signature} was sent without a journal row`);
  }
  for (const row of [...buys.map((b) => ({ ...b, kind: 'buy' })), ...sales.map((s) => ({ ...s, kind: 'sale' })),
    ...closes.map((c) => ({ ...c, kind: 'close' }))]) {
    const x = row.signature ? onChain.get(row.signature) : undefined;
    const what = `${row.kind} ${row.id} of ${row.mint} (${row.state}, tx ${row.signature})`;
    if (row.state === 'confirmed') assert.ok(landed(x) && x.err === null, `${what}: confirmed but not landed on chain`);
    if (row.state === 'failed') assert.ok(!x || (landed(x) && x.err !== null), `${what}: failed but landed on chain`);
    if (row.state === 'expired') assert.ok(!landed(x), `${what}: expired but landed on chain`);
  }

  const mints = new Set([...buys.map((b) => b.mint), ...t.sb.state.rpc.transactions.map((x) => x.mint).filter(Boolean)]);
  for (const mint of mints) {
    assert.ok(t.chainTxs('buy', mint).length <= 1, `${mint} bought twice`);
    assert.ok(t.market.trades.filter((r) => r.body?.mint === mint).length <= 1, `${mint}: a second buy was built`);
    assert.ok(positions.filter((p) => p.mint === mint && p.state !== 'closed').length <= 1, `${mint} held twice`);
    const sold = t.chainTxs('sell', mint).filter((x) => landed(x) && x.err === null && BigInt(x.effect.tokens) !== 0n);
    assert.ok(sold.length <= 1, `${mint} sold twice on chain`);
    const open = positions.find((p) => p.mint === mint && p.state !== 'closed');
    assert.equal(Boolean(open), t.held(mint) > 0n, `${mint}: ${t.held(mint)} tokens in the wallet, position ${open?.state ?? 'none'}`);
  }

  for (const p of positions) {
    const buy = buys.find((b) => b.id === p.buy_id);
    const x = onChain.get(buy.signature);
    assert.equal(p.sol_spent, x.fee - x.effect.lamports, `position ${p.id}: SOL spent`);
    assert.equal(p.tokens_received, x.effect.tokens, `position ${p.id}: tokens received`);
    const confirmed = sales.filter((s) => s.position_id === p.id && s.state === 'confirmed');
    assert.ok(confirmed.length <= 1, `position ${p.id} sold twice`);
    if (confirmed.length) {
      const sale = onChain.get(confirmed[0].signature);
      assert.equal(confirmed[0].sol_received, sale.effect.lamports - sale.fee, `position ${p.id}: SOL received`);
      assert.equal(p.state, 'closed');
    }
  }

  // Every landed transaction's fee is in the books, failed ones included, and so is the rent
  // an account close brought back.
  for (const row of [...buys, ...sales, ...closes]) {
    const x = row.signature ? onChain.get(row.signature) : undefined;
    if (landed(x)) assert.equal(row.fee, x.fee, `tx ${row.signature}: its fee`);
  }
  for (const c of closes.filter((r) => r.state === 'confirmed')) {
    const x = onChain.get(c.signature);
    assert.equal(c.sol_returned, x.effect.lamports - x.fee, `close ${c.id}: the rent back`);
  }
  // The books equal the chain: the wallet holds what it started with, plus all the journal
  // says came in, less all it says went out.
  if (!foreign.length) {
    const moved = positions.reduce((sum, p) => sum - p.sol_spent, 0)
      + sales.reduce((sum, s) => sum + (s.state === 'confirmed' ? s.sol_received : -(s.fee ?? 0)), 0)
      + closes.reduce((sum, c) => sum + (c.state === 'confirmed' ? c.sol_returned : -(c.fee ?? 0)), 0)
      - buys.reduce((sum, b) => sum + (b.state === 'confirmed' ? 0 : b.fee ?? 0), 0);
    assert.equal(t.sb.balanceOf(t.wallet.address, 'processed'), WALLET_LAMPORTS + moved, 'the wallet holds what the journal says');
  }
  return { buys, positions, sales, closes };
}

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
          assert.equal(t.engine.countRecords(/^\[(BUY\] (LIVE BUY|Confirmed)|POS\])/), 0, 'killed before the buy was settled');
          await c.beforeRestart?.(t, sent);

          const run = await t.restart();
          const restore = await settlement(run, () => c.restore(mint, sent && t.sb.transaction(sent.signature)));
          // The position's row follows the record, once the chain's balances and the price are read.
          await run.waitFor(() => t.journal(`SELECT 1 FROM buys WHERE state IN ('intent', 'sent')`).length === 0
            && (c.state !== 'confirmed' || t.journal('SELECT 1 FROM positions').length === 1), 10000, 'the buy settled in the journal');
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
            assert.ok(run.messages().includes('[SELL] Attempt 1/5 | Slippage 2.0%'));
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
    test('is restored and watched: the stream giving its mint again buys nothing, take profit sells it', async () => {
      const t = await setup();
      try {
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
        t.passed = true;
      } finally {
        await t.close();
      }
    });

    test('whose tokens left the wallet while stopped is closed with a warning, without a sale', async () => {
      const t = await setup();
      try {
        await t.startListening();
        const mint = await buyOne(t);
        await t.kill();
        const hand = await sellByHand(t, mint);

        const run = await t.restart();
        const closed = await run.waitForRecord(`[POS] Position ${mint} has no tokens left in the wallet – closed.`, 2000);
        assert.equal(closed.level, 'WARNING');
        assert.equal(run.countRecords(/^\[POS\] Position .* restored/), 0);
        const [position] = t.journal('SELECT * FROM positions');
        assert.equal(position.state, 'closed');
        assert.equal(position.close_reason, 'EMPTY');
        assert.deepEqual(t.journal('SELECT * FROM sale_attempts'), []);
        assert.equal(t.market.quotes.length, 1); // the hand sale's
        await checkAgreement(t, { foreign: [hand] });
        t.passed = true;
      } finally {
        await t.close();
      }
    });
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
                        UNION ALL SELECT 1 FROM sale_attempts WHERE state IN ('intent', 'sent')`).length === 0,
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
