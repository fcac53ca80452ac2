#!/usr/bin/env node
// Korvane's market sandbox: every outside service of the engine on 127.0.0.1, played from a scenario.
//
//   node tools/sandbox/sandbox.mjs --scenario tools/sandbox/scenarios/demo.json --write-endpoints run-demo/endpoints.json
//
// From code: const sb = await startSandbox('scenarios/demo.json'); ... sb.state ...; await sb.stop();
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Keypair } from '@solana/web3.js';
import { Chain } from './lib/chain.mjs';
import { feeRates, marketCapLamports, marketCapSol, priceSol, tokensForSol } from './lib/curve.mjs';
import { bs58 } from './lib/keys.mjs';
import { markAsked } from './lib/market.mjs';
import { Market } from './lib/traders.mjs';
import { readScenario, readToken } from './lib/scenario.mjs';
import { configEndpoints, ENDPOINTS, ENDPOINT_NAMES, endpointOf } from './lib/services.mjs';
import { TRADE_SERVICE_FEE_ACCOUNT } from './lib/programs.mjs';

export { ENDPOINT_NAMES, TRADE_SERVICE_FEE_ACCOUNT };

function freshState(scenario) {
  return {
    scenario: { name: scenario.name, seed: scenario.seed },
    clock: { startedAtMs: null },
    tokens: scenario.tokens,
    stream: {
      connections: 0, subscriptions: 0, refused: 0, received: [], sent: [], drops: [], closes: [],
      // opened: {at, connection, apiKey, keyAccepted}; following: connection → the mints whose trades it gets now;
      // tradeSubscriptions: {at, connection, method, keys, answer}; trades and migrations: the messages sent;
      // withheld: trades a silent fault kept back.
      opened: [], following: {}, tradeSubscriptions: [], migrationSubscriptions: 0, trades: [], migrations: [], withheld: [],
    },
    // Every trade on a curve ({at, wallMs, mint, signature, trader, txType, tokens, sol, source, priceSol, complete})
    // and every migration ({at, wallMs, mint, signature}).
    market: { trades: [], migrations: [] },
    rpcWs: { connections: 0, refused: 0, received: [], subscriptions: [], unsubscriptions: [], notifications: [], withheld: [], drops: [], closes: [] },
    trade: { requests: [] },
    dexscreener: { requests: [], limited: 0 },
    price: { requests: [], limited: 0 },
    quote: { requests: [], limited: 0 },
    swap: { requests: [], limited: 0 },
    rpc: { requests: [], calls: [], transactions: [], simulations: [] },
    // updates: every message scripted as sent to the bot; delivered: {update_id, wallMs} per update
    // handed out by getUpdates (again each time until confirmed); waiting: a long poll is waiting now.
    telegram: { requests: [], messages: [], updates: [], delivered: [], waiting: false },
    // The block engine: its requests, those its rate refused (429), and each sendTransaction with
    // its tips ({wallMs, tips: [{account, lamports}], signature (null when refused), refused}).
    jito: { requests: [], limited: 0, transactions: [] },
  };
}

/**
 * Starts the services on 127.0.0.1.
 * scenario: an object in the scenario format, or the path of a JSON file.
 * options.ports: { pump_ws: 9101, ... } fixed ports by endpoint name (0 or absent: a free port);
 * options.portBase: N gives the services N, N+1, ... in the order of ENDPOINT_NAMES;
 * options.only: the endpoint names to serve (all when absent);
 * options.tls: { key, cert } serves HTTPS and WSS instead;
 * options.hooks: scripted answers, { dexscreener: { pairs(mint, attempt) },
 *                rpc: { holdings(owner, mint), transaction(tx), simulation(tx) } };
 * options.genesisHash: what getGenesisHash answers (else chain.genesisHash, else one derived from the seed);
 * options.log: (service, text, seconds) => void, called for every notable event.
 * Returns { endpoints, ports, state, scenario, stream, now(), token(name), addToken(spec), setPrice(mint, usd),
 *           waitFor(fn), balanceOf(address, commitment), tokenBalance(owner, mint, commitment), slot(), blockHeight(),
 *           credit(owner, mint, amount, { account }), setGenesisHash(hash), advanceSlots(n), transaction(signature),
 *           callsOf(method), stop() }.
 */
export async function startSandbox(scenarioInput, options = {}) {
  const scenario = readScenario(scenarioInput);
  for (const t of scenario.tokens) {
    t.announcedAt = null;
    t.announcedWallMs = null;
    t.firstPriceAt = null;
  }
  const state = freshState(scenario);
  const timers = new Set();
  const logFn = options.log ?? (() => {});
  const listeners = {};
  const listenerOf = (service) => listeners[endpointOf(service)];
  const ctx = {
    scenario,
    state,
    stopped: false,
    tls: options.tls ?? null,
    hooks: options.hooks ?? {},
    clock: {
      now: () => (state.clock.startedAtMs === null ? null : (Date.now() - state.clock.startedAtMs) / 1000),
    },
    log: (service, text) => logFn(service, text, ctx.clock.now()),
    sleep: (ms) => new Promise((resolve) => {
      const t = setTimeout(() => {
        timers.delete(t);
        resolve();
      }, ms);
      timers.add(t);
    }),
    // fn after `ms` of wall time, unless the sandbox stops first.
    later: (ms, fn) => {
      const t = setTimeout(() => {
        timers.delete(t);
        if (!ctx.stopped) fn();
      }, Math.max(0, ms));
      timers.add(t);
    },
    // Someone asks the market about the token's price: its path counts from the first time.
    asked: (token) => markAsked(token, ctx.clock.now()),
    at: (seconds, fn) => {
      const t = setTimeout(() => {
        timers.delete(t);
        if (!ctx.stopped) fn();
      }, Math.max(0, seconds * 1000 - (Date.now() - state.clock.startedAtMs)));
      timers.add(t);
    },
    tokenByMint: (mint) => scenario.tokens.find((t) => t.raw === undefined && t.mint === mint) ?? null,
    // The token is created at its time whoever listens; the stream, when served, sends it.
    announce: (token) => {
      if (token.raw === undefined && token.announcedAt === null) {
        token.announcedAt = ctx.clock.now();
        token.announcedWallMs = Date.now();
      }
      ctx.market.create(token);
      listeners.pump_ws?.deliver(token);
    },
    startClock: (why) => {
      if (state.clock.startedAtMs !== null || (why !== scenario.clock)) return;
      state.clock.startedAtMs = Date.now();
      ctx.log('clock', `scenario time starts (${why})`);
      // Tokens due at once are made at once: their curves exist when startSandbox returns.
      for (const token of scenario.tokens) {
        if (token.at <= 0) ctx.announce(token);
        else ctx.at(token.at, () => ctx.announce(token));
      }
      for (const m of scenario.telegram.messages) ctx.at(m.at, () => listeners.telegram_api?.incoming(m));
      for (const f of scenario.faults) {
        if (f.drop && f.service === 'stream' && listeners.pump_ws) ctx.at(f.at, () => listeners.pump_ws.drop(f));
        if (f.drop && f.service === 'rpc_ws' && listeners.solana_rpc) ctx.at(f.at, () => listeners.solana_rpc.pubsub.drop(f.drop));
        const l = listenerOf(f.service);
        if (f.down && l?.goDown) {
          ctx.at(f.from, () => {
            ctx.log(f.service, `down until ${f.until}s (fault #${f.index})`);
            l.goDown();
          });
          ctx.at(f.until, () => {
            ctx.log(f.service, 'back up');
            l.comeBack().catch((e) => ctx.log(f.service, `could not listen again: ${e.message}`));
          });
        }
      }
    },
  };
  // The chain's slots run from the sandbox's start, whatever the scenario clock does.
  ctx.chain = new Chain(scenario, {
    schedule: (atMs, fn) => {
      const t = setTimeout(() => {
        timers.delete(t);
        if (!ctx.stopped) fn();
      }, Math.max(0, atMs - Date.now()));
      timers.add(t);
    },
    tokenByMint: (mint) => ctx.tokenByMint(mint),
    hooks: ctx.hooks,
    log: (text) => ctx.log('chain', text),
    genesisHash: options.genesisHash,
  });
  state.rpc.transactions = ctx.chain.sent;
  ctx.market = new Market(ctx);

  const names = options.only ?? ENDPOINT_NAMES;
  for (const name of names) {
    if (!ENDPOINTS[name]) throw new Error(`sandbox: no endpoint ${name}; one of ${ENDPOINT_NAMES.join(', ')}`);
    listeners[name] = ENDPOINTS[name].create(ctx);
  }
  ctx.stream = listeners.pump_ws ?? null;
  const ports = {};
  const endpoints = {};
  try {
    for (const name of names) {
      const wanted = options.ports?.[name] ?? (options.portBase ? options.portBase + ENDPOINT_NAMES.indexOf(name) : 0);
      ports[name] = await listeners[name].listen(wanted);
      endpoints[name] = ENDPOINTS[name].address(`${ctx.tls ? 'https' : 'http'}://127.0.0.1:${ports[name]}`);
    }
  } catch (e) {
    await Promise.all(Object.values(listeners).map((l) => (l.port ? l.stop() : null)));
    throw e;
  }
  ctx.startClock('start');

  const tokenByMint = (mint) => {
    const token = ctx.tokenByMint(mint);
    if (!token) throw new Error(`sandbox: no token ${mint}`);
    return token;
  };
  const tokenNamed = (nameOrMint) => {
    const token = scenario.tokens.find((t) => t.raw === undefined && (t.mint === nameOrMint || t.name === nameOrMint || t.symbol === nameOrMint));
    if (!token) throw new Error(`sandbox: no token ${nameOrMint}`);
    return token;
  };
  const handle = {
    endpoints,
    ports,
    state,
    scenario,
    // The trade service's fee account, where every trade-local transaction's fee goes.
    tradeServiceFeeAccount: TRADE_SERVICE_FEE_ACCOUNT,
    stream: listeners.pump_ws ?? null,
    // telegram.incoming({ text, chatId, fromId, date | ageSeconds }): a user's message to the bot, now.
    telegram: listeners.telegram_api ?? null,
    now: () => ctx.clock.now(),
    token: (nameOrSymbol) => scenario.tokens.find((t) => t.name === nameOrSymbol || t.symbol === nameOrSymbol || t.mint === nameOrSymbol),
    // A token created now (members as in a scenario, `at` left out); the stream sends it unless
    // { announce: false }, for a test that sends a frame of its own.
    addToken(spec, { announce = true } = {}) {
      const token = readToken({ at: 0, ...spec }, scenario.tokens.length, scenario.keys);
      if (ctx.tokenByMint(token.mint)) throw new Error(`sandbox: token ${token.mint} exists`);
      token.at = ctx.clock.now() ?? 0;
      Object.assign(token, { announcedAt: null, announcedWallMs: null, firstPriceAt: null });
      scenario.tokens.push(token);
      if (announce) ctx.announce(token);
      else {
        Object.assign(token, { announcedAt: ctx.clock.now(), announcedWallMs: Date.now() });
        ctx.market.create(token);
      }
      return token;
    },
    // From now on the token's path is `usd`, flat: its pool's price once it left its curve, else
    // where the traders take its curve.
    setPrice(mint, usd) {
      const token = tokenByMint(mint);
      token.price = { start: usd, path: [], from: 'firstRequest', after: 0 };
      if (token.market?.state === 'curve') ctx.market.moveTo(token, usd);
      if (token.market) token.market.shift = 1;
    },
    // The token's bonding curve at a commitment: its reserves and flag (BigInt raw units and
    // lamports), its price and market cap, and whether it still trades on it; null before it is made.
    curve(nameOrMint, commitment = 'processed') {
      const token = tokenNamed(nameOrMint);
      const c = ctx.chain.curveOf(token.mint, commitment);
      if (!c) return null;
      const sol = priceSol(c, token.decimals);
      return {
        ...c, address: token.bondingCurve, state: token.market.state, priceSol: sol, priceUsd: sol * scenario.solUsd,
        marketCapSol: marketCapSol(c, token.decimals), creatorHolds: token.market.creatorHeld,
        marketCapLamports: marketCapLamports(c), fees: feeRates(c),
      };
    },
    // A trade on the token's curve now by someone else: { side: 'buy' | 'sell', sol (SOL a buy
    // spends) or tokens (raw units), trader (an address; a new trader unless told) }. Gives its
    // message as the stream sends it, or null when the curve takes no trades.
    marketTrade(nameOrMint, { side, sol, tokens, trader } = {}) {
      const token = tokenNamed(nameOrMint);
      const c = ctx.chain.curveOf(token.mint);
      if (!c || !['buy', 'sell'].includes(side)) throw new Error('sandbox: marketTrade wants a created token and side buy or sell');
      let raw = tokens === undefined ? null : BigInt(tokens);
      if (raw === null) raw = side === 'buy' ? tokensForSolOf(c, sol) : null;
      if (raw === null) throw new Error('sandbox: marketTrade of a sale wants tokens');
      return ctx.market.trade(token, { side, tokens: raw, trader: trader ?? ctx.market.newTrader(token), source: 'market' });
    },
    // The creator sells `fraction` of what it holds now (as a creatorSells entry does).
    creatorSell: (nameOrMint, fraction) => ctx.market.creatorSell(tokenNamed(nameOrMint), fraction),
    // Someone buys the curve's last real tokens now: it completes and the token migrates.
    migrate: (nameOrMint) => ctx.market.complete(tokenNamed(nameOrMint)),
    // The RPC node's WebSocket: `connections` (every one accepted), `drop(kind)` as a fault's drop,
    // `silence(mint, on)` withholds the notifications of a token's curve until lifted.
    rpcWs: listeners.solana_rpc ? {
      get connections() {
        return listeners.solana_rpc.pubsub.connections;
      },
      drop: (kind = 'close1001') => listeners.solana_rpc.pubsub.drop(kind),
      silence: (nameOrMint, on = true) => listeners.solana_rpc.pubsub.silence(tokenNamed(nameOrMint).mint, on),
    } : null,
    // Balances as the chain holds them (processed: every landed transaction), or at a commitment.
    balanceOf: (address, commitment = 'processed') => ctx.chain.balanceOf(address, commitment),
    tokenBalance: (owner, mint, commitment = 'processed') => ctx.chain.tokenBalance(owner, mint, commitment),
    slot: (commitment = 'processed') => ctx.chain.slot(commitment),
    blockHeight: (commitment = 'processed') => ctx.chain.blockHeight(commitment),
    // Tokens the owner held before the run: raw units of a mint, at every commitment, no transaction;
    // { account: 'dust' } puts them in a token account of the owner that is not the associated one.
    // Gives the token account's address.
    credit: (owner, mint, amount, where) => ctx.chain.credit(owner, mint, amount, where),
    // From now on getGenesisHash answers `hash`: the node plays another cluster.
    setGenesisHash(hash) {
      ctx.chain.genesisHash = hash;
    },
    // Moves the slot clock on by n slots at once: blockhashes expire without waiting.
    advanceSlots: (n) => ctx.chain.advanceSlots(n),
    // The record of a sent transaction (as in state.rpc.transactions) and the commitment it has reached.
    transaction(signature) {
      ctx.chain.tick();
      const record = ctx.chain.bySignature.get(signature)?.record;
      return record ? { ...record, commitment: ctx.chain.commitmentOf(record) } : null;
    },
    // The JSON-RPC calls of one method, in order.
    callsOf: (method) => state.rpc.calls.filter((c) => c.method === method),
    async waitFor(predicate, timeoutMs = 10_000, what = 'condition') {
      const start = Date.now();
      for (;;) {
        const v = predicate(state);
        if (v) return v;
        if (Date.now() - start > timeoutMs) throw new Error(`sandbox: timed out waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    async stop() {
      if (ctx.stopped) return;
      ctx.stopped = true;
      for (const t of timers) clearTimeout(t);
      timers.clear();
      await Promise.all(Object.values(listeners).map((l) => l.stop()));
    },
  };
  return handle;
}

function tokensForSolOf(c, sol) {
  if (typeof sol !== 'number' || !(sol > 0)) throw new Error('sandbox: marketTrade of a buy wants sol or tokens');
  return tokensForSol(c, BigInt(Math.round(sol * 1e9)));
}

// The settings file with the sandbox's endpoints (and the scenario's settings) merged in.
export function mergeConfig(file, sandbox, { live = false } = {}) {
  let config = {};
  if (existsSync(file)) config = JSON.parse(readFileSync(file, 'utf8'));
  Object.assign(config, sandbox.scenario.config);
  config.endpoints = { ...(config.endpoints ?? {}), ...configEndpoints(sandbox.endpoints) };
  if (live) {
    config.dry_run = false;
    config.rpc = sandbox.endpoints.solana_rpc;
    config.private_key = bs58.encode(Keypair.generate().secretKey);
  }
  mkdirSync(path.dirname(path.resolve(file)), { recursive: true });
  writeFileSync(file, `${JSON.stringify(config, null, 2)}\n`, { mode: 0o600 });
  // The mode of a file that was there already is set too: it may now hold a key.
  chmodSync(file, 0o600);
  return config;
}

// ---------------------------------------------------------------- command line
const USAGE = `usage: node sandbox.mjs --scenario FILE [options]

  --scenario FILE         the scenario to play (JSON; see README.md)
  --write-endpoints FILE  write the "endpoints" object (JSON) to FILE once every service listens
  --config FILE           merge the scenario's "config" and the endpoints into FILE (created if missing)
  --live                  with --config: dry_run false, rpc = the sandbox's RPC, and a fresh throw-away private_key
  --port-base N           fixed ports N..N+${ENDPOINT_NAMES.length - 1} for ${ENDPOINT_NAMES.join(', ')}
  --port NAME=N           a fixed port for one endpoint (repeatable)
  --record FILE           write what the services received (JSON) to FILE when stopped
  --quiet                 no event lines on standard output
`;

function parseArgs(argv) {
  const o = { ports: {} };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--scenario') o.scenario = value();
    else if (a === '--write-endpoints') o.writeEndpoints = value();
    else if (a === '--config') o.config = value();
    else if (a === '--live') o.live = true;
    else if (a === '--port-base') o.portBase = Number(value());
    else if (a === '--port') {
      const [name, port] = value().split('=');
      if (!ENDPOINT_NAMES.includes(name) || !/^\d+$/.test(port ?? '')) throw new Error(`--port wants NAME=N with NAME one of ${ENDPOINT_NAMES.join(', ')}`);
      o.ports[name] = Number(port);
    } else if (a === '--record') o.record = value();
    else if (a === '--quiet') o.quiet = true;
    else if (a === '--help' || a === '-h') o.help = true;
    else throw new Error(`unknown option ${a}`);
  }
  if (o.portBase !== undefined && !(Number.isInteger(o.portBase) && o.portBase > 0 && o.portBase < 65530)) throw new Error('--port-base wants a port number');
  if (o.live && !o.config) throw new Error('--live needs --config');
  return o;
}

// BigInts as text, byte bodies (the trade service's transactions) as base64.
function jsonSafe(_key, value) {
  if (typeof value === 'bigint') return value.toString();
  if (value && value.type === 'Buffer' && Array.isArray(value.data)) return Buffer.from(value.data).toString('base64');
  return value;
}

async function main() {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
    if (o.help) {
      process.stdout.write(USAGE);
      return;
    }
    if (!o.scenario) throw new Error('--scenario is required');
  } catch (e) {
    process.stderr.write(`sandbox: ${e.message}\n\n${USAGE}`);
    process.exit(2);
  }
  const log = o.quiet ? undefined : (service, text, t) => {
    const when = t === null ? '   --  ' : `${t.toFixed(1).padStart(6)}s`;
    process.stdout.write(`[sandbox ${when}] ${service.padEnd(11)} ${text}\n`);
  };
  let sb;
  try {
    sb = await startSandbox(o.scenario, { ports: o.ports, portBase: o.portBase, log });
  } catch (e) {
    process.stderr.write(`sandbox: ${e.message}\n`);
    process.exit(1);
  }
  const text = JSON.stringify(configEndpoints(sb.endpoints), null, 2);
  if (o.writeEndpoints) {
    mkdirSync(path.dirname(path.resolve(o.writeEndpoints)), { recursive: true });
    writeFileSync(o.writeEndpoints, `${text}\n`);
  }
  if (o.config) mergeConfig(o.config, sb, { live: o.live });
  process.stdout.write(`sandbox: serving ${sb.scenario.name || o.scenario} on 127.0.0.1 (${sb.scenario.tokens.length} tokens, ${sb.scenario.faults.length} faults)\n${text}\n`);
  process.stdout.write(`sandbox: the block engine (for jito_url) at ${sb.endpoints.jito}\n`);
  if (o.config) process.stdout.write(`sandbox: endpoints written into ${o.config}${o.live ? ' (live, throw-away key)' : ''}\n`);

  let stopping = false;
  const stop = async (signal) => {
    if (stopping) return;
    stopping = true;
    await sb.stop();
    if (o.record) writeFileSync(o.record, `${JSON.stringify(sb.state, jsonSafe, 2)}\n`);
    const s = sb.state;
    process.stdout.write(`sandbox: stopped (${signal}): ${s.stream.sent.length} tokens sent, ${s.dexscreener.requests.length} DexScreener, `
      + `${s.price.requests.length} price, ${s.quote.requests.length} quote, ${s.swap.requests.length} swap, ${s.trade.requests.length} trade, `
      + `${s.rpc.calls.length} RPC calls (${s.rpc.transactions.length} transactions), ${s.market.trades.length} trades on curves, `
      + `${s.rpcWs.notifications.length} account notifications, ${s.telegram.messages.length} Telegram messages\n`);
    process.exit(0);
  };
  process.on('SIGINT', () => stop('SIGINT'));
  process.on('SIGTERM', () => stop('SIGTERM'));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
