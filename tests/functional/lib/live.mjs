// A live engine against one sandbox that keeps running while the engine is killed and started
// again on the same working directory, and the check that its journal, its records and the
// sandbox's chain agree. Shared by the tests of restarts and of the money path.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { VersionedTransaction } from '@solana/web3.js';
import { Engine, configWith, makeWorkDir } from './engine.mjs';
import { WALLET_LAMPORTS, WSOL, newMint, newWallet, startTradingServices } from './trading.mjs';

export const short = (mint) => mint.slice(0, 6);
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const MONITOR_WAIT = 25000; // a pass every 8 s, plus the sale
export const ENTRY = 0.001;
export const TAKE_PROFIT = 0.004; // ×4, past the 250% take profit
export const STOP_LOSS = 0.0003; // ×0.3, past the 60% stop loss

// One run of the engine in a directory earlier runs used: its records are the ones it wrote.
export class Run extends Engine {
  start() {
    this.from = super.log().length;
    return super.start();
  }

  log() {
    return super.log().slice(this.from ?? 0);
  }
}

// The journal as the sqlite3 shell reads it, one object per row; it may read while an engine writes.
export function query(dir, sql) {
  const file = path.join(dir, 'data', 'journal.sqlite3');
  const out = execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', file, sql], { encoding: 'utf8' });
  return out.trim() === '' ? [] : JSON.parse(out);
}

// "2026-12-17 10:04:05 UTC", as the engine writes a time.
export const utcText = (seconds) => `${new Date(Math.floor(seconds) * 1000).toISOString().slice(0, 19).replace('T', ' ')} UTC`;

// The sandbox's trading services, a fresh live wallet and one working directory for every run.
// Token balances come from the chain's ledger: a landed buy credits them, a landed sale takes them.
// `rpcHooks`: more of the node's hooks; `wallet`: more of the scenario's wallet; `config`: settings
// over the live ones; `jito`: the sandbox's block engine as `jito_url` (a text: what follows its address).
export async function setupLive({ chain, faults, rpcHooks, wallet: walletOptions, jito, config: extra = {} } = {}) {
  const services = await startTradingServices({ chain, faults, ledgerBalances: true, rpcHooks, wallet: walletOptions, jito: jito !== undefined });
  const { sb } = services;
  const wallet = newWallet();
  const dir = makeWorkDir();
  // The block engine is no member of "endpoints": jito_url names it.
  const { jito: blockEngine, ...endpoints } = services.endpoints;
  const config = configWith(endpoints,
    {
      min_confidence_score: 3, rpc: services.rpc.url, dry_run: false, private_key: wallet.secret,
      ...(jito === undefined ? {} : { jito_url: `${blockEngine}${typeof jito === 'string' ? jito : ''}` }), ...extra,
    });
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
      else if (engine) process.stderr.write(`live test: working directory kept in ${dir}\n`);
    },
  };
  return t;
}

// A test on its own sandbox, wallet and folder; the folder is kept when it fails.
export async function withLive(options, body) {
  const t = await setupLive(options);
  try {
    await body(t);
    t.passed = true;
  } finally {
    await t.close();
  }
}

// Launches a token at the entry price and waits until the engine tracks it.
export async function buyOne(t, mint = newMint()) {
  t.launch(mint, ENTRY);
  await t.engine.waitForRecord(`[POS] Tracking position ${short(mint)} | entry 0.00100000 | amount 0.25 SOL`);
  return mint;
}

// Sells the wallet's whole holding of a mint through the sandbox's Jupiter, signed here: tokens that
// leave the wallet while the engine is stopped. Gives the signature.
export async function sellByHand(t, mint) {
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
// `foreign`: signatures the engine did not send (a sale by hand); `dust`: raw amounts by mint that
// others planted in accounts of the wallet a sale never sells from.
export async function checkAgreement(t, { foreign = [], dust = {} } = {}) {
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
    const held = t.held(mint) - (dust[mint] ?? 0n);
    assert.equal(Boolean(open), held > 0n, `${mint}: ${held} tokens in the wallet, position ${open?.state ?? 'none'}`);
  }

  for (const p of positions) {
    // A holding the engine adopted had no buy of its: nothing spent that the journal knows of.
    if (p.origin === 'adopted') {
      assert.equal(p.sol_spent, 0, `position ${p.id}: adopted`);
    } else {
      const buy = buys.find((b) => b.id === p.buy_id);
      const x = onChain.get(buy.signature);
      // Its cost without the rent its new token account took, which the close gives back.
      assert.equal(p.sol_spent, x.fee - x.effect.lamports - x.effect.rent, `position ${p.id}: SOL spent`);
      assert.equal(p.rent_deposit ?? 0, x.effect.rent, `position ${p.id}: the rent it put down`);
      assert.equal(p.tokens_received, x.effect.tokens, `position ${p.id}: tokens received`);
    }
    const confirmed = sales.filter((s) => s.position_id === p.id && s.state === 'confirmed');
    assert.ok(confirmed.length <= 1, `position ${p.id} sold twice`);
    if (confirmed.length) {
      const sale = onChain.get(confirmed[0].signature);
      assert.equal(confirmed[0].sol_received, sale.effect.lamports, `position ${p.id}: SOL received, before its fee`);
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
    assert.equal(c.sol_returned, x.effect.lamports, `close ${c.id}: the rent back`);
  }
  // The books equal the chain: the wallet holds what it started with, plus all the journal
  // says came in, less all it says went out (a position's cost, and the rent its buy put down).
  if (!foreign.length) {
    const moved = positions.reduce((sum, p) => sum - p.sol_spent - (p.rent_deposit ?? 0), 0)
      + sales.reduce((sum, s) => sum + (s.state === 'confirmed' ? s.sol_received : 0) - (s.fee ?? 0), 0)
      + closes.reduce((sum, c) => sum + (c.state === 'confirmed' ? c.sol_returned : 0) - (c.fee ?? 0), 0)
      - buys.reduce((sum, b) => sum + (b.state === 'confirmed' ? 0 : b.fee ?? 0), 0);
    assert.equal(t.sb.balanceOf(t.wallet.address, 'processed'), WALLET_LAMPORTS + moved, 'the wallet holds what the journal says');
  }
  return { buys, positions, sales, closes };
}
