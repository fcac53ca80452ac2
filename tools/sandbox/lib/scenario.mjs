// Reading a scenario file: checks every member and fills in what it leaves out.
import { readFileSync } from 'node:fs';
import { KeyMaker, parseAddress } from './keys.mjs';
import { programAddress, PUMP_PROGRAM } from './programs.mjs';
import { DEFAULT_FEE_SCHEDULE } from './curve.mjs';

export { WSOL_MINT } from './programs.mjs';

// The pump program's bonding curve of a mint, as the stream names it.
function bondingCurveOf(mint) {
  return programAddress([Buffer.from('bonding-curve'), parseAddress(mint).toBuffer()], PUMP_PROGRAM);
}
export const SERVICES = ['stream', 'trade', 'dexscreener', 'price', 'quote', 'swap', 'rpc', 'rpc_ws', 'telegram', 'jito'];
// The WebSocket services, whose connections a fault can drop or refuse and whose feeds it can silence.
const SOCKETS = ['stream', 'rpc_ws'];
const DROPS = ['close1000', 'close1001', 'close1011', 'reset'];
export const OUTCOMES = ['land', 'fail', 'never', 'slow', 'timeout', 'drop', 'forkFail'];
export const HOSTILE = ['feePayer', 'secondSigner', 'drain', 'noReturn', 'assign', 'allocate', 'approve', 'setAuthority',
  'transferOther', 'nonce', 'unknownProgram'];
// What only the trade service writes (limits of the pump program's trades, its own fee, the
// buy_exact_sol_in form), and what only Jupiter's swap does (a route that is not the quote, the
// close of wrapped SOL the wallet held before).
export const TRADE_HOSTILE = [...HOSTILE, 'unboundedBuy', 'noMinimum', 'otherAmount', 'feeGrab', 'exactSolIn'];
export const SWAP_HOSTILE = [...HOSTILE, 'routeNotQuote', 'unwrapHeld'];
export const QUOTE_HOSTILE = ['wrongMint', 'wrongAmount', 'zeroThreshold', 'noOutAmount'];
const KINDS = ['buy', 'sell', 'other'];
// The services whose requests name mints, so a fault can pick the requests for one.
const MINT_SERVICES = ['dexscreener', 'price'];

class ScenarioError extends Error {}

function fail(where, what) {
  throw new ScenarioError(`scenario: ${where} ${what}`);
}

function num(value, where, { min = -Infinity, fallback } = {}) {
  if (value === undefined) {
    if (fallback === undefined) fail(where, 'is missing');
    return fallback;
  }
  if (typeof value !== 'number' || !Number.isFinite(value)) fail(where, `must be a number, not ${JSON.stringify(value)}`);
  if (value < min) fail(where, `must be at least ${min}`);
  return value;
}

function text(value, where, fallback) {
  if (value === undefined) return fallback;
  if (typeof value !== 'string') fail(where, 'must be text');
  return value;
}

function object(value, where) {
  if (value === undefined) return {};
  if (value === null || typeof value !== 'object' || Array.isArray(value)) fail(where, 'must be an object');
  return value;
}

// [[seconds, factor], ...] sorted by time.
function path(value, where) {
  if (value === undefined) return [];
  if (!Array.isArray(value)) fail(where, 'must be a list of [seconds, factor]');
  const out = value.map((p, i) => {
    if (!Array.isArray(p) || p.length !== 2) fail(`${where}[${i}]`, 'must be [seconds, factor]');
    return [num(p[0], `${where}[${i}][0]`, { min: 0 }), num(p[1], `${where}[${i}][1]`, { min: 0 })];
  });
  return out.sort((a, b) => a[0] - b[0]);
}

// The factor of a path at time t: 1 at time 0, straight lines between points, the last one held.
export function factorAt(points, t) {
  let prev = [0, 1];
  for (const p of points) {
    if (t <= p[0]) {
      if (p[0] === prev[0]) return p[1];
      return prev[1] + ((p[1] - prev[1]) * (t - prev[0])) / (p[0] - prev[0]);
    }
    prev = p;
  }
  return prev[1];
}

function readPair(p, where, keys, label) {
  p = object(p, where);
  return {
    dexId: text(p.dexId, `${where}.dexId`, 'pumpswap'),
    pairAddress: p.pairAddress === undefined ? keys.address(label) : text(p.pairAddress, `${where}.pairAddress`),
    liquidityUsd: num(p.liquidityUsd, `${where}.liquidityUsd`, { min: 0, fallback: 0 }),
    volume5m: num(p.volume5m, `${where}.volume5m`, { min: 0, fallback: 0 }),
    volume1h: p.volume1h === undefined ? undefined : num(p.volume1h, `${where}.volume1h`, { min: 0 }),
    volume6h: p.volume6h === undefined ? undefined : num(p.volume6h, `${where}.volume6h`, { min: 0 }),
    volume24h: num(p.volume24h, `${where}.volume24h`, { min: 0, fallback: p.volume5m ?? 0 }),
    buys5m: Math.round(num(p.buys5m, `${where}.buys5m`, { min: 0, fallback: 0 })),
    sells5m: Math.round(num(p.sells5m, `${where}.sells5m`, { min: 0, fallback: 0 })),
    grow: path(p.grow, `${where}.grow`),
    extra: object(p.extra, `${where}.extra`),
  };
}

// One token of the scenario (the i-th), checked and filled in.
export function readToken(t, i, keys) {
  const where = `tokens[${i}]`;
  t = object(t, where);
  const label = `token/${i}`;
  if (t.raw !== undefined) {
    // A frame sent as it is (text, or a JSON value), for odd stream messages.
    return { index: i, at: num(t.at, `${where}.at`, { min: 0 }), raw: t.raw, name: text(t.name, `${where}.name`, `raw ${i}`) };
  }
  const name = text(t.name, `${where}.name`, `Token ${i + 1}`);
  const mint = t.mint === undefined ? keys.address(`${label}/mint`) : text(t.mint, `${where}.mint`);
  if (t.mint !== undefined && !parseAddress(mint)) fail(`${where}.mint`, 'must be a base58 address of 32 bytes');

  let pairs = [];
  if (t.pair !== undefined && t.pairs !== undefined) fail(where, 'has both pair and pairs');
  if (t.pair !== undefined && t.pair !== null) pairs = [readPair(t.pair, `${where}.pair`, keys, `${label}/pair/0`)];
  if (t.pairs !== undefined) {
    if (!Array.isArray(t.pairs)) fail(`${where}.pairs`, 'must be a list');
    pairs = t.pairs.map((p, j) => readPair(p, `${where}.pairs[${j}]`, keys, `${label}/pair/${j}`));
  }

  let freezeAuthority = null;
  if (t.freezeAuthority === true) freezeAuthority = keys.address(`${label}/freeze`);
  else if (t.freezeAuthority !== undefined && t.freezeAuthority !== null && t.freezeAuthority !== false) {
    freezeAuthority = text(t.freezeAuthority, `${where}.freezeAuthority`);
  }
  let mintAuthority = null;
  if (t.mintAuthority === true) mintAuthority = keys.address(`${label}/mintAuthority`);
  else if (typeof t.mintAuthority === 'string') mintAuthority = t.mintAuthority;

  let price = null;
  if (t.price !== undefined && t.price !== null) {
    const p = object(t.price, `${where}.price`);
    const from = text(p.from, `${where}.price.from`, 'firstRequest');
    if (!['firstRequest', 'announce'].includes(from)) fail(`${where}.price.from`, 'must be "firstRequest" or "announce"');
    price = {
      start: num(p.start, `${where}.price.start`, { min: 0 }),
      path: path(p.path, `${where}.price.path`),
      from,
      after: num(p.after, `${where}.price.after`, { min: 0, fallback: 0 }),
    };
  }

  const pairAfter = t.pairAfter === null ? null : num(t.pairAfter, `${where}.pairAfter`, { min: 0, fallback: 0 });
  const hostile = object(t.hostile, `${where}.hostile`);
  const creatorSells = path(t.creatorSells, `${where}.creatorSells`);
  for (const [j, [, fraction]] of creatorSells.entries()) {
    if (!(fraction > 0 && fraction <= 1)) fail(`${where}.creatorSells[${j}][1]`, 'must be a fraction above 0 and at most 1');
  }
  return {
    index: i,
    at: num(t.at, `${where}.at`, { min: 0 }),
    name,
    symbol: text(t.symbol, `${where}.symbol`, name.replace(/[^A-Za-z]/g, '').slice(0, 5).toUpperCase() || `T${i + 1}`),
    mint,
    creator: keys.address(`${label}/creator`),
    bondingCurve: bondingCurveOf(mint),
    signature: keys.signature(`${label}/create`),
    uri: text(t.uri, `${where}.uri`, `https://ipfs.io/ipfs/${keys.address(`${label}/uri`)}`),
    message: object(t.message, `${where}.message`),
    pairAfter: pairs.length ? pairAfter : null,
    pairs,
    account: t.account === undefined ? true : Boolean(t.account),
    program: text(t.program, `${where}.program`, 'spl-token'),
    decimals: Math.round(num(t.decimals, `${where}.decimals`, { min: 0, fallback: 6 })),
    supply: text(t.supply, `${where}.supply`, '1000000000000000'),
    freezeAuthority,
    mintAuthority,
    price,
    // SOL the creator's own buy puts into the new curve (the create message's solAmount).
    creatorBuy: num(t.creatorBuy, `${where}.creatorBuy`, { min: 0, fallback: 0.5 + ((i * 0.37) % 2) }),
    creatorSells,
    migrateAt: t.migrateAt === undefined || t.migrateAt === null ? null : num(t.migrateAt, `${where}.migrateAt`, { min: 0 }),
    hostile: {
      trade: modes(hostile.trade, `${where}.hostile.trade`, TRADE_HOSTILE),
      swap: modes(hostile.swap, `${where}.hostile.swap`, SWAP_HOSTILE),
      quote: modes(hostile.quote, `${where}.hostile.quote`, QUOTE_HOSTILE),
      drainLamports: Math.round(num(hostile.drainLamports, `${where}.hostile.drainLamports`, { min: 1, fallback: 100_000_000 })),
    },
  };
}

// What a hostile service does to a token's transactions or quotes: one mode or a list of them.
function modes(value, where, allowed = HOSTILE) {
  if (value === undefined || value === null) return [];
  const list = Array.isArray(value) ? value : [value];
  for (const m of list) if (!allowed.includes(m)) fail(where, `must be one of ${allowed.join(', ')} (or a list of them)`);
  return list;
}

// Which transactions a rule of the chain picks: by kind, by mint (a token's mint, name or
// symbol), and by order among the transactions it matches (`nth`: one place or a list; `first`).
function readMatch(r, where, tokens) {
  const out = {};
  if (r.kind !== undefined) {
    if (!KINDS.includes(r.kind)) fail(`${where}.kind`, `must be one of ${KINDS.join(', ')}`);
    out.kind = r.kind;
  }
  if (r.mint !== undefined) {
    const name = text(r.mint, `${where}.mint`);
    const token = tokens.find((t) => t.raw === undefined && (t.mint === name || t.name === name || t.symbol === name));
    if (!token && !parseAddress(name)) fail(`${where}.mint`, 'names no token of the scenario and is no address');
    out.mint = token ? token.mint : name;
  }
  if (r.nth !== undefined) {
    const list = Array.isArray(r.nth) ? r.nth : [r.nth];
    out.nth = list.map((n, i) => Math.round(num(n, `${where}.nth${Array.isArray(r.nth) ? `[${i}]` : ''}`, { min: 1 })));
  }
  if (r.first !== undefined) out.first = Math.round(num(r.first, `${where}.first`, { min: 1 }));
  out.seen = 0;
  return out;
}

function readOutcome(r, i, tokens) {
  const where = `chain.transactions[${i}]`;
  r = object(r, where);
  const out = { index: i, ...readMatch(r, where, tokens) };
  out.outcome = text(r.outcome, `${where}.outcome`, 'land');
  if (!OUTCOMES.includes(out.outcome)) fail(`${where}.outcome`, `must be one of ${OUTCOMES.join(', ')}`);
  for (const k of ['landMs', 'replyMs', 'confirmMs', 'finalizeMs', 'forkMs']) {
    if (r[k] !== undefined) out[k] = num(r[k], `${where}.${k}`, { min: 0 });
  }
  if (r.drops !== undefined) out.drops = Math.round(num(r.drops, `${where}.drops`, { min: 1 }));
  if (r.replyStatus !== undefined) out.replyStatus = Math.round(num(r.replyStatus, `${where}.replyStatus`, { min: 100 }));
  if (r.replyBody !== undefined) out.replyBody = r.replyBody;
  if (out.outcome === 'slow') out.landMs ??= 10_000;
  if (r.err !== undefined) out.err = r.err;
  if (r.logs !== undefined) out.logs = stringList(r.logs, `${where}.logs`);
  return out;
}

function readSimulation(r, i, tokens) {
  const where = `chain.simulations[${i}]`;
  r = object(r, where);
  const out = { index: i, ...readMatch(r, where, tokens) };
  if (r.err !== undefined) out.err = r.err;
  if (r.logs !== undefined) out.logs = stringList(r.logs, `${where}.logs`);
  return out;
}

// A trader's trade on a token's curve the moment a matching transaction is taken by
// sendTransaction (`at` "send", before it lands), or right after a simulateTransaction of one
// (`at` "simulate"): a buy of `sol` SOL, or for `sol` below 0 a sale of the tokens that bring that much.
function readFrontRun(r, i, tokens) {
  const where = `chain.frontRuns[${i}]`;
  r = object(r, where);
  const out = { index: i, ...readMatch(r, where, tokens) };
  out.sol = num(r.sol, `${where}.sol`);
  if (out.sol === 0) fail(`${where}.sol`, 'must be above 0 (a buy) or below 0 (a sale)');
  out.at = text(r.at, `${where}.at`, 'send');
  if (!['send', 'simulate'].includes(out.at)) fail(`${where}.at`, 'must be "send" or "simulate"');
  return out;
}

function stringList(value, where) {
  if (!Array.isArray(value) || value.some((v) => typeof v !== 'string')) fail(where, 'must be a list of texts');
  return value;
}

function genesisHash(value) {
  const hash = text(value, 'chain.genesisHash');
  if (!parseAddress(hash)) fail('chain.genesisHash', 'must be a base58 hash of 32 bytes');
  return hash;
}

function readChain(c, tokens) {
  c = object(c, 'chain');
  if (c.transactions !== undefined && !Array.isArray(c.transactions)) fail('chain.transactions', 'must be a list');
  if (c.simulations !== undefined && !Array.isArray(c.simulations)) fail('chain.simulations', 'must be a list');
  if (c.frontRuns !== undefined && !Array.isArray(c.frontRuns)) fail('chain.frontRuns', 'must be a list');
  return {
    slotMs: num(c.slotMs, 'chain.slotMs', { min: 1, fallback: 400 }),
    landMs: num(c.landMs, 'chain.landMs', { min: 0, fallback: 0 }),
    confirmMs: num(c.confirmMs, 'chain.confirmMs', { min: 0, fallback: 0 }),
    finalizeMs: num(c.finalizeMs, 'chain.finalizeMs', { min: 0, fallback: 0 }),
    statusCacheSlots: Math.round(num(c.statusCacheSlots, 'chain.statusCacheSlots', { min: 1, fallback: 300 })),
    ...(c.genesisHash === undefined ? {} : { genesisHash: genesisHash(c.genesisHash) }),
    transactions: (c.transactions ?? []).map((r, i) => readOutcome(r, i, tokens)),
    simulations: (c.simulations ?? []).map((r, i) => readSimulation(r, i, tokens)),
    frontRuns: (c.frontRuns ?? []).map((r, i) => readFrontRun(r, i, tokens)),
  };
}

function readFault(f, i, tokens) {
  const where = `faults[${i}]`;
  f = object(f, where);
  if (!SERVICES.includes(f.service)) fail(`${where}.service`, `must be one of ${SERVICES.join(', ')}`);
  const out = { index: i, service: f.service, seen: 0, hits: 0 };
  for (const k of ['at', 'from', 'until', 'first', 'every', 'delayMs', 'status', 'retryAfter']) {
    if (f[k] !== undefined) out[k] = num(f[k], `${where}.${k}`, { min: 0 });
  }
  if (f.method !== undefined) out.method = text(f.method, `${where}.method`);
  if (f.params !== undefined) {
    if (f.service !== 'rpc' || !Array.isArray(f.params)) fail(`${where}.params`, 'is for the rpc: a list matched against the call\'s params');
    out.params = f.params;
  }
  if (f.silent !== undefined) {
    if (!SOCKETS.includes(f.service)) fail(`${where}.silent`, 'is for the stream and rpc_ws');
    out.silent = Boolean(f.silent);
  }
  if (f.mint !== undefined) {
    if (out.silent) {
      // A silent feed names its token by mint, name or symbol.
      const name = text(f.mint, `${where}.mint`);
      const token = tokens.find((t) => t.raw === undefined && (t.mint === name || t.name === name || t.symbol === name));
      if (!token && !parseAddress(name)) fail(`${where}.mint`, 'names no token of the scenario and is no address');
      out.mint = token ? token.mint : name;
    } else {
      if (!MINT_SERVICES.includes(f.service)) fail(`${where}.mint`, `is for ${MINT_SERVICES.join(' and ')}, or a silent stream or rpc_ws`);
      out.mint = text(f.mint, `${where}.mint`);
    }
  }
  if (f.transaction !== undefined) {
    if (f.service !== 'rpc' || !['buy', 'sell', 'other'].includes(f.transaction)) fail(`${where}.transaction`, 'is for the rpc: "buy", "sell" or "other"');
    out.method ??= 'sendTransaction';
    out.transaction = f.transaction;
  }
  if (f.drop !== undefined) {
    if (!SOCKETS.includes(f.service) || !DROPS.includes(f.drop)) fail(`${where}.drop`, `is for the stream and rpc_ws: one of ${DROPS.join(', ')}`);
    if (out.at === undefined) fail(`${where}.at`, 'is needed with drop');
    out.drop = f.drop;
  }
  for (const k of ['hang', 'close', 'down', 'refuse']) if (f[k] !== undefined) out[k] = Boolean(f[k]);
  if (out.refuse && !SOCKETS.includes(f.service)) fail(`${where}.refuse`, 'is for the stream and rpc_ws');
  if (out.down && (out.from === undefined || out.until === undefined)) fail(where, 'needs from and until with down');
  if (f.body !== undefined) out.body = f.body;
  if (f.rpcError !== undefined) {
    if (f.service !== 'rpc') fail(`${where}.rpcError`, 'is for the rpc');
    const e = object(f.rpcError, `${where}.rpcError`);
    out.rpcError = { code: num(e.code, `${where}.rpcError.code`), message: text(e.message, `${where}.rpcError.message`, 'error') };
  }
  const acts = ['drop', 'refuse', 'silent', 'status', 'hang', 'close', 'down', 'rpcError', 'delayMs'].filter((k) => out[k] !== undefined && out[k] !== false);
  if (!acts.length) fail(where, 'does nothing: give drop, refuse, silent, status, hang, close, down, rpcError or delayMs');
  if (f.service === 'rpc_ws' && acts.some((k) => !['drop', 'refuse', 'silent'].includes(k))) fail(where, 'of rpc_ws can drop, refuse or silence only');
  return out;
}

const BPS = (value, where, fallback) => BigInt(Math.round(num(value, where, { min: 0, fallback })));

// A market cap threshold in lamports (u128): `marketCapLamports` (a whole number, or its text for
// figures past 2^53) or `marketCapSol`.
function threshold(t, where) {
  if ((t.marketCapLamports === undefined) === (t.marketCapSol === undefined)) fail(where, 'needs one of marketCapLamports and marketCapSol');
  if (t.marketCapSol !== undefined) return BigInt(Math.round(num(t.marketCapSol, `${where}.marketCapSol`, { min: 0 }) * 1e9));
  const v = t.marketCapLamports;
  if ((typeof v === 'number' && Number.isSafeInteger(v) && v >= 0) || (typeof v === 'string' && /^\d+$/.test(v))) return BigInt(v);
  return fail(`${where}.marketCapLamports`, 'must be a whole number of lamports (or its text)');
}

// The fees curves pay: the fee program's FeeConfig tiers by market cap, and the Global account's
// rates (what a curve pays when `feeConfig` is false: no FeeConfig published).
function readFees(input) {
  const f = object(input, 'fees');
  if (input === undefined) return DEFAULT_FEE_SCHEDULE;
  const d = DEFAULT_FEE_SCHEDULE;
  let tiers = d.tiers;
  if (f.tiers !== undefined) {
    // The fee program holds at most 50 tiers (MAX_FEE_TIERS_SUPPORTED).
    if (!Array.isArray(f.tiers) || !f.tiers.length || f.tiers.length > 50) fail('fees.tiers', 'must be a list of 1 to 50 tiers');
    tiers = f.tiers.map((t, i) => {
      const where = `fees.tiers[${i}]`;
      t = object(t, where);
      const tier = {
        threshold: threshold(t, where),
        lpBps: BPS(t.lpBps, `${where}.lpBps`, 0),
        protocolBps: BPS(t.protocolBps, `${where}.protocolBps`),
        creatorBps: BPS(t.creatorBps, `${where}.creatorBps`),
      };
      if (tier.lpBps + tier.protocolBps + tier.creatorBps >= 10_000n) fail(where, 'takes the whole trade in fees');
      return tier;
    });
    for (let i = 1; i < tiers.length; i++) if (tiers[i].threshold <= tiers[i - 1].threshold) fail(`fees.tiers[${i}]`, 'must start above the tier before it');
  }
  const schedule = {
    tiers,
    feeBasisPoints: BPS(f.feeBasisPoints, 'fees.feeBasisPoints', Number(d.feeBasisPoints)),
    creatorFeeBasisPoints: BPS(f.creatorFeeBasisPoints, 'fees.creatorFeeBasisPoints', Number(d.creatorFeeBasisPoints)),
    published: f.feeConfig === undefined ? true : Boolean(f.feeConfig),
  };
  if (schedule.feeBasisPoints + schedule.creatorFeeBasisPoints >= 10_000n) fail('fees', 'takes the whole trade in fees');
  return schedule;
}

// Scenario (object, or the path of a JSON file) → the checked form the services play.
export function readScenario(input) {
  let s = input;
  if (typeof input === 'string') {
    const textIn = readFileSync(input, 'utf8');
    try {
      s = JSON.parse(textIn);
    } catch (e) {
      throw new ScenarioError(`scenario: ${input} is not JSON: ${e.message}`);
    }
  }
  s = object(s ?? {}, 'the top level');
  const keys = new KeyMaker(s.seed);
  const clock = text(s.clock, 'clock', 'subscribe');
  if (!['subscribe', 'start'].includes(clock)) fail('clock', 'must be "subscribe" or "start"');
  const wallet = object(s.wallet, 'wallet');
  const stream = object(s.stream, 'stream');
  const limits = object(s.limits, 'limits');
  const market = object(s.market, 'market');
  const rpcWs = object(s.rpcWs, 'rpcWs');
  if (stream.apiKeys !== undefined && (!Array.isArray(stream.apiKeys) || stream.apiKeys.some((k) => typeof k !== 'string' || !k))) {
    fail('stream.apiKeys', 'must be a list of keys (texts)');
  }
  let intervalMs = [200, 500];
  if (market.intervalMs !== undefined) {
    const v = market.intervalMs;
    if (!Array.isArray(v) || v.length !== 2 || v.some((x) => typeof x !== 'number' || !(x >= 10)) || v[0] > v[1]) {
      fail('market.intervalMs', 'must be [least, most] milliseconds, each at least 10');
    }
    intervalMs = v;
  }
  if (s.tokens !== undefined && !Array.isArray(s.tokens)) fail('tokens', 'must be a list');
  if (s.faults !== undefined && !Array.isArray(s.faults)) fail('faults', 'must be a list');
  const tokens = (s.tokens ?? []).map((t, i) => readToken(t, i, keys));
  const seen = new Set();
  for (const t of tokens) {
    if (t.raw !== undefined) continue;
    if (seen.has(t.mint)) fail(`tokens[${t.index}].mint`, 'is used twice');
    seen.add(t.mint);
  }
  return {
    name: text(s.name, 'name', ''),
    description: text(s.description, 'description', ''),
    seed: s.seed ?? null,
    keys,
    clock,
    solUsd: num(s.solUsd, 'solUsd', { min: 0, fallback: 150 }),
    config: object(s.config, 'config'),
    wallet: {
      lamports: Math.round(num(wallet.lamports, 'wallet.lamports', { min: 0, fallback: 1_500_000_000 })),
      address: wallet.address === undefined ? null : text(wallet.address, 'wallet.address'),
      // Lamports of wrapped SOL in the wallet's wrapped-SOL associated account from the start.
      wrappedSol: Math.round(num(wallet.wrappedSol, 'wallet.wrappedSol', { min: 0, fallback: 0 })),
    },
    fees: readFees(s.fees),
    stream: {
      holdMissed: stream.holdMissed === undefined ? true : Boolean(stream.holdMissed),
      apiKeys: stream.apiKeys ?? [],
      duplicateTrades: Math.round(num(stream.duplicateTrades, 'stream.duplicateTrades', { min: 0, fallback: 0 })),
    },
    market: { trades: market.trades === undefined ? true : Boolean(market.trades), intervalMs },
    rpcWs: { maxSubscriptions: Math.round(num(rpcWs.maxSubscriptions, 'rpcWs.maxSubscriptions', { min: 1, fallback: 10_000 })) },
    limits: {
      dexscreenerPerMinute: num(limits.dexscreenerPerMinute, 'limits.dexscreenerPerMinute', { min: 1, fallback: 300 }),
      jupiterPerMinute: num(limits.jupiterPerMinute, 'limits.jupiterPerMinute', { min: 1, fallback: null }),
      jitoPerSecond: num(limits.jitoPerSecond, 'limits.jitoPerSecond', { min: 1, fallback: 1 }),
    },
    tokens,
    faults: (s.faults ?? []).map((f, i) => readFault(f, i, tokens)),
    chain: readChain(s.chain, tokens),
    telegram: readTelegram(s.telegram),
  };
}

// Messages users send to the bot: { at, text, chatId, fromId (the chat), ageSeconds (0: dated now) }.
function readTelegram(input) {
  const t = object(input, 'telegram');
  if (t.messages !== undefined && !Array.isArray(t.messages)) fail('telegram.messages', 'must be a list');
  const messages = (t.messages ?? []).map((m, i) => {
    const where = `telegram.messages[${i}]`;
    const o = object(m, where);
    const out = {
      at: num(o.at, `${where}.at`, { min: 0 }),
      text: text(o.text, `${where}.text`) || fail(`${where}.text`, 'is missing'),
      chatId: num(o.chatId, `${where}.chatId`),
    };
    out.fromId = o.fromId === undefined ? out.chatId : num(o.fromId, `${where}.fromId`);
    if (o.ageSeconds !== undefined) out.ageSeconds = num(o.ageSeconds, `${where}.ageSeconds`, { min: 0 });
    return out;
  });
  return { messages };
}

export { ScenarioError };
