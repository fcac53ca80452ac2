// DexScreener's token look-up: the pairs of up to 30 mints, under a per-minute rate limit.
import { json, Listener } from './http.mjs';
import { marketPrice, pairsAt } from './market.mjs';

const MAX_MINTS = 30;

// ctx.hooks.dexscreener.pairs(mint, attempt), when given, scripts the pairs listed for a mint at its
// n-th look-up (a list, or null for none); undefined leaves the mint to the scenario.
export function dexscreenerService(ctx) {
  const limit = ctx.scenario.limits.dexscreenerPerMinute;
  const recent = [];
  const lookups = new Map(); // mint → how many requests asked for it
  const scripted = ctx.hooks.dexscreener?.pairs;
  return new Listener(ctx, 'dexscreener', (req, url) => {
    const latest = /^\/latest\/dex\/tokens\/(.*)$/.exec(url.pathname);
    const v1 = /^\/tokens\/v1\/solana\/(.*)$/.exec(url.pathname);
    const m = latest ?? v1;
    if (!m) return null;
    const attempts = new Map();
    return {
      service: 'dexscreener',
      // Every request counts toward the limit and toward each mint's attempts, those that a fault
      // answers too; `mints` is every mint asked for, beyond the 30 answered.
      prepare: (entry) => {
        const t = Date.now();
        recent.push(t);
        while (recent.length && recent[0] <= t - 60_000) recent.shift();
        entry.perMinute = recent.length;
        entry.mints = m[1].split(',').map((x) => decodeURIComponent(x).trim()).filter(Boolean);
        for (const mint of entry.mints) {
          lookups.set(mint, (lookups.get(mint) ?? 0) + 1);
          attempts.set(mint, lookups.get(mint));
        }
      },
      handle: (entry) => {
        if (entry.perMinute > limit) {
          ctx.state.dexscreener.limited++;
          return json({ error: 'Too Many Requests' }, 429);
        }
        const now = ctx.clock.now();
        const pairs = [];
        for (const mint of entry.mints.slice(0, MAX_MINTS)) {
          const script = scripted?.(mint, attempts.get(mint));
          if (script !== undefined) {
            pairs.push(...(script ?? []));
            continue;
          }
          const token = ctx.tokenByMint(mint);
          // Priced as the token trades now: on its curve, or on its pool by its path.
          if (token) pairs.push(...pairsAt(token, now, { solUsd: ctx.scenario.solUsd, wallMs: Date.now(), price: marketPrice(ctx, token, now) ?? undefined }));
        }
        if (v1) return json(pairs);
        return json({ schemaVersion: '1.0.0', pairs: pairs.length ? pairs : null });
      },
    };
  });
}
