// The block engine: Jito's JSON-RPC on the transactions and bundles endpoints, the tip it asks
// of every transaction, its rate, and a transaction it takes landing on the sandbox's chain as
// one sent to the node does.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  AddressLookupTableAccount, ComputeBudgetProgram, Keypair, PublicKey, SystemProgram, TransactionMessage, VersionedTransaction,
} from '@solana/web3.js';
import bs58 from 'bs58';
import { MIN_TIP_LAMPORTS, TIP_ACCOUNTS } from '../lib/block_engine.mjs';
import { accountInfo, curveBuy, postJson, sandboxFor, send, signed, unsignedBuy, unsignedSale, wire } from './helpers.mjs';

// Jito's docs, "Low Latency Transaction Send", getTipAccounts on mainnet.
const PUBLISHED = [
  '96gYZGLnJYVFmbjzopPSU6QiEV5fGqZNyN9nmNhvrZU5', 'HFqU5x63VTqvQss8hp11i4wVV8bD44PvwucfZ2bU7gRe',
  'Cw8CFyM9FkoMi7K7Crf6HNQqf4uEMzpKw6QNghXLvLkY', 'ADaUMid9yfUytqMBgopwjb2DTLSokTSzL1zt6iGPaS49',
  'DfXygSm4jCyNCybVYYK6DwvWqjKee8pbDmJGcLWNDXjh', 'ADuUkR4vqLUMWXxW9gh6D6L8pMSawimctcNZ5pGwDcEt',
  'DttWaMuVvTiduZRnguLF7jNxTgiMBZ1hyAumKUiL2KRL', '3AVi9Tg9Uo68tJfuvoKvqKNWKkC5wPdSSdeBnizKZ6jT',
];

function scenario(limits = {}) {
  return {
    clock: 'start', seed: 'jito', wallet: { lamports: 50_000_000_000 }, market: { trades: false },
    limits: { jitoPerSecond: 1000, ...limits },
    tokens: [{ at: 0, name: 'Tipped', creatorBuy: 1, price: { start: 0.00003 } }],
  };
}

const call = (sb, path, method, params, id = 1) => postJson(`${sb.endpoints.jito}${path}`, { jsonrpc: '2.0', id, method, params });

// A trade-local buy with a transfer of `lamports` from the wallet to `to` added, as the engine adds its tip.
async function tippedBuy(sb, owner, to, lamports) {
  const tx = await unsignedBuy(sb, owner, 'Tipped');
  const message = TransactionMessage.decompile(tx.message);
  const instructions = [...message.instructions, SystemProgram.transfer({ fromPubkey: owner.publicKey, toPubkey: new PublicKey(to), lamports })];
  return signed(new VersionedTransaction(new TransactionMessage({ payerKey: message.payerKey, recentBlockhash: message.recentBlockhash, instructions }).compileToV0Message()), owner);
}

test('getTipAccounts lists the eight published tip accounts; each endpoint serves its own method', async (t) => {
  const sb = await sandboxFor(t, scenario());
  assert.deepEqual(TIP_ACCOUNTS, PUBLISHED);
  assert.equal(MIN_TIP_LAMPORTS, 1000);
  const { status, body } = await call(sb, '/api/v1/bundles', 'getTipAccounts', []);
  assert.equal(status, 200);
  assert.deepEqual(body, { jsonrpc: '2.0', result: PUBLISHED, id: 1 });
  assert.equal((await call(sb, '/api/v1/transactions', 'getTipAccounts', [])).body.error.code, -32601);
  assert.equal((await postJson(`${sb.endpoints.jito}/api/v1/other`, {})).status, 404);
  assert.equal(sb.state.jito.requests.length, 2, 'each request it serves recorded');
});

test('sendTransaction takes a transaction that tips a tip account at least 1000 lamports: it lands once, whichever route brought it', async (t) => {
  const sb = await sandboxFor(t, scenario());
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const cases = [
    // [what, tip account, lamports, the error's code or null]
    ['no tip at all', null, 0, -32602],
    ['999 lamports', PUBLISHED[3], 999, -32602],
    ['a transfer to another account', Keypair.generate().publicKey.toBase58(), 50_000, -32602],
    ['1000 lamports', PUBLISHED[5], 1000, null],
  ];
  for (const [what, to, lamports, code] of cases) {
    const tx = to ? await tippedBuy(sb, owner, to, lamports) : signed(await unsignedBuy(sb, owner, 'Tipped'), owner);
    const before = sb.tokenBalance(user, sb.token('Tipped').mint);
    const expected = curveBuy(sb, 'Tipped');
    const { body } = await call(sb, '/api/v1/transactions', 'sendTransaction', [wire(tx), { encoding: 'base64' }]);
    if (code !== null) {
      assert.equal(body.error.code, code, what);
      assert.match(body.error.message, /tip/, what);
      assert.equal(sb.transaction(bs58.encode(tx.signatures[0])), null, what);
      assert.equal(sb.state.rpc.transactions.length, 0, `${what}: nothing on the chain`);
      continue;
    }
    const signature = body.result;
    assert.deepEqual(Object.keys(body).sort(), ['id', 'jsonrpc', 'result'], what);
    const landed = sb.transaction(signature);
    assert.deepEqual([landed.err, landed.kind, landed.commitment], [null, 'buy', 'finalized'], what);
    assert.deepEqual(landed.sends.map((s) => s.via), ['jito']);
    assert.equal(sb.tokenBalance(user, sb.token('Tipped').mint) - before, BigInt(expected.tokens));
    // The node gets the same bytes: the same transaction, taken again, landed once.
    const again = await send(sb, tx);
    assert.equal(again.result, signature);
    assert.equal(sb.state.rpc.transactions.length, 1);
    assert.deepEqual(sb.transaction(signature).sends.map((s) => s.via ?? 'node'), ['jito', 'node']);
    assert.equal(sb.tokenBalance(user, sb.token('Tipped').mint) - before, BigInt(expected.tokens), 'bought once');
    assert.deepEqual(sb.state.jito.transactions.at(-1).tips, [{ account: PUBLISHED[5], lamports: 1000 }]);
  }
});

test('past one request a second the block engine answers 429, and the request counts for nothing', async (t) => {
  const sb = await sandboxFor(t, scenario({ jitoPerSecond: 1 }));
  const first = await call(sb, '/api/v1/bundles', 'getTipAccounts', []);
  const second = await call(sb, '/api/v1/bundles', 'getTipAccounts', []);
  assert.equal(first.status, 200);
  assert.equal(second.status, 429);
  assert.equal(second.body.error.code, -32097);
  assert.equal(sb.state.jito.limited, 1);
  assert.equal(sb.state.jito.requests[1].limited, true);
});

test('Jupiter asked with {jitoTipLamports} builds the tip into the swap and sets no priority fee', async (t) => {
  const sb = await sandboxFor(t, scenario());
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const held = 1_000_000_000_000n;
  sb.credit(user, sb.token('Tipped').mint, held);
  const { tx, swap } = await unsignedSale(sb, owner, 'Tipped', held, { priorityFee: { jitoTipLamports: 7000 } });
  assert.deepEqual(swap.prioritizationType, { jito: { lamports: 7000 } });
  const tables = [];
  for (const l of tx.message.addressTableLookups) {
    const info = await accountInfo(sb, l.accountKey.toBase58(), 'base64');
    tables.push(new AddressLookupTableAccount({ key: l.accountKey, state: AddressLookupTableAccount.deserialize(Buffer.from(info.data[0], 'base64')) }));
  }
  const { instructions } = TransactionMessage.decompile(tx.message, { addressLookupTableAccounts: tables });
  const tips = instructions.filter((ix) => ix.programId.equals(SystemProgram.programId) && PUBLISHED.includes(ix.keys[1].pubkey.toBase58()));
  assert.equal(tips.length, 1);
  assert.equal(tips[0].keys[0].pubkey.toBase58(), user);
  assert.equal(Buffer.from(tips[0].data).readBigUInt64LE(4), 7000n);
  const price = instructions.find((ix) => ix.programId.equals(ComputeBudgetProgram.programId) && ix.data[0] === 3);
  assert.equal(Buffer.from(price.data).readBigUInt64LE(1), 0n, 'no priority fee');
  const { body } = await call(sb, '/api/v1/transactions', 'sendTransaction', [wire(signed(tx, owner)), { encoding: 'base64' }]);
  const landed = sb.transaction(body.result);
  assert.deepEqual([landed.err, landed.kind, landed.edited, landed.effect.tokens], [null, 'sell', false, `-${held}`]);
  assert.deepEqual(sb.state.jito.transactions.at(-1).tips.map((x) => x.lamports), [7000]);
});
