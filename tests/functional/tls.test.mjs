// TLS: peers are verified against the CA store, with the host name checked.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import { WebSocketServer } from 'ws';
import { Engine, configWith } from './lib/engine.mjs';
import { makeTestPki } from './lib/tls.mjs';

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

async function secureStream(identity) {
  const server = https.createServer(identity);
  const wss = new WebSocketServer({ server, path: '/api/data' });
  const state = { subscribed: 0, server, wss };
  wss.on('connection', (socket) => socket.on('message', () => { state.subscribed++; }));
  state.port = await listen(server);
  return state;
}

async function secureTelegram(identity) {
  const state = { requests: 0 };
  state.server = https.createServer(identity, (req, res) => {
    state.requests++;
    req.resume();
    req.on('end', () => { res.writeHead(200, { 'content-type': 'application/json' }); res.end('{"ok":true}'); });
  });
  state.port = await listen(state.server);
  return state;
}

// Runs `check` against an engine whose stream (and notices, when given) go to the secure fakes.
async function withEngine({ stream, telegram, env }, check) {
  const endpoints = { pump_ws: `wss://localhost:${stream.port}/api/data` };
  const extra = {};
  if (telegram) {
    endpoints.telegram_api = `https://localhost:${telegram.port}`;
    Object.assign(extra, { telegram_token: 't', telegram_chat_id: 'c' });
  }
  const engine = new Engine({ config: configWith(endpoints, extra), env }).start();
  try {
    await check(engine);
  } finally {
    await engine.kill();
    engine.cleanup();
    stream.wss.close();
    stream.server.close();
    telegram?.server.close();
  }
}

describe('TLS verification', () => {
  let pki;
  before(() => { pki = makeTestPki(['localhost', 'other.example']); });
  after(() => pki.cleanup());

  test('a certificate for the host is accepted, on the stream and for notices', async () => {
    const stream = await secureStream(pki.hosts.localhost);
    const telegram = await secureTelegram(pki.hosts.localhost);
    await withEngine({ stream, telegram, env: { SSL_CERT_FILE: pki.caFile } }, async (engine) => {
      await engine.waitForRecord('[WS] Subscribed to Pump.fun new tokens.');
      await engine.waitFor(() => telegram.requests >= 2, 10000, 'notices over TLS');
      assert.equal(engine.countRecords(/^\[WS\] Error/), 0);
    });
  });

  test('a certificate for another host is refused', async () => {
    const stream = await secureStream(pki.hosts['other.example']);
    const telegram = await secureTelegram(pki.hosts['other.example']);
    await withEngine({ stream, telegram, env: { SSL_CERT_FILE: pki.caFile } }, async (engine) => {
      const error = await engine.waitForRecord(/^\[WS\] Error: /);
      assert.match(error.message, /certificate verify failed/i);
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(stream.subscribed, 0);
      assert.equal(telegram.requests, 0, 'no notice went to a host with the wrong certificate');
    });
  });

  test('a certificate from an authority outside the store is refused', async () => {
    const stream = await secureStream(pki.hosts.localhost);
    await withEngine({ stream }, async (engine) => {
      const error = await engine.waitForRecord(/^\[WS\] Error: /);
      assert.match(error.message, /certificate verify failed/i);
      assert.equal(stream.subscribed, 0);
    });
  });
});
