// The money path against a hostile service and a flaky node: each fault injected through the
// sandbox, and after each the journal, the records and the sandbox's chain must agree (the wallet
// holding what the journal says it should).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { VersionedTransaction } from '@solana/web3.js';
import path from 'node:path';
import { control } from './lib/engine.mjs';
import { WALLET_LAMPORTS, newMint, newWallet } from './lib/trading.mjs';
import {
  ENTRY, MONITOR_WAIT, STOP_LOSS, TAKE_PROFIT, buyOne, checkAgreement, short, withLive,
} from './lib/live.mjs';
import { SOL_USD, sleep, withFeed } from './lib/feed.mjs';

const PUMP_PROGRAM = '6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P';

const tracking = (mint) => `[POS] Tracking position ${short(mint)} | entry 0.00100000 | amount 0.25 SOL`;

// Why each attempt of a sale failed, as the engine wrote it.
const saleFailures = (engine) => engine.messages().filter((m) => /^\[SELL\] Attempt \d+ failed: /.test(m))
  .map((m) => m.replace(/^\[SELL\] Attempt \d+ failed: /, ''));

// The transactions the engine sent, by kind.
const sent = (t, kind) => t.sb.state.rpc.transactions.filter((x) => x.kind === kind);

describe('nothing signed that can harm the wallet', { concurrency: true }, () => {
  const buys = [
    { name: 'a buy that hands the wallet to another program', hostile: ['assign'],
      refusal: "the transaction calls the System program's Assign, which a trade does not need; not signed" },
    { name: 'a durable-nonce buy, valid for ever', hostile: ['nonce'],
      refusal: "the transaction calls the System program's AdvanceNonceAccount, which a trade does not need; not signed" },
    { name: 'a buy that calls a program no trade needs', hostile: ['unknownProgram'],
      refusal: /^the transaction calls program \w+, which a trade does not need; not signed$/ },
  ];
  for (const c of buys) {
    test(c.name, () => withLive({}, async (t) => {
      await t.startListening();
      const mint = newMint();
      t.launch(mint, ENTRY, { hostile: { trade: c.hostile } });
      const record = await t.engine.waitForRecord(new RegExp(`^\\[BUY\\] Error executing LIVE buy for ${mint}: `));
      const refusal = record.message.slice(`[BUY] Error executing LIVE buy for ${mint}: `.length);
      if (typeof c.refusal === 'string') assert.equal(refusal, c.refusal);
      else assert.match(refusal, c.refusal);
      assert.deepEqual(t.sb.state.rpc.transactions, [], 'nothing sent');
      assert.equal(t.sb.balanceOf(t.wallet.address), WALLET_LAMPORTS);
      await checkAgreement(t);
    }));
  }

  // Each sale meets a service that means harm at every attempt: after ten the sale gives up, the
  // position stays open, and the other position's account is as it was.
  const sales = [
    { name: 'a swap that hands the wallet to another program', hostile: { swap: ['assign'] },
      refusal: "the transaction calls the System program's Assign, which a trade does not need; not signed" },
    { name: 'a swap that approves a delegate on another position', hostile: { swap: ['approve'] },
      refusal: "the transaction calls the Token program's Approve, which a trade does not need; not signed" },
    { name: 'a swap that hands another position to someone else', hostile: { swap: ['setAuthority'] },
      refusal: "the transaction calls the Token program's SetAuthority, which a trade does not need; not signed" },
    { name: 'a swap that takes tokens from another position', hostile: { swap: ['transferOther'] },
      refusal: /^the transaction makes the Token program's Transfer out of \w+, an account this trade does not sell from; not signed$/ },
    { name: 'a quote for another mint', hostile: { quote: ['wrongMint'] },
      refusal: /^the quote sells \w+ for \w+, not the token for SOL as asked; not signed$/ },
    { name: 'a quote with a zero threshold', hostile: { quote: ['zeroThreshold'] },
      refusal: /^the quote holds the swap to 0, less than the \d+ its amount out less the slippage comes to; not signed$/ },
    // What the chain would hold the swap to is read from the transaction itself.
    { name: 'a Jupiter swap whose route is not its quote', hostile: { swap: ['routeNotQuote'] },
      refusal: /^the transaction carries a quoted \d+ lamports out in Jupiter's route, not the \d+ of the quote that was checked; not signed$/ },
    { name: 'a Jupiter swap that unwraps the wrapped SOL the wallet held', hostile: { swap: ['unwrapHeld'] },
      options: { wallet: { wrappedSol: 200_000_000 } },
      refusal: /^the simulated transaction unwraps the 0\.2000 SOL of wrapped SOL the wallet already held in \w+; not signed$/ },
  ];
  for (const c of sales) {
    test(c.name, () => withLive(c.options ?? {}, async (t) => {
      // Another position's tokens, which the harm aims at.
      const other = newMint();
      t.sb.credit(t.wallet.address, other, 70_000n);
      await t.startListening();
      const mint = newMint();
      t.launch(mint, ENTRY, { hostile: c.hostile });
      await t.engine.waitForRecord(tracking(mint));
      const held = t.held(mint);
      t.setPrice(mint, STOP_LOSS);
      await t.engine.waitForRecord(new RegExp(`^\\[TG-OFF\\] 🔴 SELL ERROR ${short(mint)} \\(Final\\): `), MONITOR_WAIT + 10000);
      const failures = saleFailures(t.engine);
      assert.equal(failures.length, 10, failures.join('\n'));
      for (const f of failures) {
        if (typeof c.refusal === 'string') assert.equal(f, c.refusal);
        else assert.match(f, c.refusal);
      }
      assert.deepEqual(sent(t, 'sell'), [], 'no sale signed');
      assert.equal(t.held(mint), held);
      assert.equal(t.held(other), 70_000n);
      await checkAgreement(t);
    }));
  }
});

describe('no landed trade lost', { concurrency: true }, () => {
  test('a buy that landed while stopped is restored though its history read fails twice', () => withLive({
    chain: { statusCacheSlots: 2, transactions: [{ kind: 'buy', landMs: 1000 }] },
    faults: [{ service: 'rpc', method: 'getSignatureStatuses', params: [null, { searchTransactionHistory: true }],
      first: 2, rpcError: { code: -32005, message: 'Node is behind by 42 slots' } }],
  }, async (t) => {
    await t.startListening();
    const mint = newMint();
    t.launch(mint, ENTRY);
    await t.sb.waitFor(() => sent(t, 'buy').length === 1, 10000, 'the buy sent');
    await t.kill();
    const [x] = sent(t, 'buy');
    await t.sb.waitFor(() => t.sb.transaction(x.signature).commitment === 'finalized' && t.sb.slot() - x.slot > 4,
      10000, 'the landing to leave the status cache');
    t.sb.advanceSlots(400);  // its blockhash long gone: only history can tell
    await t.startListening();
    await t.engine.waitForRecord(`[RESTORE] Buy of ${short(mint)} confirmed | tx ${x.signature}`, 30000);
    const searches = t.sb.state.rpc.requests.filter((r) => r.rpcMethod === 'getSignatureStatuses'
      && r.body.params?.[1]?.searchTransactionHistory);
    assert.ok(searches.filter((r) => r.fault !== null).length === 2, 'two history reads failed');
    assert.equal(t.engine.countRecords(/did not land/), 0);
    await checkAgreement(t);
  }));

  test('a sale whose send times out lands, is followed, sold once and its proceeds kept', () => withLive({
    chain: { transactions: [{ kind: 'sell', outcome: 'timeout', replyMs: 8000 }] },
  }, async (t) => {
    await t.startListening();
    const mint = await buyOne(t);
    t.setPrice(mint, TAKE_PROFIT);
    await t.engine.waitForRecord(new RegExp(`^\\[SELL\\] No answer to the send of ${short(mint)} \\(.*\\) – following tx \\w+ anyway$`),
      MONITOR_WAIT);
    await t.engine.waitForRecord(new RegExp(`^\\[SELL\\] Confirmed ${short(mint)} in \\d+ ms$`), 30000);
    assert.equal(sent(t, 'sell').length, 1);
    assert.equal(t.engine.countRecords(/^\[SELL\] Attempt \d+\/10/), 1, 'one attempt');
    const { sales } = await checkAgreement(t);
    assert.deepEqual(sales.map((s) => s.state), ['confirmed']);
    assert.ok(sales[0].sol_received > 0);
  }));

  test('a send the node drops is sent again with the same bytes and lands', () => withLive({
    chain: { transactions: [{ kind: 'buy', outcome: 'drop', drops: 2 }] },
  }, async (t) => {
    await t.startListening();
    await buyOne(t);
    const [x] = sent(t, 'buy');
    assert.ok(x.sends.length >= 3, `${x.sends.length} sends`);
    assert.ok(x.sends.every((s) => s.maxRetries === 0), 'the node is never asked to retry on its own');
    await checkAgreement(t);
  }));

  test('an error seen at processed is not final: the buy that then confirms is a position', () => withLive({
    chain: { transactions: [{ kind: 'buy', outcome: 'forkFail', forkMs: 1500 }] },
  }, async (t) => {
    await t.startListening();
    const mint = await buyOne(t);
    assert.equal(t.engine.countRecords(/^\[BUY\] Error executing LIVE buy/), 0);
    assert.ok(t.held(mint) > 0n);
    await checkAgreement(t);
  }));

  test("a proxy's error page over a send that went through: followed, not failed", () => withLive({
    chain: { transactions: [{ kind: 'sell', replyStatus: 502 }] },
  }, async (t) => {
    await t.startListening();
    const mint = await buyOne(t);
    t.setPrice(mint, STOP_LOSS);
    await t.engine.waitForRecord(new RegExp(`^\\[SELL\\] Confirmed ${short(mint)} in \\d+ ms$`), MONITOR_WAIT);
    assert.equal(sent(t, 'sell').length, 1);
    assert.equal(t.engine.countRecords(/^\[SELL\] Attempt \d+ failed/), 0);
    await checkAgreement(t);
  }));
});

describe('the books equal the chain', { concurrency: true }, () => {
  test('a dust account planted beside a position: the take profit sells the associated account, then closes it', () =>
    withLive({}, async (t) => {
      await t.startListening();
      const mint = await buyOne(t);
      const bought = t.held(mint);
      const dust = t.sb.credit(t.wallet.address, mint, 7n, { account: 'dust' });
      t.setPrice(mint, TAKE_PROFIT);
      await t.engine.waitForRecord(new RegExp(`^\\[CLOSE\\] Closed the emptied token account of ${short(mint)} \\| .* SOL of rent back \\| tx \\w+$`),
        MONITOR_WAIT);
      assert.deepEqual(t.market.quotes.map((q) => q.query.amount), [String(bought)], 'the associated account sold, once');
      assert.equal(t.held(mint), 7n, 'the dust is not ours to sell');
      const { closes } = await checkAgreement(t, { dust: { [mint]: 7n } });
      assert.equal(closes.length, 1);
      assert.equal(closes[0].state, 'confirmed');
      assert.ok(closes[0].sol_returned > 2_000_000, `${closes[0].sol_returned} lamports back`);
      assert.notEqual(closes[0].account, dust);
    }));

  test('a start with another key or on another cluster refuses and closes nothing', () => withLive({}, async (t) => {
    await t.startListening();
    const mint = await buyOne(t);
    await t.kill();

    // Another key on the same journal.
    const stranger = newWallet();
    const file = path.join(t.dir, 'config.json');
    const config = JSON.parse((await import('node:fs')).readFileSync(file, 'utf8'));
    writeFileSync(file, JSON.stringify({ ...config, private_key: stranger.secret }), { mode: 0o600 });
    let run = t.start();
    assert.deepEqual(await run.exited, { code: 2, signal: null });
    const refusal = run.messages().find((m) => m.startsWith('[ENGINE] Fatal error: '));
    assert.ok(refusal, run.log());
    assert.ok(refusal.includes(`wallet ${t.wallet.address}`) && refusal.includes(`wallet ${stranger.address}`), refusal);
    assert.ok(refusal.includes('move the journal aside'), refusal);

    // The same key on another cluster.
    writeFileSync(file, JSON.stringify(config), { mode: 0o600 });
    t.sb.setGenesisHash('4sGjMW1sUnHzSxGspuhpqLDx6wiyjNtZAMdL4VZHirAn');
    run = t.start();
    assert.deepEqual(await run.exited, { code: 2, signal: null });
    assert.ok(run.messages().some((m) => m.startsWith('[ENGINE] Fatal error: ') && m.includes('4sGjMW1sUnHzSxGspuhpqLDx6wiyjNtZAMdL4VZHirAn')));

    assert.deepEqual(t.journal("SELECT mint, state FROM positions"), [{ mint, state: 'open' }], 'nothing closed');
    assert.equal(sent(t, 'sell').length, 0);
    assert.equal(t.sb.state.rpc.transactions.filter((x) => x.payer === stranger.address).length, 0);
  }));

  test('a holding no position tracks is named at the start and sold by /sell', () => withLive({}, async (t) => {
    const other = newMint();
    t.sb.addToken({ mint: other, price: { start: ENTRY } }, { announce: false });
    t.sb.credit(t.wallet.address, other, 1_000_000n);
    await t.startListening();
    await t.engine.waitForRecord(`[POS] The wallet holds 1000000 raw units of ${other}, which no position tracks – /sell ${other} sells them`);
    assert.match(await control(t.dir, '/status'), new RegExp(`${short(other)} \\| untracked: 1000000 raw units in the wallet`));
    assert.equal(await control(t.dir, `/sell ${other}`), `Selling ${short(other)}… (MANUAL), a holding no position tracked\n`);
    await t.engine.waitForRecord(new RegExp(`^\\[SELL\\] Confirmed ${short(other)} in \\d+ ms$`), 20000);
    assert.equal(t.held(other), 0n);
    const { positions } = await checkAgreement(t);
    assert.deepEqual(positions.map((p) => [p.mint, p.origin, p.state, p.close_reason]), [[other, 'adopted', 'closed', 'MANUAL']]);
  }));

  test('one read of an empty account closes nothing: the stop loss sells at the next attempt', () => {
    const armed = { mint: null };
    return withLive({
      rpcHooks: {
        // The node reads the position's account as empty once.
        holdings: (owner, mint) => {
          if (mint !== armed.mint) return undefined;
          armed.mint = null;
          return [];
        },
      },
    }, async (t) => {
      await t.startListening();
      const mint = await buyOne(t);
      armed.mint = mint;
      t.setPrice(mint, STOP_LOSS);
      await t.engine.waitForRecord(new RegExp(`^\\[SELL\\] Confirmed ${short(mint)} in \\d+ ms$`), MONITOR_WAIT + 10000);
      assert.equal(t.engine.countRecords(/tokens in wallet – closing position/), 0);
      assert.equal(t.engine.countRecords(/^\[SELL\] Attempt 1 failed: the wallet's token account of \w+ read empty, then not/), 1);
      const { positions } = await checkAgreement(t);
      assert.equal(positions[0].close_reason, 'SL');
    });
  });
});

// What the chain will enforce is read from the transaction itself: a service that writes limits
// beyond the user's is never signed, whatever one simulation shows, and a market that moves
// between the simulation and the landing costs no more than the bound.
describe('what the chain enforces', { concurrency: true }, () => {
  const positionOf = (f, mint) => f.journal(`SELECT * FROM positions WHERE mint = '${mint}'`)[0];
  // A token on its curve that the traders hold, bought live; the sale goes through the trade service.
  const onCurve = 0.000012;

  const buys = [
    { name: 'a buy whose max_sol_cost is u64::MAX', hostile: ['unboundedBuy'],
      refusal: 'the transaction lets the pump program\'s buy cost up to 18446744073.7096 SOL, more than the 0.2875 SOL '
        + 'buy_amount_sol and buy_slippage_percent allow; not signed' },
    { name: "a buy whose service takes 5 % instead of its 0.5 %", hostile: ['feeGrab'],
      refusal: /^the transaction pays 0\.0125 SOL to others beside the trade, more than the trade service's fee of at most 0\.0014 SOL; not signed$/ },
  ];
  for (const c of buys) {
    test(`${c.name} is never signed`, () => withFeed({ live: true }, async (f) => {
      const token = f.sb.addToken({ price: { start: onCurve }, hostile: { trade: c.hostile } });
      const prefix = `[BUY] Error executing LIVE buy for ${token.mint}: `;
      const record = await f.engine.waitForRecord(new RegExp(`^${prefix.replace(/[[\]]/g, '\\$&')}`), 20000);
      const refusal = record.message.slice(prefix.length);
      if (typeof c.refusal === 'string') assert.equal(refusal, c.refusal);
      else assert.match(refusal, c.refusal);
      assert.deepEqual(f.chainTxs('buy'), [], 'nothing sent');
      assert.equal(f.sb.balanceOf(f.wallet.address), WALLET_LAMPORTS);
    }));
  }

  test('an honest buy written as buy_exact_sol_in is read, bounded and bought', () => withFeed({ live: true }, async (f) => {
    const mint = await f.buy(onCurve, { hostile: { trade: ['exactSolIn'] } });
    await f.engine.waitFor(() => positionOf(f, mint)?.tokens_received, 15000, 'the fill');
    assert.equal(f.chainTxs('buy', mint)[0].err, null);
  }));

  // A curve sale's floor is the engine's own, written into the service's instruction: the
  // service's zero never reaches the chain.
  test('a curve sale whose min_sol_output is 0 is signed with the floor computed here', () => withFeed({
    live: true, config: { sell_route: 'auto' },
  }, async (f) => {
    const mint = await f.buy(onCurve, { hostile: { trade: ['noMinimum'] } });
    await f.engine.waitFor(() => positionOf(f, mint)?.tokens_received, 15000, 'the fill');
    f.sb.setPrice(mint, onCurve * 4.5);  // past the take profit
    await f.engine.waitForRecord(new RegExp(`^\\[SELL\\] Confirmed ${short(mint)} in \\d+ ms$`), 30000);
    const [row] = f.journal(`SELECT wire FROM sale_attempts`);
    const tx = VersionedTransaction.deserialize(Buffer.from(row.wire, 'base64'));
    const keys = tx.message.staticAccountKeys.map((k) => k.toBase58());
    const sale = tx.message.compiledInstructions.find((ix) => keys[ix.programIdIndex] === PUMP_PROGRAM);
    const floor = Buffer.from(sale.data).readBigUInt64LE(16);
    const [landed] = f.chainTxs('sell', mint);
    const brought = BigInt(landed.effect.lamports);  // what it brought, its network fee apart
    // The take profit's first attempt: 2 % below what the curve gave when it was built.
    assert.ok(floor > 0n && floor * 100n >= brought * 95n, `floor ${floor} lamports, the sale brought ${brought}`);
    assert.equal(f.held(mint), 0n);
  }));

  const sales = [
    { name: 'a curve sale of another amount than asked', hostile: ['otherAmount'],
      refusal: /^the transaction sells \d+ raw tokens with the pump program's sell, not the \d+ asked; not signed$/ },
  ];
  for (const c of sales) {
    test(`${c.name} is never signed`, () => withFeed({ live: true, config: { sell_route: 'auto' } }, async (f) => {
      const mint = await f.buy(onCurve, { hostile: { trade: c.hostile } });
      await f.engine.waitFor(() => positionOf(f, mint)?.tokens_received, 15000, 'the fill');
      const held = f.held(mint);
      f.sb.setPrice(mint, onCurve * 4.5);  // past the take profit
      await f.engine.waitForRecord(new RegExp(`^\\[TG-OFF\\] 🔴 SELL ERROR ${short(mint)} \\(Final\\): `), 60000);
      const seen = saleFailures(f.engine);
      assert.equal(seen.length, 10, seen.join('\n'));
      for (const refusal of seen) assert.match(refusal, c.refusal);
      assert.deepEqual(f.chainTxs('sell'), [], 'no sale signed');
      assert.equal(f.held(mint), held);
      // The whole holding asked for as "100%", never as a number that could round.
      for (const r of f.state.trade.requests.filter((q) => q.body?.action === 'sell')) assert.match(r.raw, /"amount":"100%"/);
    }));
  }

  // The market moves between the simulation and the landing: the buy fills on the state it
  // lands on, held to its max_sol_cost. Five SOL ahead of it lifts the price some 20 %, past the 15 %;
  // a little ahead of it leaves the buy within its bound.
  test('a front-run between the simulation and the landing costs no more than the bound', () => withFeed({
    live: true,
    scenario: { chain: { frontRuns: [{ kind: 'buy', nth: [1], sol: 5 }, { kind: 'buy', nth: [2], sol: 0.3 }] } },
  }, async (f) => {
    const bound = 287_500_000;
    const first = f.sb.addToken({ price: { start: onCurve } });
    await f.engine.waitForRecord(new RegExp(`^\\[BUY\\] Error executing LIVE buy for ${first.mint}: `), 20000);
    const [failed] = f.chainTxs('buy', first.mint);
    assert.ok(failed.frontRun, 'the front-run landed ahead of it');
    assert.deepEqual(failed.err, { InstructionError: [failed.err.InstructionError[0], { Custom: 6002 }] });
    assert.equal(f.held(first.mint), 0n);
    // The failure's record comes first; its row follows once its fee is read.
    await f.engine.waitFor(() => f.journal(`SELECT state FROM buys WHERE mint = '${first.mint}'`)[0].state === 'failed',
      10000, 'the failed buy in the journal');
    const afterFailure = f.sb.balanceOf(f.wallet.address);
    assert.equal(WALLET_LAMPORTS - afterFailure, failed.fee, 'it cost its fee alone');

    const second = await f.buy(onCurve);
    await f.engine.waitFor(() => positionOf(f, second)?.tokens_received, 15000, 'the fill');
    const [landed] = f.chainTxs('buy', second);
    assert.ok(landed.frontRun);
    assert.equal(landed.err, null);
    const spent = afterFailure - f.sb.balanceOf(f.wallet.address) - landed.fee - landed.effect.rent;
    // The curve's part within the bound, the service's 0.5 % of the SOL beside it.
    assert.ok(spent <= bound + Math.floor(250_000_000 * 0.005), `${spent} lamports`);
  }));

  // A 0.02 SOL buy opens its token account: its entry is what the tokens cost (every fee in it)
  // over the tokens, the account's rent (about a tenth of the cost at this size) left out; its
  // stop loss fires at the curve price the settings say (60 % below that entry), not earlier.
  test('a 0.02 SOL buy enters at (spent − rent) / tokens and its stop loss fires at its line', () => withFeed({
    live: true, config: { buy_amount_sol: 0.02, fee_allowance_sol: 0.01 },
  }, async (f) => {
    const mint = await f.buy(0.00003);
    await f.engine.waitFor(() => positionOf(f, mint)?.tokens_received, 15000, 'the fill');
    const [tx] = f.chainTxs('buy', mint);
    const spent = -tx.effect.lamports + tx.fee;
    const rent = tx.effect.rent;
    assert.ok(rent > 2_000_000, `${rent} lamports of rent`);
    const p = positionOf(f, mint);
    assert.equal(p.sol_spent, spent - rent);
    assert.equal(p.rent_deposit, rent);
    const entry = (spent - rent) / 1e9 / (Number(p.tokens_received) / 1e6);
    assert.ok(Math.abs(p.entry_sol / entry - 1) < 1e-12, `${p.entry_sol} vs ${entry}`);

    // Just above the line: held. A rent-laden entry would have put the line here.
    f.sb.setPrice(mint, entry * SOL_USD * 0.42);
    await sleep(5000);
    assert.equal(f.journal('SELECT count(*) AS n FROM sale_attempts')[0].n, 0, 'not sold above its line');
    f.sb.setPrice(mint, entry * SOL_USD * 0.3);
    await f.engine.waitFor(() => f.journal("SELECT reason FROM sale_attempts")[0]?.reason === 'SL', 30000, 'the stop loss');
  }));
});
