// Tells the backend where the overlay's card is, so that the window can be cut to it where no
// compositing manager makes the rest of the window clear. Sent only when the rectangle changes.
export interface CardRect {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

const NONE: CardRect = { x: 0, y: 0, width: 0, height: 0, radius: 0 };

export function cardRect(card: Element | null): CardRect {
  if (!card) return NONE;
  const r = card.getBoundingClientRect();
  if (r.width <= 0 || r.height <= 0) return NONE;
  const radius = parseFloat(getComputedStyle(card).borderTopLeftRadius) || 0;
  const round = (v: number) => Math.round(v * 2) / 2;
  return { x: round(r.left), y: round(r.top), width: round(r.width), height: round(r.height), radius: round(radius) };
}

export const sameRect = (a: CardRect | null, b: CardRect) =>
  !!a && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height && a.radius === b.radius;

// Follows the card: its appearance and removal, its size (a width transition too) and the window's.
export function followCardShape(root: Element, send: (r: CardRect) => unknown, selector = '[data-testid="overlay-card"]') {
  let last: CardRect | null = null;
  let frame = 0;
  let watched: Element | null = null;
  const sizes = new ResizeObserver(() => schedule());
  const report = () => {
    frame = 0;
    const card = root.querySelector(selector);
    if (card !== watched) {
      if (watched) sizes.unobserve(watched);
      if (card) sizes.observe(card);
      watched = card;
    }
    const now = cardRect(card);
    if (sameRect(last, now)) return;
    last = now;
    void Promise.resolve(send(now)).catch(() => undefined);
  };
  const schedule = () => {
    if (!frame) frame = requestAnimationFrame(report);
  };
  const tree = new MutationObserver(() => schedule());
  tree.observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ['style', 'data-position', 'data-open'] });
  window.addEventListener('resize', schedule);
  root.addEventListener('transitionend', schedule, true);
  root.addEventListener('animationend', schedule, true);
  schedule();
  return () => {
    tree.disconnect();
    sizes.disconnect();
    window.removeEventListener('resize', schedule);
    root.removeEventListener('transitionend', schedule, true);
    root.removeEventListener('animationend', schedule, true);
    if (frame) cancelAnimationFrame(frame);
  };
}
