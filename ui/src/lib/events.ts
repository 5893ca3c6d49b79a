// The typed backend events; `.on(window)` narrows one to the events sent to that window.
import { listen, once, type Handler, type Unlisten, windowLabel, transport } from './transport';

export interface HistoryUpdatePayload {
  action: string;
  [key: string]: unknown;
}
export interface StreamPhaseEvent {
  phase: 'listening' | 'working';
  kind?: 'transcribing' | 'polishing';
}
export interface StreamTextEvent {
  committed: string;
  tentative: string;
}

export interface TypedEvent<T> {
  name: string;
  listen(handler: Handler<T>): Promise<Unlisten>;
  once(handler: Handler<T>): Promise<Unlisten>;
  emit(payload: T): Promise<void>;
  on(window: string): Omit<TypedEvent<T>, 'on'>;
}

function typed<T>(name: string): TypedEvent<T> {
  const refuse = async () => {
    // Pages act on the backend through commands only.
    throw new Error(`the interface does not emit ${name}`);
  };
  return {
    name,
    listen: (h) => listen<T>(name, h),
    once: (h) => once<T>(name, h),
    emit: refuse,
    on: (window) => ({
      name,
      listen: (h) => transport().listen(name, h as Handler, window),
      once: async (h) => {
        let done = false;
        const un = await transport().listen(name, (e) => {
          if (done || windowLabel() !== window) return;
          done = true;
          un();
          (h as Handler)(e);
        }, window);
        return un;
      },
      emit: refuse,
    }),
  };
}

export const events = {
  historyUpdatePayload: typed<HistoryUpdatePayload>('history-update-payload'),
  streamPhaseEvent: typed<StreamPhaseEvent>('stream-phase-event'),
  streamTextEvent: typed<StreamTextEvent>('stream-text-event'),
};
