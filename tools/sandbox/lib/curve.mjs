// The pump program's bonding curve: its account as the IDL lays it out, and the constant-product
// trades on it with the program's integer rounding and its fees. Amounts are BigInt: raw token
// units (6 decimals) and lamports.
import { PublicKey } from '@solana/web3.js';
import { parseAddress } from './keys.mjs';

// The IDL's BondingCurve discriminator.
export const CURVE_DISCRIMINATOR = Buffer.from([23, 183, 248, 55, 96, 216, 172, 96]);
// The Global account's parameters for every new curve (docs/PUMP_PROGRAM_README.md).
export const INITIAL_VIRTUAL_TOKENS = 1_073_000_000_000_000n;
export const INITIAL_VIRTUAL_SOL = 30_000_000_000n;
export const INITIAL_REAL_TOKENS = 793_100_000_000_000n;
export const TOKEN_TOTAL_SUPPLY = 1_000_000_000_000_000n;
// The fees on the SOL side of a trade as published today: one tier from a market cap of 0, 0.95 %
// protocol and 0.30 % creator (the fee program's FeeConfig), the same rates in the Global account.
export const PROTOCOL_FEE_BPS = 95n;
export const CREATOR_FEE_BPS = 30n;
export const FEE_BPS = PROTOCOL_FEE_BPS + CREATOR_FEE_BPS;
export const DEFAULT_FEE_SCHEDULE = Object.freeze({
  tiers: Object.freeze([Object.freeze({ threshold: 0n, lpBps: 0n, protocolBps: PROTOCOL_FEE_BPS, creatorBps: CREATOR_FEE_BPS })]),
  feeBasisPoints: PROTOCOL_FEE_BPS,
  creatorFeeBasisPoints: CREATOR_FEE_BPS,
  published: true,
});
// The fee program prices every SOL curve's market cap on one billion tokens (the SDK's ONE_BILLION_SUPPLY).
export const ONE_BILLION_SUPPLY = 1_000_000_000_000_000n;
export const DEFAULT_KEY = '11111111111111111111111111111111';
// Curve accounts are extended to 150 bytes (docs/PUMP_CREATOR_FEE_README.md); the fields take 115.
export const CURVE_SPACE = 150;
const FIELDS_END = 115;

const ceilDiv = (a, b) => (a + b - 1n) / b;

// A curve as created: the Global account's reserves, nothing real in SOL, not complete. `schedule`
// is the fee schedule its trades pay (the scenario's `fees`); it travels with the curve's state.
export function freshCurve(creator, schedule = DEFAULT_FEE_SCHEDULE) {
  return {
    virtualTokens: INITIAL_VIRTUAL_TOKENS,
    virtualSol: INITIAL_VIRTUAL_SOL,
    realTokens: INITIAL_REAL_TOKENS,
    realSol: 0n,
    supply: TOKEN_TOTAL_SUPPLY,
    complete: false,
    creator,
    schedule,
  };
}

// The market cap the fee program sorts a curve by, in lamports: virtual SOL × 10^15 / virtual tokens
// (the SDK's bondingCurveMarketCap with one billion tokens of supply).
export function marketCapLamports(c) {
  return (c.virtualSol * ONE_BILLION_SUPPLY) / c.virtualTokens;
}

// The rates a trade on the curve pays now, in basis points: the tier its market cap reaches (below
// the first threshold, the first), or Global's rates when no FeeConfig is published; no creator
// part for a curve whose creator is the default key.
export function feeRates(c) {
  const s = c.schedule ?? DEFAULT_FEE_SCHEDULE;
  let protocolBps = s.feeBasisPoints;
  let creatorBps = s.creatorFeeBasisPoints;
  let tier = null;
  if (s.published) {
    const cap = marketCapLamports(c);
    tier = 0;
    for (let i = s.tiers.length - 1; i > 0; i--) {
      if (cap >= s.tiers[i].threshold) {
        tier = i;
        break;
      }
    }
    ({ protocolBps, creatorBps } = s.tiers[tier]);
  }
  if (!c.creator || c.creator === DEFAULT_KEY) creatorBps = 0n;
  return { protocolBps, creatorBps, totalBps: protocolBps + creatorBps, tier };
}

// The fees on `lamports` of a trade at `rates`, each part rounded up as the program does.
export function feesOn(lamports, rates = { protocolBps: PROTOCOL_FEE_BPS, creatorBps: CREATOR_FEE_BPS }) {
  const protocol = ceilDiv(lamports * rates.protocolBps, 10_000n);
  const creator = ceilDiv(lamports * rates.creatorBps, 10_000n);
  return { protocol, creator, total: protocol + creator };
}

// Buying exactly `tokens`: what goes into the curve (rounded up by one, in the curve's favour)
// and what the buyer pays with the fees.
export function buyCost(c, tokens) {
  const sol = (tokens * c.virtualSol) / (c.virtualTokens - tokens) + 1n;
  const fees = feesOn(sol, feeRates(c));
  return { tokens, sol, fees, total: sol + fees.total };
}

// The tokens `lamports` buy, the fees taken out of them first; never more than the curve holds,
// and never so many that buying them costs more than `lamports` once the rounding is in.
export function tokensForSol(c, lamports) {
  const spend = BigInt(lamports);
  const net = (spend * 10_000n) / (10_000n + feeRates(c).totalBps);
  let tokens = (net * c.virtualTokens) / (c.virtualSol + net);
  if (tokens > c.realTokens) tokens = c.realTokens;
  while (tokens > 0n && buyCost(c, tokens).total > spend) {
    tokens -= ((buyCost(c, tokens).total - spend) * c.virtualTokens) / c.virtualSol + 1n;
  }
  return tokens > 0n ? tokens : 0n;
}

// The tokens `lamports` buy as the owner's SDK quotes them (getBuyTokenAmountFromSolAmount): one
// lamport kept back, the fees taken out, capped at the real tokens. What an honest service holds
// a buy of that SOL to.
export function quoteTokensForSol(c, lamports) {
  const spend = BigInt(lamports);
  if (spend <= 0n) return 0n;
  const input = ((spend - 1n) * 10_000n) / (10_000n + feeRates(c).totalBps);
  const tokens = (input * c.virtualTokens) / (c.virtualSol + input);
  return tokens < c.realTokens ? tokens : c.realTokens;
}

// What the pump program's buy_exact_sol_in gets for `spendable` lamports, by its IDL's quote: the
// SOL net of the fees, less what the rounded-up fees would take past the budget, one lamport kept
// back; capped at the real tokens. Buying them costs no more than `spendable`, fees in.
export function exactSolInTokens(c, spendable) {
  const budget = BigInt(spendable);
  const r = feeRates(c);
  let net = (budget * 10_000n) / (10_000n + r.totalBps);
  const fees = ceilDiv(net * r.protocolBps, 10_000n) + ceilDiv(net * r.creatorBps, 10_000n);
  if (net + fees > budget) net -= net + fees - budget;
  if (net <= 1n) return 0n;
  const tokens = ((net - 1n) * c.virtualTokens) / (c.virtualSol + net - 1n);
  return tokens < c.realTokens ? tokens : c.realTokens;
}

// Selling `tokens`: what leaves the curve, and what the seller gets after the fees.
export function sellProceeds(c, tokens) {
  const sol = (tokens * c.virtualSol) / (c.virtualTokens + tokens);
  const fees = feesOn(sol, feeRates(c));
  return { tokens, sol, fees, net: sol > fees.total ? sol - fees.total : 0n };
}

// About the tokens whose sale brings `lamports` after the fees (null: more than the curve holds).
export function tokensForProceeds(c, lamports) {
  const gross = (BigInt(lamports) * 10_000n) / (10_000n - feeRates(c).totalBps);
  if (gross >= c.virtualSol) return null;
  return (gross * c.virtualTokens) / (c.virtualSol - gross);
}

// The curve after a trade: `tokens` out of it and `sol` into it (negative for a sale). It
// completes when its real tokens are all bought.
export function moved(c, { tokens, sol }) {
  const next = {
    ...c,
    virtualTokens: c.virtualTokens - tokens,
    realTokens: c.realTokens - tokens,
    virtualSol: c.virtualSol + sol,
    realSol: c.realSol + sol,
  };
  if (next.realTokens === 0n) next.complete = true;
  return next;
}

// SOL per whole token: the ratio of the virtual reserves, scaled from raw units.
export function priceSol(c, decimals = 6) {
  return (Number(c.virtualSol) / Number(c.virtualTokens)) * 10 ** (decimals - 9);
}

// The market cap in SOL, as the stream writes it: the price times the whole supply.
export function marketCapSol(c, decimals = 6) {
  return priceSol(c, decimals) * (Number(c.supply) / 10 ** decimals);
}

// What the curve prices a token at once it has sold all its real tokens.
export function completionPriceSol(c, decimals = 6) {
  const tokens = c.virtualTokens - c.realTokens;
  const k = c.virtualSol * c.virtualTokens;
  return (Number(ceilDiv(k, tokens)) / Number(tokens)) * 10 ** (decimals - 9);
}

// The trade that takes the curve to `targetSol` a whole token: { side, tokens }, tokens 0 when it
// is there. With k = vSol·vTokens held, the price is k / vTokens², so vTokens = √(k / price).
export function tradeToward(c, targetSol, decimals = 6) {
  const perRaw = targetSol * 10 ** (9 - decimals);
  const k = Number(c.virtualSol) * Number(c.virtualTokens);
  const wanted = BigInt(Math.round(Math.sqrt(k / perRaw)));
  if (wanted < c.virtualTokens) {
    const tokens = c.virtualTokens - wanted;
    return { side: 'buy', tokens: tokens < c.realTokens ? tokens : c.realTokens };
  }
  return { side: 'sell', tokens: wanted - c.virtualTokens };
}

// The account's data: discriminator, the five u64, complete, the creator, is_mayhem_mode,
// is_cashback_coin, quote_mint (the default key for a SOL curve), then zeros to 150 bytes.
export function encodeCurve(c) {
  const b = Buffer.alloc(CURVE_SPACE);
  CURVE_DISCRIMINATOR.copy(b, 0);
  b.writeBigUInt64LE(c.virtualTokens, 8);
  b.writeBigUInt64LE(c.virtualSol, 16);
  b.writeBigUInt64LE(c.realTokens, 24);
  b.writeBigUInt64LE(c.realSol, 32);
  b.writeBigUInt64LE(c.supply, 40);
  b.writeUInt8(c.complete ? 1 : 0, 48);
  parseAddress(c.creator)?.toBuffer().copy(b, 49);
  // is_mayhem_mode @81 and is_cashback_coin @82 false, quote_mint @83 the default key.
  return b;
}

export function decodeCurve(bytes) {
  const b = Buffer.from(bytes);
  if (b.length < 81 || !b.subarray(0, 8).equals(CURVE_DISCRIMINATOR)) return null;
  const key = (at) => (b.length >= at + 32 ? new PublicKey(b.subarray(at, at + 32)).toBase58() : null);
  return {
    virtualTokens: b.readBigUInt64LE(8),
    virtualSol: b.readBigUInt64LE(16),
    realTokens: b.readBigUInt64LE(24),
    realSol: b.readBigUInt64LE(32),
    supply: b.readBigUInt64LE(40),
    complete: b[48] === 1,
    creator: key(49),
    mayhem: b.length > 81 ? b[81] === 1 : false,
    cashback: b.length > 82 ? b[82] === 1 : false,
    quoteMint: b.length >= FIELDS_END ? key(83) : null,
  };
}
