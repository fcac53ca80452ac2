// The services, one for each member of config.json's "endpoints" and the block engine, in the
// order of --port-base.
import { blockEngineService } from './block_engine.mjs';
import { tradeService } from './pump_api.mjs';
import { dexscreenerService } from './dexscreener.mjs';
import { priceService, swapService } from './jupiter.mjs';
import { rpcService } from './rpc.mjs';
import { Stream } from './stream.mjs';
import { telegramService } from './telegram.mjs';

// Per endpoint: the services (as faults and sb.state name them) behind it, how it starts, and its
// address from the listener's base (http://127.0.0.1:P, or https:// with TLS).
export const ENDPOINTS = {
  pump_ws: { services: ['stream'], create: (ctx) => new Stream(ctx), address: (base) => `${base.replace(/^http/, 'ws')}/api/data` },
  pump_api: { services: ['trade'], create: tradeService, address: (base) => base },
  dexscreener_tokens: { services: ['dexscreener'], create: dexscreenerService, address: (base) => `${base}/latest/dex/tokens/` },
  jupiter_price: { services: ['price'], create: priceService, address: (base) => `${base}/price/v3?ids=` },
  jupiter_swap: { services: ['quote', 'swap'], create: swapService, address: (base) => `${base}/swap/v1` },
  telegram_api: { services: ['telegram'], create: telegramService, address: (base) => base },
  solana_rpc: { services: ['rpc'], create: rpcService, address: (base) => `${base}/` },
  // No member of config.json's "endpoints": a test or run that wants it sets `jito_url` to it.
  jito: { services: ['jito'], create: blockEngineService, address: (base) => base, config: false },
};

export const ENDPOINT_NAMES = Object.keys(ENDPOINTS);

// The endpoints that are members of config.json's "endpoints".
export function configEndpoints(endpoints) {
  return Object.fromEntries(Object.entries(endpoints).filter(([name]) => ENDPOINTS[name]?.config !== false));
}

// The endpoint that serves `service` ('quote' → 'jupiter_swap').
export function endpointOf(service) {
  return ENDPOINT_NAMES.find((name) => ENDPOINTS[name].services.includes(service));
}
