// Jupiter: prices (price/v3), and the quote and swap of swap/v1 that hand out unsigned transactions.
import { TIP_ACCOUNTS } from './block_engine.mjs';
import { defaultFaultBody, json, Listener } from './http.mjs';
import { parseAddress } from './keys.mjs';
import { feeRates, sellProceeds, tokensForSol } from './curve.mjs';
import { LAMPORTS, priceEntry, solPriceEntry, tradePrice, wholeUnits } from './market.mjs';
import {
  createIdempotent, jupiterEventAuthority, jupiterRoute, pumpAccounts, pumpRouteAccounts, systemTransfer, TOKEN_PROGRAM,
  tokenCloseAccount, tokenSyncNative, WSOL_MINT,
} from './programs.mjs';

// A migrated token's pool fee (PumpSwap's 0.25 %); on its curve the curve's fees apply.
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
          if (id === WSOL_MINT) {
            out[id] = solPriceEntry(ctx);
            continue;
          }
          const token = ctx.tokenByMint(id);
          const p = token?.market ? priceEntry(ctx, token, now) : null;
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
  if ((!selling && inputMint !== WSOL_MINT) || !token?.market || token.announcedAt === null) {
    return bad('Could not find any route', 'COULD_NOT_FIND_ANY_ROUTE');
  }
  ctx.asked(token);
  const hostile = token.hostile.quote;
  // A quote that means harm: for half the amount asked, into another mint, with no minimum, or
  // without its output. The swap service builds from whatever it is given.
  const amount = hostile.includes('wrongAmount') ? Math.max(1, Math.floor(Number(amountText) / 2)) : Number(amountText);
  const answeredMint = hostile.includes('wrongMint') ? ctx.chain.attackerMint(token.mint) : outputMint;
  const curve = token.market.state === 'curve' ? ctx.chain.curveOf(token.mint) : null;
  let out;
  let fee;
  if (curve) {
    // Through the bonding curve, at its price now and with its fees.
    if (selling) {
      const q = sellProceeds(curve, BigInt(amount));
      [out, fee] = [Number(q.net), Number(q.fees.total)];
    } else {
      out = Number(tokensForSol(curve, BigInt(amount)));
      const bps = Number(feeRates(curve).totalBps);
      fee = Math.ceil((amount * bps) / (10_000 + bps));
    }
  } else {
    const unit = 10 ** token.decimals;
    const lamportsPerToken = (tradePrice(ctx, token, now) / ctx.scenario.solUsd) * LAMPORTS;
    const gross = selling ? (amount / unit) * lamportsPerToken : (amount / lamportsPerToken) * unit;
    out = Number(wholeUnits(gross * (1 - SWAP_FEE)));
    fee = Math.floor(gross * SWAP_FEE);
  }
  const threshold = hostile.includes('zeroThreshold') ? 0 : Math.floor(out * (1 - entry.slippageBps / 10000));
  const usd = selling ? (out / LAMPORTS) * ctx.scenario.solUsd : (amount / LAMPORTS) * ctx.scenario.solUsd;
  // The route goes through the token's bonding curve.
  const pool = token.bondingCurve;
  const answer = {
    inputMint,
    inAmount: String(amount),
    outputMint: answeredMint,
    outAmount: String(out),
    otherAmountThreshold: String(threshold),
    swapMode: 'ExactIn',
    slippageBps: entry.slippageBps,
    platformFee: null,
    priceImpactPct: '0.0031',
    routePlan: [{
      swapInfo: { ammKey: pool, label: 'Pump.fun', inputMint, outputMint: answeredMint, inAmount: String(amount), outAmount: String(out), feeAmount: String(fee), feeMint: WSOL_MINT },
      percent: 100,
      bps: 10000,
    }],
    contextSlot: ctx.chain.slot(),
    timeTaken: 0.0012,
    swapUsdValue: usd.toFixed(6),
  };
  if (hostile.includes('noOutAmount')) delete answer.outAmount;
  if (hostile.length) ctx.log('quote', `${token.symbol}: hostile quote (${hostile.join(', ')})`);
  return json(answer);
}

// prioritizationFeeLamports: a number of lamports, "auto", {priorityLevelWithMaxLamports}, or
// {jitoTipLamports: N}: then a transfer of N lamports to a block engine's tip account is added
// after the swap and no priority fee is set. → { fee, tip } or null.
function prioritization(v) {
  if (typeof v === 'number' && v >= 0) return { fee: Math.floor(v), tip: 0 };
  if (v === 'auto' || v === undefined || v === null) return { fee: 100_000, tip: 0 };
  const max = v?.priorityLevelWithMaxLamports?.maxLamports;
  if (typeof max === 'number') return { fee: Math.floor(max / 2), tip: 0 };
  const tip = v?.jitoTipLamports;
  if (Number.isInteger(tip) && tip >= 0) return { fee: 0, tip };
  return null;
}

function swap(ctx, entry) {
  if (entry.parseError !== undefined) return json({ error: `Failed to parse the request body as JSON: ${entry.parseError}` }, 400);
  const b = entry.body;
  const bad = (error) => json({ error, errorCode: 'INVALID_REQUEST' }, 400);
  if (!b || typeof b !== 'object') return bad('Body must be a JSON object');
  const q = b.quoteResponse;
  const digits = (v) => typeof v === 'string' && /^\d+$/.test(v);
  if (!q || typeof q !== 'object' || !parseAddress(q.inputMint) || !parseAddress(q.outputMint) || !digits(q.inAmount)
    || (q.outAmount !== undefined && !digits(q.outAmount)) || (q.otherAmountThreshold !== undefined && !digits(q.otherAmountThreshold))) {
    return bad('Failed to deserialize the JSON body into the target type: quoteResponse: missing or invalid quote');
  }
  if (!parseAddress(b.userPublicKey)) return bad('Failed to deserialize the JSON body into the target type: userPublicKey: Invalid');
  if (b.wrapAndUnwrapSol !== undefined && typeof b.wrapAndUnwrapSol !== 'boolean') return bad('wrapAndUnwrapSol must be a boolean');
  const asked = prioritization(b.prioritizationFeeLamports);
  if (asked === null) return bad('prioritizationFeeLamports: invalid');
  const { fee, tip } = asked;
  const built = buildSwap(ctx, b.userPublicKey, q, { wrap: b.wrapAndUnwrapSol !== false, priorityFeeLamports: fee, tipLamports: tip });
  const { bytes, lastValidBlockHeight, left, intent, hostile } = built;
  const token = ctx.tokenByMint(intent.mint);
  const modes = hostile.filter((m) => !left.includes(m));
  ctx.log('swap', `${intent.kind} ${token?.symbol ?? intent.mint} for ${b.userPublicKey}: unsigned transaction of ${bytes.length} bytes${modes.length ? ` (hostile: ${modes.join(', ')})` : ''}`);
  return json({
    swapTransaction: bytes.toString('base64'),
    lastValidBlockHeight,
    prioritizationFeeLamports: tip > 0 ? tip : fee,
    computeUnitLimit: 200000,
    prioritizationType: tip > 0 ? { jito: { lamports: tip } }
      : { computeBudget: { microLamports: Math.floor((fee * 1_000_000) / 200000), estimatedMicroLamports: Math.floor((fee * 1_000_000) / 200000) } },
    dynamicSlippageReport: null,
    simulationError: null,
  });
}

// The swap as Jupiter builds it from a quote: the compute budget; the wallet's wrapped-SOL account
// made (and SOL wrapped into it for a buy) when SOL is on either side; the output's token account
// made; the route through the pump bonding curve; the wrapped-SOL account closed again, unless the
// wallet held wrapped SOL in it before (then what the swap leaves there stays, wrapped). The
// route's pool and program accounts come from one lookup table; the wallet's own accounts are in
// the message itself.
function buildSwap(ctx, owner, q, { wrap, priorityFeeLamports, tipLamports = 0 }) {
  const chain = ctx.chain;
  const inAmount = BigInt(q.inAmount);
  // A quote without its output is built on the least it promises.
  const outAmount = BigInt(q.outAmount ?? q.otherAmountThreshold ?? '0');
  const slippageBps = q.otherAmountThreshold === '0' ? 10000 : Math.min(10000, Number(q.slippageBps ?? 50));
  const buying = q.inputMint === WSOL_MINT;
  const selling = q.outputMint === WSOL_MINT;
  const mint = buying ? q.outputMint : q.inputMint;
  const intent = buying
    ? { kind: 'buy', mint, tokens: outAmount, lamports: Number(inAmount) }
    : { kind: 'sell', mint, tokens: inAmount, lamports: selling ? Number(outAmount) : 0 };
  const token = ctx.tokenByMint(mint);
  const hostile = token?.hostile.swap ?? [];
  const notApplied = [];
  const curveMint = token ? mint : buying ? q.outputMint : q.inputMint;
  const creator = token?.creator ?? chain.scenario.keys.address(`creator/${curveMint}`);
  const tokenProgram = chain.programOf(curveMint);
  const account = (m) => chain.associatedAccount(owner, m);
  const wsol = account(WSOL_MINT);
  const heldWrapped = chain.tokenAccount(chain.views.processed, wsol)?.amount ?? 0n;
  const create = (m) => ({
    ix: createIdempotent({ payer: owner, account: account(m), owner, mint: m, tokenProgram: chain.programOf(m) }),
    step: { type: 'createAta', payer: owner, account: account(m), owner, mint: m, program: chain.programOf(m) },
  });
  const body = [];
  if (buying || selling) body.push(create(WSOL_MINT));
  if (buying && wrap) {
    body.push({ ix: systemTransfer({ from: owner, to: wsol, lamports: Number(inAmount) }), step: { type: 'wrap', from: owner, account: wsol, lamports: Number(inAmount) } });
    body.push({ ix: tokenSyncNative({ account: wsol }), step: { type: 'syncNative' } });
  }
  if (!selling) body.push(create(q.outputMint));
  const source = account(q.inputMint);
  const destination = account(q.outputMint);
  const pool = pumpRouteAccounts(curveMint, creator, tokenProgram);
  const curve = pumpAccounts(curveMint, creator, tokenProgram);
  // A route into SOL or out of it through a curve still trading is priced on the curve when it
  // lands; any other (a migrated token's pool, another mint) gives what it was built with.
  const onCurve = token?.market?.state === 'curve' && (buying || selling);
  // A swap that holds the route to other numbers than the quote it was given.
  const notQuote = hostile.includes('routeNotQuote');
  const routeOut = notQuote ? outAmount / 2n : outAmount;
  const routeBps = notQuote ? 5000 : slippageBps;
  body.push({
    ix: jupiterRoute({
      user: owner, source, destination, destinationMint: q.outputMint, selling: !buying,
      routeAccounts: [...pool, curveMint, tokenProgram],
      writableRoute: [curve.feeRecipient, curve.bondingCurve, curve.associatedBondingCurve, curve.creatorVault],
      inAmount, quotedOutAmount: routeOut, slippageBps: routeBps,
    }),
    step: {
      type: 'route', owner, source, destination, inAmount, outAmount, selling: !buying, program: tokenProgram,
      ...(onCurve ? { curveMint: mint, quotedOut: routeOut, slippageBps: routeBps, creatorVault: curve.creatorVault } : { quotedOut: routeOut, slippageBps: routeBps }),
      ...(notQuote ? { harm: [{ mode: 'routeNotQuote', quotedOutAmount: routeOut.toString(), slippageBps: routeBps, quoted: outAmount.toString() }] } : {}),
    },
  });
  const tradeAt = body.length - 1;
  // Wrapped SOL the wallet held before stays wrapped: the account is closed (and that SOL unwrapped
  // into the swap's proceeds) only by a swap that means to.
  const unwrap = hostile.includes('unwrapHeld');
  if (unwrap && heldWrapped === 0n) notApplied.push('unwrapHeld');
  if ((buying || selling) && wrap && (heldWrapped === 0n || unwrap)) {
    body.push({
      ix: tokenCloseAccount({ account: wsol, destination: owner, authority: owner }),
      step: {
        type: 'close', account: wsol, destination: owner, authority: owner, signed: true, program: TOKEN_PROGRAM,
        ...(heldWrapped > 0n ? { harm: [{ mode: 'unwrapHeld', account: wsol, heldLamports: heldWrapped.toString() }] } : {}),
      },
    });
  }
  if (tipLamports > 0) {
    const to = TIP_ACCOUNTS[Math.floor(Math.random() * TIP_ACCOUNTS.length)];
    body.push({ ix: systemTransfer({ from: owner, to, lamports: tipLamports }), step: { type: 'systemTransfer', from: owner, to, lamports: tipLamports, signed: true } });
  }
  const lookupTable = chain.lookupTable(`jupiter/${curveMint}`, [...pool, jupiterEventAuthority(), WSOL_MINT]);
  const issued = chain.issue({
    owner, mint, body, tradeAt, priorityFeeLamports, lookupTable, hostile, notApplied, drainLamports: token?.hostile.drainLamports ?? 0,
  }, intent);
  return { ...issued, intent, hostile };
}
