// The fees a curve trade pays, as the chain publishes them: the pump program's Global account and
// the fee program's FeeConfig served in their IDL layouts, the tier a curve's market cap selects,
// each part rounded up, no creator part without a creator; and every service that prices a curve
// trade charging what the landing charges.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { Keypair, PublicKey } from '@solana/web3.js';
import { buyCost, exactSolInTokens, feeRates, marketCapLamports, quoteTokensForSol, sellProceeds, tokensForSol } from '../lib/curve.mjs';
import { getJson, rpc, sandboxFor, send, signed, unsignedBuy, WSOL } from './helpers.mjs';

const PUMP = '6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P';
const PUMP_FEES = 'pfeeUxB6jkeY1Hxd7CsFCAjcbHA9rWtchMGdZ6VojVZ';
const FEE_RECIPIENT = '62qc2CNXwrYqQScmEdiZFFAnJR262PxWEuNQtxfafNgV';
const CREATOR = '7VtfL8fvgNfhz17qKRMjzQEXgbdpnHHHQRh54R9jP2RJ';
const DEFAULT_KEY = '11111111111111111111111111111111';
const SOL = 1_000_000_000n;

// ---------------------------------------------------------------- the IDLs' layouts, by hand
// @pump-fun/pump-sdk 2.0.0, src/idl/pump.json: accounts.Global's discriminator and the fields of
// types.Global in order; the buy instruction's PDA seeds of `global` and `fee_config`.
const GLOBAL_DISCRIMINATOR = [167, 232, 232, 177, 200, 108, 114, 127];
const GLOBAL_FIELDS = [
  ['initialized', 'bool'], ['authority', 'pubkey'], ['fee_recipient', 'pubkey'], ['initial_virtual_token_reserves', 'u64'],
  ['initial_virtual_sol_reserves', 'u64'], ['initial_real_token_reserves', 'u64'], ['token_total_supply', 'u64'],
  ['fee_basis_points', 'u64'], ['withdraw_authority', 'pubkey'], ['enable_migrate', 'bool'], ['pool_migration_fee', 'u64'],
  ['creator_fee_basis_points', 'u64'], ['fee_recipients', ['array', 'pubkey', 7]], ['set_creator_authority', 'pubkey'],
  ['admin_set_creator_authority', 'pubkey'], ['create_v2_enabled', 'bool'], ['whitelist_pda', 'pubkey'],
  ['reserved_fee_recipient', 'pubkey'], ['mayhem_mode_enabled', 'bool'], ['reserved_fee_recipients', ['array', 'pubkey', 7]],
  ['is_cashback_enabled', 'bool'], ['buyback_fee_recipients', ['array', 'pubkey', 8]], ['buyback_basis_points', 'u64'],
  ['initial_virtual_quote_reserves', 'u64'], ['whitelisted_quote_mints', ['array', 'pubkey', 1]], ['creator_fee_configurable', 'bool'],
  ['max_configurable_creator_fee_bps', 'u64'], ['holder_reward_claim_authority', 'pubkey'], ['is_holder_reward_enabled', 'bool'],
];
const GLOBAL_SEEDS = [[103, 108, 111, 98, 97, 108]];
const FEE_CONFIG_SEEDS = [[102, 101, 101, 95, 99, 111, 110, 102, 105, 103], [1, 86, 224, 246, 147, 102, 90, 207, 68, 219, 21, 104, 191, 23, 91, 170,
  81, 137, 203, 151, 245, 210, 255, 59, 101, 93, 43, 182, 253, 109, 24, 176]];
// src/idl/pump_fees.json: accounts.FeeConfig's discriminator; types FeeConfig, FeeTier and Fees.
const FEE_CONFIG_DISCRIMINATOR = [143, 52, 146, 187, 219, 123, 76, 155];
const FEES = ['struct', [['lp_fee_bps', 'u64'], ['protocol_fee_bps', 'u64'], ['creator_fee_bps', 'u64']]];
const FEE_TIER = ['struct', [['market_cap_lamports_threshold', 'u128'], ['fees', FEES]]];
const FEE_CONFIG_FIELDS = [
  ['bump', 'u8'], ['admin', 'pubkey'], ['flat_fees', FEES], ['fee_tiers', ['vec', FEE_TIER]], ['stable_fee_tiers', ['vec', FEE_TIER]],
  ['exotic_flat_fees', FEES],
];
// src/sdk.ts: GLOBAL_SIZE (every field) and FEE_CONFIG_CURRENT_SIZE (the account as allocated).
const GLOBAL_SIZE = 1087;
const FEE_CONFIG_CURRENT_SIZE = 4097;

// Borsh by a field list: the account's discriminator, then its fields in order.
function decode(bytes, discriminator, fields) {
  assert.deepEqual([...bytes.subarray(0, 8)], discriminator, 'the IDL\'s discriminator');
  let at = 8;
  const read = (type) => {
    if (type === 'bool') return bytes[at++] === 1;
    if (type === 'u8') return bytes[at++];
    if (type === 'u32') return (at += 4, bytes.readUInt32LE(at - 4));
    if (type === 'u64') return (at += 8, bytes.readBigUInt64LE(at - 8));
    if (type === 'u128') return (at += 16, bytes.readBigUInt64LE(at - 16) + (bytes.readBigUInt64LE(at - 8) << 64n));
    if (type === 'pubkey') return (at += 32, new PublicKey(bytes.subarray(at - 32, at)).toBase58());
    if (type[0] === 'array') return Array.from({ length: type[2] }, () => read(type[1]));
    if (type[0] === 'vec') return Array.from({ length: read('u32') }, () => read(type[1]));
    return Object.fromEntries(type[1].map(([name, t]) => [name, read(t)]));
  };
  const out = read(['struct', fields]);
  return { ...out, end: at };
}

const seedsOf = (list) => list.map((s) => Buffer.from(s));
const pdaOf = (seeds, program) => PublicKey.findProgramAddressSync(seedsOf(seeds), new PublicKey(program));
const tier = (threshold, protocol, creator, lp = 0n) => ({
  market_cap_lamports_threshold: threshold, fees: { lp_fee_bps: lp, protocol_fee_bps: protocol, creator_fee_bps: creator },
});

async function account(sb, address, commitment, encoding = 'base64') {
  return (await rpc(sb, 'getAccountInfo', [address, { encoding, commitment }]));
}

test('the Global and FeeConfig accounts at their published addresses, in their IDL layouts, at every commitment', async (t) => {
  const sb = await sandboxFor(t, {
    clock: 'start',
    seed: 'fees',
    fees: {
      tiers: [
        { marketCapSol: 0, protocolBps: 95, creatorBps: 30 },
        { marketCapLamports: '340282366920938463463374607431768211455', protocolBps: 40, creatorBps: 5, lpBps: 3 },
      ],
      feeBasisPoints: 90,
      creatorFeeBasisPoints: 20,
    },
  });
  const [global] = pdaOf(GLOBAL_SEEDS, PUMP);
  const [feeConfig, bump] = pdaOf(FEE_CONFIG_SEEDS, PUMP_FEES);
  // As the owner's docs name them.
  assert.deepEqual([global.toBase58(), feeConfig.toBase58()], ['4wTV1YmiEkRvAtNtsSGPtUrqRYQMe5SKy2uB4Jjaxnjf', '8Wf5TiAheLUqBrKXeYg2JtAFFMWtKdG2BSFgqUcPVwTt']);

  for (const commitment of ['processed', 'confirmed', 'finalized']) {
    const g = (await account(sb, global.toBase58(), commitment)).result.value;
    const gBytes = Buffer.from(g.data[0], 'base64');
    // The live account is 1054 bytes: the fields it lacks read as their defaults, zero-padded.
    assert.deepEqual([g.owner, g.space, gBytes.length, g.executable, g.lamports], [PUMP, 1054, 1054, false, (128 + 1054) * 6960], commitment);
    const decoded = decode(Buffer.concat([gBytes, Buffer.alloc(GLOBAL_SIZE - gBytes.length)]), GLOBAL_DISCRIMINATOR, GLOBAL_FIELDS);
    assert.equal(decoded.end, GLOBAL_SIZE);
    assert.deepEqual(
      [decoded.initialized, decoded.fee_recipient, decoded.fee_basis_points, decoded.creator_fee_basis_points, decoded.token_total_supply],
      [true, FEE_RECIPIENT, 90n, 20n, 1_000_000_000_000_000n],
    );
    assert.deepEqual(
      [decoded.initial_virtual_token_reserves, decoded.initial_virtual_sol_reserves, decoded.initial_real_token_reserves],
      [1_073_000_000_000_000n, 30_000_000_000n, 793_100_000_000_000n],
    );
    assert.ok(decoded.fee_recipients.includes('7VtfL8fvgNfhz17qKRMjzQEXgbdpnHHHQRh54R9jP2RJ'), 'the SDK\'s other fee recipients');
    assert.deepEqual([decoded.creator_fee_configurable, decoded.is_holder_reward_enabled, decoded.mayhem_mode_enabled], [false, false, false]);

    const f = (await account(sb, feeConfig.toBase58(), commitment)).result.value;
    const fBytes = Buffer.from(f.data[0], 'base64');
    assert.deepEqual([f.owner, f.space, fBytes.length], [PUMP_FEES, FEE_CONFIG_CURRENT_SIZE, FEE_CONFIG_CURRENT_SIZE], commitment);
    const config = decode(fBytes, FEE_CONFIG_DISCRIMINATOR, FEE_CONFIG_FIELDS);
    const tiers = [tier(0n, 95n, 30n), tier((1n << 128n) - 1n, 40n, 5n, 3n)];
    assert.equal(config.bump, bump);
    assert.deepEqual(config.fee_tiers, tiers, 'the u128 threshold, every bit');
    assert.deepEqual(config.stable_fee_tiers, tiers);
    assert.equal(fBytes.subarray(config.end).every((b) => b === 0), true, 'zeros after the fields');
  }

  // getMultipleAccounts gives the same; base58 cannot carry them; no node parses them.
  const multiple = (await rpc(sb, 'getMultipleAccounts', [[global.toBase58(), feeConfig.toBase58()], { commitment: 'confirmed' }])).result.value;
  assert.deepEqual(multiple, [
    (await account(sb, global.toBase58(), 'confirmed')).result.value, (await account(sb, feeConfig.toBase58(), 'confirmed')).result.value,
  ]);
  assert.equal((await account(sb, feeConfig.toBase58(), 'confirmed', 'base58')).error.code, -32602);
  assert.equal((await account(sb, global.toBase58(), 'confirmed', 'jsonParsed')).result.value.data[1], 'base64');
});

test('the default fees: one tier from 0 at 0.95 % and 0.30 %, Global\'s rates the same; without a FeeConfig, Global\'s rates', async (t) => {
  const sb = await sandboxFor(t, { clock: 'start', seed: 'fees-default', tokens: [{ at: 0, name: 'Plain', price: { start: 0.00003 } }] });
  const [feeConfig] = pdaOf(FEE_CONFIG_SEEDS, PUMP_FEES);
  const config = decode(Buffer.from((await account(sb, feeConfig.toBase58(), 'finalized')).result.value.data[0], 'base64'), FEE_CONFIG_DISCRIMINATOR, FEE_CONFIG_FIELDS);
  assert.deepEqual(config.fee_tiers, [tier(0n, 95n, 30n)]);
  const [global] = pdaOf(GLOBAL_SEEDS, PUMP);
  const g = Buffer.from((await account(sb, global.toBase58(), 'finalized')).result.value.data[0], 'base64');
  const decoded = decode(Buffer.concat([g, Buffer.alloc(GLOBAL_SIZE - g.length)]), GLOBAL_DISCRIMINATOR, GLOBAL_FIELDS);
  assert.deepEqual([decoded.fee_basis_points, decoded.creator_fee_basis_points], [95n, 30n]);
  assert.deepEqual(sb.curve('Plain').fees, { protocolBps: 95n, creatorBps: 30n, totalBps: 125n, tier: 0 });

  const unpublished = await sandboxFor(t, {
    clock: 'start', fees: { feeConfig: false, feeBasisPoints: 100, creatorFeeBasisPoints: 25, tiers: [{ marketCapSol: 0, protocolBps: 1, creatorBps: 1 }] },
    tokens: [{ at: 0, name: 'Plain', price: { start: 0.00003 } }],
  });
  assert.equal((await account(unpublished, feeConfig.toBase58(), 'processed')).result.value, null);
  assert.deepEqual(unpublished.curve('Plain').fees, { protocolBps: 100n, creatorBps: 25n, totalBps: 125n, tier: null });
});

test('the curve\'s fees by the tier its market cap reaches, each part rounded up, none to a creator that is the default key', () => {
  const schedule = {
    tiers: [{ threshold: 0n, lpBps: 0n, protocolBps: 95n, creatorBps: 30n }, { threshold: 50n * SOL, lpBps: 0n, protocolBps: 50n, creatorBps: 5n }],
    feeBasisPoints: 95n, creatorFeeBasisPoints: 30n, published: true,
  };
  // Market cap: 40 SOL × 10^15 / 8 × 10^14 = exactly 50 SOL, the second tier's threshold; a
  // lamport less of virtual SOL is below it.
  const at = { virtualTokens: 800_000_000_000_000n, virtualSol: 40n * SOL, realTokens: 500_000_000_000_000n, realSol: 10n * SOL, supply: 10n ** 15n, complete: false, creator: CREATOR, schedule };
  const below = { ...at, virtualSol: 40n * SOL - 1n };
  assert.deepEqual([marketCapLamports(at), marketCapLamports(below)], [50_000_000_000n, 49_999_999_998n]);
  assert.deepEqual([feeRates(at).tier, feeRates(below).tier], [1, 0]);

  // Selling 10^12 raw tokens: 10^12 × 40e9 / (8e14 + 10^12) = 49,937,578 lamports out of the curve
  // either way (the lamport less does not show); the fees are 50 and 5 bps of it at the threshold
  // (249,687.9 and 24,968.8, rounded up), 95 and 30 bps below it.
  const million = 1_000_000_000_000n;
  assert.deepEqual(sellProceeds(at, million), { tokens: million, sol: 49_937_578n, fees: { protocol: 249_688n, creator: 24_969n, total: 274_657n }, net: 49_662_921n });
  assert.deepEqual(sellProceeds(below, million).fees, { protocol: 474_407n, creator: 149_813n, total: 624_220n });
  // Buying them: 10^12 × 40e9 / (8e14 − 10^12) + 1 = 50,062,579 into the curve, and its fees.
  assert.deepEqual(buyCost(at, million), { tokens: million, sol: 50_062_579n, fees: { protocol: 250_313n, creator: 25_032n, total: 275_345n }, total: 50_337_924n });
  // A SOL's worth of tokens takes the tier's 0.55 % out first: 10^9 × 10000 / 10055 = 994,530,084
  // for the curve, about 994,530,084 × 8e14 / (40e9 + 994,530,084) = 19,408,054,332,363 raw tokens,
  // fewer until their cost with its rounded-up fees fits in the SOL; below the threshold, 1.25 % out.
  const tokens = tokensForSol(at, SOL);
  assert.equal(tokens, 19_408_054_312_362n);
  assert.ok(buyCost(at, tokens).total <= SOL);
  assert.equal(tokensForSol(below, SOL), 19_277_108_415_392n);
  // The SDK's quote keeps a lamport back: (10^9 − 1) × 10000 / 10055 = 994,530,083 for the curve.
  assert.equal(quoteTokensForSol(at, SOL), 994_530_083n * 800_000_000_000_000n / (40n * SOL + 994_530_083n));
  // buy_exact_sol_in by pump.json's formula: 994,530,084 net, whose fees rounded up (4,972,651 and
  // 497,266) come to a lamport past the budget, so 994,530,083; a lamport kept back, 994,530,082.
  assert.equal(exactSolInTokens(at, SOL), 994_530_082n * 800_000_000_000_000n / (40n * SOL + 994_530_082n));
  assert.ok(buyCost(at, exactSolInTokens(at, SOL)).total <= SOL);

  // No creator: no creator's part, in any tier.
  const orphan = { ...at, creator: DEFAULT_KEY };
  assert.deepEqual(feeRates(orphan), { protocolBps: 50n, creatorBps: 0n, totalBps: 50n, tier: 1 });
  assert.deepEqual(sellProceeds(orphan, million).fees, { protocol: 249_688n, creator: 0n, total: 249_688n });
});

test('a two-tier market: a buy below the threshold pays the first tier, one above it the second, as the trade service, Jupiter and the landing price them', async (t) => {
  const sb = await sandboxFor(t, {
    clock: 'start',
    seed: 'tiers',
    wallet: { lamports: 20_000_000_000 },
    market: { trades: false },
    // 0.00001 USD a token at 150 USD/SOL is a market cap of about 66.7 SOL; the second tier starts at 100.
    fees: { tiers: [{ marketCapSol: 0, protocolBps: 95, creatorBps: 30 }, { marketCapSol: 100, protocolBps: 50, creatorBps: 5 }] },
    tokens: [{ at: 0, name: 'Climber', price: { start: 0.00001 } }],
  });
  const owner = Keypair.generate();
  const token = sb.token('Climber');
  const vault = PublicKey.findProgramAddressSync([Buffer.from('creator-vault'), new PublicKey(token.creator).toBuffer()], new PublicKey(PUMP))[0].toBase58();
  const quoteFee = async () => (await getJson(`${sb.endpoints.jupiter_swap}/quote?inputMint=${WSOL}&outputMint=${token.mint}&amount=1000000000&slippageBps=100`)).body.routePlan[0].swapInfo.feeAmount;

  const seen = [];
  for (const step of ['below', 'above']) {
    const c = sb.curve('Climber');
    assert.equal(c.fees.tier, step === 'below' ? 0 : 1, `${step}: the tier of ${c.marketCapLamports}`);
    // Jupiter's quote of 1 SOL: the fee it names is the tier's share of what goes in.
    const bps = step === 'below' ? 125 : 55;
    assert.equal(await quoteFee(), String(Math.ceil(1e9 * bps / (10_000 + bps))), step);
    const tokens = tokensForSol(c, 250_000_000n);
    const expected = buyCost(c, tokens);
    const [recipientBefore, vaultBefore] = [sb.balanceOf(FEE_RECIPIENT), sb.balanceOf(vault)];
    const { result: signature } = await send(sb, signed(await unsignedBuy(sb, owner, 'Climber'), owner));
    assert.equal(sb.transaction(signature).err, null, step);
    assert.equal(sb.transaction(signature).effect.tokens, tokens.toString(), `${step}: the trade service sized it at the tier's fees`);
    assert.deepEqual([sb.balanceOf(FEE_RECIPIENT) - recipientBefore, sb.balanceOf(vault) - vaultBefore], [Number(expected.fees.protocol), Number(expected.fees.creator)], step);
    seen.push(expected.fees.total * 10_000n / expected.sol);
    // Someone takes the market cap past 100 SOL.
    if (step === 'below') sb.marketTrade('Climber', { side: 'buy', sol: 20 });
  }
  assert.deepEqual(seen, [125n, 55n], 'the fee, in basis points of the SOL, changed with the market cap');
});

test('curve.json: Curve Climber pays the first tier where it starts and the second once it climbs past 150 SOL of market cap', async (t) => {
  const shipped = JSON.parse(readFileSync(new URL('../scenarios/curve.json', import.meta.url), 'utf8'));
  // Made at once and still, so that only the test moves it.
  const sb = await sandboxFor(t, { ...shipped, clock: 'start', market: { trades: false }, tokens: shipped.tokens.map((x) => ({ ...x, at: 0 })) });
  const mint = sb.token('Curve Climber').mint;
  const quote = async () => (await getJson(`${sb.endpoints.jupiter_swap}/quote?inputMint=${mint}&outputMint=${WSOL}&amount=10000000000&slippageBps=100`)).body;
  const start = sb.curve('Curve Climber');
  assert.ok(start.marketCapLamports < 150n * SOL, String(start.marketCapLamports));
  const low = await quote();
  // Up its path's ×4.3: past 150 SOL, 0.70 % where it paid 1.25 %.
  sb.setPrice(mint, 0.000012 * 4.3);
  const top = sb.curve('Curve Climber');
  assert.ok(top.marketCapLamports >= 150n * SOL, String(top.marketCapLamports));
  const high = await quote();
  const share = (q) => Number(q.routePlan[0].swapInfo.feeAmount) / (Number(q.outAmount) + Number(q.routePlan[0].swapInfo.feeAmount));
  assert.ok(Math.abs(share(low) - 0.0125) < 1e-6, String(share(low)));
  assert.ok(Math.abs(share(high) - 0.0070) < 1e-6, String(share(high)));
  assert.deepEqual([start.fees.tier, top.fees.tier], [0, 1]);
});
