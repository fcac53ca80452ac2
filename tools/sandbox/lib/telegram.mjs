// Telegram's Bot API: sendMessage (form, JSON or query) and getMe; every accepted notice is kept.
// getUpdates serves the messages scripted as coming from users (the scenario's `telegram.messages`,
// or `incoming()` from a test) as Telegram does: long polling, the offset confirming updates.
import { fields, json, Listener, numberLike } from './http.mjs';

const BOT = { id: 7000000001, is_bot: true, first_name: 'Korvane Sandbox', username: 'korvane_sandbox_bot' };
const MAX_TEXT = 4096;
const MAX_POLL_SECONDS = 50;
const CONFLICT = 'Conflict: terminated by other getUpdates request; make sure that only one bot instance is running';

// The command at the start of a text, as Telegram marks it in `entities`.
function entitiesOf(text) {
  const m = /^\/[A-Za-z0-9_]+(@[A-Za-z0-9_]+)?/.exec(text);
  return m ? [{ offset: 0, length: m[0].length, type: 'bot_command' }] : undefined;
}

// Reads a getUpdates parameter that may come as text (query, form) or as a JSON value.
function listParam(v) {
  if (v === undefined || Array.isArray(v)) return v;
  if (typeof v === 'string') {
    try {
      const parsed = JSON.parse(v);
      return Array.isArray(parsed) ? parsed : null;
    } catch {
      return null;
    }
  }
  return null;
}

export function telegramService(ctx) {
  const tg = ctx.state.telegram;
  let nextUpdateId = 100000001;
  let nextMessageId = 1;
  // Updates not confirmed yet, oldest first; those below a request's offset are forgotten.
  let queue = [];
  // The request now waiting in a long poll: { wake(reason) }.
  let waiting = null;

  const listener = new Listener(ctx, 'telegram', (req, url) => {
    const m = /^\/bot([^/]+)\/([A-Za-z]+)$/.exec(url.pathname);
    if (!m) return null;
    return {
      service: 'telegram',
      prepare: (entry) => {
        entry.body = { ...Object.fromEntries(url.searchParams), ...(fields(entry) ?? {}) };
        entry.token = decodeURIComponent(m[1]);
        entry.botMethod = m[2];
      },
      handle: (entry) => {
        const f = entry.body;
        if (entry.botMethod === 'getMe') return json({ ok: true, result: BOT });
        if (entry.botMethod === 'getUpdates') return getUpdates(entry);
        if (entry.botMethod !== 'sendMessage') return json({ ok: false, error_code: 404, description: 'Not Found' }, 404);
        const bad = (description) => json({ ok: false, error_code: 400, description }, 400);
        if (f.chat_id === undefined || f.chat_id === '') return bad('Bad Request: chat_id is empty');
        if (f.text === undefined || f.text === '') return bad('Bad Request: message text is empty');
        if ([...String(f.text)].length > MAX_TEXT) return bad('Bad Request: message is too long');
        const message = { at: entry.at, wallMs: entry.wallMs, token: entry.token, chat_id: String(f.chat_id), text: String(f.text) };
        tg.messages.push(message);
        const chatId = Number(f.chat_id);
        return json({
          ok: true,
          result: {
            message_id: tg.messages.length,
            from: BOT,
            chat: Number.isFinite(chatId) ? { id: chatId, type: chatId < 0 ? 'group' : 'private' } : { id: f.chat_id, type: 'channel' },
            date: Math.floor(Date.now() / 1000),
            text: message.text,
          },
        });
      },
    };
  });

  // offset: updates below it are confirmed and forgotten; a negative one keeps only the last -offset.
  function confirm(offset) {
    if (offset === null) return;
    if (offset < 0) queue = queue.slice(offset);
    else queue = queue.filter((u) => u.update_id >= offset);
  }

  async function getUpdates(entry) {
    const f = entry.body;
    const bad = (description) => json({ ok: false, error_code: 400, description }, 400);
    const offset = f.offset === undefined ? null : numberLike(f.offset);
    const limit = f.limit === undefined ? 100 : numberLike(f.limit);
    const timeout = f.timeout === undefined ? 0 : numberLike(f.timeout);
    const allowed = listParam(f.allowed_updates);
    if ((f.offset !== undefined && !Number.isInteger(offset)) || !Number.isInteger(limit) || timeout === null || timeout < 0 || allowed === null) {
      return bad('Bad Request: invalid getUpdates parameters');
    }
    entry.offset = offset;
    entry.timeout = timeout;
    entry.allowedUpdates = allowed;
    // A second poller ends the one waiting, as Telegram does.
    if (waiting) waiting.wake('conflict');
    confirm(offset);
    const deliver = () => {
      const result = queue.filter((u) => allowed === undefined || allowed.length === 0 || allowed.includes('message'))
        .slice(0, Math.min(Math.max(limit, 1), 100));
      tg.delivered.push(...result.map((u) => ({ update_id: u.update_id, wallMs: Date.now() })));
      return json({ ok: true, result });
    };
    if (queue.length > 0 || timeout === 0) return deliver();
    const reason = await new Promise((resolve) => {
      const me = {
        wake: (why) => {
          if (waiting === me) waiting = null;
          clearTimeout(me.timer);
          resolve(why);
        },
      };
      me.timer = setTimeout(() => me.wake('timeout'), Math.min(timeout, MAX_POLL_SECONDS) * 1000);
      waiting = me;
      tg.waiting = true;
    });
    tg.waiting = waiting !== null;
    if (ctx.stopped) return json({ ok: true, result: [] });
    if (reason === 'conflict') return json({ ok: false, error_code: 409, description: CONFLICT }, 409);
    return deliver();
  }

  // A message from a user to the bot, now. `date` (seconds since the epoch) defaults to now.
  listener.incoming = ({ text, chatId, fromId = chatId, date, ageSeconds, chatType } = {}) => {
    if (typeof text !== 'string' || text === '') throw new Error('sandbox: telegram.incoming needs a text');
    if (chatId === undefined) throw new Error('sandbox: telegram.incoming needs a chatId');
    const chat = Number(chatId);
    const update = {
      update_id: nextUpdateId++,
      message: {
        message_id: nextMessageId++,
        from: { id: Number(fromId), is_bot: false, first_name: `User ${fromId}` },
        chat: { id: chat, type: chatType ?? (chat < 0 ? 'group' : 'private') },
        date: date ?? Math.floor(Date.now() / 1000) - (ageSeconds ?? 0),
        text,
      },
    };
    const entities = entitiesOf(text);
    if (entities) update.message.entities = entities;
    queue.push(update);
    tg.updates.push({ at: ctx.clock.now(), wallMs: Date.now(), ...update });
    ctx.log('telegram', `incoming update ${update.update_id} in chat ${chat}`);
    if (waiting) waiting.wake('update');
    return update;
  };

  const stop = listener.stop.bind(listener);
  listener.stop = async () => {
    if (waiting) waiting.wake('stop');
    await stop();
  };
  return listener;
}
