// The market sandbox's services, started one or a few at a time for a test, and what they
// recorded read the way the tests check it: a request's body as the text that came, its time
// as wall-clock milliseconds.
import { startSandbox } from '../../../tools/sandbox/sandbox.mjs';

async function until(check, timeoutMs, what) {
  const start = Date.now();
  while (!check()) {
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Serves `only` (endpoint names of config.json) playing `scenario`, whose clock starts at once.
// options: { scenario, hooks, tls } as startSandbox takes them.
export function startServices(only, { scenario = {}, hooks, tls } = {}) {
  return startSandbox({ clock: 'start', ...scenario }, { only, hooks, tls });
}

// A recorded request: `body` is the text received, `at` the wall-clock ms of its arrival;
// `mints` (DexScreener) and `call` (the parsed JSON-RPC call) where the service reads them.
function requestView(entry) {
  return {
    method: entry.method, url: entry.url, headers: entry.headers, body: entry.raw, at: entry.wallMs,
    status: entry.status, mints: entry.mints, call: entry.rpcMethod === undefined ? undefined : entry.body,
  };
}

// One HTTP service of a sandbox; `url` is its base address (http://127.0.0.1:P).
export class Service {
  constructor(sb, endpoint, service) {
    this.sb = sb;
    this.service = service;
    this.port = sb.ports[endpoint];
    this.url = `${sb.endpoints[endpoint].split(':')[0]}://127.0.0.1:${this.port}`;
  }

  get requests() {
    return this.sb.state[this.service].requests.map(requestView);
  }

  waitForRequests(n, timeoutMs = 10000) {
    const list = this.sb.state[this.service].requests;
    return until(() => list.length >= n, timeoutMs, `${this.service}: ${n} requests, saw ${list.length}`);
  }

  stop() {
    return this.sb.stop();
  }
}

// The new-token stream: `send` puts a frame to the subscribers now, `current` is the newest
// connection (a ws WebSocket), `received` the texts clients sent.
export class Stream {
  constructor(sb) {
    this.sb = sb;
    this.port = sb.ports.pump_ws;
    this.url = sb.endpoints.pump_ws;
  }

  get connections() {
    return this.sb.stream.connections;
  }

  get current() {
    return this.connections.at(-1);
  }

  get received() {
    return this.sb.state.stream.received.map((r) => r.text);
  }

  get closes() {
    return this.sb.state.stream.closes;
  }

  send(value) {
    this.sb.stream.send(value);
  }

  // n connections, and n messages from clients (each subscribes once).
  waitForConnections(n, timeoutMs = 10000) {
    const { state } = this.sb;
    return until(() => state.stream.connections >= n && state.stream.received.length >= n, timeoutMs,
      `stream: ${n} subscriptions, saw ${state.stream.received.length}`);
  }

  stop() {
    return this.sb.stop();
  }
}

export async function startStream(options) {
  return new Stream(await startServices(['pump_ws'], options));
}

// Telegram's bot API; `faults` as in a scenario (e.g. a 429 for the first notice).
export async function startTelegram(faults = [], options = {}) {
  return new Service(await startServices(['telegram_api'], { ...options, scenario: { faults } }), 'telegram_api', 'telegram');
}

// DexScreener whose pairs `pairs(mint, attempt)` scripts (null: none); `attempts` counts the
// requests that asked for each mint.
export async function startDexScreener(pairs, faults = []) {
  const sb = await startServices(['dexscreener_tokens'], { scenario: { faults }, hooks: { dexscreener: { pairs } } });
  const dex = new Service(sb, 'dexscreener_tokens', 'dexscreener');
  Object.defineProperty(dex, 'attempts', {
    get() {
      const counts = new Map();
      for (const r of sb.state.dexscreener.requests) for (const mint of r.mints) counts.set(mint, (counts.get(mint) ?? 0) + 1);
      return counts;
    },
  });
  return dex;
}

// Jupiter's prices: mint → USD.
export async function startPrices(prices) {
  const tokens = Object.entries(prices).map(([mint, start]) => ({ at: 0, mint, price: { start } }));
  return new Service(await startServices(['jupiter_price'], { scenario: { tokens } }), 'jupiter_price', 'price');
}

// A Solana JSON-RPC node playing `scenario` (its wallet, its tokens' mint accounts, its faults).
// `calls` are the parsed calls with `target`, the path and query they were posted to.
export class Rpc extends Service {
  constructor(sb) {
    super(sb, 'solana_rpc', 'rpc');
  }

  get calls() {
    return this.sb.state.rpc.requests.filter((r) => r.body && !Array.isArray(r.body)).map((r) => ({ ...r.body, target: r.url }));
  }

  callsOf(method) {
    return this.calls.filter((c) => c.method === method);
  }
}

export async function startRpc(scenario = {}) {
  return new Rpc(await startServices(['solana_rpc'], { scenario }));
}

// An address where nothing listens.
export async function deadAddress() {
  const sb = await startServices(['telegram_api']);
  const address = `127.0.0.1:${sb.ports.telegram_api}`;
  await sb.stop();
  return address;
}
