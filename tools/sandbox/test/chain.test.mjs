// The chain behind the RPC node: transactions that land, fail, never land or land late, their
// statuses and commitments, blockhashes that expire, simulation, landed transactions, and
// services that hand out transactions meant to harm the wallet.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Keypair, PublicKey } from '@solana/web3.js';
import bs58 from 'bs58';
import { verifySignature } from '../lib/keys.mjs';
import { associatedTokenAddress, PUMP_PROGRAM } from '../lib/programs.mjs';
import { batch, curveBuy, uiText, getJson, postJson, rpc, sandboxFor, send, signed, simulate, unsignedBuy, unsignedSale, until, wire, WSOL } from './helpers.mjs';
const START = 2_000_000_000;
// 5000 per signature and the priority fee of 0.001 SOL the trade body asks for.
const BUY_FEE = 1_005_000;
// A first buy makes the wallet's token account: its rent is the wallet's.
const RENT = 2_039_280;
const SLOW_SLOTS = 60_000; // slots that do not move while a test runs

function scenario(chain = {}, extra = {}) {
  return {
    clock: 'start',
    seed: 'chain',
    solUsd: 150,
    wallet: { lamports: START },
    // The curves stand still, so a buy's figures are known before it is made.
    market: { trades: false },
    tokens: [
      { at: 0, name: 'Alpha', price: { start: 0.00003 } },
      { at: 0, name: 'Beta', price: { start: 0.00003 } },
      ...(extra.tokens ?? []),
    ],
    chain,
    ...extra.top,
  };
}

const tokensOf = async (sb, owner, name, commitment = 'finalized') => {
  const { result } = await rpc(sb, 'getTokenAccountsByOwner', [owner.publicKey.toBase58(), { mint: sb.token(name).mint }, { encoding: 'jsonParsed', commitment }]);
  return result.value[0]?.account.data.parsed.info.tokenAmount.amount ?? null;
};

const lamportsOf = async (sb, owner, commitment = 'finalized') => (await rpc(sb, 'getBalance', [owner.publicKey.toBase58(), { commitment }])).result.value;

const statusOf = async (sb, signature, config) => (await rpc(sb, 'getSignatureStatuses', [[signature], config])).result.value[0];

test('with no chain settings a sent transaction is finalized at once and seen at every commitment', async (t) => {
  const sb = await sandboxFor(t, scenario());
  // 0.25 SOL on the curve at 0.00003 USD a token (150 USD/SOL), fees in.
  const firstBuy = curveBuy(sb, 'Alpha');
  const owner = Keypair.generate();
  const { result: signature } = await send(sb, signed(await unsignedBuy(sb, owner, 'Alpha'), owner));
  const address = owner.publicKey.toBase58();
  const mint = sb.token('Alpha').mint;
  const replies = await batch(sb, [
    ['getSignatureStatuses', [[signature, bs58.encode(Keypair.generate().secretKey)]]],
    ...['processed', 'confirmed', 'finalized'].map((commitment) => ['getBalance', [address, { commitment }]]),
    ['getBalance', [address]],
    ...['processed', 'confirmed', 'finalized'].map((commitment) => ['getTokenAccountsByOwner', [address, { mint }, { encoding: 'jsonParsed', commitment }]]),
  ]);
  const [statuses, ...reads] = replies.map((r) => r.result);
  assert.deepEqual(statuses.value, [
    { slot: statuses.value[0].slot, confirmations: null, err: null, status: { Ok: null }, confirmationStatus: 'finalized' },
    null,
  ]);
  assert.equal(typeof statuses.value[0].slot, 'number');
  for (const r of reads.slice(0, 4)) assert.equal(r.value, START - firstBuy.lamports - BUY_FEE - RENT);
  for (const r of reads.slice(4)) assert.equal(r.value[0].account.data.parsed.info.tokenAmount.amount, firstBuy.tokens);
  const record = sb.transaction(signature);
  assert.deepEqual(
    [record.kind, record.mint, record.outcome, record.commitment, record.fee, record.effect],
    ['buy', mint, 'land', 'finalized', BUY_FEE, { lamports: -firstBuy.lamports - RENT, tokens: firstBuy.tokens, rent: RENT }],
  );
  assert.equal(record.processedMs, record.sentMs);
  assert.equal(record.finalizedMs, record.sentMs);
});

test('a transaction is unseen, then processed, confirmed and finalized, and each commitment sees it in turn', async (t) => {
  const chain = { slotMs: 40, landMs: 500, confirmMs: 600, finalizeMs: 600 };
  const sb = await sandboxFor(t, scenario(chain));
  // 0.25 SOL on the curve at 0.00003 USD a token (150 USD/SOL), fees in.
  const firstBuy = curveBuy(sb, 'Alpha');
  const owner = Keypair.generate();
  const address = owner.publicKey.toBase58();
  const [slot0, height0, finalizedSlot0] = (await batch(sb, [['getSlot', [{ commitment: 'processed' }]], ['getBlockHeight', [{ commitment: 'processed' }]], ['getSlot', []]])).map((r) => r.result);
  assert.equal(slot0 - height0, 18_000_000);
  // Finalized trails processed by the delays in slots: (600 + 600) / 40.
  assert.ok(Math.abs(slot0 - finalizedSlot0 - 30) <= 1, `${slot0} vs ${finalizedSlot0}`);

  const { result: signature } = await send(sb, signed(await unsignedBuy(sb, owner, 'Alpha'), owner));
  const after = START - firstBuy.lamports - BUY_FEE - RENT;
  const expected = {
    null: [START, START, START, false, false],
    processed: [after, START, START, false, false],
    confirmed: [after, after, START, true, false],
    finalized: [after, after, after, true, true],
  };
  const seen = [];
  for (;;) {
    const r = await batch(sb, [
      ['getSignatureStatuses', [[signature]]],
      ...['processed', 'confirmed', 'finalized'].map((commitment) => ['getBalance', [address, { commitment }]]),
      ...['confirmed', 'finalized'].map((commitment) => ['getTransaction', [signature, { commitment, maxSupportedTransactionVersion: 0 }]]),
      ['getSignatureStatuses', [[signature]]],
    ]);
    const before = r[0].result.value[0]?.confirmationStatus ?? null;
    const afterStatus = r[6].result.value[0]?.confirmationStatus ?? null;
    // A snapshot taken across a step says nothing; the next one will.
    if (before === afterStatus) {
      const got = [r[1].result.value, r[2].result.value, r[3].result.value, r[4].result !== null, r[5].result !== null];
      assert.deepEqual(got, expected[before], `at ${before}`);
      if (before === 'finalized') assert.equal(r[0].result.value[0].confirmations, null);
      else if (before) assert.equal(typeof r[0].result.value[0].confirmations, 'number');
      if (seen.at(-1) !== before) seen.push(before);
    }
    if (before === 'finalized') break;
    await new Promise((res) => setTimeout(res, 25));
  }
  // Never backwards; with half-second steps the ones in between are seen too.
  assert.deepEqual(seen, [null, 'processed', 'confirmed', 'finalized']);
  const record = sb.transaction(signature);
  assert.deepEqual([record.processedMs - record.sentMs, record.confirmedMs - record.processedMs, record.finalizedMs - record.confirmedMs], [500, 600, 600]);
  assert.ok((await rpc(sb, 'getSlot', [{ commitment: 'processed' }])).result > slot0, 'slots advance with time');
});

test('scenario outcomes: a failed sale, a buy that never lands, a slow one, and replies that come late or never', async (t) => {
  const sb = await sandboxFor(t, scenario({
    slotMs: SLOW_SLOTS,
    transactions: [
      { mint: 'Alpha', kind: 'sell', nth: 1, outcome: 'fail' },
      { mint: 'Beta', kind: 'buy', nth: 1, outcome: 'never' },
      { mint: 'Beta', kind: 'buy', nth: 2, outcome: 'slow', landMs: 400 },
      { mint: 'Gamma', kind: 'buy', nth: 1, outcome: 'timeout', replyMs: 700 },
      { mint: 'Gamma', kind: 'buy', nth: 2, outcome: 'timeout' },
    ],
  }, { tokens: [{ at: 0, name: 'Gamma', price: { start: 0.00003 } }] }));
  // 0.25 SOL on the curve at 0.00003 USD a token (150 USD/SOL), fees in.
  const firstBuy = curveBuy(sb, 'Alpha');
  const owner = Keypair.generate();

  // The first sale of Alpha fails on chain: only the fee goes, the tokens stay; the second lands.
  await send(sb, signed(await unsignedBuy(sb, owner, 'Alpha'), owner));
  const beforeSale = await lamportsOf(sb, owner);
  const first = await unsignedSale(sb, owner, 'Alpha', firstBuy.tokens);
  const { result: failedSig } = await send(sb, signed(first.tx, owner));
  // The swap's route is its fourth instruction, after the compute budget and the wrapped-SOL account.
  const failErr = { InstructionError: [3, { Custom: 6001 }] };
  assert.deepEqual(await statusOf(sb, failedSig), { slot: sb.slot(), confirmations: null, err: failErr, status: { Err: failErr }, confirmationStatus: 'finalized' });
  assert.equal(await tokensOf(sb, owner, 'Alpha'), firstBuy.tokens);
  assert.equal(await lamportsOf(sb, owner), beforeSale - 105_000);
  assert.equal(sb.transaction(failedSig).effect, null);
  const second = await unsignedSale(sb, owner, 'Alpha', firstBuy.tokens, { priorityFee: 200_000 });
  const { result: soldSig } = await send(sb, signed(second.tx, owner));
  assert.equal((await statusOf(sb, soldSig)).err, null);
  assert.equal(await tokensOf(sb, owner, 'Alpha'), '0');
  assert.equal(await lamportsOf(sb, owner), beforeSale - 105_000 - 205_000 + Number(second.quote.outAmount));

  // Beta's first buy is taken and never lands, even once its blockhash has expired.
  const never = signed(await unsignedBuy(sb, owner, 'Beta'), owner);
  const { result: neverSig } = await send(sb, never);
  assert.equal(neverSig, bs58.encode(never.signatures[0]));
  assert.equal(await statusOf(sb, neverSig), null);
  // Beta's second lands 400 ms after it is sent.
  const { result: slowSig } = await send(sb, signed(await unsignedBuy(sb, owner, 'Beta', 0.2), owner));
  assert.equal(await statusOf(sb, slowSig), null);
  await until(async () => (await statusOf(sb, slowSig))?.confirmationStatus === 'finalized', 'the slow buy');
  assert.equal(sb.transaction(slowSig).processedMs - sb.transaction(slowSig).sentMs, 400);

  // Gamma's first buy lands at once but its reply comes 700 ms late; the second's never comes.
  const gamma = signed(await unsignedBuy(sb, owner, 'Gamma'), owner);
  const gammaSig = bs58.encode(gamma.signatures[0]);
  const sentAt = Date.now();
  const late = send(sb, gamma);
  await until(async () => (await statusOf(sb, gammaSig))?.confirmationStatus === 'finalized', 'the late-answered buy landing');
  const landedBefore = Date.now();
  assert.equal((await late).result, gammaSig);
  assert.ok(landedBefore - sentAt < 700 && Date.now() - sentAt >= 690, `landed after ${landedBefore - sentAt} ms, answered after ${Date.now() - sentAt} ms`);
  const silent = signed(await unsignedBuy(sb, owner, 'Gamma', 0.2), owner);
  await assert.rejects(fetch(sb.endpoints.solana_rpc, {
    method: 'POST',
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'sendTransaction', params: [wire(silent), { encoding: 'base64', skipPreflight: true }] }),
    signal: AbortSignal.timeout(500),
  }));
  const silentSig = bs58.encode(silent.signatures[0]);
  assert.equal((await statusOf(sb, silentSig)).confirmationStatus, 'finalized');
  assert.ok(BigInt(await tokensOf(sb, owner, 'Gamma')) > 0n);

  // The never-landing buy stays unseen once its blockhash is past, and the record says when.
  const { lastValidBlockHeight } = sb.transaction(neverSig);
  sb.advanceSlots(lastValidBlockHeight - sb.blockHeight() + 1);
  assert.equal((await rpc(sb, 'isBlockhashValid', [never.message.recentBlockhash, { commitment: 'confirmed' }])).result.value, false);
  assert.equal(await statusOf(sb, neverSig, { searchTransactionHistory: true }), null);

  const records = sb.state.rpc.transactions.map((r) => ({ kind: r.kind, token: sb.token(r.mint).name, outcome: r.outcome, rule: r.rule, landed: r.processedMs !== null, expired: r.expiredMs !== null, replied: r.repliedMs !== null }));
  assert.deepEqual(records, [
    { kind: 'buy', token: 'Alpha', outcome: 'land', rule: null, landed: true, expired: false, replied: true },
    { kind: 'sell', token: 'Alpha', outcome: 'fail', rule: 0, landed: true, expired: false, replied: true },
    { kind: 'sell', token: 'Alpha', outcome: 'land', rule: null, landed: true, expired: false, replied: true },
    { kind: 'buy', token: 'Beta', outcome: 'never', rule: 1, landed: false, expired: true, replied: true },
    { kind: 'buy', token: 'Beta', outcome: 'land', rule: 2, landed: true, expired: false, replied: true },
    { kind: 'buy', token: 'Gamma', outcome: 'land', rule: 3, landed: true, expired: false, replied: true },
    { kind: 'buy', token: 'Gamma', outcome: 'land', rule: 4, landed: true, expired: false, replied: false },
  ]);
  assert.ok(sb.transaction(gammaSig).repliedMs - sb.transaction(gammaSig).sentMs >= 700);
});

test('rules pick transactions by mint, kind and order; a hook can decide instead', async (t) => {
  const sb = await sandboxFor(t, scenario({
    slotMs: SLOW_SLOTS,
    transactions: [
      { mint: 'Alpha', kind: 'buy', nth: [1, 3], outcome: 'fail', err: { InstructionError: [3, { Custom: 6003 }] } },
      { kind: 'buy', first: 2, outcome: 'never' },
    ],
  }), { hooks: { rpc: { transaction: (tx) => (tx.mint === sb.token('Beta').mint && tx.nth === 2 ? { outcome: 'fail' } : undefined) } } });
  const owner = Keypair.generate();
  const plays = [['Alpha', 0.1], ['Alpha', 0.2], ['Beta', 0.1], ['Alpha', 0.3], ['Beta', 0.2], ['Beta', 0.3]];
  for (const [name, amount] of plays) await send(sb, signed(await unsignedBuy(sb, owner, name, amount), owner));
  const got = sb.state.rpc.transactions.map((r) => [sb.token(r.mint).name, r.nth, r.outcome, r.rule]);
  assert.deepEqual(got, [
    ['Alpha', 1, 'fail', 0], // both rules match; the first that picks it answers
    ['Alpha', 2, 'never', 1], // not Alpha's 1st or 3rd; the second of all buys
    ['Beta', 1, 'land', null], // the third buy: past `first: 2`
    ['Alpha', 3, 'fail', 0],
    ['Beta', 2, 'fail', 'hook'],
    ['Beta', 3, 'land', null],
  ]);
  assert.deepEqual(sb.state.rpc.transactions[0].err, { InstructionError: [3, { Custom: 6003 }] });
  assert.deepEqual(sb.state.rpc.transactions[4].err, { InstructionError: [3, { Custom: 6001 }] });
});

test('blockhashes: the latest one, the ones in handed-out transactions, and when they stop being valid', async (t) => {
  const sb = await sandboxFor(t, scenario({ slotMs: SLOW_SLOTS }));
  const owner = Keypair.generate();
  const [latest, height] = (await batch(sb, [['getLatestBlockhash', [{ commitment: 'confirmed' }]], ['getBlockHeight', [{ commitment: 'confirmed' }]]])).map((r) => r.result);
  assert.equal(latest.value.lastValidBlockHeight, height + 150);
  assert.equal(latest.context.slot, height + 18_000_000);

  const buy = await unsignedBuy(sb, owner, 'Alpha');
  const earlier = curveBuy(sb, 'Alpha', 0.5);
  await send(sb, signed(await unsignedBuy(sb, owner, 'Alpha', 0.5), owner));
  const sale = await unsignedSale(sb, owner, 'Alpha', '1000');
  assert.equal(sale.tx.message.recentBlockhash, buy.message.recentBlockhash);
  // Jupiter's lastValidBlockHeight is the one of the blockhash in its transaction.
  assert.equal(sale.swap.lastValidBlockHeight, latest.value.lastValidBlockHeight);
  const valid = async (hash) => (await rpc(sb, 'isBlockhashValid', [hash, { commitment: 'confirmed' }])).result;
  const now = await valid(buy.message.recentBlockhash);
  assert.deepEqual([now.context.slot, now.value], [sb.slot('confirmed'), true]);
  assert.equal((await valid(bs58.encode(Keypair.generate().publicKey.toBytes()))).value, false, 'a blockhash the node never made');
  assert.equal((await rpc(sb, 'isBlockhashValid', ['not-a-hash'])).error.code, -32602);

  sb.advanceSlots(sale.swap.lastValidBlockHeight - sb.blockHeight());
  assert.equal(sb.blockHeight(), sale.swap.lastValidBlockHeight);
  assert.equal((await valid(buy.message.recentBlockhash)).value, true, 'valid up to its last valid height');
  sb.advanceSlots(1);
  assert.equal((await valid(buy.message.recentBlockhash)).value, false, 'not one block past it');

  // Sent now: with preflight it is refused; without, taken and never landed.
  signed(buy, owner);
  const refused = await send(sb, buy, { encoding: 'base64' });
  assert.equal(refused.error.code, -32002);
  assert.equal(refused.error.message, 'Transaction simulation failed: Blockhash not found');
  assert.equal(refused.error.data.err, 'BlockhashNotFound');
  const { result: signature } = await send(sb, buy);
  assert.equal(await statusOf(sb, signature, { searchTransactionHistory: true }), null);
  assert.notEqual(sb.transaction(signature).expiredMs, null);
  assert.equal(await tokensOf(sb, owner, 'Alpha', 'processed'), earlier.tokens, 'only the earlier buy counts');
});

test('simulateTransaction shows the accounts after the transaction without changing the ledger', async (t) => {
  const sb = await sandboxFor(t, scenario({ slotMs: SLOW_SLOTS, simulations: [{ mint: 'Alpha', kind: 'sell', nth: 1 }] }));
  // 0.25 SOL on the curve at 0.00003 USD a token (150 USD/SOL), fees in.
  const firstBuy = curveBuy(sb, 'Alpha');
  const owner = Keypair.generate();
  const address = owner.publicKey.toBase58();
  const mint = sb.token('Alpha').mint;

  const buy = await unsignedBuy(sb, owner, 'Alpha');
  const tokenAccount = associatedTokenAddress(address, mint);
  assert.ok(buy.message.staticAccountKeys.some((k) => k.toBase58() === tokenAccount), 'the transaction names the token account');
  const elsewhere = Keypair.generate().publicKey.toBase58();
  await rpc(sb, 'getBalance', [elsewhere]); // known to the node, not in the transaction
  const stranger = Keypair.generate().publicKey.toBase58();
  for (const encoding of ['jsonParsed', 'base64']) {
    const { result } = await simulate(sb, buy, [address, tokenAccount, mint, elsewhere, stranger], encoding);
    const [wallet, tokens, mintAccount, other, none] = result.value.accounts;
    assert.equal(result.value.err, null, encoding);
    assert.deepEqual(wallet, { data: ['', 'base64'], executable: false, lamports: START - firstBuy.lamports - BUY_FEE - RENT, owner: '11111111111111111111111111111111', rentEpoch: 18446744073709551615, space: 0 }, encoding);
    const amount = encoding === 'jsonParsed'
      ? tokens.data.parsed.info.tokenAmount.amount
      : Buffer.from(tokens.data[0], 'base64').readBigUInt64LE(64).toString();
    assert.equal(amount, firstBuy.tokens, encoding);
    if (encoding === 'jsonParsed') assert.deepEqual([tokens.data.parsed.info.owner, tokens.data.parsed.info.mint, mintAccount.data.parsed.type], [address, mint, 'mint']);
    assert.equal(tokens.owner, 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA');
    assert.equal(other.lamports, START, 'an account the transaction does not touch, as it is');
    assert.equal(none, null, encoding);
    assert.equal(typeof result.value.unitsConsumed, 'number');
    // The pump program's buy, then the trade service's fee: a System transfer.
    assert.ok(result.value.logs.includes(`Program ${PUMP_PROGRAM} success`));
    assert.deepEqual(result.value.logs.slice(-2), ['Program 11111111111111111111111111111111 invoke [1]', 'Program 11111111111111111111111111111111 success']);
    assert.ok(result.value.logs.includes('Program log: Instruction: Buy'));
    assert.equal(result.value.returnData, null);
  }
  assert.equal(await lamportsOf(sb, owner, 'processed'), START, 'a simulation moves nothing');
  assert.equal(await tokensOf(sb, owner, 'Alpha', 'processed'), null);

  await send(sb, signed(buy, owner));
  // The scenario fails Alpha's first simulated sale: err, logs, and no account states.
  const sale = await unsignedSale(sb, owner, 'Alpha', firstBuy.tokens);
  const failed = (await simulate(sb, sale.tx, [address, tokenAccount])).result.value;
  assert.deepEqual(failed.err, { InstructionError: [3, { Custom: 6001 }] });
  assert.deepEqual(failed.accounts, [null, null]);
  assert.match(failed.logs.at(-1), /failed: custom program error: 0x1771$/);
  const passed = (await simulate(sb, sale.tx, [address, tokenAccount])).result.value;
  assert.equal(passed.err, null);
  assert.equal(passed.accounts[0].lamports, START - firstBuy.lamports - BUY_FEE - RENT + Number(sale.quote.outAmount) - 105_000);
  assert.equal(passed.accounts[1].data.parsed.info.tokenAmount.amount, '0');
  assert.deepEqual(sb.state.rpc.simulations.map((s) => [s.kind, s.err === null, s.rule]), [['buy', true, null], ['buy', true, null], ['sell', false, 0], ['sell', true, null]]);

  const mistakes = [
    ['an unsigned transaction with sigVerify', [wire(sale.tx), { encoding: 'base64', sigVerify: true }], -32003],
    ['sigVerify with replaceRecentBlockhash', [wire(sale.tx), { encoding: 'base64', sigVerify: true, replaceRecentBlockhash: true }], -32602],
    ['more addresses than keys', [wire(sale.tx), { encoding: 'base64', accounts: { addresses: Array(64).fill(address) } }], -32602],
    ['accounts in base58', [wire(sale.tx), { encoding: 'base64', accounts: { encoding: 'base58', addresses: [address] } }], -32602],
    ['not a transaction', ['AAAA', { encoding: 'base64' }], -32602],
  ];
  for (const [what, params, code] of mistakes) assert.equal((await rpc(sb, 'simulateTransaction', params)).error?.code, code, what);

  // Past its blockhash: BlockhashNotFound, unless the node may put in a fresh one.
  sb.advanceSlots(200);
  assert.deepEqual((await simulate(sb, sale.tx, [address])).result.value.accounts, [null]);
  assert.equal((await simulate(sb, sale.tx, [address])).result.value.err, 'BlockhashNotFound');
  const replaced = (await simulate(sb, sale.tx, [address], 'jsonParsed', { replaceRecentBlockhash: true })).result.value;
  assert.equal(replaced.err, null);
  assert.deepEqual(replaced.replacementBlockhash, (await rpc(sb, 'getLatestBlockhash', [{ commitment: 'confirmed' }])).result.value);
});

test('getTransaction gives a landed transaction with its balances before and after', async (t) => {
  const sb = await sandboxFor(t, scenario({ slotMs: SLOW_SLOTS, transactions: [{ kind: 'sell', outcome: 'fail' }] }));
  // 0.25 SOL on the curve at 0.00003 USD a token (150 USD/SOL), fees in.
  const firstBuy = curveBuy(sb, 'Alpha');
  const owner = Keypair.generate();
  const address = owner.publicKey.toBase58();
  const mint = sb.token('Alpha').mint;
  const buy = signed(await unsignedBuy(sb, owner, 'Alpha'), owner);
  const { result: signature } = await send(sb, buy);
  const get = (sig, config = { encoding: 'json', maxSupportedTransactionVersion: 0, commitment: 'confirmed' }) => rpc(sb, 'getTransaction', [sig, config]);

  const { result } = await get(signature);
  assert.equal(result.slot, sb.transaction(signature).slot);
  assert.equal(result.version, 0);
  assert.ok(Math.abs(result.blockTime - Date.now() / 1000) < 60);
  const keys = result.transaction.message.accountKeys;
  assert.deepEqual(keys, buy.message.staticAccountKeys.map((k) => k.toBase58()));
  assert.deepEqual(result.transaction.signatures, [signature]);
  assert.equal(result.transaction.message.recentBlockhash, buy.message.recentBlockhash);
  const m = result.meta;
  assert.deepEqual([m.err, m.status, m.fee], [null, { Ok: null }, BUY_FEE]);
  assert.equal(m.preBalances[0] - m.postBalances[0], firstBuy.lamports + BUY_FEE + RENT);
  assert.deepEqual([m.preBalances[keys.indexOf(associatedTokenAddress(address, mint))], m.postBalances[keys.indexOf(associatedTokenAddress(address, mint))]], [0, RENT]);
  const ata = keys.findIndex((k, i) => m.postTokenBalances.some((b) => b.accountIndex === i));
  assert.deepEqual(m.preTokenBalances, []);
  assert.deepEqual(m.postTokenBalances, [{
    accountIndex: ata, mint, owner: address, programId: 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA',
    uiTokenAmount: { amount: firstBuy.tokens, decimals: 6, uiAmount: Number(uiText(firstBuy.tokens)), uiAmountString: uiText(firstBuy.tokens) },
  }]);
  assert.equal(m.preBalances.length, keys.length);
  assert.ok(Array.isArray(m.logMessages) && Array.isArray(m.innerInstructions) && Array.isArray(m.rewards));

  // A sale that fails on chain: the error, the fee, balances that did not move but for it.
  const sale = signed((await unsignedSale(sb, owner, 'Alpha', firstBuy.tokens)).tx, owner);
  const { result: saleSig } = await send(sb, sale);
  const failed = (await get(saleSig)).result.meta;
  const err = { InstructionError: [3, { Custom: 6001 }] };
  assert.deepEqual([failed.err, failed.status], [err, { Err: err }]);
  assert.equal(failed.preBalances[0] - failed.postBalances[0], failed.fee);
  assert.deepEqual(failed.postTokenBalances, failed.preTokenBalances);
  assert.equal(failed.postTokenBalances[0].uiTokenAmount.amount, firstBuy.tokens);
  assert.match(failed.logMessages.at(-1), /failed: custom program error: 0x1771$/);

  // Other encodings, and what the node refuses or does not know.
  assert.deepEqual((await get(signature, { encoding: 'base64', maxSupportedTransactionVersion: 0 })).result.transaction, [wire(buy), 'base64']);
  const parsed = (await get(signature, { encoding: 'jsonParsed', maxSupportedTransactionVersion: 0 })).result.transaction.message;
  assert.deepEqual(parsed.accountKeys[0], { pubkey: address, signer: true, source: 'transaction', writable: true });
  assert.deepEqual(parsed.instructions[2], {
    parsed: { info: { source: address, account: associatedTokenAddress(address, mint), wallet: address, mint, systemProgram: '11111111111111111111111111111111', tokenProgram: 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA' }, type: 'createIdempotent' },
    program: 'spl-associated-token-account', programId: 'ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL', stackHeight: null,
  });
  assert.equal(parsed.instructions[3].programId, PUMP_PROGRAM, 'a program a node does not parse comes raw');
  assert.equal(typeof parsed.instructions[3].data, 'string');
  assert.equal((await get(signature, { commitment: 'processed', maxSupportedTransactionVersion: 0 })).error.message, 'Method does not support commitment below `confirmed`');
  assert.equal((await get(signature, { encoding: 'json' })).error.code, -32015);
  assert.equal((await get(bs58.encode(Keypair.generate().secretKey))).result, null);
  assert.equal((await get('nope')).error.code, -32602);
});

test('a token balance sold to nothing shows uiAmount null in the transaction and 0 in the account', async (t) => {
  const sb = await sandboxFor(t, scenario({ slotMs: SLOW_SLOTS }));
  // 0.25 SOL on the curve at 0.00003 USD a token (150 USD/SOL), fees in.
  const firstBuy = curveBuy(sb, 'Alpha');
  const owner = Keypair.generate();
  await send(sb, signed(await unsignedBuy(sb, owner, 'Alpha'), owner));
  const { result: sig } = await send(sb, signed((await unsignedSale(sb, owner, 'Alpha', firstBuy.tokens)).tx, owner));
  const meta = (await rpc(sb, 'getTransaction', [sig, { maxSupportedTransactionVersion: 0 }])).result.meta;
  assert.deepEqual(meta.postTokenBalances[0].uiTokenAmount, { amount: '0', decimals: 6, uiAmount: null, uiAmountString: '0' });
  const { result } = await rpc(sb, 'getTokenAccountsByOwner', [owner.publicKey.toBase58(), { mint: sb.token('Alpha').mint }, { encoding: 'jsonParsed' }]);
  assert.deepEqual(result.value[0].account.data.parsed.info.tokenAmount, { amount: '0', decimals: 6, uiAmount: 0, uiAmountString: '0' });
});

test('scripted holdings are what the chain holds: reads and simulations start from them, and the hook keeps them', async (t) => {
  let scripted = [5_000_000n, 7_000_000n];
  const sb = await sandboxFor(t, scenario({ slotMs: SLOW_SLOTS }), { hooks: { rpc: { holdings: (who, mint) => (mint === sb.token('Alpha').mint ? scripted : undefined) } } });
  // 0.25 SOL on the curve at 0.00003 USD a token (150 USD/SOL), fees in.
  const firstBuy = curveBuy(sb, 'Alpha');
  const owner = Keypair.generate();
  const address = owner.publicKey.toBase58();
  const mint = sb.token('Alpha').mint;
  const amountOf = (account) => account?.data.parsed.info.tokenAmount.amount ?? null;
  const infoOf = async (pubkey) => (await rpc(sb, 'getAccountInfo', [pubkey, { encoding: 'jsonParsed', commitment: 'confirmed' }])).result.value;

  const listed = (await rpc(sb, 'getTokenAccountsByOwner', [address, { mint }, { encoding: 'jsonParsed', commitment: 'confirmed' }])).result.value;
  const accounts = listed.map((a) => a.pubkey);
  assert.equal(accounts[0], associatedTokenAddress(address, mint));
  assert.deepEqual([amountOf(await infoOf(accounts[0])), amountOf(await infoOf(accounts[1]))], ['5000000', '7000000']);

  const simulate = async (tx) => (await rpc(sb, 'simulateTransaction', [wire(tx), { encoding: 'base64', commitment: 'confirmed',
    accounts: { encoding: 'jsonParsed', addresses: [address, accounts[0]] } }])).result.value;
  // A buy adds to the associated account.
  const bought = await simulate(await unsignedBuy(sb, owner, 'Alpha'));
  assert.equal(amountOf(bought.accounts[1]), String(5_000_000n + BigInt(firstBuy.tokens)));
  // A sale of the whole balance is paid in full, its tokens taken from both accounts.
  const sale = await unsignedSale(sb, owner, 'Alpha', 12_000_000);
  const paid = START + Number(sale.quote.outAmount) - 105_000;
  const sold = await simulate(sale.tx);
  assert.deepEqual([sold.accounts[0].lamports, amountOf(sold.accounts[1])], [paid, '0']);

  // Landed, it pays as simulated; the holdings stay as the hook scripts them.
  await send(sb, signed(sale.tx, owner));
  assert.equal(await lamportsOf(sb, owner), paid);
  assert.equal(sb.tokenBalance(address, mint), 12_000_000n);
  scripted = [];
  assert.equal(sb.tokenBalance(address, mint), 0n);
  assert.equal(await infoOf(accounts[0]), null);
});

test('tokens credited before the run are held at every commitment, and a sale takes them', async (t) => {
  const sb = await sandboxFor(t, scenario({ landMs: 100, confirmMs: 100, finalizeMs: 100 }));
  const owner = Keypair.generate();
  const address = owner.publicKey.toBase58();
  sb.credit(address, sb.token('Alpha').mint, 5_000_000);
  sb.credit(address, sb.token('Alpha').mint, 2_000_000);
  for (const c of ['processed', 'confirmed', 'finalized']) assert.equal(await tokensOf(sb, owner, 'Alpha', c), '7000000', c);
  assert.equal(await tokensOf(sb, owner, 'Beta'), null);

  const sale = await unsignedSale(sb, owner, 'Alpha', 7_000_000);
  await send(sb, signed(sale.tx, owner));
  await until(async () => (await tokensOf(sb, owner, 'Alpha', 'finalized')) === '0', 'the sale finalized');
  assert.equal(await lamportsOf(sb, owner), START + Number(sale.quote.outAmount) - 105_000);
});

test('hostile services: another fee payer, a second signer, SOL sent elsewhere, a sale that pays nothing', async (t) => {
  const sb = await sandboxFor(t, scenario({ slotMs: SLOW_SLOTS }, {
    tokens: [
      { at: 0, name: 'Payer Swap', price: { start: 0.00003 }, hostile: { trade: 'feePayer' } },
      { at: 0, name: 'Cosigned', price: { start: 0.00003 }, hostile: { trade: 'secondSigner' } },
      { at: 0, name: 'Drainer', price: { start: 0.00003 }, hostile: { trade: 'drain', drainLamports: 300_000_000 } },
      { at: 0, name: 'Empty Sale', price: { start: 0.00003 }, hostile: { swap: 'noReturn' } },
    ],
  }));
  // 0.25 SOL on the curve at 0.00003 USD a token (150 USD/SOL), fees in.
  const firstBuy = curveBuy(sb, 'Alpha');
  const owner = Keypair.generate();
  const address = owner.publicKey.toBase58();
  const simulated = async (tx) => (await rpc(sb, 'simulateTransaction', [wire(tx), { encoding: 'base64', sigVerify: false, replaceRecentBlockhash: false, accounts: { encoding: 'jsonParsed', addresses: [address] } }])).result.value;
  const signersOf = (tx) => tx.message.staticAccountKeys.slice(0, tx.message.header.numRequiredSignatures).map((k) => k.toBase58());

  const cases = [
    ['Payer Swap', (tx) => {
      const [payer, second] = signersOf(tx);
      assert.notEqual(payer, address);
      assert.equal(second, address);
      // The other party signed its own slot already; the wallet's is empty.
      assert.ok(verifySignature(tx.message.serialize(), tx.signatures[0], new PublicKey(payer).toBytes()));
      assert.ok(tx.signatures[1].every((b) => b === 0));
    }],
    ['Cosigned', (tx) => {
      const [payer, second] = signersOf(tx);
      assert.equal(payer, address);
      assert.notEqual(second, address);
      assert.ok(verifySignature(tx.message.serialize(), tx.signatures[1], new PublicKey(second).toBytes()));
    }],
    ['Drainer', async (tx) => {
      assert.deepEqual(signersOf(tx), [address]);
      const lost = START - (await simulated(tx)).accounts[0].lamports;
      assert.equal(lost, firstBuy.lamports + 300_000_000 + BUY_FEE + RENT);
    }],
    ['Alpha', (tx) => assert.deepEqual(signersOf(tx), [address])],
  ];
  for (const [name, check] of cases) await check(await unsignedBuy(sb, owner, name));

  // Tokens bought honestly, sold through a swap that pays nothing back.
  const honest = curveBuy(sb, 'Empty Sale');
  await send(sb, signed(await unsignedBuy(sb, owner, 'Empty Sale'), owner));
  const before = await lamportsOf(sb, owner);
  const sale = await unsignedSale(sb, owner, 'Empty Sale', honest.tokens);
  assert.ok(Number(sale.quote.otherAmountThreshold) > 200_000_000, 'the quote promises SOL');
  assert.equal((await simulated(sale.tx)).accounts[0].lamports, before - 105_000, 'the simulation shows none coming');
  // Signed anyway, it lands and does what it says.
  await send(sb, signed(sale.tx, owner));
  assert.deepEqual([await lamportsOf(sb, owner), await tokensOf(sb, owner, 'Empty Sale')], [before - 105_000, '0']);
});

test('quotes carry otherAmountThreshold: the output less the slippage, in raw units as text', async (t) => {
  const sb = await sandboxFor(t, scenario());
  // 0.25 SOL on the curve at 0.00003 USD a token (150 USD/SOL), fees in.
  const firstBuy = curveBuy(sb, 'Alpha');
  const mint = sb.token('Alpha').mint;
  for (const bps of [0, 50, 300, 2500, 10000]) {
    const { body } = await getJson(`${sb.endpoints.jupiter_swap}/quote?inputMint=${mint}&outputMint=${WSOL}&amount=${firstBuy.tokens}&slippageBps=${bps}`);
    assert.match(body.otherAmountThreshold, /^\d+$/, String(bps));
    assert.equal(body.otherAmountThreshold, String(Math.floor(Number(body.outAmount) * (1 - bps / 10000))), String(bps));
  }
});

test('statuses: the recent cache without searchTransactionHistory, and calls the node refuses', async (t) => {
  const sb = await sandboxFor(t, scenario({ slotMs: SLOW_SLOTS, statusCacheSlots: 20 }));
  const owner = Keypair.generate();
  const { result: signature } = await send(sb, signed(await unsignedBuy(sb, owner, 'Alpha'), owner));
  sb.advanceSlots(21);
  assert.equal(await statusOf(sb, signature, { searchTransactionHistory: false }), null, 'out of the recent cache');
  assert.equal((await statusOf(sb, signature, { searchTransactionHistory: true })).confirmationStatus, 'finalized');

  const address = owner.publicKey.toBase58();
  const refused = [
    ['getSignatureStatuses', [['not-a-signature']], -32602],
    ['getSignatureStatuses', [Array(257).fill(signature)], -32602],
    ['getBalance', [address, { commitment: 'soonish' }], -32602],
    ['getBalance', [address, { minContextSlot: sb.slot() + 1000 }], -32016],
    ['getAccountInfo', [address, 'jsonParsed'], -32602],
    ['sendTransaction', [wire(signed(await unsignedBuy(sb, owner, 'Alpha', 0.3), owner)), { encoding: 'base64', preflightCommitment: 'someday' }], -32602],
  ];
  for (const [method, params, code] of refused) assert.equal((await rpc(sb, method, params)).error?.code, code, `${method} ${JSON.stringify(params).slice(0, 60)}`);
  assert.deepEqual(sb.callsOf('getBalance').map((c) => c.error.code), [-32602, -32016]);
});

test('drop: the node answers the signature and drops the transaction; the same bytes sent again after its drops land', async (t) => {
  const sb = await sandboxFor(t, scenario({
    slotMs: SLOW_SLOTS,
    transactions: [{ mint: 'Alpha', kind: 'buy', outcome: 'drop' }, { mint: 'Beta', kind: 'buy', outcome: 'drop', drops: 2 }],
  }));
  // 0.25 SOL on the curve at 0.00003 USD a token (150 USD/SOL), fees in.
  const firstBuy = curveBuy(sb, 'Beta');
  const owner = Keypair.generate();
  const sendWith = (tx, maxRetries) => send(sb, tx, { encoding: 'base64', skipPreflight: true, ...(maxRetries === undefined ? {} : { maxRetries }) });

  // Two drops: the third send lands it.
  const beta = signed(await unsignedBuy(sb, owner, 'Beta'), owner);
  const betaSig = bs58.encode(beta.signatures[0]);
  for (const [i, maxRetries] of [0, undefined].entries()) {
    assert.equal((await sendWith(beta, maxRetries)).result, betaSig);
    assert.equal(await statusOf(sb, betaSig), null, `send ${i + 1}: dropped`);
  }
  await sendWith(beta, 5);
  assert.equal((await statusOf(sb, betaSig)).confirmationStatus, 'finalized');
  const record = sb.transaction(betaSig);
  assert.deepEqual([record.outcome, record.dropped, record.maxRetries, record.sends.map((s) => s.maxRetries)], ['drop', 2, 0, [0, null, 5]]);
  assert.equal(sb.tokenBalance(owner.publicKey.toBase58(), sb.token('Beta').mint), BigInt(firstBuy.tokens));

  // A client that sends once loses it; one that sends again gets it in.
  const later = curveBuy(sb, 'Alpha', 0.2);
  const once = signed(await unsignedBuy(sb, owner, 'Alpha', 0.1), owner);
  const twice = signed(await unsignedBuy(sb, owner, 'Alpha', 0.2), owner);
  const { result: onceSig } = await send(sb, once);
  const { result: twiceSig } = await send(sb, twice);
  await send(sb, twice);
  assert.equal(await statusOf(sb, onceSig), null);
  assert.equal((await statusOf(sb, twiceSig)).err, null);
  // Past its blockhash, sending it again changes nothing: it never lands.
  sb.advanceSlots(200);
  assert.notEqual(sb.transaction(onceSig).expiredMs, null);
  await send(sb, once);
  assert.equal(await statusOf(sb, onceSig, { searchTransactionHistory: true }), null);
  assert.equal(sb.tokenBalance(owner.publicKey.toBase58(), sb.token('Alpha').mint), BigInt(later.tokens), 'only the 0.2 SOL buy');
});

test('forkFail: processed with an error for forkMs, then landed without one, confirmed and finalized, its effect applied once', async (t) => {
  const sb = await sandboxFor(t, scenario({ slotMs: 40, transactions: [{ kind: 'buy', outcome: 'forkFail', forkMs: 500, confirmMs: 200, finalizeMs: 200 }] }));
  // 0.25 SOL on the curve at 0.00003 USD a token (150 USD/SOL), fees in.
  const firstBuy = curveBuy(sb, 'Alpha');
  const owner = Keypair.generate();
  const address = owner.publicKey.toBase58();
  const { result: signature } = await send(sb, signed(await unsignedBuy(sb, owner, 'Alpha'), owner));
  const err = { InstructionError: [3, { Custom: 6001 }] };
  const seen = [];
  for (;;) {
    const s = await statusOf(sb, signature, { searchTransactionHistory: true });
    const step = s && `${s.confirmationStatus} ${s.err ? 'err' : 'ok'}`;
    if (step && seen.at(-1) !== step) {
      seen.push(step);
      if (step === 'processed err') {
        assert.deepEqual([s.err, s.status], [err, { Err: err }]);
        assert.equal(await lamportsOf(sb, owner, 'processed'), START - BUY_FEE, 'on the fork: the fee only');
        assert.equal((await rpc(sb, 'getTransaction', [signature, { commitment: 'confirmed', maxSupportedTransactionVersion: 0 }])).result, null);
      }
    }
    if (step === 'finalized ok') break;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.deepEqual(seen, ['processed err', 'processed ok', 'confirmed ok', 'finalized ok']);
  assert.equal(await lamportsOf(sb, owner, 'finalized'), START - firstBuy.lamports - BUY_FEE - RENT, 'the fee taken once');
  const record = sb.transaction(signature);
  assert.deepEqual([record.outcome, record.err, record.effect.tokens], ['forkFail', null, firstBuy.tokens]);
  assert.ok(record.forkResolvedMs - record.processedMs >= 500);
  const meta = (await rpc(sb, 'getTransaction', [signature, { maxSupportedTransactionVersion: 0 }])).result.meta;
  assert.deepEqual([meta.err, meta.fee], [null, BUY_FEE]);
  assert.equal(sb.tokenBalance(address, sb.token('Alpha').mint, 'finalized'), BigInt(firstBuy.tokens));
});

test('replyStatus: the node takes the transaction but a proxy answers its own error page (or body)', async (t) => {
  const sb = await sandboxFor(t, scenario({
    slotMs: SLOW_SLOTS,
    transactions: [
      { mint: 'Alpha', kind: 'buy', replyStatus: 502 },
      { mint: 'Beta', kind: 'buy', outcome: 'fail', replyStatus: 503, replyBody: { error: 'upstream unavailable' } },
    ],
  }));
  const owner = Keypair.generate();
  const post = (tx) => fetch(sb.endpoints.solana_rpc, { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'sendTransaction', params: [wire(tx), { encoding: 'base64', skipPreflight: true }] }) });
  const alpha = signed(await unsignedBuy(sb, owner, 'Alpha'), owner);
  const res = await post(alpha);
  assert.equal(res.status, 502);
  assert.match(res.headers.get('content-type'), /^text\/html/);
  assert.match(await res.text(), /<title>502 Bad Gateway<\/title>/);
  const signature = bs58.encode(alpha.signatures[0]);
  assert.equal((await statusOf(sb, signature)).err, null, 'it went through');
  const again = await post(alpha);
  assert.deepEqual([again.status, (await again.json()).result], [200, signature], 'sent again: the signature');

  const beta = signed(await unsignedBuy(sb, owner, 'Beta'), owner);
  const res2 = await post(beta);
  assert.deepEqual([res2.status, await res2.json()], [503, { error: 'upstream unavailable' }]);
  assert.notEqual((await statusOf(sb, bs58.encode(beta.signatures[0]))).err, null, 'taken, and failed on chain');
});

test('getGenesisHash: derived from the seed, or the cluster a scenario or a test names', async (t) => {
  const mainnet = '5eykt4UsFv8P8NJdTREpY1vzqKqZKvdpKuc147dw2N9d';
  const a = await sandboxFor(t, scenario(), { only: ['solana_rpc'] });
  const b = await sandboxFor(t, scenario(), { only: ['solana_rpc'] });
  const other = await sandboxFor(t, { ...scenario(), seed: 'another' }, { only: ['solana_rpc'] });
  const named = await sandboxFor(t, scenario({ genesisHash: mainnet }), { only: ['solana_rpc'] });
  const hashOf = async (sb) => (await rpc(sb, 'getGenesisHash', [])).result;
  const [ha, hb, hOther, hNamed] = await Promise.all([a, b, other, named].map(hashOf));
  assert.equal(bs58.decode(ha).length, 32);
  assert.equal(ha, hb, 'the same seed, the same cluster');
  assert.notEqual(ha, hOther);
  assert.equal(hNamed, mainnet);
  a.setGenesisHash(mainnet);
  assert.equal(await hashOf(a), mainnet);
});

test('reads can be failed the first N times: a history search of statuses, getTransaction, getTokenAccountsByOwner', async (t) => {
  const behind = { code: -32005, message: 'Node is behind by 12 slots' };
  const sb = await sandboxFor(t, scenario({ slotMs: SLOW_SLOTS }, {
    top: {
      faults: [
        { service: 'rpc', method: 'getSignatureStatuses', params: [null, { searchTransactionHistory: true }], first: 2, rpcError: behind },
        { service: 'rpc', method: 'getTransaction', first: 1, status: 503 },
        { service: 'rpc', method: 'getTokenAccountsByOwner', first: 1, rpcError: behind },
      ],
    },
  }));
  const owner = Keypair.generate();
  const address = owner.publicKey.toBase58();
  const { result: signature } = await send(sb, signed(await unsignedBuy(sb, owner, 'Alpha'), owner));
  const history = () => postJson(sb.endpoints.solana_rpc, { jsonrpc: '2.0', id: 1, method: 'getSignatureStatuses', params: [[signature], { searchTransactionHistory: true }] });
  const cases = [
    ['statuses without the history search are not hit', () => postJson(sb.endpoints.solana_rpc, { jsonrpc: '2.0', id: 1, method: 'getSignatureStatuses', params: [[signature]] }), [200, 'ok']],
    ['history search, first', history, [200, behind.message]],
    ['history search, second', history, [200, behind.message]],
    ['history search, third', history, [200, 'ok']],
    ['getTransaction, first', () => postJson(sb.endpoints.solana_rpc, { jsonrpc: '2.0', id: 1, method: 'getTransaction', params: [signature, { maxSupportedTransactionVersion: 0 }] }), [503, undefined]],
    ['getTransaction, second', () => postJson(sb.endpoints.solana_rpc, { jsonrpc: '2.0', id: 1, method: 'getTransaction', params: [signature, { maxSupportedTransactionVersion: 0 }] }), [200, 'ok']],
    ['token accounts, first', () => postJson(sb.endpoints.solana_rpc, { jsonrpc: '2.0', id: 1, method: 'getTokenAccountsByOwner', params: [address, { mint: sb.token('Alpha').mint }, { encoding: 'jsonParsed' }] }), [200, behind.message]],
    ['token accounts, second', () => postJson(sb.endpoints.solana_rpc, { jsonrpc: '2.0', id: 1, method: 'getTokenAccountsByOwner', params: [address, { mint: sb.token('Alpha').mint }, { encoding: 'jsonParsed' }] }), [200, 'ok']],
  ];
  for (const [what, call, expected] of cases) {
    const { status, body } = await call();
    const outcome = status !== 200 ? undefined : body.error ? body.error.message : body.result ? 'ok' : 'null';
    assert.deepEqual([status, outcome], expected, what);
  }
});

test('getSignaturesForAddress lists the landed transactions that name an account, newest first', async (t) => {
  const sb = await sandboxFor(t, scenario({ slotMs: 40 }));
  const owner = Keypair.generate();
  const address = owner.publicKey.toBase58();
  const mint = sb.token('Alpha').mint;
  const tokenAccount = associatedTokenAddress(address, mint);
  const firstBuy = curveBuy(sb, 'Alpha');
  const { result: bought } = await send(sb, signed(await unsignedBuy(sb, owner, 'Alpha'), owner));
  await until(() => sb.transaction(bought).commitment === 'finalized', 'the buy');
  const { result: sold } = await send(sb, signed((await unsignedSale(sb, owner, 'Alpha', firstBuy.tokens)).tx, owner));
  await until(() => sb.transaction(sold).commitment === 'finalized', 'the sale');
  // A buy of another token: the account is none of its accounts.
  const { result: other } = await send(sb, signed(await unsignedBuy(sb, owner, 'Beta'), owner));
  await until(() => sb.transaction(other).commitment === 'finalized', 'the other buy');

  const list = async (config) => (await rpc(sb, 'getSignaturesForAddress', [tokenAccount, config])).result;
  const all = await list({ commitment: 'confirmed' });
  assert.deepEqual(all.map((e) => e.signature), [sold, bought]);
  const [sale] = all;
  assert.deepEqual(sale, {
    signature: sold, slot: sb.transaction(sold).slot, err: null, memo: null,
    blockTime: Math.floor(sb.transaction(sold).processedMs / 1000), confirmationStatus: 'finalized',
  });
  assert.ok(all[0].slot >= all[1].slot);
  assert.deepEqual((await list({ limit: 1 })).map((e) => e.signature), [sold]);
  assert.deepEqual((await list({ before: sold })).map((e) => e.signature), [bought]);
  assert.deepEqual((await list({ until: bought })).map((e) => e.signature), [sold]);
  assert.deepEqual((await list()).map((e) => e.signature), [sold, bought], 'finalized by default');
  assert.deepEqual((await rpc(sb, 'getSignaturesForAddress', [Keypair.generate().publicKey.toBase58()])).result, []);
  // The wallet signed all three.
  assert.deepEqual((await rpc(sb, 'getSignaturesForAddress', [address])).result.map((e) => e.signature), [other, sold, bought]);
  for (const [params, code] of [
    [[tokenAccount, { commitment: 'processed' }], -32602],
    [[tokenAccount, { limit: 1001 }], -32602],
    [['not an address'], -32602],
  ]) assert.equal((await rpc(sb, 'getSignaturesForAddress', params)).error.code, code, JSON.stringify(params));
});
