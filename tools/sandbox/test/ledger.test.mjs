// The wallet's token accounts as the chain keeps them: a sale takes from the associated account
// alone, a dust account someone else made is listed but never sold from, a CloseAccount frees an
// empty account's rent, and getTokenAccountsByOwner lists by mint or by token program.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Keypair, PublicKey, TransactionInstruction, TransactionMessage, VersionedTransaction } from '@solana/web3.js';
import { accountInfo, curveBuy, rpc, sandboxFor, send, signed, simulate, unsignedBuy, unsignedSale } from './helpers.mjs';

const START = 2_000_000_000;
const RENT = 2_039_280;
const RENT_2022 = 2_074_080;
const TOKEN = 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA';
const TOKEN_2022 = 'TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb';
const ATA = 'ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL';

function scenario() {
  return {
    clock: 'start',
    seed: 'ledger',
    solUsd: 150,
    wallet: { lamports: START },
    chain: { slotMs: 60_000 },
    market: { trades: false },
    tokens: [
      { at: 0, name: 'Alpha', price: { start: 0.00003 } },
      { at: 0, name: 'Beta', price: { start: 0.00003 } },
      { at: 0, name: 'Neo', program: 'spl-token-2022', price: { start: 0.00003 } },
    ],
  };
}

const ataOf = (owner, mint, program = TOKEN) => PublicKey.findProgramAddressSync(
  [new PublicKey(owner).toBuffer(), new PublicKey(program).toBuffer(), new PublicKey(mint).toBuffer()], new PublicKey(ATA))[0].toBase58();

const accountsOf = async (sb, owner, filter, commitment = 'processed') =>
  (await rpc(sb, 'getTokenAccountsByOwner', [owner, filter, { encoding: 'jsonParsed', commitment }])).result.value
    .map((a) => [a.pubkey, a.account.data.parsed.info.mint, a.account.data.parsed.info.tokenAmount.amount]);

// A transaction of the wallet's own (not handed out): Token CloseAccount of each account, rent to `to`.
async function closing(sb, owner, accounts, { to = owner.publicKey, program = TOKEN, authority = owner } = {}) {
  const { result } = await rpc(sb, 'getLatestBlockhash', [{ commitment: 'confirmed' }]);
  const instructions = accounts.map((account) => new TransactionInstruction({
    programId: new PublicKey(program), data: Buffer.from([9]),
    keys: [{ pubkey: new PublicKey(account), isSigner: false, isWritable: true }, { pubkey: new PublicKey(to), isSigner: false, isWritable: true }, { pubkey: authority.publicKey, isSigner: true, isWritable: false }],
  }));
  const message = new TransactionMessage({ payerKey: owner.publicKey, recentBlockhash: result.value.blockhash, instructions }).compileToLegacyMessage();
  const tx = new VersionedTransaction(message);
  tx.sign(authority === owner ? [owner] : [owner, authority]);
  return tx;
}

test('a sale takes from the associated account only: more than it holds fails, the dust account is listed and never sold from', async (t) => {
  const sb = await sandboxFor(t, scenario());
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const mint = sb.token('Alpha').mint;
  const bought = curveBuy(sb, 'Alpha');
  const held = BigInt(bought.tokens);
  await send(sb, signed(await unsignedBuy(sb, owner, 'Alpha'), owner));
  const dust = sb.credit(user, mint, 7_000_000, { account: 'dust' });
  assert.equal(sb.credit(user, mint, 1_000_000, { account: 'dust' }), dust, 'one dust account, added to');
  assert.notEqual(dust, ataOf(user, mint));
  assert.deepEqual(await accountsOf(sb, user, { mint }), [[ataOf(user, mint), mint, bought.tokens], [dust, mint, '8000000']]);
  assert.equal(sb.tokenBalance(user, mint), held + 8_000_000n);

  // The whole balance, as a reader that adds the accounts up would sell it: InsufficientFunds at the route.
  const everything = await unsignedSale(sb, owner, 'Alpha', String(held + 8_000_000n));
  const insufficient = { InstructionError: [3, { Custom: 1 }] };
  const sim = (await simulate(sb, everything.tx, [user])).result.value;
  assert.deepEqual([sim.err, sim.accounts], [insufficient, [null]]);
  assert.ok(sim.logs.includes('Program log: Error: insufficient funds'));
  const before = sb.balanceOf(user);
  const { result: failed } = await send(sb, signed(everything.tx, owner));
  assert.deepEqual([sb.transaction(failed).err, sb.transaction(failed).outcome, sb.transaction(failed).effect], [insufficient, 'fail', null]);
  assert.equal(sb.balanceOf(user), before - 105_000, 'the fee only');
  assert.equal(sb.tokenBalance(user, mint), held + 8_000_000n);
  const meta = (await rpc(sb, 'getTransaction', [failed, { maxSupportedTransactionVersion: 0 }])).result.meta;
  assert.deepEqual([meta.err, meta.fee], [insufficient, 105_000]);

  // What the associated account holds: sold; the dust stays.
  const sale = await unsignedSale(sb, owner, 'Alpha', bought.tokens);
  const { result: sold } = await send(sb, signed(sale.tx, owner));
  assert.equal(sb.transaction(sold).effect.tokens, `-${bought.tokens}`);
  assert.deepEqual(await accountsOf(sb, user, { mint }), [[ataOf(user, mint), mint, '0'], [dust, mint, '8000000']]);

  // The trade service's 100% is what the associated account holds.
  sb.credit(user, mint, 5_000_000);
  const res = await fetch(`${sb.endpoints.pump_api}/api/trade-local`, { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ publicKey: user, action: 'sell', mint, amount: '100%', denominatedInSol: 'false', slippage: 10, priorityFee: 0, pool: 'pump' }) });
  const pumpSale = VersionedTransaction.deserialize(Buffer.from(await res.arrayBuffer()));
  assert.equal(Buffer.from(pumpSale.message.compiledInstructions[2].data).readBigUInt64LE(8), 5_000_000n);
});

test('CloseAccount in a transaction of the wallet\'s own: an empty account goes and its rent with it; one with tokens stays', async (t) => {
  const sb = await sandboxFor(t, scenario());
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const [alpha, beta, neo] = ['Alpha', 'Beta', 'Neo'].map((n) => sb.token(n).mint);
  const empty = sb.credit(user, alpha, 0);
  const empty2022 = sb.credit(user, neo, 0);
  const full = sb.credit(user, beta, 9_000_000);
  const elsewhere = Keypair.generate();
  const cases = [
    { what: 'an empty account, rent to the wallet', accounts: [empty], ok: true, closed: [[empty, alpha, RENT, user]] },
    { what: 'an empty Token-2022 account', accounts: [empty2022], program: TOKEN_2022, ok: true, closed: [[empty2022, neo, RENT_2022, user]] },
    { what: 'an account with tokens', accounts: [full], ok: false, err: { InstructionError: [0, { Custom: 11 }] } },
    { what: 'closed by someone who is not its owner', accounts: [full], authority: elsewhere, ok: false, err: { InstructionError: [0, { Custom: 4 }] } },
    { what: 'an account that does not exist', accounts: [Keypair.generate().publicKey.toBase58()], ok: false, err: { InstructionError: [0, 'InvalidAccountData'] } },
  ];
  for (const c of cases) {
    const tx = await closing(sb, owner, c.accounts, { program: c.program, authority: c.authority ?? owner });
    const fee = 5000 * tx.message.header.numRequiredSignatures;
    const sim = (await simulate(sb, tx, [user, ...c.accounts])).result.value;
    const before = sb.balanceOf(user);
    const { result: signature } = await send(sb, tx);
    const record = sb.transaction(signature);
    assert.equal(record.kind, 'other', c.what);
    assert.equal(record.fee, fee, c.what);
    if (c.ok) {
      const rent = c.closed.reduce((s, x) => s + x[2], 0);
      assert.deepEqual([sim.err, sim.accounts[0].lamports, sim.accounts[1]], [null, before - fee + rent, null], `${c.what}: simulated`);
      assert.deepEqual(record.effect, { lamports: rent, closed: c.closed.map(([account, mint, lamports, destination]) => ({ account, mint, lamports, destination })) }, c.what);
      assert.equal(sb.balanceOf(user), before - fee + rent, c.what);
      assert.equal(await accountInfo(sb, c.accounts[0]), null, c.what);
    } else {
      assert.deepEqual([sim.err, record.err, record.effect], [c.err, c.err, null], c.what);
      assert.equal(sb.balanceOf(user), before - fee, c.what);
    }
  }
  assert.deepEqual((await accountsOf(sb, user, { programId: TOKEN })).map(([a]) => a), [full], 'reads list only what is left');
  assert.deepEqual(await accountsOf(sb, user, { programId: TOKEN_2022 }), []);
});

test('getTokenAccountsByOwner by program lists every account under it: all mints, several of one mint, the associated first', async (t) => {
  const sb = await sandboxFor(t, { ...scenario(), chain: { slotMs: 60_000, confirmMs: 60_000 } });
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const [alpha, beta, neo] = ['Alpha', 'Beta', 'Neo'].map((n) => sb.token(n).mint);
  const dust = sb.credit(user, alpha, 3, { account: 'dust' });
  sb.credit(user, alpha, 5);
  sb.credit(user, beta, 0);
  sb.credit(user, neo, 11);
  sb.credit(Keypair.generate().publicKey.toBase58(), alpha, 99); // someone else's
  assert.deepEqual(await accountsOf(sb, user, { programId: TOKEN }), [[ataOf(user, alpha), alpha, '5'], [dust, alpha, '3'], [ataOf(user, beta), beta, '0']]);
  assert.deepEqual(await accountsOf(sb, user, { programId: TOKEN_2022 }), [[ataOf(user, neo, TOKEN_2022), neo, '11']]);
  assert.deepEqual(await accountsOf(sb, user, { mint: alpha }), [[ataOf(user, alpha), alpha, '5'], [dust, alpha, '3']]);

  // A buy lands in processed only (confirmation is a minute away): each commitment lists its own.
  const small = curveBuy(sb, 'Neo', 0.01);
  await send(sb, signed(await unsignedBuy(sb, owner, 'Neo', 0.01), owner));
  assert.deepEqual((await accountsOf(sb, user, { programId: TOKEN_2022 }, 'processed'))[0][2], String(BigInt(small.tokens) + 11n));
  assert.deepEqual((await accountsOf(sb, user, { programId: TOKEN_2022 }, 'confirmed'))[0][2], '11');
  assert.equal((await rpc(sb, 'getTokenAccountsByOwner', [user, { programId: Keypair.generate().publicKey.toBase58() }, { encoding: 'jsonParsed' }])).error.code, -32602);
});

test('wallet.wrappedSol: the wallet\'s wrapped-SOL account holds it from the start at every commitment; a Jupiter swap leaves it open, its proceeds wrapped', async (t) => {
  const WRAPPED = 250_000_000;
  const WSOL = 'So11111111111111111111111111111111111111112';
  const sb = await sandboxFor(t, { ...scenario(), chain: { slotMs: 60_000, confirmMs: 60_000, finalizeMs: 60_000 }, wallet: { lamports: START, wrappedSol: WRAPPED } });
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const wsol = ataOf(user, WSOL);
  for (const commitment of ['processed', 'confirmed', 'finalized']) {
    assert.deepEqual(await accountsOf(sb, user, { mint: WSOL }, commitment), [[wsol, WSOL, String(WRAPPED)]], commitment);
    assert.deepEqual(await accountsOf(sb, user, { programId: TOKEN }, commitment), [[wsol, WSOL, String(WRAPPED)]], commitment);
  }
  const info = await accountInfo(sb, wsol, 'jsonParsed', 'finalized');
  assert.deepEqual([info.lamports, info.data.parsed.info.isNative, info.data.parsed.info.owner], [RENT + WRAPPED, true, user]);
  assert.equal(sb.balanceOf(user), START, 'its lamports apart from the wrapped SOL');

  // A sale through Jupiter: no CloseAccount; what it brings stays in the account as wrapped SOL.
  const mint = sb.token('Alpha').mint;
  sb.credit(user, mint, 1_000_000_000);
  const { tx, quote } = await unsignedSale(sb, owner, 'Alpha', 1_000_000_000);
  const keys = tx.message.staticAccountKeys.map((k) => k.toBase58());
  assert.equal(tx.message.compiledInstructions.some((ix) => keys[ix.programIdIndex] === TOKEN && ix.data[0] === 9), false, 'no close of wrapped SOL it did not make');
  const { result: signature } = await send(sb, signed(tx, owner));
  assert.equal(sb.transaction(signature).effect.lamports, 0, 'no SOL to the wallet itself');
  assert.deepEqual(await accountsOf(sb, user, { mint: WSOL }), [[wsol, WSOL, String(WRAPPED + Number(quote.outAmount))]]);

  // Only the scenario's wallet holds it when the scenario names one.
  const named = await sandboxFor(t, { ...scenario(), wallet: { lamports: START, address: user, wrappedSol: WRAPPED } });
  const other = Keypair.generate().publicKey.toBase58();
  assert.deepEqual(await accountsOf(named, other, { mint: WSOL }), []);
  assert.deepEqual(await accountsOf(named, user, { mint: WSOL }), [[wsol, WSOL, String(WRAPPED)]]);
});
