// A Solana JSON-RPC node on 127.0.0.1: answers per method, records every call.
import { FakeHttp } from './fakes.mjs';

// A method handler's answer that leaves the call without a reply.
export const NO_REPLY = Symbol('no reply');

export class FakeRpc {
  // methods: { getBalance: (params, call) => result | { error: {code, message} } | NO_REPLY }
  constructor(methods = {}) {
    this.methods = methods;
    this.calls = [];
    this.http = new FakeHttp((req) => this.answer(req));
  }

  async start() {
    await this.http.start();
    this.url = this.http.url;
    return this;
  }

  answer(req) {
    let call;
    try {
      call = JSON.parse(req.body);
    } catch {
      return { status: 400, body: { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } } };
    }
    call.target = req.url;
    this.calls.push(call);
    const handler = this.methods[call.method];
    if (!handler) {
      return { body: { jsonrpc: '2.0', id: call.id, error: { code: -32601, message: 'Method not found' } } };
    }
    const out = handler(call.params, call);
    if (out === NO_REPLY) return null;
    if (out && typeof out === 'object' && 'error' in out) return { body: { jsonrpc: '2.0', id: call.id, error: out.error } };
    return { body: { jsonrpc: '2.0', id: call.id, result: out } };
  }

  callsOf(method) {
    return this.calls.filter((c) => c.method === method);
  }

  async stop() {
    await this.http.stop();
  }
}

// The {context, value} form of getBalance and getAccountInfo results.
export function withContext(value, slot = 1) {
  return { context: { apiVersion: '2.2.0', slot }, value };
}
