// The page's one link to the backend: commands over POST /ipc/<name>, events over one
// Server-Sent Events stream per page.

function windowLabel() {
  return window.__TIVOK_WINDOW__ || 'main';
}

// Resolves with the command's value; rejects with its error value when the command refuses,
// and with an Error when the transport fails.
export async function invoke(command, args) {
  const res = await fetch(`/ipc/${command}`, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', 'X-Tivok-Window': windowLabel() },
    body: args === undefined ? '' : JSON.stringify(args),
  });
  let body = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  if (res.ok) return body;
  if (res.status === 422) throw body?.error;
  throw new Error(body?.error ?? `HTTP ${res.status}`);
}

let source = null;
const handlers = new Map();
let nextId = 1;

function ensureSource() {
  if (source) return;
  source = new EventSource(`/ipc/events?window=${encodeURIComponent(windowLabel())}`);
  source.onmessage = (message) => {
    let data;
    try {
      data = JSON.parse(message.data);
    } catch {
      return;
    }
    for (const entry of handlers.values()) {
      if (entry.event === data.event) entry.handler({ event: data.event, payload: data.payload });
    }
  };
}

// Resolves with a function that removes the handler.
export async function listen(event, handler) {
  ensureSource();
  const id = nextId++;
  handlers.set(id, { event, handler });
  return () => handlers.delete(id);
}

export async function once(event, handler) {
  const unlisten = await listen(event, (e) => {
    unlisten();
    handler(e);
  });
  return unlisten;
}
