// What the chain holds a trade to: the amounts and limits written in its instruction as signed,
// on the curve as it is when the trade lands. A trader who gets in between the engine's look at
// the market (a simulation) and its landing moves that curve: at sendTransaction, or right after a
// simulateTransaction.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  AddressLookupTableAccount, Keypair, PublicKey, SystemProgram, TransactionInstruction, TransactionMessage, VersionedTransaction,
} from '@solana/web3.js';
import { buyCost, moved, sellProceeds, tokensForSol } from '../lib/curve.mjs';
import { withData } from '../lib/execution.mjs';
import { pumpBuy } from '../lib/programs.mjs';
import { accountInfo, curveBuy, sandboxFor, send, signed, simulate, unsignedBuy, unsignedSale } from './helpers.mjs';

const PUMP = '6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P';
const JUPITER = 'JUP6LkbZbjS1jKKwapdHNy74zcZ3tLUZoi5QNyVTaV4';
const U64_MAX = 18_446_744_073_709_551_615n;
const ATA_RENT = 2_039_280;

function scenario(tokens, chain = {}) {
  return { clock: 'start', seed: 'landing', wallet: { lamports: 50_000_000_000 }, market: { trades: false }, chain, tokens };
}

// The top-level instruction of `program` in a transaction, and its data.
function instructionOf(tx, program) {
  const keys = tx.message.staticAccountKeys.map((k) => k.toBase58());
  const index = tx.message.compiledInstructions.findIndex((ix) => keys[ix.programIdIndex] === program);
  return { index, data: Buffer.from(tx.message.compiledInstructions[index].data) };
}

// The curve before a front-run, moved by it: the state the transaction behind it landed on.
function afterFrontRun(before, frontRun) {
  const tokens = BigInt(frontRun.tokens);
  const sol = BigInt(frontRun.lamports);
  return frontRun.side === 'buy' ? moved(before, { tokens, sol }) : moved(before, { tokens: -tokens, sol: -sol });
}

test('a buy lands on the curve a front-run left: within its max_sol_cost it fails 6002; written with u64::MAX it pays three times the price', async (t) => {
  // Two tokens made alike; 34.2 SOL bought ahead of a 0.25 SOL buy about triples what its tokens cost.
  const alike = { creatorBuy: 1, price: { start: 0.00001 } };
  const hooked = [];
  const sb = await sandboxFor(t, scenario(
    [{ at: 0, name: 'Honest', ...alike }, { at: 0, name: 'Open', ...alike, hostile: { trade: 'unboundedBuy' } }],
    { frontRuns: [{ mint: 'Honest', kind: 'buy', sol: 34.2, nth: [1] }] },
  ), {
    hooks: {
      rpc: {
        frontRun: (tx) => {
          hooked.push(tx);
          return tx.mint === sb.token('Open').mint && tx.at === 'send' && tx.nth === 1 ? { sol: 34.2 } : undefined;
        },
      },
    },
  });
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const outcomes = {};
  for (const name of ['Honest', 'Open']) {
    const before = sb.curve(name);
    const tokens = tokensForSol(before, 250_000_000n);
    const tx = await unsignedBuy(sb, owner, name);
    const { data } = instructionOf(tx, PUMP);
    assert.deepEqual([data.readBigUInt64LE(8), data.readBigUInt64LE(16)], [tokens, name === 'Honest' ? 287_500_000n : U64_MAX], `${name}: amount, max_sol_cost`);
    // The preflight simulation sees the curve as it was: both pass it.
    const { result: signature, error } = await send(sb, signed(tx, owner), { encoding: 'base64', skipPreflight: false, preflightCommitment: 'processed' });
    assert.equal(error, undefined, name);
    const record = sb.transaction(signature);
    assert.equal(record.frontRun.at, 'send', name);
    assert.equal(record.frontRun.side, 'buy', name);
    assert.equal(record.frontRun.rule, name === 'Honest' ? 0 : 'hook');
    const ahead = sb.state.market.trades.find((x) => x.signature === record.frontRun.signature);
    assert.deepEqual([ahead.source, ahead.tokens, ahead.sol], ['frontRun', record.frontRun.tokens, record.frontRun.lamports], name);
    outcomes[name] = { record, paid: buyCost(afterFrontRun(before, record.frontRun), tokens).total, then: buyCost(before, tokens).total };
  }
  const honest = outcomes.Honest.record;
  assert.deepEqual(honest.err, { InstructionError: [3, { Custom: 6002 }] }, 'TooMuchSolRequired: the max_sol_cost in its data');
  assert.equal(sb.tokenBalance(user, sb.token('Honest').mint), 0n);
  const open = outcomes.Open;
  assert.equal(open.record.err, null);
  // It paid what the moved curve asks for its exact tokens (its token account's rent and the
  // service's 0.5 % of the 0.25 SOL besides): three times what they cost when it was built.
  assert.equal(open.record.effect.lamports, -Number(open.paid) - ATA_RENT - 1_250_000);
  const ratio = Number(open.paid) / Number(open.then);
  assert.ok(ratio > 2.95 && ratio < 3.05, String(ratio));
  assert.deepEqual(open.record.effect.harm, [{ mode: 'unboundedBuy', limit: U64_MAX.toString() }]);
  // The hook was asked about each taken transaction, with what it needs to choose.
  assert.deepEqual(hooked.map((x) => [x.kind, x.at, x.nth, x.payer]), [['buy', 'send', 1, user], ['buy', 'send', 1, user]]);
  assert.equal(hooked[1].signature, open.record.signature);
});

test('sales behind a front-run sale: the floor in their data holds them (6003, 6001); with no minimum, or a route that is not the quote, they land lower', async (t) => {
  const alike = { creatorBuy: 1, price: { start: 0.00003 } };
  const cases = [
    // [token, hostile, route, the error, or null when it lands]
    ['Floor', {}, 'trade', { Custom: 6003 }],
    ['No Floor', { trade: 'noMinimum' }, 'trade', null],
    ['Route', {}, 'swap', { Custom: 6001 }],
    ['Bent Route', { swap: 'routeNotQuote' }, 'swap', null],
  ];
  // Someone sells 15 SOL's worth first, taking a third off the price.
  const sb = await sandboxFor(t, scenario(cases.map(([name, hostile]) => ({ at: 0, name, ...alike, hostile })),
    { frontRuns: [{ kind: 'sell', sol: -15 }] }));
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const held = 1_000_000_000_000n;
  for (const [name, , route, err] of cases) {
    const mint = sb.token(name).mint;
    sb.credit(user, mint, held);
    const before = sb.curve(name);
    let tx;
    if (route === 'trade') {
      const res = await fetch(`${sb.endpoints.pump_api}/api/trade-local`, {
        method: 'POST', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ publicKey: user, action: 'sell', mint, amount: '100%', denominatedInSol: 'false', slippage: 10, priorityFee: 0, pool: 'pump' }),
      });
      tx = VersionedTransaction.deserialize(Buffer.from(await res.arrayBuffer()));
    } else {
      tx = (await unsignedSale(sb, owner, name, held)).tx;
    }
    const { result: signature } = await send(sb, signed(tx, owner));
    const record = sb.transaction(signature);
    const { index } = instructionOf(tx, route === 'trade' ? PUMP : JUPITER);
    assert.equal(record.frontRun.side, 'sell', name);
    assert.deepEqual(record.err, err && { InstructionError: [index, err] }, name);
    if (err) {
      assert.equal(sb.tokenBalance(user, mint), held, `${name}: nothing sold`);
      continue;
    }
    // Landed at what the moved curve gives, well under what it gave when it was built.
    const moved = afterFrontRun(before, record.frontRun);
    const net = sellProceeds(moved, held).net;
    assert.ok(Number(net) < 0.7 * Number(sellProceeds(before, held).net), name);
    assert.equal(sb.tokenBalance(user, mint), 0n, name);
    // The trade service takes 0.5 % of what the sale brought when it was built.
    const serviceFee = route === 'trade' ? Math.floor(Number(sellProceeds(before, held).net) * 0.005) : 0;
    assert.equal(record.effect.lamports, Number(net) - serviceFee, name);
    assert.equal(record.effect.harm[0].mode, name === 'No Floor' ? 'noMinimum' : 'routeNotQuote');
  }
});

test('a front-run right after a simulateTransaction: the simulation saw one curve, the landing meets another', async (t) => {
  const sb = await sandboxFor(t, scenario([{ at: 0, name: 'Seen', creatorBuy: 1, price: { start: 0.00003 } }], {
    frontRuns: [{ mint: 'Seen', kind: 'sell', at: 'simulate', sol: -15, nth: [1] }],
  }));
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const mint = sb.token('Seen').mint;
  const account = sb.credit(user, mint, 1_000_000_000_000n);
  const res = await fetch(`${sb.endpoints.pump_api}/api/trade-local`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ publicKey: user, action: 'sell', mint, amount: '100%', denominatedInSol: 'false', slippage: 10, priorityFee: 0, pool: 'pump' }),
  });
  const tx = signed(VersionedTransaction.deserialize(Buffer.from(await res.arrayBuffer())), owner);
  const before = sb.curve('Seen');
  const sim = (await simulate(sb, tx, [account], 'jsonParsed', { commitment: 'processed' })).result.value;
  assert.equal(sim.err, null, 'the simulation passes on the curve it saw');
  assert.equal(sim.accounts[0].data.parsed.info.tokenAmount.amount, '0');
  const [recorded] = sb.state.rpc.simulations;
  assert.deepEqual([recorded.frontRun.at, recorded.frontRun.side, recorded.frontRun.rule], ['simulate', 'sell', 0]);
  assert.ok(sb.curve('Seen').priceSol < 0.7 * before.priceSol, 'the curve moved after it');
  // A second simulation (nth 2) moves nothing; the sale then lands under its min_sol_output.
  const moved = sb.curve('Seen');
  const again = (await simulate(sb, tx, [account], 'jsonParsed', { commitment: 'processed' })).result.value;
  assert.deepEqual(again.err, { InstructionError: [2, { Custom: 6003 }] }, 'TooLittleSolReceived: the min_sol_output in its data');
  assert.equal(sb.curve('Seen').virtualSol, moved.virtualSol);
  assert.equal(sb.state.rpc.simulations[1].frontRun, null);
  const { result: signature } = await send(sb, tx);
  assert.deepEqual(sb.transaction(signature).err, { InstructionError: [2, { Custom: 6003 }] });
  assert.equal(sb.transaction(signature).frontRun, null);
});

test('the data decides what the chain runs, whatever the service remembered of the instruction', () => {
  const user = Keypair.generate().publicKey.toBase58();
  const mint = Keypair.generate().publicKey.toBase58();
  const ix = pumpBuy({ user, mint, creator: user, tokenProgram: 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA', userAccount: user, amount: 777n, maxSolCost: U64_MAX });
  const keys = [...new Set([ix.programId, ...ix.keys.map((k) => k.pubkey)].map((k) => new PublicKey(k).toBase58()))];
  const compiled = { programId: ix.programId.toBase58(), accounts: ix.keys.map((k) => keys.indexOf(k.pubkey.toBase58())), data: ix.data };
  const remembered = { type: 'pumpBuy', owner: user, account: user, mint, tokens: 5n, maxSolCost: 10n };
  assert.deepEqual(withData(remembered, compiled, keys), { ...remembered, exactSolIn: false, tokens: 777n, maxSolCost: U64_MAX });
});

// A handed-out transaction as the wallet edits it before signing: its instructions read back through
// its lookup tables, `change` applied to them, compiled again with the same tables.
async function edited(sb, tx, change) {
  const tables = [];
  for (const l of tx.message.addressTableLookups) {
    const info = await accountInfo(sb, l.accountKey.toBase58(), 'base64');
    tables.push(new AddressLookupTableAccount({ key: l.accountKey, state: AddressLookupTableAccount.deserialize(Buffer.from(info.data[0], 'base64')) }));
  }
  const message = TransactionMessage.decompile(tx.message, { addressLookupTableAccounts: tables });
  const instructions = change(message.instructions);
  return new VersionedTransaction(new TransactionMessage({ payerKey: message.payerKey, recentBlockhash: message.recentBlockhash, instructions }).compileToV0Message(tables));
}

const tipTo = (from, to, lamports) => SystemProgram.transfer({ fromPubkey: from, toPubkey: to, lamports });

// The pump program's sale in a list of instructions with its min_sol_output set to `floor`.
function withFloor(instructions, floor) {
  return instructions.map((ix) => {
    if (ix.programId.toBase58() !== PUMP) return ix;
    const data = Buffer.from(ix.data);
    data.writeBigUInt64LE(floor, 16);
    return new TransactionInstruction({ programId: ix.programId, keys: ix.keys, data });
  });
}

test('a handed-out transaction the wallet changed before signing runs as signed: a tip added, a floor rewritten, the message compiled again', async (t) => {
  const sb = await sandboxFor(t, scenario([{ at: 0, name: 'Tipped', creatorBuy: 1, price: { start: 0.00003 } }]));
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const mint = sb.token('Tipped').mint;
  const tip = Keypair.generate().publicKey;
  const tipped = (instructions) => [...instructions, tipTo(owner.publicKey, tip, 10_000)];
  const tipsBefore = sb.balanceOf(tip.toBase58());

  // A buy with a tip: the buy on the curve, the service's fee and the tip, all as signed.
  const expected = curveBuy(sb, 'Tipped');
  const buy = await edited(sb, await unsignedBuy(sb, owner, 'Tipped'), tipped);
  const bought = sb.transaction((await send(sb, signed(buy, owner))).result);
  assert.deepEqual([bought.err, bought.kind, bought.mint, bought.edited], [null, 'buy', mint, true]);
  assert.equal(bought.effect.tokens, expected.tokens);
  assert.equal(bought.effect.lamports, -expected.lamports - ATA_RENT - 10_000);
  assert.deepEqual(bought.effect.transfers, [{ from: user, to: tip.toBase58(), lamports: 10_000 }]);
  assert.equal(sb.balanceOf(tip.toBase58()) - tipsBefore, 10_000);

  const sale = async () => {
    const res = await fetch(`${sb.endpoints.pump_api}/api/trade-local`, {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ publicKey: user, action: 'sell', mint, amount: '100%', denominatedInSol: 'false', slippage: 10, priorityFee: 0, pool: 'pump' }),
    });
    return VersionedTransaction.deserialize(Buffer.from(await res.arrayBuffer()));
  };
  const held = BigInt(expected.tokens);
  const proceeds = sellProceeds(sb.curve('Tipped'), held).net;
  // A floor above what the curve pays: the pump program refuses it at the sale's own place.
  const high = await edited(sb, await sale(), (ixs) => tipped(withFloor(ixs, proceeds + 1n)));
  const refused = sb.transaction((await send(sb, signed(high, owner))).result);
  assert.deepEqual(refused.err, { InstructionError: [instructionOf(high, PUMP).index, { Custom: 6003 }] });
  assert.equal(refused.edited, true);
  assert.equal(sb.tokenBalance(user, mint), held, 'nothing sold');
  assert.equal(sb.balanceOf(tip.toBase58()) - tipsBefore, 10_000, 'no tip from a failed transaction');
  // The floor at exactly what it pays: sold, the service's fee and the tip out of it.
  const exact = await edited(sb, await sale(), (ixs) => tipped(withFloor(ixs, proceeds)));
  const sold = sb.transaction((await send(sb, signed(exact, owner))).result);
  assert.deepEqual([sold.err, sold.kind, sold.effect.tokens], [null, 'sell', `-${held}`]);
  assert.equal(sold.effect.lamports, Number(proceeds) - Math.floor(Number(proceeds) * 0.005) - 10_000);
  assert.equal(sb.balanceOf(tip.toBase58()) - tipsBefore, 20_000);
});

test('a Jupiter swap with a tip added runs its route through its lookup table; a transfer its source did not sign moves nothing', async (t) => {
  const sb = await sandboxFor(t, scenario([{ at: 0, name: 'Routed', creatorBuy: 1, price: { start: 0.00003 } }]));
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const mint = sb.token('Routed').mint;
  const held = 1_000_000_000_000n;
  sb.credit(user, mint, held);
  const tip = Keypair.generate().publicKey;
  const tipsBefore = sb.balanceOf(tip.toBase58());
  const { tx } = await unsignedSale(sb, owner, 'Routed', held);
  assert.equal(tx.message.addressTableLookups.length, 1, 'a route that loads a table');
  const net = Number(sellProceeds(sb.curve('Routed'), held).net);
  const swap = await edited(sb, tx, (ixs) => [...ixs, tipTo(owner.publicKey, tip, 5_000)]);
  const sold = sb.transaction((await send(sb, signed(swap, owner))).result);
  assert.deepEqual([sold.err, sold.kind, sold.edited, sold.effect.tokens], [null, 'sell', true, `-${held}`]);
  assert.equal(sb.balanceOf(tip.toBase58()) - tipsBefore, 5_000);
  assert.equal(sold.effect.lamports, net - 5_000);

  // Lamports of someone who did not sign: the system program refuses, the fee alone is paid.
  const other = Keypair.generate().publicKey;
  sb.credit(user, mint, held);
  const { tx: again } = await unsignedSale(sb, owner, 'Routed', held);
  const theft = new TransactionInstruction({ programId: SystemProgram.programId, keys: [{ pubkey: other, isSigner: false, isWritable: true }, { pubkey: tip, isSigner: false, isWritable: true }], data: tipTo(other, tip, 1).data });
  const unsigned = await edited(sb, again, (ixs) => [...ixs, theft]);
  const refused = sb.transaction((await send(sb, signed(unsigned, owner))).result);
  assert.deepEqual(refused.err, { InstructionError: [unsigned.message.compiledInstructions.length - 1, 'MissingRequiredSignature'] });
  assert.equal(sb.tokenBalance(user, mint), held, 'the route undone with it');
});
