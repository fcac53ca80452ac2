// TLS: peers are verified against the CA store, with the host name checked.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Engine, configWith } from './lib/engine.mjs';
import { startServices } from './lib/services.mjs';
import { makeTestPki } from './lib/tls.mjs';

// The sandbox's stream over TLS: `subscribed` counts the subscriptions it took.
async function secureStream(identity) {
  const sb = await startServices(['pump_ws'], { tls: identity });
  return { port: sb.ports.pump_ws, get subscribed() { return sb.state.stream.subscriptions; }, stop: () => sb.stop() };
}

// The sandbox's Telegram over TLS: `requests` counts what reached it.
async function secureTelegram(identity) {
  const sb = await startServices(['telegram_api'], { tls: identity });
  return { port: sb.ports.telegram_api, get requests() { return sb.state.telegram.requests.length; }, stop: () => sb.stop() };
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
    await stream.stop();
    await telegram?.stop();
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
