// Trading end to end: the real engine buys tokens that pass, tracks them and sells
// them at their exit level, against local fakes of every service. Live trades are
// checked with @solana/web3.js and @noble/curves, independently of the engine.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { Engine, configWith } from './lib/engine.mjs';
import { WALLET_LAMPORTS, WSOL, associatedTokenAccount, newMint, newWallet, startTradingServices } from './lib/trading.mjs';

const short = (mint) => mint.slice(0, 6);
const MONITOR_WAIT = 25000; // a pass every 8 s, plus the sale
// A live buy's entry is what the wallet spent (0.25 SOL, the trade service's 0.00125 and
// 0.001005 of network fees; the new token account's rent left out) over the tokens the
// chain says it got (37,500 at 0.001 USD and 150 USD a SOL), in USD.
const FILLED_ENTRY = '0.00100902';

// A running engine with its own stream, market, trade service and RPC node.
// `rpcRest` follows the node's address in `rpc`, as a hosted node's key would;
// `faults` script the services' failures, as in a sandbox scenario.
async function setup(extra = {}, { wallet, rpcRest = '', faults, chain } = {}) {
  const services = await startTradingServices({ faults, chain });
  const { stream, market, rpc } = services;
  const config = configWith(
    services.endpoints,
    { min_confidence_score: 3, rpc: rpc.url + rpcRest, ...(wallet ? { dry_run: false, private_key: wallet.secret } : {}), ...extra },
  );
  const engine = new Engine({ config }).start();
  await stream.waitForConnections(1);
  const close = async () => {
    await engine.kill();
    engine.cleanup();
    await services.stop();
  };
  return { stream, market, rpc, engine, close, launch: services.launch, setPrice: services.setPrice, services };
}

const tracking = (mint, entry = '0.00100000') =>
  `[POS] Tracking position ${short(mint)} | entry ${entry} | amount 0.25 SOL`;

describe('dry run', { concurrency: true }, () => {
  test('a token that passes is bought, tracked and sold at take profit; the hourly limit stops the next', async () => {
    const t = await setup({ max_trades_per_hour: 1 });
    try {
      const mint = newMint();
      t.launch(mint);
      await t.engine.waitForRecord(tracking(mint));
      const m = t.engine.messages();
      const buy = m.findIndex((x) => x.startsWith(`[DRY-RUN BUY] ${short(mint)} | Amount: 0.25 SOL | Conf 62.0 | Liq $25,000`));
      assert.ok(buy > 0, 'dry-run buy line');
      assert.match(m[buy + 1], new RegExp(`^\\[TG-OFF\\] 🟡 DRY RUN BUY ${short(mint)} \\| 0\\.25 SOL\\nConf 62\\.0\\nLiq \\$25,000`));
      assert.equal(m[buy + 2], tracking(mint));

      // One trade an hour (1 × 1.5, truncated): the next token is refused.
      const next = newMint();
      t.launch(next);
      await t.engine.waitForRecord(`[LIMIT] Max trades/hour reached – not buying ${short(next)}`);

      t.setPrice(mint, 0.004);
      await t.engine.waitForRecord(
        `[DRY-RUN SELL] ${short(mint)} | reason=TP | entry=0.00100000 | price=0.00400000 | x4.00`, MONITOR_WAIT);
      await t.engine.waitForRecord(
        `[TG-OFF] 🟡 DRY-RUN SELL ${short(mint)} (TP)\nEntry: 0.00100000\nNow: 0.00400000 (x4.00)`);
      // Nothing reached a trade, swap or send service.
      assert.equal(t.market.trades.length + t.market.quotes.length + t.market.swaps.length, 0);
      assert.equal(t.rpc.callsOf('sendTransaction').length, 0);
    } finally {
      await t.close();
    }
  });

  // Watched before it is priced: a token that no price reaches (no curve read, no price
  // service, no pair after its assessment, silent feeds) is held without an entry all the
  // same, and its time sells it.
  test('a position that never gets a price still leaves at its time', async () => {
    const mint = newMint();
    const t = await setup({ max_hold_minutes: 0.25 }, {
      faults: [
        { service: 'price', status: 500 },
        // Its pair is read by the assessment at about a second; none after.
        { service: 'dexscreener', from: 4, status: 500 },
        { service: 'rpc', method: 'getMultipleAccounts', status: 503 },
        { service: 'stream', silent: true, mint },
        { service: 'rpc_ws', silent: true, mint },
      ],
    });
    try {
      t.launch(mint);
      await t.engine.waitForRecord(`[POS] Tracking position ${short(mint)} | no entry price yet | amount 0.25 SOL`);
      await t.engine.waitForRecord(
        `[DRY-RUN SELL] ${short(mint)} | reason=TIME | entry=0.00000000 | price=0.00000000 | x1.00`, 40000);
      assert.equal(t.engine.countRecords(new RegExp(`^\\[POS\\] Entry price for ${short(mint)}`)), 0);
    } finally {
      await t.close();
    }
  });

  test('outside the trading window a passing token is only announced', async () => {
    const hour = new Date().getUTCHours();
    const start = (hour + 1) % 24;
    const end = (hour + 2) % 24;
    const t = await setup({ session_start_hour_utc: start, session_end_hour_utc: end });
    try {
      const mint = newMint();
      t.launch(mint);
      const pad = (n) => String(n).padStart(2, '0');
      await t.engine.waitForRecord(
        `[SESSION] Outside trading window (${pad(start)}–${pad(end)} UTC) – not buying ${short(mint)}`);
      assert.equal(t.engine.countRecords(/^\[(DRY-RUN BUY|POS)\]/), 0);
    } finally {
      await t.close();
    }
  });
});

describe('live', { concurrency: true }, () => {
  test('the buy is built by the trade service, signed here and sent through our node; the sale goes through Jupiter', async () => {
    const wallet = newWallet();
    const apiKey = 'jup-test-key-0123456789';
    const t = await setup({ jupiter_api_key: apiKey }, { wallet });
    try {
      const mint = newMint();
      t.launch(mint);
      await t.engine.waitForRecord(tracking(mint));

      // The trade request names the wallet, never its key, in this order.
      assert.equal(t.market.trades.length, 1);
      assert.equal(t.market.trades[0].raw, JSON.stringify({ publicKey: wallet.address, action: 'buy', mint, amount: 0.25,
        denominatedInSol: 'true', slippage: 15, priorityFee: 0.001, pool: 'auto' }));
      const buySend = t.rpc.sent[0];
      assert.deepEqual(buySend.check.problems, []);
      assert.equal(buySend.params[1]?.encoding, 'base64');
      const buyTx = buySend.check.signature;
      const m = t.engine.messages();
      const at = m.indexOf(`[BUY] LIVE BUY ${short(mint)} @ 0.25 SOL | txid=${buyTx}`);
      assert.ok(at > 0, 'live buy line');
      assert.match(m[at + 1], new RegExp(`^\\[TG-OFF\\] 🟢 LIVE BUY ${short(mint)} \\| 0\\.25 SOL\\nConf 62\\.0\\n.*\\nTx: ${buyTx}$`));
      assert.equal(m[at + 2], tracking(mint));

      t.setPrice(mint, 0.004);
      await t.engine.waitForRecord(/^\[SELL\] LIVE SELL SENT! Tx: /, MONITOR_WAIT);
      // What the sale sells is read once, by mint, before its quote (the checks before signing read the
      // wallet's accounts by program; the close of the emptied account reads it again after the sale).
      const balanceReads = t.services.sb.state.rpc.requests
        .filter((r) => r.rpcMethod === 'getTokenAccountsByOwner' && r.body.params[1]?.mint && r.wallMs <= t.market.quotes[0].wallMs)
        .map((r) => r.body);
      assert.equal(balanceReads.length, 1);
      assert.deepEqual(balanceReads[0].params.slice(0, 2), [wallet.address, { mint }]);
      assert.equal(balanceReads[0].params[2]?.encoding, 'jsonParsed');

      // The whole balance is sold, at 2% slippage, for wrapped SOL.
      assert.equal(t.market.quotes.length, 1);
      assert.deepEqual(t.market.quotes[0].query, { inputMint: mint, outputMint: WSOL, amount: '123456789', slippageBps: '200' });
      const swap = t.market.swaps[0];
      assert.deepEqual(Object.keys(swap.body), ['quoteResponse', 'userPublicKey', 'wrapAndUnwrapSol', 'prioritizationFeeLamports']);
      assert.equal(swap.body.quoteResponse.inAmount, '123456789');
      assert.equal(swap.body.userPublicKey, wallet.address);
      assert.equal(swap.body.wrapAndUnwrapSol, true);
      assert.equal(swap.body.prioritizationFeeLamports, 1_000_000);  // priority_fee_sol, as a trade-service sale offers
      assert.equal(t.market.quotes[0].headers['x-api-key'], apiKey);
      assert.equal(swap.headers['x-api-key'], apiKey);

      // Each was simulated before it was signed, naming the wallet and its token account.
      const simulations = t.rpc.callsOf('simulateTransaction');
      assert.equal(simulations.length, 2);
      const tokenAccount = associatedTokenAccount(wallet.address, mint);
      for (const sim of simulations) {
        assert.deepEqual(sim.params[1], { encoding: 'base64', sigVerify: false, replaceRecentBlockhash: false, commitment: 'confirmed',
          accounts: { encoding: 'jsonParsed', addresses: [wallet.address, tokenAccount] } });
      }

      // Sent is not sold: the notice follows the chain's confirmation.
      await t.engine.waitForRecord(/^\[TG-OFF\] 🟠 LIVE SELL /);
      const sellSend = t.rpc.sent[1];
      assert.deepEqual(sellSend.check.problems, []);
      assert.deepEqual(sellSend.params[1], { encoding: 'base64', skipPreflight: true, maxRetries: 0 });
      const sellTx = sellSend.check.signature;
      const s = t.engine.messages();
      const sent = s.indexOf(`[SELL] LIVE SELL SENT! Tx: ${sellTx}`);
      assert.ok(sent > 0);
      assert.equal(s[sent - 1], '[SELL] Attempt 1/10 | Slippage 2.0% | Priority fee 0.001 SOL');
      assert.match(s[sent + 1], new RegExp(`^\\[SELL\\] Confirmed ${short(mint)} in \\d+ ms$`));
      assert.equal(s[sent + 2], `[TG-OFF] 🟠 LIVE SELL ${short(mint)}\nEntry: ${FILLED_ENTRY}\nNow: 0.00400000\nTx: ${sellTx}`);
      assert.ok(s.includes(`[SELL] Attempting LIVE SELL for ${short(mint)} via Jupiter...`));

      // Neither secret reaches a record or a request.
      const everything = t.engine.log() + JSON.stringify(t.services.requests().map(({ url, raw }) => ({ url, raw })));
      assert.ok(!everything.includes(wallet.secret));
      assert.ok(!t.engine.log().includes(apiKey));
    } finally {
      await t.close();
    }
  });

  test('a failing stop loss is tried again, each attempt offering twice the priority fee, until it sells', async () => {
    const wallet = newWallet();
    // The node echoes its key in the error; the records show the rest of the error.
    const rpcError = { code: -32002, message: 'Blockhash not found (api-key=RPCKEY0123456789)' };
    // A failed preflight is a definite refusal: that attempt fails at once.
    const shownError = 'the node refused the transaction: RPC error -32002: Blockhash not found (***)';
    const faults = [
      { service: 'quote', first: 1, status: 400, body: 'no route' },
      { service: 'swap', first: 1, status: 500, body: 'busy' },
      // The second swap only: an answer whose transaction is none.
      { service: 'swap', first: 2, every: 2, status: 200, body: { swapTransaction: 'bm90IGEgdHJhbnNhY3Rpb24=' } },
      // The buy's send goes through; the sale's first two sends fail.
      { service: 'rpc', transaction: 'sell', first: 2, rpcError },
    ];
    const t = await setup({}, { wallet, rpcRest: '/?api-key=RPCKEY0123456789', faults });
    try {
      const mint = newMint();
      t.launch(mint);
      await t.engine.waitForRecord(tracking(mint));
      t.setPrice(mint, 0.0004); // stop loss at 0.4 × entry

      await t.engine.waitForRecord(new RegExp(`^\\[SELL\\] Confirmed ${short(mint)} in \\d+ ms$`), MONITOR_WAIT + 30000);
      const m = t.engine.messages();
      const attempts = m.filter((x) => /^\[SELL\] Attempt \d/.test(x));
      // A stop loss accepts exit_slippage_percent (50) every time; its fee doubles up to what
      // the 0.01 SOL allowance leaves beside the signature.
      assert.deepEqual(attempts, [
        '[SELL] Attempt 1/10 | Slippage 50.0% | Priority fee 0.001 SOL',
        '[SELL] Attempt 1 failed: Quote failed: no route',
        '[SELL] Attempt 2/10 | Slippage 50.0% | Priority fee 0.002 SOL',
        '[SELL] Attempt 2 failed: Swap build failed: busy',
        '[SELL] Attempt 3/10 | Slippage 50.0% | Priority fee 0.004 SOL',
        attempts[5],
        '[SELL] Attempt 4/10 | Slippage 50.0% | Priority fee 0.008 SOL',
        `[SELL] Attempt 4 failed: ${shownError}`,
        '[SELL] Attempt 5/10 | Slippage 50.0% | Priority fee 0.009995 SOL',
        `[SELL] Attempt 5 failed: ${shownError}`,
        '[SELL] Attempt 6/10 | Slippage 50.0% | Priority fee 0.009995 SOL',
      ]);
      assert.match(attempts[5], /^\[SELL\] Attempt 3 failed: swapTransaction is not a transaction/);
      assert.equal(t.engine.countRecords(/^\[TG-OFF\] 🔴 SELL ERROR/), 0, 'never given up');
      assert.ok(!t.engine.log().includes('RPCKEY0123456789'));
      assert.deepEqual(t.market.quotes.map((q) => q.query.slippageBps), ['5000', '5000', '5000', '5000', '5000', '5000']);
      assert.deepEqual(t.market.swaps.map((q) => q.body.prioritizationFeeLamports),
        [2_000_000, 4_000_000, 8_000_000, 9_995_000, 9_995_000]);
      assert.equal(t.engine.countRecords(`[SELL] Attempting LIVE SELL for ${short(mint)} via Jupiter...`), 1);
      assert.deepEqual(t.rpc.sent.at(-1).check.problems, []);
    } finally {
      await t.close();
    }
  });

  const buyFailures = [
    { name: 'the trade service refuses', faults: [{ service: 'trade', status: 400, body: 'Bad Request' }],
      expect: /400/ },
    { name: 'the node refuses the transaction',
      faults: [{ service: 'rpc', method: 'sendTransaction', rpcError: { code: -32003, message: 'Transaction signature verification failure' } }],
      expect: /verification failure/ },
  ];
  for (const c of buyFailures) {
    test(`a live buy fails when ${c.name}: nothing is counted or tracked`, async () => {
      const t = await setup({}, { wallet: newWallet(), faults: c.faults });
      try {
        const mint = newMint();
        t.launch(mint);
        const record = await t.engine.waitForRecord(new RegExp(`^\\[BUY\\] Error executing LIVE buy for ${mint}: `));
        assert.equal(record.level, 'ERROR');
        const e = record.message.slice(`[BUY] Error executing LIVE buy for ${mint}: `.length);
        assert.match(e, c.expect);
        await t.engine.waitForRecord(`[TG-OFF] ❌ BUY ERROR ${short(mint)}: ${e}`);
        assert.equal(t.engine.countRecords(/^\[(POS|BUY\] LIVE BUY)/), 0);
      } finally {
        await t.close();
      }
    });
  }

  test('an empty wallet closes the position without a swap', async () => {
    const t = await setup({}, { wallet: newWallet() });
    try {
      const mint = newMint();
      t.launch(mint);
      await t.engine.waitForRecord(tracking(mint));
      t.rpc.tokenBalance = '0';
      t.setPrice(mint, 0.01);
      const record = await t.engine.waitForRecord(`[SELL] No ${short(mint)} tokens in wallet – closing position.`, MONITOR_WAIT);
      assert.equal(record.level, 'WARNING');
      assert.equal(t.market.quotes.length, 0);
      assert.equal(t.engine.countRecords(/^\[SELL\] Attempt \d/), 0);
    } finally {
      await t.close();
    }
  });

  test('without an RPC address the sale goes to the default node, like the buy, and the start warns', async () => {
    // One rule for every signed transaction: `rpc` when set, else endpoints.solana_rpc.
    const t = await setup({ rpc: '' }, { wallet: newWallet() });
    try {
      const warning = t.engine.records().find((r) => r.message.startsWith('[RPC] No rpc set: live transactions go to the public node '));
      assert.equal(warning?.level, 'WARNING');
      const mint = newMint();
      t.launch(mint);
      await t.engine.waitForRecord(tracking(mint));
      t.setPrice(mint, 0.01);
      await t.engine.waitForRecord(/^\[SELL\] LIVE SELL SENT! Tx: /, MONITOR_WAIT);
      assert.equal(t.rpc.callsOf('sendTransaction').length, 2); // the buy's and the sale's
      assert.equal(t.engine.countRecords('RPC not configured, cannot send tx.'), 0);
    } finally {
      await t.close();
    }
  });
  test('a sale that fails on chain is a failed attempt: the next is made at once and the position stays until one is confirmed', async () => {
    const t = await setup({}, { wallet: newWallet(), chain: { transactions: [{ kind: 'sell', nth: 1, outcome: 'fail' }] } });
    try {
      const mint = newMint();
      t.launch(mint);
      await t.engine.waitForRecord(tracking(mint));
      t.setPrice(mint, 0.004);
      await t.engine.waitForRecord(new RegExp(`^\\[SELL\\] Confirmed ${short(mint)} in \\d+ ms$`), MONITOR_WAIT);
      const m = t.engine.messages();
      const failed = m.findIndex((x) => x.startsWith('[SELL] Attempt 1 failed: the sale failed on chain: '));
      assert.ok(failed > 0, 'the first attempt failed on chain');
      assert.equal(m[failed + 1], '[SELL] Attempt 2/10 | Slippage 3.0% | Priority fee 0.002 SOL');
      assert.equal(t.rpc.callsOf('sendTransaction').length, 3); // the buy and two sales
      assert.equal(t.engine.countRecords(/^\[SELL\] Confirmed /), 1);
    } finally {
      await t.close();
    }
  });

  test('a buy that never lands is not a position: it takes the failure path once its blockhash expires', async () => {
    const t = await setup({}, { wallet: newWallet(), chain: { slotMs: 20, transactions: [{ kind: 'buy', outcome: 'never' }] } });
    try {
      const mint = newMint();
      t.launch(mint);
      const record = await t.engine.waitForRecord(new RegExp(`^\\[BUY\\] Error executing LIVE buy for ${mint}: `), 20000);
      assert.equal(record.level, 'ERROR');
      assert.match(record.message, /the transaction did not land: its blockhash expired before it landed$/);
      assert.equal(t.engine.countRecords(/^\[BUY\] LIVE BUY /), 0);
      assert.equal(t.engine.countRecords(/^\[POS\] Tracking position /), 0);
    } finally {
      await t.close();
    }
  });
  // Sign only what was asked for: a transaction another address pays for, or that needs a second signer, is refused.
  for (const mode of ['feePayer', 'secondSigner']) {
    test(`a buy the trade service builds with ${mode === 'feePayer' ? 'another fee payer' : 'a second signer'} is never signed or sent`, async () => {
      const t = await setup({}, { wallet: newWallet() });
      try {
        const mint = newMint();
        t.launch(mint, 0.001, { hostile: { trade: mode } });
        const record = await t.engine.waitForRecord(new RegExp(`^\\[BUY\\] Error executing LIVE buy for ${mint}: `), 20000);
        assert.match(record.message, /not the wallet's alone \(fee payer or signers\); not signed$/);
        assert.equal(t.rpc.callsOf('sendTransaction').length, 0);
        assert.equal(t.engine.countRecords(/^\[POS\] Tracking position /), 0);
      } finally {
        await t.close();
      }
    });
  }

  // Simulated before it is signed: a buy that takes more SOL than asked, brings no tokens or
  // fails is refused, and nothing reaches the chain.
  const refusedBuys = [
    // What it pays beside the trade is in the transaction itself: refused before any simulation.
    { name: 'sends SOL elsewhere', hostile: 'drain', simulated: 0,
      reason: /^the transaction pays 0\.1013 SOL to others beside the trade, more than the trade service's fee of at most 0\.0014 SOL; not signed$/ },
    { name: 'brings no tokens', hostile: 'noReturn', simulated: 1, reason: /^the simulated buy brings no tokens; not signed$/ },
    { name: 'fails in the simulation', chain: { simulations: [{ kind: 'buy' }] }, simulated: 1,
      reason: /^the simulation failed: \{"InstructionError":\[3,\{"Custom":6001\}\]\} \(.*custom program error: 0x1771\); not signed$/ },
  ];
  for (const c of refusedBuys) {
    test(`a buy that ${c.name} is refused before it is signed: never sent, the wallet as it was`, async () => {
      const wallet = newWallet();
      const t = await setup({}, { wallet, chain: c.chain });
      try {
        const mint = newMint();
        t.launch(mint, 0.001, c.hostile ? { hostile: { trade: c.hostile } } : {});
        const prefix = `[BUY] Error executing LIVE buy for ${mint}: `;
        const record = await t.engine.waitForRecord(new RegExp(`^\\[BUY\\] Error executing LIVE buy for ${mint}: `), 20000);
        const reason = record.message.slice(prefix.length);
        assert.match(reason, c.reason);
        await t.engine.waitForRecord(`[TG-OFF] ❌ BUY ERROR ${short(mint)}: ${reason}`);
        assert.equal(t.market.trades.length, 1);
        assert.equal(t.rpc.callsOf('simulateTransaction').length, c.simulated);
        assert.equal(t.rpc.callsOf('sendTransaction').length, 0);
        assert.equal(t.services.sb.balanceOf(wallet.address), WALLET_LAMPORTS);
        assert.equal(t.engine.countRecords(/^\[(POS\] Tracking position|BUY\] LIVE BUY) /), 0);
      } finally {
        await t.close();
      }
    });
  }

  // A sale whose swap sends SOL elsewhere or pays nothing back: each attempt of the ladder is
  // refused before signing, and the position stays.
  const refusedSales = [
    { hostile: 'drain', simulated: 1,
      reason: () => /^the transaction pays 0\.1000 SOL to others beside the trade, more than the trade service's fee of at most 0\.0000 SOL; not signed$/ },
    // Each attempt's network fee: the signature and a priority fee that doubles up to what the
    // 0.01 SOL allowance leaves.
    { hostile: 'noReturn', simulated: 11, reason: (min, i) => new RegExp(
      `^the simulated sale would take ${['0\\.0010', '0\\.0020', '0\\.0040', '0\\.0080'][i] ?? '0\\.0100'} SOL instead of bringing ${min}; not signed$`) },
  ];
  for (const c of refusedSales) {
    test(`a sale whose swap ${c.hostile === 'drain' ? 'sends SOL elsewhere' : 'pays nothing back'} fails every attempt unsigned; only the buy was sent`, async () => {
      const wallet = newWallet();
      const t = await setup({}, { wallet });
      try {
        const mint = newMint();
        t.launch(mint, 0.001, { hostile: { swap: c.hostile } });
        await t.engine.waitForRecord(tracking(mint));
        // The whole buy (0.25 SOL at 0.001 USD): a sale worth far more than the fee allowance.
        t.rpc.tokenBalance = '37500000000';
        const afterBuy = t.services.sb.balanceOf(wallet.address);
        t.setPrice(mint, 0.004);
        await t.engine.waitForRecord(new RegExp(`^\\[TG-OFF\\] 🔴 SELL ERROR ${short(mint)} \\(Final\\): `), MONITOR_WAIT + 10000);

        const failures = t.engine.messages().filter((x) => /^\[SELL\] Attempt \d+ failed: /.test(x));
        assert.equal(failures.length, 10);
        for (const [i, failure] of failures.entries()) {
          const min = (Number(t.market.quotes[i].answer.otherAmountThreshold) / 1e9).toFixed(4);
          assert.match(failure.slice(`[SELL] Attempt ${i + 1} failed: `.length), c.reason(min.replace('.', '\\.'), i));
        }
        assert.ok(t.rpc.callsOf('simulateTransaction').length >= c.simulated, 'the buy and each attempt the limits let through simulated');
        assert.equal(t.rpc.callsOf('sendTransaction').length, 1); // the buy's
        assert.equal(t.services.sb.balanceOf(wallet.address), afterBuy);
        assert.equal(t.engine.countRecords(/^\[SELL\] (LIVE SELL SENT|Confirmed) /), 0);
      } finally {
        await t.close();
      }
    });
  }
});
