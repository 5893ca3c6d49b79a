// The page's own window as the platform offers it: dragging, moves, position, size, scale.
import { invoke, listen, type Unlisten } from './transport';

export interface PhysicalPoint {
  x: number;
  y: number;
}
export interface PhysicalSize {
  width: number;
  height: number;
}

export interface PlatformWindow {
  startDragging(): Promise<void>;
  onMoved(handler: () => void): Promise<Unlisten>;
  outerPosition(): Promise<PhysicalPoint>;
  outerSize(): Promise<PhysicalSize>;
  scaleFactor(): Promise<number>;
}

// The window operations travel as platform calls of the window plugin; the moves as its event.
export const currentWindow: PlatformWindow = {
  startDragging: () => invoke<void>('plugin:window|start_dragging'),
  onMoved: (handler) => listen('window-moved', () => handler()),
  outerPosition: () => invoke<PhysicalPoint>('plugin:window|outer_position'),
  outerSize: () => invoke<PhysicalSize>('plugin:window|outer_size'),
  scaleFactor: () => invoke<number>('plugin:window|scale_factor'),
};

// Tells the desktop window that the page has drawn its content: a window that waits for this
// before it first appears is shown now. In a plain browser there is no one to tell.
export function announcePageReady() {
  const handlers = (globalThis as { webkit?: { messageHandlers?: Record<string, { postMessage(m: unknown): void }> } }).webkit
    ?.messageHandlers;
  handlers?.pageReady?.postMessage('');
}
