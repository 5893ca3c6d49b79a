import { Component, type ReactNode } from 'react';

// Contains a failure to draw one dialog: it logs once and shows nothing from then on.
export class ErrorBoundary extends Component<{ name: string; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    console.error(`Error rendering ${this.props.name}:`, error);
  }

  render() {
    return this.state.failed ? null : this.props.children;
  }
}
