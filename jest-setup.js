// The scaffold's set-up, then what jsdom lacks besides and @grafana/ui
// calls for at import or render time.
import './.config/jest-setup';

global.ResizeObserver = class ResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
};

global.IntersectionObserver = class IntersectionObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
  takeRecords() {
    return [];
  }
};

// i18next, which @grafana/ui sets up, greets once per test file on
// console.info; keep that out of the test output.
const info = console.info;
console.info = (...args) => {
  if (typeof args[0] === 'string' && args[0].includes('i18next is made possible')) {
    return;
  }
  info(...args);
};
