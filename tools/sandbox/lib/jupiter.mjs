// Jupiter: prices (price/v3), and the quote and swap of swap/v1 that hand out unsigned transactions.
import { defaultFaultBody, json, Listener } from './http.mjs';
import { parseAddress } from './keys.mjs';
import { LAMPORTS, priceEntry, tradePrice, wholeUnits } from './market.mjs';
import { WSOL_MINT } from './scenario.mjs';

const SWAP_FEE = 0.0025;
const MAX_IDS = 50;

// ---------------------------------------------------------------- rate limit
// One allowance for price, quote and swap together, as Jupiter buckets every endpoint: past
// `limits.jupiterPerMinute` requests answered in the last 60 s, a request gets 429. A refused
// request uses none of the allowance. Checked after the faults, as the request is answered.
function refusedByLimit(ctx, service, entry) {
  const limit = ctx.scenario.limits.jupiterPerMinute;
  if (limit === null) return null;
  const answered = (ctx.jupiterAnswered ??= []);
  const t = Date.now();
  while (answered.length && answered[0] <= t - 60_000) answered.shift();
  if (answered.length >= limit) {
    ctx.state[service].limited++;
    entry.limited = true;
    return json(defaultFaultBody(service, { status: 429 }), 429);
  }
  answered.push(t);
  return null;
}

// ---------------------------------------------------------------- price
export function priceService(ctx) {
  return new Listener(ctx, 'price', (req, url) => {
    if (!/\/price(\/v\d)?\/?$/.test(url.pathname)) return null;
    return {
      service: 'price',
      prepare: (entry) => {
        entry.mints = (url.searchParams.get('ids') ?? url.searchParams.get('id') ?? '').split(',').map((s) => s.trim()).filter(Boolean);
      },
      handle: (entry) => {
        const refused = refusedByLimit(ctx, 'price', entry);
        if (refused) return refused;
        const ids = entry.mints;
        if (!ids.length) return json({ error: 'Query parameter ids is required' }, 400);
        if (ids.length > MAX_IDS) return json({ error: `At most ${MAX_IDS} ids` }, 400);
        const out = {};
        const now = ctx.clock.now();
        for (const id of ids) {
          const token = ctx.tokenByMint(id);
          const p = token ? priceEntry(token, now, { slot: ctx.chain.slot() }) : null;
          if (p) out[id] = p;
        }
        return json(out);
      },
    };
  });
}

// ---------------------------------------------------------------- quote and swap (one port)
export function swapService(ctx) {
  return new Listener(ctx, 'swap', (req, url) => {
    if (/\/quote\/?$/.test(url.pathname)) {
      return {
        service: 'quote',
        prepare: (entry) => recordSlippage(url, entry),
        handle: (entry) => refusedByLimit(ctx, 'quote', entry) ?? (req.method === 'GET' ? quote(ctx, url, entry) : json({ error: 'use GET' }, 405)),
      };
    }
    if (/\/swap\/?$/.test(url.pathname)) {
      return {
        service: 'swap',
        prepare: (entry) => {
          try {
            entry.body = JSON.parse(entry.raw);
          } catch (e) {
            entry.body = undefined;
            entry.parseError = e.message;
          }
        },
        handle: (entry) => refusedByLimit(ctx, 'swap', entry) ?? (req.method === 'POST' ? swap(ctx, entry) : json({ error: 'use POST' }, 405)),
      };
    }
    return null;
  });
}

function recordSlippage(url, entry) {
  const text = url.searchParams.get('slippageBps') ?? '50';
  entry.slippageBps = /^\d+$/.test(text) ? Number(text) : null;
}

function quote(ctx, url, entry) {
  const q = url.searchParams;
  const bad = (error, errorCode = 'INVALID_REQUEST') => json({ error, errorCode }, 400);
  const inputMint = q.get('inputMint');
  const outputMint = q.get('outputMint');
  const amountText = q.get('amount');
  if (!parseAddress(inputMint)) return bad('Query parameter inputMint cannot be parsed: Invalid');
  if (!parseAddress(outputMint)) return bad('Query parameter outputMint cannot be parsed: Invalid');
  if (!/^\d+$/.test(amountText ?? '') || BigInt(amountText) === 0n) return bad('Query parameter amount cannot be parsed: must be a positive whole number');
  if (entry.slippageBps === null || entry.slippageBps > 10000) return bad('Query parameter slippageBps cannot be parsed');
  if (inputMint === outputMint) return bad('inputMint and outputMint cannot be the same', 'CIRCULAR_ARBITRAGE_IS_DISABLED');
  const now = ctx.clock.now();
  const selling = outputMint === WSOL_MINT;
  const token = ctx.tokenByMint(selling ? inputMint : outputMint);
  if ((!selling && inputMint !== WSOL_MINT) || !token || token.announcedAt === null) {
    return bad('Could not find any route', 'COULD_NOT_FIND_ANY_ROUTE');
  }
  const price = tradePrice(token, now);
  const unit = 10 ** token.decimals;
  const lamportsPerToken = (price / ctx.scenario.solUsd) * LAMPORTS;
  const amount = Number(amountText);
  const gross = selling ? (amount / unit) * lamportsPerToken : (amount / lamportsPerToken) * unit;
  const out = Number(wholeUnits(gross * (1 - SWAP_FEE)));
  const fee = Math.floor(gross * SWAP_FEE);
  const threshold = Math.floor(out * (1 - entry.slippageBps / 10000));
  const usd = selling ? (out / LAMPORTS) * ctx.scenario.solUsd : (amount / LAMPORTS) * ctx.scenario.solUsd;
  const pool = token.pairs[0]?.pairAddress ?? token.bondingCurve;
  return json({
    inputMint,
    inAmount: amountText,
    outputMint,
    outAmount: String(out),
    otherAmountThreshold: String(threshold),
    swapMode: 'ExactIn',
    slippageBps: entry.slippageBps,
    platformFee: null,
    priceImpactPct: '0.0031',
    routePlan: [{
      swapInfo: { ammKey: pool, label: 'Pump.fun Amm', inputMint, outputMint, inAmount: amountText, outAmount: String(out), feeAmount: String(fee), feeMint: WSOL_MINT },
      percent: 100,
      bps: 10000,
    }],
    contextSlot: ctx.chain.slot(),
    timeTaken: 0.0012,
    swapUsdValue: usd.toFixed(6),
  });
}

function priorityFee(v) {
  if (typeof v === 'number' && v >= 0) return Math.floor(v);
  if (v === 'auto' || v === undefined || v === null) return 100_000;
  const max = v?.priorityLevelWithMaxLamports?.maxLamports;
  if (typeof max === 'number') return Math.floor(max / 2);
  return null;
}

function swap(ctx, entry) {
  if (entry.parseError !== undefined) return json({ error: `Failed to parse the request body as JSON: ${entry.parseError}` }, 400);
  const b = entry.body;
  const bad = (error) => json({ error, errorCode: 'INVALID_REQUEST' }, 400);
  if (!b || typeof b !== 'object') return bad('Body must be a JSON object');
  const q = b.quoteResponse;
  if (!q || typeof q !== 'object' || !parseAddress(q.inputMint) || !parseAddress(q.outputMint) || !/^\d+$/.test(q.inAmount ?? '') || !/^\d+$/.test(q.outAmount ?? '')) {
    return bad('Failed to deserialize the JSON body into the target type: quoteResponse: missing or invalid quote');
  }
  if (!parseAddress(b.userPublicKey)) return bad('Failed to deserialize the JSON body into the target type: userPublicKey: Invalid');
  if (b.wrapAndUnwrapSol !== undefined && typeof b.wrapAndUnwrapSol !== 'boolean') return bad('wrapAndUnwrapSol must be a boolean');
  const fee = priorityFee(b.prioritizationFeeLamports);
  if (fee === null) return bad('prioritizationFeeLamports: invalid');
  const selling = q.outputMint === WSOL_MINT;
  const intent = selling
    ? { kind: 'sell', mint: q.inputMint, tokens: BigInt(q.inAmount), lamports: Number(q.outAmount) }
    : { kind: 'buy', mint: q.outputMint, tokens: BigInt(q.outAmount), lamports: Number(q.inAmount) };
  const token = ctx.tokenByMint(intent.mint);
  const hostile = token?.hostile.swap ?? [];
  const { bytes, lastValidBlockHeight } = ctx.chain.build(b.userPublicKey, {
    memo: `jupiter:swap ${q.inAmount} ${q.inputMint} -> ${q.outAmount} ${q.outputMint}`,
    priorityFeeLamports: fee,
    mint: intent.mint,
    hostile,
    drainLamports: token?.hostile.drainLamports ?? 0,
  }, intent);
  ctx.log('swap', `${intent.kind} ${token?.symbol ?? intent.mint} for ${b.userPublicKey}: unsigned transaction of ${bytes.length} bytes${hostile.length ? ` (hostile: ${hostile.join(', ')})` : ''}`);
  return json({
    swapTransaction: bytes.toString('base64'),
    lastValidBlockHeight,
    prioritizationFeeLamports: fee,
    computeUnitLimit: 200000,
    prioritizationType: { computeBudget: { microLamports: Math.floor((fee * 1_000_000) / 200000), estimatedMicroLamports: Math.floor((fee * 1_000_000) / 200000) } },
    dynamicSlippageReport: null,
    simulationError: null,
  });
}
