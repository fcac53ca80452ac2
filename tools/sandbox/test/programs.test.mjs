// The transactions the trade service and Jupiter hand out call the programs a real one calls:
// the pump program's buy and sell with their IDL's data and accounts, the Associated Token
// Account program, Jupiter's route with its lookup table, the Token program's CloseAccount; and
// the ledger charges the rent of the token accounts they make.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';
import { Keypair, PublicKey, VersionedTransaction } from '@solana/web3.js';
import bs58 from 'bs58';
import { accountInfo, curveBuy, curveSale, rpc, sandboxFor, send, signed, unsignedBuy, unsignedSale, WSOL } from './helpers.mjs';

const START = 2_000_000_000;
const BUY_FEE = 1_005_000;
const RENT = 2_039_280;
// A Token-2022 associated account is 170 bytes: the ImmutableOwner extension after the 165.
const RENT_2022 = 2_074_080;
const PUMP = '6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P';
const JUPITER = 'JUP6LkbZbjS1jKKwapdHNy74zcZ3tLUZoi5QNyVTaV4';
const ATA = 'ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL';
const TOKEN = 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA';
const TOKEN_2022 = 'TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb';
const SYSTEM = '11111111111111111111111111111111';
const COMPUTE_BUDGET = 'ComputeBudget111111111111111111111111111111';
const LOOKUP_TABLE_PROGRAM = 'AddressLookupTab1e1111111111111111111111111';

function scenario(extra = []) {
  return {
    clock: 'start',
    seed: 'programs',
    solUsd: 150,
    wallet: { lamports: START },
    chain: { slotMs: 60_000 },
    market: { trades: false },
    tokens: [{ at: 0, name: 'Alpha', price: { start: 0.00003 } }, { at: 0, name: 'Neo', program: 'spl-token-2022', price: { start: 0.00003 } }, ...extra],
  };
}

const anchorDiscriminator = (name) => createHash('sha256').update(`global:${name}`).digest().subarray(0, 8);
// Seeds: words as text in a list of one (['global']), addresses as base58.
const pda = (seeds, program) => PublicKey.findProgramAddressSync(seeds.map((s) => (Array.isArray(s) ? Buffer.from(s[0]) : new PublicKey(s).toBuffer())), new PublicKey(program))[0].toBase58();
const ataOf = (owner, mint, program = TOKEN) => pda([owner, program, mint], ATA);

// Each top-level instruction: its program, its accounts (with the message's signer and writable
// flags), its data. Lookup-table keys are resolved from `tables` (address → addresses).
function instructions(tx, tables = {}) {
  const m = tx.message;
  const statics = m.staticAccountKeys.map((k) => k.toBase58());
  const loaded = { w: [], r: [] };
  for (const l of m.addressTableLookups) {
    loaded.w.push(...l.writableIndexes.map((i) => tables[l.accountKey.toBase58()][i]));
    loaded.r.push(...l.readonlyIndexes.map((i) => tables[l.accountKey.toBase58()][i]));
  }
  const keys = [...statics, ...loaded.w, ...loaded.r];
  return m.compiledInstructions.map((ix) => ({
    program: keys[ix.programIdIndex],
    accounts: ix.accountKeyIndexes.map((i) => ({ key: keys[i], signer: m.isAccountSigner(i), writable: m.isAccountWritable(i) })),
    data: Buffer.from(ix.data),
  }));
}

test('a trade-local buy: compute budget, the token account made if need be, and the pump program\'s buy in its IDL\'s form', async (t) => {
  const sb = await sandboxFor(t, scenario());
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const token = sb.token('Alpha');
  const bought = curveBuy(sb, 'Alpha');
  const tx = await unsignedBuy(sb, owner, 'Alpha');
  const ixs = instructions(tx);
  // No top-level SOL transfer into the curve (the pump program moves the SOL); after the buy, the
  // trade service's own fee.
  assert.deepEqual(ixs.map((i) => i.program), [COMPUTE_BUDGET, COMPUTE_BUDGET, ATA, PUMP, SYSTEM]);
  assert.deepEqual([tx.message.header.numRequiredSignatures, tx.message.staticAccountKeys[0].toBase58()], [1, user]);

  const [, , create, buy] = ixs;
  assert.deepEqual(create.data, Buffer.from([1]), 'CreateIdempotent');
  assert.deepEqual(create.accounts, [
    { key: user, signer: true, writable: true }, { key: ataOf(user, token.mint), signer: false, writable: true },
    { key: user, signer: true, writable: true }, { key: token.mint, signer: false, writable: false },
    { key: SYSTEM, signer: false, writable: false }, { key: TOKEN, signer: false, writable: false },
  ]);

  assert.deepEqual(buy.data.subarray(0, 8), anchorDiscriminator('buy'));
  assert.equal(buy.data.length, 24);
  assert.equal(buy.data.readBigUInt64LE(8), BigInt(bought.tokens), 'amount: the raw tokens 0.25 SOL buys on the curve');
  assert.equal(buy.data.readBigUInt64LE(16), 287_500_000n, 'max_sol_cost: 0.25 SOL and 15% slippage');
  const curve = pda([['bonding-curve'], token.mint], PUMP);
  const named = buy.accounts.map((a) => a.key);
  assert.deepEqual(named.slice(0, 12), [
    pda([['global']], PUMP), '62qc2CNXwrYqQScmEdiZFFAnJR262PxWEuNQtxfafNgV', token.mint, curve, ataOf(curve, token.mint),
    ataOf(user, token.mint), user, SYSTEM, TOKEN, pda([['creator-vault'], token.creator], PUMP), pda([['__event_authority']], PUMP), PUMP,
  ]);
  assert.deepEqual(buy.accounts[6], { key: user, signer: true, writable: true });
  assert.ok(named.includes(pda([['user_volume_accumulator'], user], PUMP)));

  // The sale: the pump program's sell, amount and min_sol_output, no account made.
  await send(sb, signed(tx, owner));
  const proceeds = curveSale(sb, 'Alpha', bought.tokens);
  const res = await fetch(`${sb.endpoints.pump_api}/api/trade-local`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ publicKey: user, action: 'sell', mint: token.mint, amount: '100%', denominatedInSol: 'false', slippage: 10, priorityFee: 0.0005, pool: 'pump' }),
  });
  const sale = instructions(VersionedTransaction.deserialize(Buffer.from(await res.arrayBuffer())));
  assert.deepEqual(sale.map((i) => i.program), [COMPUTE_BUDGET, COMPUTE_BUDGET, PUMP, SYSTEM]);
  const sell = sale[2];
  assert.deepEqual(sell.data.subarray(0, 8), anchorDiscriminator('sell'));
  assert.equal(sell.data.readBigUInt64LE(8), BigInt(bought.tokens));
  assert.equal(sell.data.readBigUInt64LE(16), BigInt(Math.floor(proceeds * 0.9)), 'min_sol_output: what the curve pays, less 10%');
  assert.deepEqual(sell.accounts.slice(5, 10).map((a) => a.key), [ataOf(user, token.mint), user, SYSTEM, pda([['creator-vault'], token.creator], PUMP), TOKEN]);
});

test('the first buy pays the token account\'s rent, the next does not; a full sale leaves the account at 0', async (t) => {
  const sb = await sandboxFor(t, scenario());
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const mint = sb.token('Alpha').mint;
  const one = curveBuy(sb, 'Alpha');
  const { result: first } = await send(sb, signed(await unsignedBuy(sb, owner, 'Alpha'), owner));
  const two = curveBuy(sb, 'Alpha', 0.1);
  const { result: second } = await send(sb, signed(await unsignedBuy(sb, owner, 'Alpha', 0.1), owner));
  assert.deepEqual(sb.transaction(first).effect, { lamports: -one.lamports - RENT, tokens: one.tokens, rent: RENT });
  assert.deepEqual(sb.transaction(second).effect, { lamports: -two.lamports, tokens: two.tokens, rent: 0 });
  assert.equal(sb.balanceOf(user), START - one.lamports - two.lamports - 2 * BUY_FEE - RENT);
  const meta = (await rpc(sb, 'getTransaction', [first, { maxSupportedTransactionVersion: 0 }])).result.meta;
  assert.ok(meta.logMessages.includes('Program log: Initialize the associated token account'), 'the logs show the account made');

  const sale = await unsignedSale(sb, owner, 'Alpha', BigInt(one.tokens) + BigInt(two.tokens));
  await send(sb, signed(sale.tx, owner));
  const listed = (await rpc(sb, 'getTokenAccountsByOwner', [user, { mint }, { encoding: 'jsonParsed' }])).result.value;
  assert.deepEqual(listed.map((a) => [a.pubkey, a.account.lamports, a.account.data.parsed.info.tokenAmount.amount]), [[ataOf(user, mint), RENT, '0']]);
});

test('a Token-2022 mint: its associated account under Token-2022, with ImmutableOwner, and its rent', async (t) => {
  const sb = await sandboxFor(t, scenario());
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const mint = sb.token('Neo').mint;
  const bought = curveBuy(sb, 'Neo');
  const tx = await unsignedBuy(sb, owner, 'Neo');
  const [, , create, buy] = instructions(tx);
  const account = ataOf(user, mint, TOKEN_2022);
  assert.deepEqual([create.accounts[1].key, create.accounts[5].key], [account, TOKEN_2022]);
  assert.deepEqual([buy.accounts[5].key, buy.accounts[8].key], [account, TOKEN_2022]);
  await send(sb, signed(tx, owner));

  const [listed] = (await rpc(sb, 'getTokenAccountsByOwner', [user, { mint }, { encoding: 'jsonParsed' }])).result.value;
  assert.equal(listed.pubkey, account);
  assert.deepEqual([listed.account.owner, listed.account.space, listed.account.lamports], [TOKEN_2022, 170, RENT_2022]);
  assert.deepEqual(listed.account.data.program, 'spl-token-2022');
  assert.deepEqual(listed.account.data.parsed.info.extensions, [{ extension: 'immutableOwner' }]);
  const raw = Buffer.from((await accountInfo(sb, account, 'base64')).data[0], 'base64');
  assert.deepEqual([raw.length, raw[165], raw.readUInt16LE(166), raw.readUInt16LE(168)], [170, 2, 7, 0]);
  assert.equal(new PublicKey(raw.subarray(32, 64)).toBase58(), user);
  assert.equal(sb.balanceOf(user), START - bought.lamports - BUY_FEE - RENT_2022);
});

test('a Jupiter sale: the route with one lookup table of the pool\'s accounts, the wrapped-SOL account made and closed', async (t) => {
  const sb = await sandboxFor(t, scenario());
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const mint = sb.token('Alpha').mint;
  await send(sb, signed(await unsignedBuy(sb, owner, 'Alpha'), owner));
  const afterBuy = sb.balanceOf(user);
  const { tx, quote } = await unsignedSale(sb, owner, 'Alpha', 1_000_000_000_000, { slippageBps: 250 });

  assert.equal(tx.message.addressTableLookups.length, 1);
  const tableAddress = tx.message.addressTableLookups[0].accountKey.toBase58();
  // The table as the chain stores it: LookupTableMeta, then the addresses from byte 56.
  const stored = await accountInfo(sb, tableAddress, 'base64');
  assert.equal(stored.owner, LOOKUP_TABLE_PROGRAM);
  const data = Buffer.from(stored.data[0], 'base64');
  assert.deepEqual([data.readUInt32LE(0), data.readBigUInt64LE(4), data[21], (data.length - 56) % 32], [1, 2n ** 64n - 1n, 1, 0]);
  const addresses = Array.from({ length: (data.length - 56) / 32 }, (_, i) => new PublicKey(data.subarray(56 + 32 * i, 88 + 32 * i)).toBase58());
  const [multiple] = (await rpc(sb, 'getMultipleAccounts', [[tableAddress], { encoding: 'jsonParsed' }])).result.value;
  assert.deepEqual(multiple.data.program, 'address-lookup-table');
  assert.deepEqual(multiple.data.parsed.type, 'lookupTable');
  assert.deepEqual(multiple.data.parsed.info.addresses, addresses);
  assert.equal(multiple.data.parsed.info.deactivationSlot, '18446744073709551615');
  assert.equal(multiple.data.parsed.info.authority, new PublicKey(data.subarray(22, 54)).toBase58());
  assert.ok(addresses.includes(pda([['bonding-curve'], mint], PUMP)), 'the pool\'s accounts');
  const again = await unsignedSale(sb, owner, 'Alpha', 1000);
  assert.equal(again.tx.message.addressTableLookups[0].accountKey.toBase58(), tableAddress, 'the route keeps its table');

  const wsolAccount = ataOf(user, WSOL);
  const statics = tx.message.staticAccountKeys.map((k) => k.toBase58());
  for (const own of [user, ataOf(user, mint), wsolAccount]) assert.ok(statics.includes(own), `${own} is in the message itself`);
  for (const a of addresses) assert.ok(![user, ataOf(user, mint), wsolAccount].includes(a), 'no wallet account in the table');

  const ixs = instructions(tx, { [tableAddress]: addresses });
  assert.deepEqual(ixs.map((i) => i.program), [COMPUTE_BUDGET, COMPUTE_BUDGET, ATA, JUPITER, TOKEN]);
  assert.equal(ixs[2].accounts[1].key, wsolAccount);
  const route = ixs[3];
  assert.deepEqual(route.data.subarray(0, 8), anchorDiscriminator('route'));
  const end = route.data.length;
  assert.deepEqual([route.data.readBigUInt64LE(end - 19), route.data.readBigUInt64LE(end - 11), route.data.readUInt16LE(end - 3), route.data[end - 1]],
    [1_000_000_000_000n, BigInt(quote.outAmount), 250, 0], 'in_amount, quoted_out_amount, slippage_bps, platform_fee_bps');
  assert.deepEqual(route.accounts.slice(0, 6).map((a) => a.key), [TOKEN, user, ataOf(user, mint), wsolAccount, JUPITER, WSOL]);
  const close = ixs[4];
  assert.deepEqual(close.data, Buffer.from([9]));
  assert.deepEqual(close.accounts.map((a) => a.key), [wsolAccount, user, user]);

  // Landed: the SOL comes in whole, the wrapped-SOL account's rent back where it came from.
  const { result: signature } = await send(sb, signed(tx, owner));
  assert.equal(sb.balanceOf(user), afterBuy + Number(quote.outAmount) - 105_000);
  assert.equal(await accountInfo(sb, wsolAccount), null);
  const got = (await rpc(sb, 'getTransaction', [signature, { encoding: 'json', maxSupportedTransactionVersion: 0 }])).result;
  const { loadedAddresses, preBalances, postBalances, logMessages } = got.meta;
  assert.deepEqual([...loadedAddresses.writable, ...loadedAddresses.readonly].sort(), [...addresses].sort());
  assert.equal(preBalances.length, statics.length + addresses.length);
  assert.equal(postBalances[0] - preBalances[0], Number(quote.outAmount) - 105_000);
  assert.deepEqual(got.transaction.message.addressTableLookups, [{ accountKey: tableAddress, writableIndexes: [...tx.message.addressTableLookups[0].writableIndexes], readonlyIndexes: [...tx.message.addressTableLookups[0].readonlyIndexes] }]);
  for (const p of [JUPITER, PUMP, ATA, TOKEN]) assert.ok(logMessages.some((l) => l.startsWith(`Program ${p} invoke`)), `the logs name ${p}`);
  assert.ok(!logMessages.some((l) => l.includes('Memo')));
});

test('a Jupiter buy wraps the SOL, makes both accounts, routes and unwraps', async (t) => {
  const sb = await sandboxFor(t, scenario());
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const mint = sb.token('Alpha').mint;
  const quote = (await (await fetch(`${sb.endpoints.jupiter_swap}/quote?inputMint=${WSOL}&outputMint=${mint}&amount=100000000&slippageBps=300`)).json());
  const swap = await (await fetch(`${sb.endpoints.jupiter_swap}/swap`, { method: 'POST', body: JSON.stringify({ quoteResponse: quote, userPublicKey: user, wrapAndUnwrapSol: true, prioritizationFeeLamports: 0 }) })).json();
  const tx = VersionedTransaction.deserialize(Buffer.from(swap.swapTransaction, 'base64'));
  const programs = tx.message.compiledInstructions.map((ix) => tx.message.staticAccountKeys[ix.programIdIndex].toBase58());
  assert.deepEqual(programs, [COMPUTE_BUDGET, COMPUTE_BUDGET, ATA, SYSTEM, TOKEN, ATA, JUPITER, TOKEN]);
  const { result: signature } = await send(sb, signed(tx, owner));
  assert.deepEqual(sb.transaction(signature).effect, { lamports: -100_000_000 - RENT, tokens: quote.outAmount, rent: RENT });
  assert.equal(sb.tokenBalance(user, mint), BigInt(quote.outAmount));
  assert.equal(await accountInfo(sb, ataOf(user, WSOL)), null);
});

test('getMultipleAccounts answers each address as getAccountInfo does, null for none, at most 100', async (t) => {
  const sb = await sandboxFor(t, scenario());
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const mint = sb.token('Alpha').mint;
  await send(sb, signed(await unsignedBuy(sb, owner, 'Alpha'), owner));
  const addresses = [user, mint, ataOf(user, mint), Keypair.generate().publicKey.toBase58(), PUMP];
  for (const encoding of ['jsonParsed', 'base64']) {
    const { result } = await rpc(sb, 'getMultipleAccounts', [addresses, { encoding, commitment: 'confirmed' }]);
    const single = await Promise.all(addresses.map((a) => accountInfo(sb, a, encoding, 'confirmed')));
    assert.deepEqual(result.value, single, encoding);
    assert.equal(result.value[3], null);
    assert.equal(result.value[4].executable, true);
    assert.equal(typeof result.context.slot, 'number');
  }
  assert.equal((await rpc(sb, 'getMultipleAccounts', [addresses])).result.value[2].data[1], 'base64', 'base64 unless told');
  assert.equal((await rpc(sb, 'getMultipleAccounts', [Array(101).fill(user)])).error.code, -32602);
  assert.equal((await rpc(sb, 'getMultipleAccounts', [['nope']])).error.code, -32602);
  // base58 carries short data only, as on a node.
  assert.equal((await rpc(sb, 'getAccountInfo', [ataOf(user, mint), { encoding: 'base58' }])).error.code, -32602);
  assert.deepEqual(bs58.decode((await accountInfo(sb, mint, 'base58')).data[0]).length, 82);
});
