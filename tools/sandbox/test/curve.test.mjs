// Each token's bonding curve: the constant-product math with the program's rounding and fees, the
// account as the pump IDL lays it out, the creator's sales, and the curve's completion and the
// token's migration to its PumpSwap pool.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Keypair, PublicKey, VersionedTransaction } from '@solana/web3.js';
import { buyCost, completionPriceSol, freshCurve, marketCapSol, moved, priceSol, sellProceeds, tokensForSol, tradeToward } from '../lib/curve.mjs';
import { getJson, rpc, sandboxFor, StreamClient, until, WSOL } from './helpers.mjs';

const PUMP = '6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P';
const PUMP_AMM = 'pAMMBay6oceH9fJKBRHGP5D4bD4sWpmSwMn52FMfXEA';
const CREATOR = Keypair.generate().publicKey.toBase58();

test('the curve\'s math against figures worked by hand', () => {
  const fresh = freshCurve(CREATOR);
  // 1 SOL into a new curve: 1e9 × 10000 / 10125 = 987,654,320 for the curve, which buys
  // 987,654,320 × 1.073e15 / (30e9 + 987,654,320) raw tokens; the buy costs that back, +1 lamport.
  const tokens = tokensForSol(fresh, 1_000_000_000n);
  assert.equal(tokens, 34_199_203_154_141n);
  const cost = buyCost(fresh, tokens);
  assert.deepEqual([cost.sol, cost.fees.protocol, cost.fees.creator, cost.total], [987_654_320n, 9_382_717n, 2_962_963n, 1_000_000_000n]);
  const after = moved(fresh, { tokens, sol: cost.sol });
  assert.deepEqual([after.virtualTokens, after.virtualSol, after.realTokens, after.realSol, after.complete],
    [1_038_800_796_845_859n, 30_987_654_320n, 758_900_796_845_859n, 987_654_320n, false]);
  // Sold straight back: a lamport short of what went in (the curve keeps its rounding), less 1.25 %.
  const back = sellProceeds(after, tokens);
  assert.deepEqual([back.sol, back.fees.total, back.net], [987_654_319n, 12_345_680n, 975_308_639n]);
  const round = moved(after, { tokens: -tokens, sol: -back.sol });
  assert.deepEqual([round.virtualTokens, round.virtualSol, round.realSol], [1_073_000_000_000_000n, 30_000_000_001n, 1n]);

  // Exactly 100,000,000 tokens: 1e14 × 30e9 / 9.73e14 rounded down, +1; fees rounded up each.
  assert.deepEqual(Object.values(buyCost(fresh, 100_000_000_000_000n)).slice(1), [3_083_247_688n, { protocol: 29_290_854n, creator: 9_249_744n, total: 38_540_598n }, 3_121_788_286n]);

  // Price: 30 SOL over 1,073,000,000 tokens; a supply of 1e9 makes the market cap.
  assert.equal(priceSol(fresh), 2.7958993476234855e-8);
  assert.ok(Math.abs(marketCapSol(fresh) - 27.958993476234856) < 1e-9);
  // Complete: 279,900,000 virtual tokens left, k / that in SOL (rounded up): 115.005359057 SOL.
  assert.ok(Math.abs(completionPriceSol(fresh) - 115_005_359_057 / 279_900_000_000_000 / 1000) < 1e-18);

  // A trade toward a price lands on it; a buy past the real tokens is held to them and completes.
  for (const target of [5e-8, 2e-7, 4e-7]) {
    const want = tradeToward(after, target);
    assert.equal(want.side, 'buy');
    const there = moved(after, { tokens: want.tokens, sol: buyCost(after, want.tokens).sol });
    assert.ok(Math.abs(priceSol(there) / target - 1) < 1e-9, String(target));
  }
  assert.equal(tradeToward(after, 1e-8).side, 'sell');
  const all = tokensForSol(fresh, 500_000_000_000n);
  assert.equal(all, fresh.realTokens);
  assert.equal(moved(fresh, { tokens: all, sol: buyCost(fresh, all).sol }).complete, true);
});

// The BondingCurve account read with the IDL's field list alone: discriminator, five u64,
// complete, creator, is_mayhem_mode, is_cashback_coin, quote_mint.
function readIdlLayout(bytes) {
  const u64 = (at) => bytes.readBigUInt64LE(at);
  const key = (at) => new PublicKey(bytes.subarray(at, at + 32)).toBase58();
  return {
    discriminator: [...bytes.subarray(0, 8)],
    virtualTokens: u64(8), virtualSol: u64(16), realTokens: u64(24), realSol: u64(32), supply: u64(40),
    complete: bytes[48], creator: key(49), mayhem: bytes[81], cashback: bytes[82], quoteMint: key(83), length: bytes.length,
  };
}

test('the bonding curve account as the IDL lays it out, served by getAccountInfo and getMultipleAccounts, and the create message agrees', async (t) => {
  const sb = await sandboxFor(t, {
    seed: 'curve-account',
    market: { trades: false },
    tokens: [{ at: 0.1, name: 'Layout', creatorBuy: 1.5, price: { start: 0.000015 } }],
  });
  const client = await new StreamClient(sb.endpoints.pump_ws).subscribe();
  t.after(() => client.close());
  const [, created] = await client.waitFrames(2);
  const token = sb.token('Layout');
  const address = created.bondingCurveKey;
  const [info, multiple] = (await Promise.all([
    rpc(sb, 'getAccountInfo', [address, { encoding: 'base64', commitment: 'confirmed' }]),
    rpc(sb, 'getMultipleAccounts', [[address, token.mint], { encoding: 'base64' }]),
  ])).map((r) => r.result.value);
  assert.deepEqual(multiple[0], info);
  assert.deepEqual([info.owner, info.space, info.executable, info.data[1]], [PUMP, 150, false, 'base64']);
  const curve = readIdlLayout(Buffer.from(info.data[0], 'base64'));
  const held = sb.curve('Layout');
  assert.deepEqual(curve, {
    discriminator: [23, 183, 248, 55, 96, 216, 172, 96],
    virtualTokens: held.virtualTokens, virtualSol: held.virtualSol, realTokens: held.realTokens, realSol: held.realSol,
    supply: 1_000_000_000_000_000n, complete: 0, creator: token.creator, mayhem: 0, cashback: 0,
    quoteMint: '11111111111111111111111111111111', length: 150,
  });
  // Virtual and real reserves move together; the real SOL is in the account over its rent.
  assert.equal(curve.virtualTokens - curve.realTokens, 1_073_000_000_000_000n - 793_100_000_000_000n);
  assert.equal(curve.virtualSol - curve.realSol, 30_000_000_000n);
  assert.equal(info.lamports, (128 + 150) * 6960 + Number(curve.realSol));
  assert.ok(Math.abs(Number(curve.virtualSol) / Number(curve.virtualTokens) * 1e-3 * 150 / 0.000015 - 1) < 1e-6, 'the path\'s start');

  // The create message is the creator's 1.5 SOL buy on a new curve, the traders' buys after it.
  const fresh = freshCurve(token.creator);
  const bought = tokensForSol(fresh, 1_500_000_000n);
  assert.equal(created.traderPublicKey, token.creator);
  assert.equal(created.initialBuy, Number(bought) / 1e6);
  assert.equal(created.solAmount, Number(buyCost(fresh, bought).total) / 1e9);
  assert.equal(created.vTokensInBondingCurve, Number(1_073_000_000_000_000n - bought) / 1e6);
  assert.equal(created.vSolInBondingCurve, Number(30_000_000_000n + buyCost(fresh, bought).sol) / 1e9);
  assert.equal(held.creatorHolds, bought);
  // No node parses the curve: jsonParsed gives the bytes, and base58 does not carry 150 of them.
  assert.equal((await rpc(sb, 'getAccountInfo', [address, { encoding: 'jsonParsed' }])).result.value.data[1], 'base64');
  assert.equal((await rpc(sb, 'getAccountInfo', [address, { encoding: 'base58' }])).error.code, -32602);
});

test('the creator\'s sales: a trade like any other, named by the creator, and the path stays lower after them', async (t) => {
  const sb = await sandboxFor(t, {
    clock: 'start',
    seed: 'creator',
    market: { intervalMs: [50, 80] },
    tokens: [{ at: 0, name: 'Dumped', creatorBuy: 8, price: { start: 0.000015 }, creatorSells: [[0.4, 0.5], [0.9, 1]] }],
  });
  const token = sb.token('Dumped');
  const start = sb.curve('Dumped');
  const held = start.creatorHolds;
  await sb.waitFor(() => sb.state.market.trades.filter((x) => x.source === 'creator').length === 2, 5000, 'both sales');
  const sales = sb.state.market.trades.filter((x) => x.source === 'creator');
  assert.deepEqual(sales.map((x) => [x.trader, x.txType, BigInt(x.tokens)]), [[token.creator, 'sell', held / 2n], [token.creator, 'sell', held - held / 2n]]);
  assert.ok(sales[0].at >= 0.4 && sales[1].at >= 0.9);
  assert.equal(sb.curve('Dumped').creatorHolds, 0n);
  // An 8 SOL creator holds about a fifth of the supply: selling it all takes the price down by
  // about half, and traders hold it there.
  await sb.waitFor(() => sb.now() > 1.5);
  const ratio = sb.curve('Dumped').priceUsd / start.priceUsd;
  assert.ok(ratio > 0.4 && ratio < 0.6, String(ratio));
  assert.ok(Math.abs(token.market.shift - ratio) < 0.05, `${token.market.shift} vs ${ratio}`);
  assert.equal(sb.creatorSell('Dumped', 1), null, 'nothing left to sell');
});

test('completion: the last real tokens bought complete the curve, it stops, a migrate message goes out, and the pool takes over where the curve left the price', async (t) => {
  const sb = await sandboxFor(t, {
    seed: 'completion',
    market: { intervalMs: [50, 80] },
    tokens: [
      // Traders buy it past a complete curve within the second.
      { at: 0, name: 'Rocket', price: { start: 0.00003, from: 'announce', path: [[1, 3]] } },
      // Pushed there at 0.5 s, far from its path.
      { at: 0, name: 'Pushed', price: { start: 0.00001 }, migrateAt: 0.5 },
    ],
  });
  const client = await new StreamClient(sb.endpoints.pump_ws).subscribe();
  t.after(() => client.close());
  client.ws.send(JSON.stringify({ method: 'subscribeMigration' }));
  const migrations = async (n) => until(() => client.messages().filter((m) => m?.txType === 'migrate').length >= n && client.messages().filter((m) => m?.txType === 'migrate'), `${n} migrations`, 5000);
  const got = await migrations(2);
  assert.deepEqual(got.map((m) => [m.mint, m.pool, Object.keys(m).sort().join()]).sort(), [
    [sb.token('Pushed').mint, 'pump-amm', 'mint,pool,signature,txType'], [sb.token('Rocket').mint, 'pump-amm', 'mint,pool,signature,txType'],
  ].sort());
  for (const name of ['Rocket', 'Pushed']) {
    const mint = sb.token(name).mint;
    const c = sb.curve(name);
    assert.deepEqual([c.complete, c.realTokens, c.state], [true, 0n, 'migrated'], name);
    const last = sb.state.market.trades.filter((x) => x.mint === mint).at(-1);
    assert.deepEqual([last.txType, last.complete], ['buy', true], `${name}: the completing buy`);
    assert.equal(sb.state.market.migrations.find((m) => m.mint === mint).signature, got.find((m) => m.mint === mint).signature);
  }
  const pushed = sb.state.market.migrations.find((m) => m.mint === sb.token('Pushed').mint);
  assert.ok(pushed.at >= 0.5 && pushed.at < 1, String(pushed.at));

  // The curve stops; Jupiter prices the pool from where the curve ended, along the path.
  const count = sb.state.market.trades.length;
  const ended = sb.curve('Pushed').priceUsd;
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(sb.state.market.trades.length, count, 'no more trades on a complete curve');
  const mint = sb.token('Pushed').mint;
  const price = (await getJson(sb.endpoints.jupiter_price + mint)).body[mint].usdPrice;
  assert.ok(Math.abs(price / ended - 1) < 1e-9, `${price} vs ${ended}`);

  // The trade service refuses the curve, and trades the pool through PumpSwap.
  const body = (pool) => ({ publicKey: Keypair.generate().publicKey.toBase58(), action: 'buy', mint, amount: 0.1, denominatedInSol: 'true', slippage: 5, priorityFee: 0, pool });
  const post = (b) => fetch(`${sb.endpoints.pump_api}/api/trade-local`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(b) });
  for (const refusedBody of [body('pump'), { ...body('pump'), action: 'sell', amount: '100%', denominatedInSol: 'false' }]) {
    const refused = await post(refusedBody);
    assert.equal(refused.status, 400, refusedBody.action);
    assert.match((await refused.json()).error, /Bonding curve complete/, refusedBody.action);
  }
  const buyer = Keypair.generate();
  const auto = await post({ ...body('auto'), publicKey: buyer.publicKey.toBase58() });
  assert.equal(auto.status, 200);
  const tx = VersionedTransaction.deserialize(Buffer.from(await auto.arrayBuffer()));
  const programs = tx.message.compiledInstructions.map((ix) => tx.message.staticAccountKeys[ix.programIdIndex].toBase58());
  // The wallet's wrapped SOL made and funded, its token account made, PumpSwap's buy, the wrapped
  // SOL closed, the trade service's fee.
  assert.deepEqual(programs.slice(2), ['ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL', '11111111111111111111111111111111', 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA',
    'ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL', PUMP_AMM, 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA', '11111111111111111111111111111111']);
  assert.ok(tx.serialize().length <= 1232);
  tx.sign([buyer]);
  const { result: signature } = await rpc(sb, 'sendTransaction', [Buffer.from(tx.serialize()).toString('base64'), { encoding: 'base64' }]);
  const { effect } = sb.transaction(signature);
  // 0.1 SOL at the pool's price, less its 0.25 %, the token account's rent and the service's 0.5 %.
  assert.equal(effect.lamports, -100_000_000 - 2_039_280 - 500_000);
  assert.ok(Math.abs(Number(effect.tokens) / 1e6 - (0.1 * 150 * 0.9975) / price) < 1, effect.tokens);
  // Jupiter still routes it.
  const quote = await getJson(`${sb.endpoints.jupiter_swap}/quote?inputMint=${WSOL}&outputMint=${mint}&amount=100000000&slippageBps=100`);
  assert.equal(quote.status, 200);
});

test('a token priced past a complete curve has none: its path alone prices it and what the trade service builds for it', async (t) => {
  const sb = await sandboxFor(t, { clock: 'start', seed: 'past', tokens: [{ at: 0, name: 'Past', price: { start: 0.001 } }] });
  const token = sb.token('Past');
  assert.deepEqual([token.market.state, sb.curve('Past')], ['offCurve', null]);
  assert.equal((await rpc(sb, 'getAccountInfo', [token.bondingCurve, { encoding: 'base64' }])).result.value, null);
  assert.equal((await getJson(sb.endpoints.jupiter_price + token.mint)).body[token.mint].usdPrice, 0.001);
  const owner = Keypair.generate();
  const res = await fetch(`${sb.endpoints.pump_api}/api/trade-local`, { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ publicKey: owner.publicKey.toBase58(), action: 'buy', mint: token.mint, amount: 0.15, denominatedInSol: 'true', slippage: 10, priorityFee: 0, pool: 'auto' }) });
  const tx = VersionedTransaction.deserialize(Buffer.from(await res.arrayBuffer()));
  tx.sign([owner]);
  const { result: signature } = await rpc(sb, 'sendTransaction', [Buffer.from(tx.serialize()).toString('base64'), { encoding: 'base64' }]);
  // 0.15 SOL at 150 USD a SOL and 0.001 USD a token: 22,500 tokens, nothing taken off but the
  // service's 0.5 %.
  assert.deepEqual(sb.transaction(signature).effect, { lamports: -150_000_000 - 2_039_280 - 750_000, tokens: '22500000000', rent: 2_039_280 });
  assert.equal(sb.state.market.trades.length, 0, 'no curve, no trades');
});
