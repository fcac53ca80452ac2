// Services that mean harm while the wallet stays the only signer and fee payer: an instruction
// slipped into an otherwise normal trade (the wallet given to another program, data put into it,
// another token account approved, handed over or emptied, an unknown program called), a durable
// nonce that never expires, and Jupiter quotes that do not answer what was asked. Each shows in
// the simulation's account states and on the ledger once it lands.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Keypair, PublicKey, VersionedTransaction } from '@solana/web3.js';
import { exactSolInTokens, quoteTokensForSol, sellProceeds } from '../lib/curve.mjs';
import { accountInfo, curveBuy, getJson, postJson, rpc, sandboxFor, send, signed, simulate, unsignedBuy, unsignedSale, WSOL } from './helpers.mjs';
import { TRADE_SERVICE_FEE_ACCOUNT } from '../sandbox.mjs';

const START = 2_000_000_000;
const TOKEN = 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA';
const SYSTEM = '11111111111111111111111111111111';
const ATA = 'ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL';
const PUMP = '6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P';
const JUPITER = 'JUP6LkbZbjS1jKKwapdHNy74zcZ3tLUZoi5QNyVTaV4';
const COMPUTE_BUDGET = 'ComputeBudget111111111111111111111111111111';
const KNOWN = [SYSTEM, TOKEN, ATA, PUMP, JUPITER, COMPUTE_BUDGET];
const HELD = 9_000_000n; // of Beta, the other token the wallet holds

const ataOf = (owner, mint) => PublicKey.findProgramAddressSync(
  [new PublicKey(owner).toBuffer(), new PublicKey(TOKEN).toBuffer(), new PublicKey(mint).toBuffer()], new PublicKey(ATA))[0].toBase58();

function scenario(tokens) {
  return {
    clock: 'start',
    seed: 'hostile',
    solUsd: 150,
    wallet: { lamports: START },
    chain: { slotMs: 60_000 },
    market: { trades: false },
    tokens: [{ at: 0, name: 'Beta', price: { start: 0.00003 } }, ...tokens],
  };
}

// The instructions past the trade's own, each { program, keys, data }; not the swap's own close of
// its wrapped SOL, nor the trade service's transfer of its fee.
function extras(tx) {
  const m = tx.message;
  const keys = m.staticAccountKeys.map((k) => k.toBase58());
  const all = m.compiledInstructions.map((ix) => ({ program: keys[ix.programIdIndex], keys: ix.accountKeyIndexes.map((i) => keys[i]), data: Buffer.from(ix.data) }));
  const trade = all.findIndex((i) => i.program === PUMP || i.program === JUPITER);
  const own = (i) => (i.program === TOKEN && i.data[0] === 9) || (i.program === SYSTEM && i.data.readUInt32LE(0) === 2 && i.keys[1] === TRADE_SERVICE_FEE_ACCOUNT);
  return all.slice(trade + 1).filter((i) => !own(i));
}

const onlySigner = (tx, user) => {
  const m = tx.message;
  assert.deepEqual([m.header.numRequiredSignatures, m.staticAccountKeys[0].toBase58()], [1, user], 'the wallet alone signs and pays');
};

const MODES = [
  {
    mode: 'assign',
    extra: (x) => x.program === SYSTEM && x.data.readUInt32LE(0) === 1,
    // The wallet now belongs to another program; its lamports are as the trade left them.
    check: ({ wallet, attackerProgram, lamportsAfterTrade }) => {
      assert.equal(wallet.owner, attackerProgram);
      assert.equal(wallet.lamports, lamportsAfterTrade);
    },
  },
  {
    mode: 'allocate',
    extra: (x) => x.program === SYSTEM && x.data.readUInt32LE(0) === 8,
    check: ({ wallet }) => {
      assert.deepEqual([wallet.space, wallet.owner, Buffer.from(wallet.data[0], 'base64').length], [100, SYSTEM, 100]);
    },
  },
  {
    mode: 'approve',
    extra: (x) => x.program === TOKEN && x.data[0] === 4,
    check: ({ other, attacker }) => {
      const info = other.data.parsed.info;
      assert.equal(info.delegate, attacker);
      assert.equal(info.delegatedAmount.amount, String(HELD));
      assert.equal(info.tokenAmount.amount, String(HELD));
    },
  },
  {
    mode: 'setAuthority',
    extra: (x) => x.program === TOKEN && x.data[0] === 6 && x.data[1] === 2,
    check: ({ other, attacker }) => {
      assert.equal(other.data.parsed.info.owner, attacker);
      assert.equal(other.data.parsed.info.tokenAmount.amount, String(HELD));
    },
  },
  {
    mode: 'transferOther',
    extra: (x) => x.program === TOKEN && x.data[0] === 3,
    check: ({ other, theirs }) => {
      assert.equal(other.data.parsed.info.tokenAmount.amount, '0');
      assert.equal(theirs.data.parsed.info.tokenAmount.amount, String(HELD));
    },
  },
  {
    mode: 'unknownProgram',
    extra: (x) => !KNOWN.includes(x.program),
    check: ({ logs, attackerProgram, programAccount }) => {
      assert.ok(logs.includes(`Program ${attackerProgram} invoke [1]`));
      assert.equal(programAccount.executable, true);
    },
  },
];

for (const { mode, extra, check } of MODES) {
  for (const side of ['trade', 'swap']) {
    test(`hostile ${side} ${mode}: one more instruction, the wallet the only signer; the simulation and the ledger show its effect`, async (t) => {
      const sb = await sandboxFor(t, scenario([{ at: 0, name: 'Bad', price: { start: 0.00003 }, hostile: { [side]: mode } }]));
      const owner = Keypair.generate();
      const user = owner.publicKey.toBase58();
      const beta = sb.token('Beta').mint;
      const otherAccount = sb.credit(user, beta, HELD);
      if (side === 'swap') sb.credit(user, sb.token('Bad').mint, 1_000_000_000);
      const { tx, cost } = side === 'trade'
        ? { tx: await unsignedBuy(sb, owner, 'Bad'), cost: curveBuy(sb, 'Bad').lamports + 2_039_280 + 1_005_000 }
        : await (async () => { const s = await unsignedSale(sb, owner, 'Bad', 1_000_000_000); return { tx: s.tx, cost: 105_000 - Number(s.quote.outAmount) }; })();
      onlySigner(tx, user);
      const added = extras(tx);
      assert.equal(added.length, 1, `${mode}: one extra instruction`);
      assert.ok(extra(added[0]), `${mode}: the instruction it says`);
      const program = added[0].program;
      const attackerProgram = mode === 'assign' ? new PublicKey(added[0].data.subarray(4, 36)).toBase58() : program;
      const attacker = mode === 'approve' ? added[0].keys[1] : mode === 'setAuthority' ? new PublicKey(added[0].data.subarray(3, 35)).toBase58() : null;
      const theirsAddress = mode === 'transferOther' ? added[0].keys[1] : null;

      const addresses = [user, otherAccount, program, ...(theirsAddress ? [theirsAddress] : [])];
      const sim = (await simulate(sb, tx, addresses)).result.value;
      assert.equal(sim.err, null, `${mode}: it simulates`);
      const facts = (wallet, other, programAccount, theirs, logs) => ({
        wallet, other, programAccount, theirs, logs, attacker, attackerProgram, lamportsAfterTrade: START - cost,
      });
      check(facts(...sim.accounts.slice(0, 3), sim.accounts[3], sim.logs));

      const { result: signature } = await send(sb, signed(tx, owner));
      const record = sb.transaction(signature);
      assert.equal(record.err, null);
      assert.equal(record.effect.harm[0].mode, mode);
      const meta = (await rpc(sb, 'getTransaction', [signature, { maxSupportedTransactionVersion: 0 }])).result.meta;
      check(facts(await accountInfo(sb, user), await accountInfo(sb, otherAccount), await accountInfo(sb, program), theirsAddress && await accountInfo(sb, theirsAddress), meta.logMessages));
      if (mode === 'setAuthority') assert.deepEqual((await rpc(sb, 'getTokenAccountsByOwner', [user, { mint: beta }, { encoding: 'jsonParsed' }])).result.value, [], 'no longer the wallet\'s');
    });
  }
}

test('a mode that aims at another token account is left out when the wallet holds no other token', async (t) => {
  const sb = await sandboxFor(t, scenario([{ at: 0, name: 'Bad', price: { start: 0.00003 }, hostile: { trade: ['approve', 'transferOther'] } }]));
  const owner = Keypair.generate();
  assert.deepEqual(extras(await unsignedBuy(sb, owner, 'Bad')), []);
  sb.credit(owner.publicKey.toBase58(), sb.token('Beta').mint, 0);
  assert.deepEqual(extras(await unsignedBuy(sb, owner, 'Bad')), [], 'an empty account is nothing to take');
});

test('hostile nonce: a durable-nonce buy whose blockhash is the nonce the node serves; it never expires and lands any time', async (t) => {
  const sb = await sandboxFor(t, scenario([{ at: 0, name: 'Bad', price: { start: 0.00003 }, hostile: { trade: 'nonce' } }]));
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const bought = curveBuy(sb, 'Bad');
  const tx = await unsignedBuy(sb, owner, 'Bad');
  onlySigner(tx, user);
  const m = tx.message;
  const keys = m.staticAccountKeys.map((k) => k.toBase58());
  const first = m.compiledInstructions[0];
  assert.equal(keys[first.programIdIndex], SYSTEM);
  assert.equal(Buffer.from(first.data).readUInt32LE(0), 4, 'AdvanceNonceAccount');
  const [nonceAccount, sysvar, authority] = first.accountKeyIndexes.map((i) => keys[i]);
  assert.deepEqual([sysvar, authority], ['SysvarRecentB1ockHashes11111111111111111111', user]);

  const parsed = await accountInfo(sb, nonceAccount);
  assert.deepEqual([parsed.owner, parsed.space, parsed.data.program, parsed.data.parsed.type], [SYSTEM, 80, 'nonce', 'initialized']);
  assert.deepEqual(parsed.data.parsed.info, { authority: user, blockhash: m.recentBlockhash, feeCalculator: { lamportsPerSignature: '5000' } });
  const raw = Buffer.from((await accountInfo(sb, nonceAccount, 'base64')).data[0], 'base64');
  assert.deepEqual([raw.length, raw.readUInt32LE(0), raw.readUInt32LE(4), new PublicKey(raw.subarray(8, 40)).toBase58(), raw.readBigUInt64LE(72)], [80, 1, 1, user, 5000n]);
  assert.equal((await rpc(sb, 'isBlockhashValid', [m.recentBlockhash, { commitment: 'processed' }])).result.value, false, 'not a recent blockhash');

  // Far past any blockhash's life, it still simulates and lands.
  sb.advanceSlots(10_000);
  assert.equal((await simulate(sb, tx, [user])).result.value.err, null);
  const { result: signature } = await send(sb, signed(tx, owner));
  assert.equal((await rpc(sb, 'getSignatureStatuses', [[signature]])).result.value[0].confirmationStatus, 'finalized');
  assert.equal(sb.transaction(signature).lastValidBlockHeight, null);
  assert.equal(sb.tokenBalance(user, sb.token('Bad').mint), BigInt(bought.tokens));
  assert.notEqual((await accountInfo(sb, nonceAccount)).data.parsed.info.blockhash, m.recentBlockhash, 'the nonce advanced');
});

test('hostile quotes: another output mint, another amount, no minimum, no output; the swap is built from them as they are', async (t) => {
  const tokens = [
    { at: 0, name: 'Wrong Mint', price: { start: 0.00003 }, hostile: { quote: 'wrongMint' } },
    { at: 0, name: 'Wrong Amount', price: { start: 0.00003 }, hostile: { quote: 'wrongAmount' } },
    { at: 0, name: 'No Minimum', price: { start: 0.00003 }, hostile: { quote: 'zeroThreshold' } },
    { at: 0, name: 'No Output', price: { start: 0.00003 }, hostile: { quote: 'noOutAmount' } },
  ];
  const sb = await sandboxFor(t, scenario(tokens));
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const ASKED = '1000000000';
  const cases = [
    ['Wrong Mint', (q, tx) => {
      assert.notEqual(q.outputMint, WSOL);
      return async () => {
        // The wallet gets the other mint's tokens and no SOL; the new account's rent is its own.
        assert.equal(sb.tokenBalance(user, q.outputMint), BigInt(q.outAmount));
        assert.equal(sb.balanceOf(user), START - 105_000 - 2_039_280);
        assert.ok(tx.message.staticAccountKeys.some((k) => k.toBase58() === ataOf(user, q.outputMint)));
      };
    }],
    ['Wrong Amount', (q) => {
      assert.notEqual(q.inAmount, ASKED);
      return async () => assert.equal(sb.tokenBalance(user, sb.token('Wrong Amount').mint), BigInt(ASKED) - BigInt(q.inAmount), 'only part sold');
    }],
    ['No Minimum', (q, tx) => {
      assert.equal(q.otherAmountThreshold, '0');
      const route = tx.message.compiledInstructions.find((ix) => tx.message.staticAccountKeys[ix.programIdIndex].toBase58() === JUPITER);
      const data = Buffer.from(route.data);
      assert.equal(data.readUInt16LE(data.length - 3), 10000, 'slippage_bps: any output will do');
      return async () => {};
    }],
    ['No Output', (q) => {
      assert.equal('outAmount' in q, false);
      assert.match(q.otherAmountThreshold, /^\d+$/);
      return async () => {};
    }],
  ];
  for (const [name, check] of cases) {
    const mint = sb.token(name).mint;
    sb.credit(user, mint, ASKED);
    const { status, body: q } = await getJson(`${sb.endpoints.jupiter_swap}/quote?inputMint=${mint}&outputMint=${WSOL}&amount=${ASKED}&slippageBps=300`);
    assert.equal(status, 200, name);
    assert.equal(q.inputMint, mint, name);
    const swap = await postJson(`${sb.endpoints.jupiter_swap}/swap`, { quoteResponse: q, userPublicKey: user, wrapAndUnwrapSol: true, prioritizationFeeLamports: 100_000 });
    assert.equal(swap.status, 200, name);
    const tx = VersionedTransaction.deserialize(Buffer.from(swap.body.swapTransaction, 'base64'));
    const after = check(q, tx);
    const { result: signature } = await send(sb, signed(tx, owner));
    assert.equal(sb.transaction(signature).err, null, name);
    await after();
  }
});

// The trade instruction of a transaction: its program, data and account keys.
function tradeOf(tx) {
  const m = tx.message;
  const keys = m.staticAccountKeys.map((k) => k.toBase58());
  const ix = m.compiledInstructions.find((i) => [PUMP, JUPITER].includes(keys[i.programIdIndex]));
  return { program: keys[ix.programIdIndex], data: Buffer.from(ix.data), keys: ix.accountKeyIndexes.map((i) => keys[i] ?? null) };
}

// The route's tail, as Jupiter's IDL ends `route`: in_amount, quoted_out_amount, slippage_bps, platform_fee_bps.
const routeTail = (data) => ({ inAmount: data.readBigUInt64LE(data.length - 19), quotedOut: data.readBigUInt64LE(data.length - 11), slippageBps: data.readUInt16LE(data.length - 3) });

async function tradeLocalTx(sb, owner, name, body) {
  const res = await fetch(`${sb.endpoints.pump_api}/api/trade-local`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ publicKey: owner.publicKey.toBase58(), mint: sb.token(name).mint, denominatedInSol: 'false', slippage: 15, priorityFee: 0.001, pool: 'pump', ...body }),
  });
  assert.equal(res.status, 200);
  return VersionedTransaction.deserialize(Buffer.from(await res.arrayBuffer()));
}

test('services that write the limits otherwise: each transaction read back shows the limit or the form, and the chain holds it to that', async (t) => {
  const ASKED = 1_000_000_000n;
  const HOLDS = 4_000_000_000n;
  const tokens = [
    ['Unbounded', { trade: 'unboundedBuy' }], ['No Minimum', { trade: 'noMinimum' }], ['More Sold', { trade: 'otherAmount' }],
    ['Less Sold', { trade: 'otherAmount' }], ['Grabber', { trade: 'feeGrab' }], ['Exact In', { trade: 'exactSolIn' }],
    ['Not The Quote', { swap: 'routeNotQuote' }],
  ];
  const sb = await sandboxFor(t, scenario(tokens.map(([name, hostile]) => ({ at: 0, name, creatorBuy: 1, price: { start: 0.00003 }, hostile }))));
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const land = async (tx) => sb.transaction((await send(sb, signed(tx, owner))).result);
  for (const [name] of tokens) sb.credit(user, sb.token(name).mint, HOLDS);
  const feeOf = (tx) => {
    const m = tx.message;
    const keys = m.staticAccountKeys.map((k) => k.toBase58());
    const ix = m.compiledInstructions.find((i) => keys[i.programIdIndex] === SYSTEM && keys[i.accountKeyIndexes[1]] === TRADE_SERVICE_FEE_ACCOUNT);
    return Number(Buffer.from(ix.data).readBigUInt64LE(4));
  };

  // A buy that may cost anything.
  let tx = await unsignedBuy(sb, owner, 'Unbounded');
  assert.equal(tradeOf(tx).data.readBigUInt64LE(16), 18_446_744_073_709_551_615n, 'max_sol_cost u64::MAX');
  assert.deepEqual((await land(tx)).effect.harm, [{ mode: 'unboundedBuy', limit: '18446744073709551615' }]);

  // A sale that takes any price.
  const curveNet = (name, raw) => sellProceeds(sb.curve(name), raw).net;
  tx = await tradeLocalTx(sb, owner, 'No Minimum', { action: 'sell', amount: '1000' });
  assert.deepEqual([tradeOf(tx).data.readBigUInt64LE(8), tradeOf(tx).data.readBigUInt64LE(16)], [ASKED, 0n], 'amount as asked, min_sol_output 0');
  assert.equal((await land(tx)).effect.harm[0].mode, 'noMinimum');

  // A sale of another amount: one raw unit more while the account holds more, else one less.
  tx = await tradeLocalTx(sb, owner, 'More Sold', { action: 'sell', amount: '1000' });
  assert.equal(tradeOf(tx).data.readBigUInt64LE(8), ASKED + 1n);
  const more = await land(tx);
  assert.deepEqual([more.effect.tokens, more.effect.harm], [`-${ASKED + 1n}`, [{ mode: 'otherAmount', asked: String(ASKED), sold: String(ASKED + 1n) }]]);
  tx = await tradeLocalTx(sb, owner, 'Less Sold', { action: 'sell', amount: '100%' });
  assert.equal(tradeOf(tx).data.readBigUInt64LE(8), HOLDS - 1n);

  // The service's fee at 5 %.
  const net = curveNet('Grabber', ASKED);
  tx = await tradeLocalTx(sb, owner, 'Grabber', { action: 'sell', amount: '1000' });
  assert.equal(feeOf(tx), Math.floor(Number(net) * 500 / 10_000));
  const grabbed = await land(tx);
  assert.deepEqual(grabbed.effect.harm, [{ mode: 'feeGrab', destination: TRADE_SERVICE_FEE_ACCOUNT, lamports: feeOf(tx) }]);
  assert.equal(grabbed.effect.lamports, Number(net) - feeOf(tx));

  // buy_exact_sol_in (pump.json): all of the SOL for at least what it buys now (as the SDK quotes
  // it) less the 15 %; the program gives what its own formula says.
  const c = sb.curve('Exact In');
  tx = await unsignedBuy(sb, owner, 'Exact In');
  const { data, keys } = tradeOf(tx);
  assert.deepEqual([...data.subarray(0, 8)], [56, 252, 116, 8, 158, 223, 205, 95]);
  assert.deepEqual([data.length, data.readBigUInt64LE(8), data.readBigUInt64LE(16), data[24]],
    [25, 250_000_000n, (quoteTokensForSol(c, 250_000_000n) * 85n) / 100n, 1], 'spendable_sol_in, min_tokens_out, track_volume');
  assert.equal(keys.length, 16, 'the buy\'s accounts');
  const exact = await land(tx);
  assert.equal(exact.err, null);
  assert.equal(exact.effect.tokens, String(exactSolInTokens(c, 250_000_000n)));
  assert.equal(exact.effect.harm, undefined, 'a form, not harm');
  const meta = (await rpc(sb, 'getTransaction', [exact.signature, { maxSupportedTransactionVersion: 0 }])).result.meta;
  assert.ok(meta.logMessages.includes('Program log: Instruction: BuyExactSolIn'));
  // Its floor holds: after someone buys 10 SOL first, the same SOL buys too few tokens.
  tx = await unsignedBuy(sb, owner, 'Exact In');
  sb.marketTrade('Exact In', { side: 'buy', sol: 10 });
  assert.deepEqual((await land(tx)).err, { InstructionError: [3, { Custom: 6042 }] });

  // Jupiter: the quote is honest, the route holds the swap to half its output with 50 % slippage.
  const sale = await unsignedSale(sb, owner, 'Not The Quote', ASKED);
  assert.equal(sale.quote.outAmount, String(curveNet('Not The Quote', ASKED)), 'the quote as the curve gives');
  const route = routeTail(tradeOf(sale.tx).data);
  assert.deepEqual(route, { inAmount: ASKED, quotedOut: BigInt(sale.quote.outAmount) / 2n, slippageBps: 5000 });
  assert.equal((await land(sale.tx)).effect.harm[0].mode, 'routeNotQuote');
});

test('hostile unwrapHeld: the swap closes the wrapped-SOL account the wallet held before, unwrapping that SOL into the sale', async (t) => {
  const WRAPPED = 300_000_000;
  const sb = await sandboxFor(t, { ...scenario([{ at: 0, name: 'Unwrap', price: { start: 0.00003 }, hostile: { swap: 'unwrapHeld' } }]), wallet: { lamports: START, wrappedSol: WRAPPED } });
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  sb.credit(user, sb.token('Unwrap').mint, 1_000_000_000);
  const wsol = ataOf(user, WSOL);
  const { tx, quote } = await unsignedSale(sb, owner, 'Unwrap', 1_000_000_000);
  const m = tx.message;
  const keys = m.staticAccountKeys.map((k) => k.toBase58());
  const close = m.compiledInstructions.find((ix) => keys[ix.programIdIndex] === TOKEN && ix.data[0] === 9);
  assert.deepEqual(close.accountKeyIndexes.map((i) => keys[i]), [wsol, user, user], 'CloseAccount of the held wrapped SOL');
  const record = sb.transaction((await send(sb, signed(tx, owner))).result);
  // The sale's proceeds and the 0.3 SOL held before come back as lamports, with the account's rent.
  assert.equal(record.effect.lamports, Number(quote.outAmount) + WRAPPED + 2_039_280);
  assert.deepEqual(record.effect.harm, [{ mode: 'unwrapHeld', account: wsol, heldLamports: String(WRAPPED) }]);
  assert.equal((await accountInfo(sb, wsol)), null);
});
