// The trade service, Jupiter quote and swap, and the RPC node that takes the signed transactions.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Keypair, VersionedTransaction } from '@solana/web3.js';
import bs58 from 'bs58';
import { buyCost, sellProceeds } from '../lib/curve.mjs';
import { curveBuy, curveSale, getJson, postJson, rpc, sandboxFor, sign, signFirstSlotAs } from './helpers.mjs';

const WSOL = 'So11111111111111111111111111111111111111112';

const SCENARIO = {
  clock: 'start',
  seed: 'trading',
  solUsd: 150,
  wallet: { lamports: 2_000_000_000 },
  market: { trades: false },
  tokens: [
    { at: 0, name: 'Good Coin', pair: { liquidityUsd: 20000 }, price: { start: 0.00003 } },
    { at: 0, name: 'Frozen Coin', freezeAuthority: true, price: { start: 0.00001 } },
    { at: 0, name: 'Named Freeze', freezeAuthority: '9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin' },
    { at: 0, name: 'No Account', account: false },
  ],
};

function buyBody(sb, owner, extra = {}) {
  return {
    publicKey: owner.publicKey.toBase58(),
    action: 'buy',
    mint: sb.token('Good Coin').mint,
    amount: 0.25,
    denominatedInSol: 'true',
    slippage: 15,
    priorityFee: 0.001,
    pool: 'pump',
    ...extra,
  };
}

async function tradeLocal(sb, body) {
  const res = await fetch(`${sb.endpoints.pump_api}/api/trade-local`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  return { status: res.status, type: res.headers.get('content-type'), bytes: Buffer.from(await res.arrayBuffer()) };
}

// What the pump program's buy in a transaction costs on the token's curve as it stands, fees in.
function curveBuyCost(sb, tx) {
  const keys = tx.message.staticAccountKeys.map((k) => k.toBase58());
  const ix = tx.message.compiledInstructions.find((i) => keys[i.programIdIndex] === '6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P');
  return Number(buyCost(sb.curve('Good Coin'), Buffer.from(ix.data).readBigUInt64LE(8)).total);
}

function assertUnsignedFor(tx, owner) {
  assert.equal(tx.version, 0);
  assert.equal(tx.message.staticAccountKeys[0].toBase58(), owner.publicKey.toBase58());
  assert.equal(tx.message.header.numRequiredSignatures, 1);
  assert.equal(tx.signatures.length, 1);
  assert.ok(tx.signatures[0].every((b) => b === 0), 'the slot is unsigned');
}

test('trade-local answers the raw bytes of an unsigned v0 transaction paid by publicKey', async (t) => {
  const sb = await sandboxFor(t, SCENARIO);
  const owner = Keypair.generate();
  const r = await tradeLocal(sb, buyBody(sb, owner));
  assert.equal(r.status, 200);
  assert.equal(r.type, 'application/octet-stream');
  assertUnsignedFor(VersionedTransaction.deserialize(r.bytes), owner);
  assert.equal(sb.state.trade.requests[0].body.mint, sb.token('Good Coin').mint);
});

test('trade-local refuses bodies it cannot use with 400 and a JSON error', async (t) => {
  const sb = await sandboxFor(t, SCENARIO);
  const owner = Keypair.generate();
  const cases = [
    ['publicKey not base58', { publicKey: 'not-a-key' }],
    ['unknown action', { action: 'hold' }],
    ['bad mint', { mint: '111' }],
    ['unknown mint', { mint: Keypair.generate().publicKey.toBase58() }],
    ['amount zero', { amount: 0 }],
    ['amount text', { amount: 'lots' }],
    ['denominatedInSol other', { denominatedInSol: 'yes' }],
    ['slippage missing', { slippage: undefined }],
    ['priorityFee negative', { priorityFee: -1 }],
    ['unknown pool', { pool: 'moon' }],
  ];
  for (const [what, change] of cases) {
    const r = await tradeLocal(sb, buyBody(sb, owner, change));
    assert.equal(r.status, 400, what);
    assert.equal(typeof JSON.parse(r.bytes.toString()).error, 'string', what);
  }
  const notJson = await fetch(`${sb.endpoints.pump_api}/api/trade-local`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{' });
  assert.equal(notJson.status, 400);
});

test('sendTransaction takes a transaction signed by web3.js, in base64 and base58, and refuses bad signatures', async (t) => {
  const sb = await sandboxFor(t, SCENARIO);
  const owner = Keypair.generate();
  const stranger = Keypair.generate();
  const cases = [
    ['base64, signed by the owner', owner, 'base64', true],
    ['base58, signed by the owner', owner, 'base58', true],
    ['signed by another key', stranger, 'base64', false],
    ['not signed', null, 'base64', false],
  ];
  for (const [i, [what, signer, encoding, ok]] of cases.entries()) {
    const { bytes } = await tradeLocal(sb, buyBody(sb, owner, { amount: 0.01 * (i + 1) }));
    let tx = VersionedTransaction.deserialize(bytes);
    if (signer === stranger) signFirstSlotAs(tx, stranger);
    if (signer === owner) tx = sign(bytes, owner);
    const wire = Buffer.from(tx.serialize());
    const text = encoding === 'base64' ? wire.toString('base64') : bs58.encode(wire);
    const reply = await rpc(sb, 'sendTransaction', [text, { encoding, skipPreflight: true }]);
    if (ok) assert.equal(reply.result, bs58.encode(tx.signatures[0]), what);
    else assert.deepEqual(reply.error, { code: -32003, message: 'Transaction signature verification failure' }, what);
  }
  // The owner's own key through the same helper passes: the check is the signature, not the helper.
  const own = signFirstSlotAs(VersionedTransaction.deserialize((await tradeLocal(sb, buyBody(sb, owner, { amount: 0.07 }))).bytes), owner);
  assert.equal(typeof (await rpc(sb, 'sendTransaction', [Buffer.from(own.serialize()).toString('base64'), { encoding: 'base64' }])).result, 'string');
  // A signature over another message fails too.
  const { bytes } = await tradeLocal(sb, buyBody(sb, owner));
  const tx = sign(bytes, owner);
  const other = sign((await tradeLocal(sb, buyBody(sb, owner, { amount: 0.5 }))).bytes, owner);
  other.signatures[0] = tx.signatures[0];
  const reply = await rpc(sb, 'sendTransaction', [Buffer.from(other.serialize()).toString('base64'), { encoding: 'base64' }]);
  assert.equal(reply.error.code, -32003);
  const garbage = await rpc(sb, 'sendTransaction', ['AAAA', { encoding: 'base64' }]);
  assert.equal(garbage.error.code, -32602);
  assert.equal(sb.state.rpc.transactions.length, 3);
});

test('a sent buy credits tokens that getTokenAccountsByOwner shows; a Jupiter sell takes them back', async (t) => {
  const sb = await sandboxFor(t, { ...SCENARIO, faults: [{ service: 'rpc', transaction: 'sell', first: 1, rpcError: { code: -32005, message: 'Node is behind by 42 slots' } }] });
  const owner = Keypair.generate();
  const mint = sb.token('Good Coin').mint;
  const address = owner.publicKey.toBase58();
  const accounts = async () => (await rpc(sb, 'getTokenAccountsByOwner', [address, { mint }, { encoding: 'jsonParsed' }])).result.value;
  assert.deepEqual(await accounts(), []);
  assert.equal((await rpc(sb, 'getBalance', [address])).result.value, 2_000_000_000);

  const bought = curveBuy(sb, 'Good Coin');
  const buy = sign((await tradeLocal(sb, buyBody(sb, owner))).bytes, owner);
  await rpc(sb, 'sendTransaction', [bs58.encode(buy.serialize()), { encoding: 'base58', skipPreflight: true }]);
  const [acct] = await accounts();
  const info = acct.account.data.parsed.info;
  // 0.25 SOL on the curve at 0.00003 USD a token and 150 USD/SOL: about 1,230,000 tokens after
  // the curve's fees and the price the buy itself moves.
  assert.equal(info.tokenAmount.amount, bought.tokens);
  assert.ok(BigInt(bought.tokens) > 1_220_000_000_000n && BigInt(bought.tokens) < 1_240_000_000_000n, bought.tokens);
  assert.equal(info.tokenAmount.decimals, 6);
  assert.equal(info.mint, mint);
  assert.equal(info.owner, address);
  assert.equal(acct.account.data.program, 'spl-token');
  const after = (await rpc(sb, 'getBalance', [address])).result.value;
  assert.ok(after < 2_000_000_000 - 250_000_000, String(after));

  const q = await getJson(`${sb.endpoints.jupiter_swap}/quote?inputMint=${mint}&outputMint=${WSOL}&amount=${info.tokenAmount.amount}&slippageBps=300`);
  assert.equal(q.status, 200);
  assert.equal(q.body.inAmount, info.tokenAmount.amount);
  assert.equal(q.body.slippageBps, 300);
  assert.equal(q.body.inputMint, mint);
  assert.equal(q.body.outputMint, WSOL);
  assert.match(q.body.outAmount, /^\d+$/);
  assert.match(q.body.otherAmountThreshold, /^\d+$/);
  assert.ok(Number(q.body.outAmount) > 240_000_000 && Number(q.body.outAmount) < 250_000_000, q.body.outAmount);

  const s = await postJson(`${sb.endpoints.jupiter_swap}/swap`, { quoteResponse: q.body, userPublicKey: address, wrapAndUnwrapSol: true, prioritizationFeeLamports: 200000 });
  assert.equal(s.status, 200);
  assert.equal(s.body.prioritizationFeeLamports, 200000);
  assert.equal(typeof s.body.lastValidBlockHeight, 'number');
  const unsigned = Buffer.from(s.body.swapTransaction, 'base64');
  assertUnsignedFor(VersionedTransaction.deserialize(unsigned), owner);
  const sell = sign(unsigned, owner);
  const params = [Buffer.from(sell.serialize()).toString('base64'), { encoding: 'base64', skipPreflight: true }];
  // The fault meant for sells let the buy through and fails the first sell only.
  assert.equal((await rpc(sb, 'sendTransaction', params)).error.message, 'Node is behind by 42 slots');
  assert.equal((await accounts())[0].account.data.parsed.info.tokenAmount.amount, info.tokenAmount.amount);
  const sent = await rpc(sb, 'sendTransaction', params);
  assert.equal(typeof sent.result, 'string');
  assert.equal((await accounts())[0].account.data.parsed.info.tokenAmount.amount, '0');
  assert.deepEqual(sb.state.rpc.transactions.map((x) => x.kind), ['buy', 'sell']);
  assert.deepEqual(sb.state.quote.requests.map((x) => x.slippageBps), [300]);
});

test('quote and swap refuse what they cannot read', async (t) => {
  const sb = await sandboxFor(t, SCENARIO);
  const mint = sb.token('Good Coin').mint;
  const base = `${sb.endpoints.jupiter_swap}/quote?outputMint=${WSOL}&slippageBps=200`;
  for (const query of [`&inputMint=${mint}`, `&inputMint=bad&amount=5`, `&inputMint=${mint}&amount=-5`, `&inputMint=${Keypair.generate().publicKey.toBase58()}&amount=5`]) {
    const r = await getJson(base + query);
    assert.equal(r.status, 400, query);
    assert.equal(typeof r.body.error, 'string', query);
  }
  for (const body of [{}, { quoteResponse: {}, userPublicKey: Keypair.generate().publicKey.toBase58() }, { quoteResponse: { inputMint: mint, outputMint: WSOL, inAmount: '1', outAmount: '1' }, userPublicKey: 'x' }]) {
    const r = await postJson(`${sb.endpoints.jupiter_swap}/swap`, body);
    assert.equal(r.status, 400, JSON.stringify(body));
  }
});

test('swap and quote faults fail the first calls, then answer', async (t) => {
  const sb = await sandboxFor(t, {
    ...SCENARIO,
    faults: [
      { service: 'quote', first: 1, status: 500, body: { error: 'Internal Server Error' } },
      { service: 'swap', first: 2, status: 400, body: { error: 'Failed to build the transaction', errorCode: 'SWAP_FAILED' } },
    ],
  });
  const mint = sb.token('Good Coin').mint;
  const url = `${sb.endpoints.jupiter_swap}/quote?inputMint=${mint}&outputMint=${WSOL}&amount=1000000&slippageBps=`;
  const quotes = [];
  for (const bps of [200, 300]) quotes.push(await getJson(url + bps));
  assert.deepEqual(quotes.map((q) => q.status), [500, 200]);
  const swaps = [];
  for (let i = 0; i < 3; i++) {
    swaps.push(await postJson(`${sb.endpoints.jupiter_swap}/swap`, { quoteResponse: quotes[1].body, userPublicKey: Keypair.generate().publicKey.toBase58() }));
  }
  assert.deepEqual(swaps.map((s) => s.status), [400, 400, 200]);
  assert.equal(swaps[0].body.errorCode, 'SWAP_FAILED');
  assert.deepEqual(sb.state.quote.requests.map((q) => q.slippageBps), [200, 300]);
});

test('Jupiter\'s rate limit is one allowance for price, quote and swap; past it each answers 429', async (t) => {
  const sb = await sandboxFor(t, { ...SCENARIO, limits: { jupiterPerMinute: 3 }, faults: [{ service: 'price', first: 1, status: 503 }] });
  const mint = sb.token('Good Coin').mint;
  const price = () => getJson(sb.endpoints.jupiter_price + mint);
  const quote = () => getJson(`${sb.endpoints.jupiter_swap}/quote?inputMint=${mint}&outputMint=${WSOL}&amount=1000000&slippageBps=200`);
  const swap = (q) => postJson(`${sb.endpoints.jupiter_swap}/swap`, { quoteResponse: q, userPublicKey: Keypair.generate().publicKey.toBase58() });

  // A fault answers before the limit is asked, and uses none of the allowance.
  assert.equal((await price()).status, 503);
  const first = [await price(), await quote()];
  first.push(await swap(first[1].body));
  assert.deepEqual(first.map((r) => r.status), [200, 200, 200]);
  const refused = [await price(), await quote(), await swap(first[1].body)];
  assert.deepEqual(refused.map((r) => r.status), [429, 429, 429]);
  assert.equal(refused[1].body.errorCode, 'RATE_LIMITED');
  assert.deepEqual(['price', 'quote', 'swap'].map((s) => sb.state[s].limited), [1, 1, 1]);
  assert.deepEqual(sb.state.price.requests.map((r) => [r.status, r.limited ?? false]), [[503, false], [200, false], [429, true]]);
});

test('getAccountInfo shows the mint account with or without a freeze authority', async (t) => {
  const sb = await sandboxFor(t, SCENARIO);
  const cases = [
    ['Good Coin', null],
    ['Frozen Coin', sb.token('Frozen Coin').freezeAuthority],
    ['Named Freeze', '9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin'],
  ];
  for (const [name, freeze] of cases) {
    const { result } = await rpc(sb, 'getAccountInfo', [sb.token(name).mint, { encoding: 'jsonParsed' }]);
    const data = result.value.data;
    assert.equal(data.program, 'spl-token', name);
    assert.equal(data.parsed.type, 'mint', name);
    assert.equal(data.parsed.info.freezeAuthority, freeze, name);
    assert.equal(data.parsed.info.decimals, 6);
    assert.equal(typeof data.parsed.info.supply, 'string');
    assert.equal(result.value.owner, 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA');
  }
  assert.match(sb.token('Frozen Coin').freezeAuthority, /^[1-9A-HJ-NP-Za-km-z]{32,44}$/);
  for (const mint of [sb.token('No Account').mint, Keypair.generate().publicKey.toBase58()]) {
    assert.equal((await rpc(sb, 'getAccountInfo', [mint, { encoding: 'jsonParsed' }])).result.value, null);
  }
  // The u64 rent epoch is written exactly.
  const res = await fetch(sb.endpoints.solana_rpc, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'getAccountInfo', params: [sb.token('Good Coin').mint, { encoding: 'jsonParsed' }] }) });
  assert.match(await res.text(), /"rentEpoch":18446744073709551615/);
});

test('the RPC node answers errors as JSON-RPC and records every call', async (t) => {
  const sb = await sandboxFor(t, SCENARIO);
  assert.equal((await rpc(sb, 'getFancyThing', [])).error.code, -32601);
  assert.equal((await rpc(sb, 'getBalance', ['nope'])).error.code, -32602);
  const parse = await getJson(sb.endpoints.solana_rpc, { method: 'POST', body: '{oops' });
  assert.equal(parse.body.error.code, -32700);
  const batch = await postJson(sb.endpoints.solana_rpc, [{ jsonrpc: '2.0', id: 1, method: 'getHealth' }, { jsonrpc: '2.0', id: 2, method: 'getSlot' }]);
  assert.equal(batch.body[0].result, 'ok');
  assert.equal(typeof batch.body[1].result, 'number');
  assert.deepEqual(sb.state.rpc.calls.map((c) => c.method), ['getFancyThing', 'getBalance', 'getHealth', 'getSlot']);
});

test('RPC faults: an error for one method, hanging, closing and going down', async (t) => {
  const sb = await sandboxFor(t, {
    ...SCENARIO,
    faults: [
      { service: 'rpc', method: 'getBalance', first: 1, rpcError: { code: -32005, message: 'Node is behind by 42 slots' } },
      { service: 'rpc', method: 'getSlot', first: 1, close: true },
      { service: 'rpc', method: 'getHealth', first: 1, hang: true },
      { service: 'rpc', from: 0.5, until: 1.2, down: true },
    ],
  });
  const address = Keypair.generate().publicKey.toBase58();
  assert.equal((await rpc(sb, 'getBalance', [address])).error.message, 'Node is behind by 42 slots');
  assert.equal(typeof (await rpc(sb, 'getBalance', [address])).result.value, 'number');
  await assert.rejects(rpc(sb, 'getSlot', []));
  await assert.rejects(fetch(sb.endpoints.solana_rpc, { method: 'POST', body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'getHealth' }), signal: AbortSignal.timeout(400) }));
  await sb.waitFor(() => sb.now() > 0.7);
  await assert.rejects(rpc(sb, 'getBalance', [address]));
  await sb.waitFor(() => sb.now() > 1.4);
  let up = null;
  for (let i = 0; i < 20 && !up; i++) {
    up = await rpc(sb, 'getBalance', [address]).catch(() => null);
    if (!up) await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(typeof up.result.value, 'number');
});

test('scripted holdings show as one token account each; the node answers at any path', async (t) => {
  const owner = Keypair.generate().publicKey.toBase58();
  const sb = await sandboxFor(t, SCENARIO, { hooks: { rpc: { holdings: (who, mint) => (mint === sb.token('Good Coin').mint ? [5n, 7n] : undefined) } } });
  const mint = sb.token('Good Coin').mint;
  const { body } = await postJson(`${sb.endpoints.solana_rpc}v2/some-key?api-key=abc`,
    { jsonrpc: '2.0', id: 1, method: 'getTokenAccountsByOwner', params: [owner, { mint }, { encoding: 'jsonParsed' }] });
  const accounts = body.result.value;
  assert.deepEqual(accounts.map((a) => a.account.data.parsed.info.tokenAmount.amount), ['5', '7']);
  assert.equal(new Set(accounts.map((a) => a.pubkey)).size, 2);
  for (const a of accounts) assert.deepEqual([a.account.data.parsed.info.mint, a.account.data.parsed.info.owner], [mint, owner]);
  // Other mints keep the ledger's answer.
  assert.deepEqual((await rpc(sb, 'getTokenAccountsByOwner', [owner, { mint: sb.token('Frozen Coin').mint }, { encoding: 'jsonParsed' }])).result.value, []);
  assert.equal(sb.state.rpc.requests[0].url, '/v2/some-key?api-key=abc');
});

// The pump program's sell in a transaction the trade service handed out: amount and min_sol_output.
function pumpSellOf(bytes) {
  const tx = VersionedTransaction.deserialize(bytes);
  const keys = tx.message.staticAccountKeys.map((k) => k.toBase58());
  const ix = tx.message.compiledInstructions.find((i) => keys[i.programIdIndex] === '6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P');
  const data = Buffer.from(ix.data);
  return { tx, amount: data.readBigUInt64LE(8), minSolOutput: data.readBigUInt64LE(16) };
}

test('trade-local sales on the curve: an exact number of tokens (decimals kept), 100 %, or SOL; each priced on the curve and moving it', async (t) => {
  const sb = await sandboxFor(t, SCENARIO);
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const mint = sb.token('Good Coin').mint;
  await rpc(sb, 'sendTransaction', [Buffer.from(sign((await tradeLocal(sb, buyBody(sb, owner, { amount: 0.5 }))).bytes, owner).serialize()).toString('base64'), { encoding: 'base64', skipPreflight: true }]);
  const held = sb.tokenBalance(user, mint);
  const sale = (amount, extra = {}) => tradeLocal(sb, buyBody(sb, owner, { action: 'sell', denominatedInSol: 'false', amount, slippage: 10, ...extra }));
  const cases = [
    // The engine sends the exact holding in whole tokens, up to six decimals, as a number or as text.
    ['the holding, a number', Number(held) / 1e6, held],
    ['the holding, text', (Number(held) / 1e6).toFixed(6), held],
    ['a part with decimals', '1234.5', 1_234_500_000n],
    ['100%', '100%', held],
    ['50%', '50%', held / 2n],
  ];
  for (const [what, amount, raw] of cases) {
    const r = await sale(amount);
    assert.equal(r.status, 200, what);
    const sell = pumpSellOf(r.bytes);
    assert.equal(sell.amount, raw, what);
    assert.equal(sell.minSolOutput, BigInt(Math.floor(curveSale(sb, 'Good Coin', raw) * 0.9)), `${what}: min_sol_output`);
  }
  const bySol = pumpSellOf((await sale(0.1, { denominatedInSol: 'true' })).bytes);
  assert.ok(Math.abs(curveSale(sb, 'Good Coin', bySol.amount) - 100_000_000) < 1000, 'tokens that bring 0.1 SOL');

  // Landed, the sale is what the curve pays when it lands, its fees and the service's 0.5 % of that
  // out, and the curve takes the tokens back.
  const before = sb.curve('Good Coin');
  const expected = curveSale(sb, 'Good Coin', held);
  const { tx } = pumpSellOf((await sale('100%')).bytes);
  tx.sign([owner]);
  const { result: signature } = await rpc(sb, 'sendTransaction', [Buffer.from(tx.serialize()).toString('base64'), { encoding: 'base64' }]);
  assert.deepEqual(sb.transaction(signature).effect, { lamports: expected - Math.floor(expected * 0.005), tokens: `-${held}`, rent: 0 });
  const after = sb.curve('Good Coin');
  assert.equal(after.virtualTokens - before.virtualTokens, held);
  assert.ok(after.priceUsd < before.priceUsd);
});

test('a curve buy is priced again when it lands: past its slippage it fails with the pump program\'s error, within it the curve moved by others is what it pays', async (t) => {
  const sb = await sandboxFor(t, SCENARIO);
  const owner = Keypair.generate();
  const send = async (bytes) => (await rpc(sb, 'sendTransaction', [Buffer.from(sign(bytes, owner).serialize()).toString('base64'), { encoding: 'base64', skipPreflight: true }])).result;
  const tight = (await tradeLocal(sb, buyBody(sb, owner, { slippage: 1 }))).bytes;
  const loose = (await tradeLocal(sb, buyBody(sb, owner, { slippage: 50, amount: 0.1 }))).bytes;
  // Someone buys 5 SOL first: the price rises some 15 %.
  sb.marketTrade('Good Coin', { side: 'buy', sol: 5 });
  const failed = sb.transaction(await send(tight));
  assert.deepEqual(failed.err, { InstructionError: [3, { Custom: 6002 }] });
  const meta = (await rpc(sb, 'getTransaction', [failed.signature, { maxSupportedTransactionVersion: 0, commitment: 'confirmed' }])).result.meta;
  assert.ok(meta.logMessages.some((l) => l.includes('Error Code: TooMuchSolRequired')));
  const costs = curveBuyCost(sb, VersionedTransaction.deserialize(loose));
  const landed = sb.transaction(await send(loose));
  assert.equal(landed.err, null);
  // Its token account is made by it: the failed buy's was undone with it. The service's fee is 0.5 %
  // of the 0.1 SOL asked.
  assert.deepEqual([landed.effect.lamports, landed.effect.rent], [-costs - 2_039_280 - 500_000, 2_039_280]);
  assert.ok(costs > 100_000_000, 'more than it would have cost before');
});

test('Jupiter gives SOL its price in USD, the scenario\'s', async (t) => {
  const sb = await sandboxFor(t, { ...SCENARIO, solUsd: 187.25 });
  const { body } = await getJson(`${sb.endpoints.jupiter_price}${WSOL},${sb.token('Good Coin').mint}`);
  assert.equal(body[WSOL].usdPrice, 187.25);
  assert.equal(body[WSOL].decimals, 9);
  assert.ok(Math.abs(body[sb.token('Good Coin').mint].usdPrice / 0.00003 - 1) < 1e-6, 'tokens keep their USD price');
});

// The System transfers of a transaction: { index, from, to, lamports }.
function transfersOf(tx) {
  const keys = tx.message.staticAccountKeys.map((k) => k.toBase58());
  return tx.message.compiledInstructions.map((ix, index) => ({ ix, index }))
    .filter(({ ix }) => keys[ix.programIdIndex] === '11111111111111111111111111111111' && Buffer.from(ix.data).readUInt32LE(0) === 2)
    .map(({ ix, index }) => ({ index, from: keys[ix.accountKeyIndexes[0]], to: keys[ix.accountKeyIndexes[1]], lamports: Number(Buffer.from(ix.data).readBigUInt64LE(4)) }));
}

test('trade-local\'s own fee: 0.5 % of the trade\'s SOL, a transfer to its fee account after the trade, landing as one', async (t) => {
  const sb = await sandboxFor(t, { ...SCENARIO, tokens: [...SCENARIO.tokens, { at: 0, name: 'Path Coin', price: { start: 0.001 } }] });
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const feeAccount = sb.tradeServiceFeeAccount;
  assert.equal(feeAccount, 'GHg6P7ynFqseo9xLmzoFzsTQNfnyHbG9yd5nSsxQfmL3', 'the address the README lists');
  const land = async (bytes) => (await rpc(sb, 'sendTransaction', [Buffer.from(sign(bytes, owner).serialize()).toString('base64'), { encoding: 'base64' }])).result;
  const c = () => sb.curve('Good Coin');
  const cases = [
    // [what, body, the SOL the fee is of, computed before the request]
    ['a buy of 0.25 SOL: of the SOL', {}, () => 250_000_000],
    ['a buy of 1234.5 tokens: of their cost now', { amount: '1234.5', denominatedInSol: 'false' }, () => Number(buyCost(c(), 1_234_500_000n).total)],
    ['a sale of 1000 tokens: of what the curve gives for them now', { action: 'sell', amount: '1000', denominatedInSol: 'false' }, () => Number(sellProceeds(c(), 1_000_000_000n).net)],
    ['a buy of 0.15 SOL of a token past any curve', { mint: sb.token('Path Coin').mint }, () => 150_000_000, 0.15],
  ];
  for (const [what, change, base, sol = 0.25] of cases) {
    const lamports = Math.floor(base() * 50 / 10_000);
    const { bytes } = await tradeLocal(sb, buyBody(sb, owner, { amount: sol, slippage: 50, ...change }));
    const tx = VersionedTransaction.deserialize(bytes);
    const trade = tx.message.compiledInstructions.findIndex((ix) => tx.message.staticAccountKeys[ix.programIdIndex].toBase58() === '6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P');
    const transfers = transfersOf(tx);
    assert.deepEqual(transfers, [{ index: tx.message.compiledInstructions.length - 1, from: user, to: feeAccount, lamports }], what);
    assert.ok(transfers[0].index > trade, `${what}: after the trade`);
    const paid = sb.balanceOf(feeAccount);
    const signature = await land(bytes);
    assert.equal(sb.transaction(signature).err, null, what);
    assert.equal(sb.balanceOf(feeAccount) - paid, lamports, `${what}: landed`);
  }
  // The fee account is a plain system account holding what the fees brought.
  const { result } = await rpc(sb, 'getAccountInfo', [feeAccount, { encoding: 'base64' }]);
  assert.deepEqual([result.value.owner, result.value.lamports], ['11111111111111111111111111111111', sb.balanceOf(feeAccount)]);
});

test('a trade-local sale reads its amount exactly as sent, and the request log keeps what the body said', async (t) => {
  const sb = await sandboxFor(t, SCENARIO);
  const owner = Keypair.generate();
  const user = owner.publicKey.toBase58();
  const mint = sb.token('Good Coin').mint;
  const held = 5_000_000_123_456n;
  sb.credit(user, mint, held);
  const post = (body, type = 'application/json') => fetch(`${sb.endpoints.pump_api}/api/trade-local`, { method: 'POST', headers: { 'content-type': type }, body });
  const json = (amount) => `{"publicKey":"${user}","action":"sell","mint":"${mint}","amount":${amount},"denominatedInSol":"false","slippage":10,"priorityFee":0,"pool":"pump"}`;
  const cases = [
    // [the body, what the log says, the raw tokens sold]
    [json('"5000000.123456"'), { kind: 'text', text: '5000000.123456' }, held],
    [json('"100%"'), { kind: 'text', text: '100%' }, held],
    [json('5000000.123456'), { kind: 'number', text: '5000000.123456' }, held],
    // A float's rounding shows in the log; past a double's 17 digits the body's own digits count.
    [json('0.30000000000000004'), { kind: 'number', text: '0.30000000000000004' }, 300_000n],
    [json('12345678901.123456'), { kind: 'number', text: '12345678901.123456' }, 12_345_678_901_123_456n],
    [`publicKey=${user}&action=sell&mint=${mint}&amount=4999999.5&denominatedInSol=false&slippage=10&priorityFee=0`, { kind: 'text', text: '4999999.5' }, 4_999_999_500_000n],
  ];
  for (const [i, [body, logged, raw]] of cases.entries()) {
    const res = await post(body, body.startsWith('{') ? 'application/json' : 'application/x-www-form-urlencoded');
    assert.equal(res.status, 200, body);
    assert.equal(pumpSellOf(Buffer.from(await res.arrayBuffer())).amount, raw, body);
    assert.deepEqual(sb.state.trade.requests[i].amountAsSent, logged, body);
  }
});
