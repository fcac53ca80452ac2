// The HTTP services: trade service, DexScreener, Jupiter price, quote and swap, Solana RPC, Telegram.
import { Chain, TOKEN_2022_PROGRAM, TOKEN_PROGRAM } from './chain.mjs';
import { parseAddress } from './keys.mjs';
import { pairsAt, priceEntry, tradePrice } from './market.mjs';
import { WSOL_MINT } from './scenario.mjs';

const LAMPORTS = 1_000_000_000;
const POOLS = ['pump', 'raydium', 'pump-amm', 'launchlab', 'raydium-cpmm', 'bonk', 'auto'];
const U64_MAX = '18446744073709551615';
const SWAP_FEE = 0.0025;

function json(body, status = 200) {
  return { status, body };
}

// A JSON body, or a form body, as an object; null when neither reads.
function fields(entry) {
  const type = entry.headers['content-type'] ?? '';
  const text = entry.raw.trim();
  if (type.includes('json') || text.startsWith('{')) {
    try {
      const v = JSON.parse(text);
      return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
    } catch {
      return null;
    }
  }
  if (type.includes('x-www-form-urlencoded') || text.includes('=')) return Object.fromEntries(new URLSearchParams(text));
  return text === '' ? {} : null;
}

function numberLike(v) {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'string' && /^\s*-?\d+(\.\d+)?\s*$/.test(v)) return Number(v);
  return null;
}

function boolLike(v) {
  if (v === true || v === 'true') return true;
  if (v === false || v === 'false') return false;
  return null;
}

// ---------------------------------------------------------------- trade service (PumpPortal)
export function tradeRoute(ctx) {
  return (req, url) => {
    if (url.pathname === '/api/trade-local') {
      return { service: 'trade', handle: (entry) => (req.method === 'POST' ? tradeLocal(ctx, entry) : json({ error: 'use POST' }, 405)) };
    }
    if (url.pathname === '/api/trade') {
      return { service: 'trade', handle: () => json({ errors: ['this sandbox takes trades at /api/trade-local only'] }, 400) };
    }
    return null;
  };
}

function tradeLocal(ctx, entry) {
  const b = fields(entry);
  entry.body = b;
  const bad = (error) => {
    ctx.log('trade', `refused: ${error}`);
    return json({ error }, 400);
  };
  if (!b) return bad('Body must be JSON or a form');
  if (!parseAddress(b.publicKey)) return bad('Invalid publicKey');
  if (b.action !== 'buy' && b.action !== 'sell') return bad('action must be "buy" or "sell"');
  if (!parseAddress(b.mint)) return bad('Invalid mint');
  const token = ctx.tokenByMint(b.mint);
  if (!token) return bad(`Token ${b.mint} not found`);
  const inSol = boolLike(b.denominatedInSol);
  if (inSol === null) return bad('denominatedInSol must be "true" or "false"');
  const percent = b.action === 'sell' && typeof b.amount === 'string' && /^\d+(\.\d+)?%$/.test(b.amount);
  const amount = percent ? Number(b.amount.slice(0, -1)) : numberLike(b.amount);
  if (amount === null || !(amount > 0)) return bad('amount must be a positive number');
  const slippage = numberLike(b.slippage);
  if (slippage === null || slippage < 0) return bad('slippage must be a number (percent)');
  const priorityFee = numberLike(b.priorityFee);
  if (priorityFee === null || priorityFee < 0) return bad('priorityFee must be a number (SOL)');
  if (b.pool !== undefined && !POOLS.includes(b.pool)) return bad(`pool must be one of ${POOLS.join(', ')}`);

  const now = ctx.clock.now();
  const price = tradePrice(token, now);
  const unit = 10 ** token.decimals;
  const lamportsPerToken = (price / ctx.scenario.solUsd) * LAMPORTS;
  let intent;
  if (b.action === 'buy') {
    const lamports = Math.round(inSol ? amount * LAMPORTS : amount * lamportsPerToken);
    const tokens = wholeUnits(inSol ? (lamports / lamportsPerToken) * unit : amount * unit);
    intent = { kind: 'buy', mint: token.mint, lamports, tokens };
  } else {
    const held = ctx.chain.tokenAccounts(b.publicKey, token.mint)[0]?.amount ?? 0n;
    let tokens;
    if (percent) tokens = (held * BigInt(Math.round(amount * 100))) / 10000n;
    else tokens = wholeUnits(inSol ? (amount * LAMPORTS / lamportsPerToken) * unit : amount * unit);
    intent = { kind: 'sell', mint: token.mint, tokens, lamports: Math.floor((Number(tokens) / unit) * lamportsPerToken) };
  }
  const bytes = ctx.chain.build(b.publicKey, {
    memo: `pump:${b.action} ${token.mint} ${b.amount}${inSol ? ' SOL' : ''}`,
    transferTo: b.action === 'buy' ? token.bondingCurve : null,
    transferLamports: b.action === 'buy' ? intent.lamports : 0,
    priorityFeeLamports: Math.round(priorityFee * LAMPORTS),
  }, intent);
  ctx.log('trade', `${b.action} ${token.symbol} ${b.amount}${inSol ? ' SOL' : ''} for ${b.publicKey}: unsigned transaction of ${bytes.length} bytes`);
  return { status: 200, body: bytes, type: 'application/octet-stream' };
}

// ---------------------------------------------------------------- DexScreener
export function dexRoute(ctx) {
  const limit = ctx.scenario.limits.dexscreenerPerMinute;
  const recent = [];
  return (req, url) => {
    let m = /^\/latest\/dex\/tokens\/(.*)$/.exec(url.pathname);
    const v1 = /^\/tokens\/v1\/solana\/(.*)$/.exec(url.pathname);
    if (!m && !v1) return null;
    m = m ?? v1;
    return {
      service: 'dexscreener',
      // Every request counts toward the limit, those that a fault answers too.
      prepare: (entry) => {
        const t = Date.now();
        recent.push(t);
        while (recent.length && recent[0] <= t - 60_000) recent.shift();
        entry.perMinute = recent.length;
      },
      handle: (entry) => {
        if (entry.perMinute > limit) {
          ctx.state.dexscreener.limited++;
          return json({ error: 'Too Many Requests' }, 429);
        }
        const mints = m[1].split(',').map((x) => decodeURIComponent(x).trim()).filter(Boolean).slice(0, 30);
        entry.mints = mints;
        const now = ctx.clock.now();
        const pairs = [];
        for (const mint of mints) {
          const token = ctx.tokenByMint(mint);
          if (token) pairs.push(...pairsAt(token, now, { solUsd: ctx.scenario.solUsd, wallMs: Date.now() }));
        }
        if (v1) return json(pairs);
        return json({ schemaVersion: '1.0.0', pairs: pairs.length ? pairs : null });
      },
    };
  };
}

// ---------------------------------------------------------------- Jupiter price
export function priceRoute(ctx) {
  return (req, url) => {
    if (!/\/price(\/v\d)?\/?$/.test(url.pathname)) return null;
    return {
      service: 'price',
      handle: (entry) => {
        const ids = (url.searchParams.get('ids') ?? url.searchParams.get('id') ?? '').split(',').map((s) => s.trim()).filter(Boolean);
        entry.mints = ids;
        if (!ids.length) return json({ error: 'Query parameter ids is required' }, 400);
        if (ids.length > 50) return json({ error: 'At most 50 ids' }, 400);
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
  };
}

// ---------------------------------------------------------------- Jupiter quote and swap
export function swapRoute(ctx) {
  return (req, url) => {
    if (/\/quote\/?$/.test(url.pathname)) {
      return { service: 'quote', prepare: (entry) => recordSlippage(url, entry), handle: (entry) => (req.method === 'GET' ? quote(ctx, url, entry) : json({ error: 'use GET' }, 405)) };
    }
    if (/\/swap\/?$/.test(url.pathname)) {
      return { service: 'swap', handle: (entry) => (req.method === 'POST' ? swap(ctx, entry) : json({ error: 'use POST' }, 405)) };
    }
    return null;
  };
}

function recordSlippage(url, entry) {
  const text = url.searchParams.get('slippageBps') ?? '50';
  entry.slippageBps = /^\d+$/.test(text) ? Number(text) : null;
}

// Whole token units from a fractional count, without losing one to rounding noise.
function wholeUnits(x) {
  const r = Math.round(x);
  return BigInt(Math.abs(x - r) <= Math.min(0.4, Math.max(1e-9, Math.abs(x) * 1e-13)) ? r : Math.floor(x));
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
  let b;
  try {
    b = JSON.parse(entry.raw);
  } catch (e) {
    return json({ error: `Failed to parse the request body as JSON: ${e.message}` }, 400);
  }
  entry.body = b;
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
  const bytes = ctx.chain.build(b.userPublicKey, {
    memo: `jupiter:swap ${q.inAmount} ${q.inputMint} -> ${q.outAmount} ${q.outputMint}`,
    priorityFeeLamports: fee,
  }, intent);
  const token = ctx.tokenByMint(intent.mint);
  ctx.log('swap', `${intent.kind} ${token?.symbol ?? intent.mint} for ${b.userPublicKey}: unsigned transaction of ${bytes.length} bytes`);
  return json({
    swapTransaction: bytes.toString('base64'),
    lastValidBlockHeight: ctx.chain.blockHeight() + 150,
    prioritizationFeeLamports: fee,
    computeUnitLimit: 200000,
    prioritizationType: { computeBudget: { microLamports: Math.floor((fee * 1_000_000) / 200000), estimatedMicroLamports: Math.floor((fee * 1_000_000) / 200000) } },
    dynamicSlippageReport: null,
    simulationError: null,
  });
}

// ---------------------------------------------------------------- Solana JSON-RPC
export function rpcRoute(ctx) {
  return (req, url) => {
    if (url.pathname !== '/' && url.pathname !== '') return null;
    return {
      service: 'rpc',
      prepare: (entry) => {
        try {
          const v = JSON.parse(entry.raw);
          entry.body = v;
          const first = Array.isArray(v) ? v[0] : v;
          entry.rpcMethod = first?.method;
          entry.rpcId = first?.id;
          if (first?.method === 'sendTransaction' && typeof first.params?.[0] === 'string') {
            entry.txKind = ctx.chain.kindOf(first.params[0], first.params[1]?.encoding ?? 'base58');
          }
        } catch {
          entry.body = null;
        }
      },
      handle: (entry) => {
        if (req.method !== 'POST') return json({ jsonrpc: '2.0', error: { code: -32600, message: 'Invalid request: use POST' }, id: null }, 405);
        if (entry.body === null) return json({ jsonrpc: '2.0', error: { code: -32700, message: 'Parse error' }, id: null });
        if (Array.isArray(entry.body)) {
          if (!entry.body.length) return json({ jsonrpc: '2.0', error: { code: -32600, message: 'Invalid request' }, id: null });
          return rawJson(entry.body.map((call) => rpcCall(ctx, call, entry)));
        }
        return rawJson(rpcCall(ctx, entry.body, entry));
      },
    };
  };
}

// JSON text where a u64 that a double cannot hold (rentEpoch) is written exactly.
function rawJson(value) {
  return { status: 200, body: JSON.stringify(value).replaceAll(`"${U64_MAX}"`, U64_MAX) };
}

class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function rpcCall(ctx, call, entry) {
  const id = call && typeof call === 'object' ? call.id ?? null : null;
  const record = { at: ctx.clock.now(), wallMs: Date.now(), method: call?.method, params: call?.params, id };
  ctx.state.rpc.calls.push(record);
  let reply;
  try {
    if (!call || typeof call !== 'object' || call.jsonrpc !== '2.0' || typeof call.method !== 'string') {
      throw new RpcError(-32600, 'Invalid request');
    }
    const params = call.params === undefined ? [] : call.params;
    if (!Array.isArray(params)) throw new RpcError(-32602, 'Invalid params: expected an array');
    const fn = RPC_METHODS[call.method];
    if (!fn) throw new RpcError(-32601, 'Method not found');
    record.result = fn(ctx, params, record);
    reply = { jsonrpc: '2.0', result: record.result, id };
  } catch (e) {
    if (!(e instanceof RpcError)) throw e;
    record.error = { code: e.code, message: e.message };
    reply = { jsonrpc: '2.0', error: record.error, id };
  }
  if (entry) entry.rpcMethod ??= record.method;
  return reply;
}

function addressParam(params, i) {
  const key = parseAddress(params[i]);
  if (!key) throw new RpcError(-32602, 'Invalid param: Invalid');
  return key.toBase58();
}

function context(ctx) {
  return { apiVersion: '2.2.7', slot: ctx.chain.slot() };
}

function mintAccount(token, encoding) {
  const program = token.program === 'spl-token-2022' ? TOKEN_2022_PROGRAM : TOKEN_PROGRAM;
  let data;
  if (encoding === 'jsonParsed') {
    data = {
      parsed: {
        info: { decimals: token.decimals, freezeAuthority: token.freezeAuthority, isInitialized: true, mintAuthority: token.mintAuthority, supply: token.supply },
        type: 'mint',
      },
      program: token.program,
      space: 82,
    };
  } else {
    const b = Buffer.alloc(82);
    if (token.mintAuthority) {
      b.writeUInt32LE(1, 0);
      parseAddress(token.mintAuthority).toBuffer().copy(b, 4);
    }
    b.writeBigUInt64LE(BigInt(token.supply), 36);
    b.writeUInt8(token.decimals, 44);
    b.writeUInt8(1, 45);
    if (token.freezeAuthority) {
      b.writeUInt32LE(1, 46);
      parseAddress(token.freezeAuthority)?.toBuffer().copy(b, 50);
    }
    data = [b.toString('base64'), 'base64'];
  }
  return { data, executable: false, lamports: 1461600, owner: program, rentEpoch: U64_MAX, space: 82 };
}

const RPC_METHODS = {
  getBalance(ctx, params) {
    const address = addressParam(params, 0);
    return { context: context(ctx), value: ctx.chain.balanceOf(address) };
  },

  getAccountInfo(ctx, params) {
    const address = addressParam(params, 0);
    const encoding = params[1]?.encoding ?? 'base58';
    const token = ctx.tokenByMint(address);
    if (token && token.account) return { context: context(ctx), value: mintAccount(token, encoding) };
    if (ctx.chain.lamports.has(address)) {
      const lamports = ctx.chain.balanceOf(address);
      return { context: context(ctx), value: { data: ['', 'base64'], executable: false, lamports, owner: '11111111111111111111111111111111', rentEpoch: U64_MAX, space: 0 } };
    }
    return { context: context(ctx), value: null };
  },

  getTokenAccountsByOwner(ctx, params) {
    const owner = addressParam(params, 0);
    const filter = params[1];
    if (!filter || typeof filter !== 'object' || (filter.mint === undefined && filter.programId === undefined)) {
      throw new RpcError(-32602, 'Invalid params: expected a filter of mint or programId');
    }
    let mint;
    if (filter.mint !== undefined) mint = addressParam([filter.mint], 0);
    else if (![TOKEN_PROGRAM, TOKEN_2022_PROGRAM].includes(filter.programId)) throw new RpcError(-32602, 'Invalid param: unrecognized Token program id');
    const encoding = params[2]?.encoding ?? 'base58';
    const value = ctx.chain.tokenAccounts(owner, mint).map(({ mint: m, amount }) => {
      const token = ctx.tokenByMint(m);
      const decimals = token?.decimals ?? 6;
      const ui = Number(amount) / 10 ** decimals;
      const info = {
        isNative: false,
        mint: m,
        owner,
        state: 'initialized',
        tokenAmount: { amount: amount.toString(), decimals, uiAmount: ui, uiAmountString: String(ui) },
      };
      const data = encoding === 'jsonParsed'
        ? { parsed: { info, type: 'account' }, program: 'spl-token', space: 165 }
        : [tokenAccountBytes(m, owner, amount).toString('base64'), 'base64'];
      return {
        pubkey: Chain.tokenAccountAddress(owner, m),
        account: { data, executable: false, lamports: 2039280, owner: TOKEN_PROGRAM, rentEpoch: U64_MAX, space: 165 },
      };
    });
    return { context: context(ctx), value };
  },

  sendTransaction(ctx, params, record) {
    if (typeof params[0] !== 'string') throw new RpcError(-32602, 'Invalid params: expected the transaction as text');
    const encoding = params[1]?.encoding ?? 'base58';
    if (encoding !== 'base58' && encoding !== 'base64') throw new RpcError(-32602, `Invalid params: unsupported encoding: ${encoding}`);
    const out = ctx.chain.submit(params[0], encoding);
    if (out.error) {
      ctx.log('rpc', `sendTransaction refused: ${out.error.message}`);
      throw new RpcError(out.error.code, out.error.message);
    }
    record.transaction = out.entry;
    const token = out.entry.mint ? ctx.tokenByMint(out.entry.mint) : null;
    ctx.log('rpc', `sendTransaction ${out.entry.kind}${token ? ` ${token.symbol}` : ''} accepted: ${out.signature}`);
    return out.signature;
  },

  getLatestBlockhash(ctx) {
    return { context: context(ctx), value: { blockhash: ctx.chain.blockhash(), lastValidBlockHeight: ctx.chain.blockHeight() + 150 } };
  },

  getSignatureStatuses(ctx, params) {
    if (!Array.isArray(params[0])) throw new RpcError(-32602, 'Invalid params: expected a list of signatures');
    const value = params[0].map((sig) => {
      const tx = ctx.chain.sent.find((s) => s.signature === sig);
      return tx ? { slot: tx.slot, confirmations: null, err: null, status: { Ok: null }, confirmationStatus: 'finalized' } : null;
    });
    return { context: context(ctx), value };
  },

  getHealth() {
    return 'ok';
  },

  getSlot(ctx) {
    return ctx.chain.slot();
  },

  getBlockHeight(ctx) {
    return ctx.chain.blockHeight();
  },
};

function tokenAccountBytes(mint, owner, amount) {
  const b = Buffer.alloc(165);
  parseAddress(mint).toBuffer().copy(b, 0);
  parseAddress(owner).toBuffer().copy(b, 32);
  b.writeBigUInt64LE(amount, 64);
  b.writeUInt8(1, 108);
  return b;
}

// ---------------------------------------------------------------- Telegram
export function telegramRoute(ctx) {
  return (req, url) => {
    const m = /^\/bot([^/]+)\/([A-Za-z]+)$/.exec(url.pathname);
    if (!m) return null;
    return {
      service: 'telegram',
      handle: (entry) => {
        const token = decodeURIComponent(m[1]);
        const method = m[2];
        const f = { ...Object.fromEntries(url.searchParams), ...(fields(entry) ?? {}) };
        entry.body = f;
        entry.token = token;
        entry.botMethod = method;
        const bot = { id: 7000000001, is_bot: true, first_name: 'Korvane Sandbox', username: 'korvane_sandbox_bot' };
        if (method === 'getMe') return json({ ok: true, result: bot });
        if (method !== 'sendMessage') return json({ ok: false, error_code: 404, description: 'Not Found' }, 404);
        const bad = (description) => json({ ok: false, error_code: 400, description }, 400);
        if (f.chat_id === undefined || f.chat_id === '') return bad('Bad Request: chat_id is empty');
        if (f.text === undefined || f.text === '') return bad('Bad Request: message text is empty');
        if ([...String(f.text)].length > 4096) return bad('Bad Request: message is too long');
        const message = { at: entry.at, wallMs: entry.wallMs, token, chat_id: String(f.chat_id), text: String(f.text) };
        ctx.state.telegram.messages.push(message);
        const chatId = Number(f.chat_id);
        return json({
          ok: true,
          result: {
            message_id: ctx.state.telegram.messages.length,
            from: bot,
            chat: Number.isFinite(chatId) ? { id: chatId, type: chatId < 0 ? 'group' : 'private' } : { id: f.chat_id, type: 'channel' },
            date: Math.floor(Date.now() / 1000),
            text: message.text,
          },
        });
      },
    };
  };
}
