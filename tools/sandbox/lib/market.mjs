// What the market shows of a token at a moment: its price (from its bonding curve while it is on
// one, else from its path), its DexScreener pairs and its Jupiter price entry.
import { priceSol } from './curve.mjs';
import { factorAt, WSOL_MINT } from './scenario.mjs';

export const LAMPORTS = 1_000_000_000;

// Whole token units from a fractional count, without losing one to rounding noise.
export function wholeUnits(x) {
  const r = Math.round(x);
  return BigInt(Math.abs(x - r) <= Math.min(0.4, Math.max(1e-9, Math.abs(x) * 1e-13)) ? r : Math.floor(x));
}

// A price as DexScreener writes it: plain decimals, never an exponent.
export function decimalText(x) {
  if (!Number.isFinite(x) || x <= 0) return '0';
  const digits = x >= 1 ? 4 : Math.min(20, Math.ceil(-Math.log10(x)) + 4);
  return x.toFixed(digits).replace(/(\.\d*?)0+$/, '$1').replace(/\.$/, '');
}

function round2(x) {
  return Math.round(x * 100) / 100;
}

// The first time anyone asks the market about a token's price (Jupiter's price or quote, the trade
// service, a read of or a subscription to its curve, its trades): its path counts from then.
export function markAsked(token, now) {
  if (token.firstPriceAt === null && token.announcedAt !== null && now !== null) token.firstPriceAt = now;
}

// Where the token's path puts its USD price at `now`, from its announcement on (`price.after` is
// only when Jupiter starts listing it); null for a token without a price.
export function pathPrice(token, now) {
  const p = token.price;
  if (!p || token.announcedAt === null || now === null) return null;
  const base = p.from === 'announce' ? token.announcedAt : token.firstPriceAt ?? now;
  return p.start * factorAt(p.path, Math.max(0, now - base));
}

// The token's USD price at scenario time `now` by its path, or null when Jupiter has none (yet).
export function priceAt(token, now, { request = false } = {}) {
  const p = token.price;
  if (!p || token.announcedAt === null || now === null || now < token.announcedAt + p.after) return null;
  if (request) markAsked(token, now);
  return pathPrice(token, now);
}

// The USD price the market trades a token at now: its curve's while it is on one, else its path's
// (moved by what happened on the curve before it left it); null when it has neither.
export function marketPrice(ctx, token, now) {
  const m = token.market;
  if (m?.state === 'curve') {
    const c = ctx.chain.curveOf(token.mint);
    if (c) return priceSol(c, token.decimals) * ctx.scenario.solUsd;
  }
  const p = pathPrice(token, now);
  return p === null ? null : p * (m?.shift ?? 1);
}

// The price a migrated token's pool trades at: its market price, else its start, else a small default.
export function tradePrice(ctx, token, now) {
  return marketPrice(ctx, token, now) ?? token?.price?.start ?? 0.00001;
}

export function pairsVisible(token, now) {
  return token.pairAfter !== null && token.announcedAt !== null && now !== null && now >= token.announcedAt + token.pairAfter;
}

// The DexScreener pair objects of a token at `now` (an empty list before its pairs appear), at
// `price` USD (its path's price unless told).
export function pairsAt(token, now, { solUsd, wallMs, price: at }) {
  if (!pairsVisible(token, now)) return [];
  const since = now - (token.announcedAt + token.pairAfter);
  const createdAt = Math.round(wallMs - since * 1000);
  const price = at ?? pathPrice(token, now) ?? token.price?.start ?? 0.00001;
  const change = token.price && token.price.start > 0 ? round2((price / token.price.start - 1) * 100) : 0;
  const supply = Number(token.supply) / 10 ** token.decimals;
  return token.pairs.map((p) => {
    const g = factorAt(p.grow, since);
    const liq = round2(p.liquidityUsd * g);
    const m5 = round2(p.volume5m * g);
    const h24 = round2(Math.max(p.volume24h * g, m5));
    const h1 = round2(p.volume1h !== undefined ? p.volume1h * g : Math.max(m5, h24 * 0.4));
    const h6 = round2(p.volume6h !== undefined ? p.volume6h * g : Math.max(h1, h24 * 0.8));
    const buys = Math.round(p.buys5m * g);
    const sells = Math.round(p.sells5m * g);
    const scale = (v) => (m5 > 0 ? v / m5 : 1);
    const txns = (k) => ({ buys: Math.round(buys * k), sells: Math.round(sells * k) });
    const fdv = Math.round(price * supply);
    const pair = {
      chainId: 'solana',
      dexId: p.dexId,
      url: `https://dexscreener.com/solana/${p.pairAddress.toLowerCase()}`,
      pairAddress: p.pairAddress,
      baseToken: { address: token.mint, name: token.name, symbol: token.symbol },
      quoteToken: { address: WSOL_MINT, name: 'Wrapped SOL', symbol: 'SOL' },
      priceNative: decimalText(price / solUsd),
      priceUsd: decimalText(price),
      txns: { m5: txns(1), h1: txns(scale(h1)), h6: txns(scale(h6)), h24: txns(scale(h24)) },
      volume: { h24, h6, h1, m5 },
      priceChange: { m5: change, h1: change, h6: change, h24: change },
      liquidity: { usd: liq, base: Math.round(liq / 2 / (price || 1)), quote: round2(liq / 2 / solUsd) },
      fdv,
      marketCap: fdv,
      pairCreatedAt: createdAt,
      info: { imageUrl: `https://dd.dexscreener.com/ds-data/tokens/solana/${token.mint}.png`, websites: [], socials: [] },
    };
    return { ...pair, ...p.extra };
  });
}

// Jupiter's price entry of a token at `now`; null leaves the mint out of the answer.
export function priceEntry(ctx, token, now) {
  if (priceAt(token, now, { request: true }) === null) return null;
  const price = marketPrice(ctx, token, now);
  const liq = token.pairs[0] && pairsVisible(token, now) ? token.pairs[0].liquidityUsd * factorAt(token.pairs[0].grow, now - token.announcedAt - token.pairAfter) : 0;
  return {
    usdPrice: price,
    blockId: ctx.chain.slot(),
    decimals: token.decimals,
    priceChange24h: token.price.start > 0 ? (price / token.price.start - 1) * 100 : 0,
    createdAt: new Date(token.announcedWallMs ?? Date.now()).toISOString(),
    liquidity: round2(liq),
  };
}

// SOL's own entry: the scenario's USD a SOL.
export function solPriceEntry(ctx) {
  return {
    usdPrice: ctx.scenario.solUsd,
    blockId: ctx.chain.slot(),
    decimals: 9,
    priceChange24h: 0,
    liquidity: 500_000_000,
  };
}
