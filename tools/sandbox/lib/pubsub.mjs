// The RPC node's WebSocket, on the node's own port at any path (hosted nodes put their key in it):
// Solana's PubSub, JSON-RPC 2.0. accountSubscribe and accountUnsubscribe; a notification for every
// change of a subscribed account at the commitment its subscription named (finalized unless
// named), so a change seen at confirmed goes out when the chain confirms it.
import { WebSocketServer } from 'ws';
import { EncodingError, encodeAccount, U64_MAX } from './accounts.mjs';
import { dropSocket } from './http.mjs';
import { parseAddress } from './keys.mjs';
import { COMMITMENT_NAMES } from './ledger.mjs';

const ENCODINGS = ['base58', 'base64', 'jsonParsed'];

const reply = (id, result) => ({ jsonrpc: '2.0', result, id });
const error = (id, code, message) => ({ jsonrpc: '2.0', error: { code, message }, id });

// JSON text where the u64 rent epoch is written exactly, as the node writes it.
function text(value) {
  return JSON.stringify(value).replaceAll(`"rentEpoch":"${U64_MAX}"`, `"rentEpoch":${U64_MAX}`);
}

export class PubSub {
  constructor(ctx) {
    this.ctx = ctx;
    this.sockets = new Set();
    this.connections = []; // every WebSocket accepted, in order
    this.subscriptions = new Map(); // id → { id, ws, account, encoding, commitment, last }
    // A node's ids count up from its start; this one has run a while.
    this.nextId = 10_000 + (Buffer.from(ctx.scenario.keys.bytes('pubsub', 4)).readUInt32LE(0) % 90_000);
    this.quiet = new Set(); // mints whose curve a hook silenced
    this.dirty = new Set(); // commitments changed since the last look
    this.wss = new WebSocketServer({ noServer: true });
    ctx.chain.onChange = (commitment) => this.changed(commitment);
  }

  get state() {
    return this.ctx.state.rpcWs;
  }

  faultNow(kind, fault = () => true) {
    const now = this.ctx.clock.now();
    return this.ctx.scenario.faults.find((f) => f.service === 'rpc_ws' && f[kind] && fault(f)
      && (f.from === undefined || (now !== null && now >= f.from)) && (f.until === undefined || (now !== null && now < f.until)));
  }

  upgrade(req, socket, head) {
    if (this.faultNow('refuse')) {
      this.state.refused++;
      socket.end('HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onConnection(ws, req));
  }

  onConnection(ws, req) {
    const info = { id: ++this.state.connections, url: req.url, subscriptions: new Set() };
    ws.info = info;
    this.sockets.add(ws);
    this.connections.push(ws);
    this.ctx.log('rpc_ws', `connection #${info.id} opened (${req.url})`);
    ws.on('message', (data) => this.onMessage(ws, data.toString('utf8')));
    ws.on('close', (code) => {
      this.sockets.delete(ws);
      for (const id of info.subscriptions) this.subscriptions.delete(id);
      this.state.closes.push({ at: this.ctx.clock.now(), connection: info.id, code });
      this.ctx.log('rpc_ws', `connection #${info.id} closed (${code})`);
    });
    ws.on('error', () => {});
  }

  onMessage(ws, raw) {
    this.state.received.push({ at: this.ctx.clock.now(), connection: ws.info.id, text: raw });
    let call;
    try {
      call = JSON.parse(raw);
    } catch {
      ws.send(text(error(null, -32700, 'Parse error')));
      return;
    }
    const id = call && typeof call === 'object' && !Array.isArray(call) ? call.id ?? null : null;
    if (!call || typeof call !== 'object' || Array.isArray(call) || call.jsonrpc !== '2.0' || typeof call.method !== 'string') {
      ws.send(text(error(id, -32600, 'Invalid request')));
      return;
    }
    const params = call.params ?? [];
    if (!Array.isArray(params)) {
      ws.send(text(error(id, -32602, 'Invalid params: expected an array')));
      return;
    }
    if (call.method === 'accountSubscribe') ws.send(text(this.subscribe(ws, id, params)));
    else if (call.method === 'accountUnsubscribe') ws.send(text(this.unsubscribe(ws, id, params)));
    else ws.send(text(error(id, -32601, 'Method not found')));
  }

  subscribe(ws, callId, params) {
    const entry = { at: this.ctx.clock.now(), wallMs: Date.now(), connection: ws.info.id, params };
    this.state.subscriptions.push(entry);
    const refuse = (code, message) => {
      entry.error = { code, message };
      return error(callId, code, message);
    };
    const key = parseAddress(params[0]);
    if (!key) return refuse(-32602, 'Invalid param: Invalid');
    const config = params[1] ?? {};
    if (typeof config !== 'object' || Array.isArray(config)) return refuse(-32602, 'Invalid params: expected a config object');
    const encoding = config.encoding ?? 'base58';
    if (!ENCODINGS.includes(encoding)) return refuse(-32602, `Invalid params: unsupported encoding: ${encoding}`);
    const commitment = config.commitment === undefined ? 'finalized' : COMMITMENT_NAMES[config.commitment];
    if (!commitment) return refuse(-32602, `Invalid params: unknown variant \`${config.commitment}\`, expected one of \`processed\`, \`confirmed\`, \`finalized\``);
    const max = this.ctx.scenario.rpcWs.maxSubscriptions;
    if (ws.info.subscriptions.size >= max) return refuse(-32000, `Subscription limit reached: at most ${max} subscriptions on a connection`);
    const account = key.toBase58();
    const sub = { id: this.nextId++, ws, account, encoding, commitment, last: null };
    let last;
    try {
      last = this.encoded(sub);
    } catch (e) {
      if (!(e instanceof EncodingError)) throw e;
      return refuse(-32602, e.message);
    }
    sub.last = last;
    this.subscriptions.set(sub.id, sub);
    ws.info.subscriptions.add(sub.id);
    Object.assign(entry, { id: sub.id, account, encoding, commitment });
    const mint = this.ctx.chain.curveMints.get(account);
    const token = mint ? this.ctx.tokenByMint(mint) : null;
    if (token) this.ctx.asked(token);
    this.ctx.log('rpc_ws', `connection #${ws.info.id}: subscription ${sub.id} to ${token ? `${token.symbol}'s curve` : account} at ${commitment}`);
    return reply(callId, sub.id);
  }

  unsubscribe(ws, callId, params) {
    const id = params[0];
    const ok = typeof id === 'number' && ws.info.subscriptions.has(id);
    this.state.unsubscriptions.push({ at: this.ctx.clock.now(), connection: ws.info.id, id, ok });
    if (!ok) return error(callId, -32602, 'Invalid subscription id.');
    ws.info.subscriptions.delete(id);
    this.subscriptions.delete(id);
    return reply(callId, true);
  }

  // The account as a subscription sees it, as text to compare and send.
  encoded(sub) {
    return text(encodeAccount(this.ctx.chain.accountState(sub.account, sub.commitment), sub.encoding));
  }

  changed(commitment) {
    this.dirty.add(commitment);
    if (this.flushing) return;
    this.flushing = true;
    setImmediate(() => this.flush());
  }

  // Every subscription at a changed commitment whose account reads differently now is notified.
  flush() {
    this.flushing = false;
    if (this.ctx.stopped) return;
    const dirty = new Set(this.dirty);
    this.dirty.clear();
    for (const sub of [...this.subscriptions.values()]) {
      if (!dirty.has(sub.commitment) || sub.ws.readyState !== sub.ws.OPEN) continue;
      let now;
      try {
        now = this.encoded(sub);
      } catch (e) {
        if (e instanceof EncodingError) continue;
        throw e;
      }
      if (now === sub.last) continue;
      sub.last = now;
      this.notify(sub, now);
    }
  }

  notify(sub, valueText) {
    const at = this.ctx.clock.now();
    const mint = this.ctx.chain.curveMints.get(sub.account) ?? null;
    if (mint && (this.quiet.has(mint) || this.faultNow('silent', (f) => f.mint === undefined || f.mint === mint))) {
      this.state.withheld.push({ at, connection: sub.ws.info.id, subscription: sub.id, account: sub.account });
      return;
    }
    const slot = this.ctx.chain.slot(sub.commitment);
    const frame = `{"jsonrpc":"2.0","method":"accountNotification","params":{"result":{"context":{"slot":${slot}},"value":${valueText}},"subscription":${sub.id}}}`;
    sub.ws.send(frame);
    const value = JSON.parse(valueText.replaceAll(`"rentEpoch":${U64_MAX}`, '"rentEpoch":0'));
    this.state.notifications.push({
      at, wallMs: Date.now(), connection: sub.ws.info.id, subscription: sub.id, account: sub.account, commitment: sub.commitment, slot,
      lamports: value?.lamports ?? null, data: value?.data ?? null,
    });
  }

  // A hook's silence: no notification of this mint's curve until it is lifted.
  silence(mint, on = true) {
    if (on) this.quiet.add(mint);
    else this.quiet.delete(mint);
  }

  drop(kind) {
    const all = [...this.sockets];
    this.state.drops.push({ at: this.ctx.clock.now(), kind, connections: all.map((ws) => ws.info.id) });
    this.ctx.log('rpc_ws', `drop (${kind}) of ${all.length} connection(s)`);
    for (const ws of all) dropSocket(ws, kind);
  }

  close() {
    for (const ws of this.sockets) ws.terminate();
    this.wss.close();
  }
}
